// Text and SVG made fit for the report page.
#include <gtest/gtest.h>

#include <string>

#include "pictures/html_text.h"

using namespace estimator;

namespace {

// Checks the two functions that make text and pictures fit to stand inside an HTML page:
// html_escaped by its exact output, inline_svg mostly by looking for fragments in its result. The
// sample SVG holds near misses on purpose, ids and attributes that look alike, so a change to it
// has to keep them for the expectations to mean anything.
TEST(HtmlEscaped, ShowsMarkupCharactersAsText) {
  EXPECT_EQ(html_escaped("plain text"), "plain text");
  EXPECT_EQ(html_escaped("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
}

// Shaped like gnuplot's SVG: a prolog, a title, ids in both quote styles
// and references by href and by url().
const std::string gnuplot_svg =
    "<?xml version=\"1.0\" encoding=\"utf-8\"  standalone=\"no\"?>\n"
    "<svg width=\"1200\" height=\"800\" viewBox=\"0 0 1200 800\">\n"
    "<title>Gnuplot</title>\n"
    "<g id=\"gnuplot_canvas\">\n"
    "<defs><circle id='gpPt1' r='1'/><circle id='gpPt10' r='2'/><filter id='textbox'/></defs>\n"
    "<use xlink:href='#gpPt1'/><use xlink:href='#gpPt10'/><rect fill=\"#FFFFFF\" filter=\"url(#textbox)\"/>\n"
    "<a href=\"#nowhere\" valid=\"gpPt1\">id='gpPt1' as text</a>\n"
    "</g></svg>\n";

TEST(InlineSvg, PrefixesEveryIdAndEachReferenceToIt) {
  const std::string inlined = inline_svg(gnuplot_svg, "fit-");
  EXPECT_EQ(inlined.rfind("<svg", 0), 0u) << "the prolog stays out of the page";
  EXPECT_EQ(inlined.find("<title>"), std::string::npos);
  // gpPt1 is the beginning of gpPt10, so a plain text replacement could prefix one of them
  // wrongly. The colour, the link to an undeclared id and the attribute that merely ends in "id"
  // must stay as they were.
  for (const char* expected : {"id=\"fit-gnuplot_canvas\"", "id='fit-gpPt1'", "id='fit-gpPt10'", "id='fit-textbox'",
                               "xlink:href='#fit-gpPt1'", "xlink:href='#fit-gpPt10'", "url(#fit-textbox)",
                               "fill=\"#FFFFFF\"", "href=\"#nowhere\"", "valid=\"gpPt1\""}) {
    EXPECT_NE(inlined.find(expected), std::string::npos) << expected << " in\n" << inlined;
  }
  EXPECT_EQ(inlined.find("'#gpPt"), std::string::npos);
}

TEST(InlineSvg, TextWithoutAnSvgElementGivesNothing) {
  EXPECT_EQ(inline_svg("", "a-"), "");
  EXPECT_EQ(inline_svg("<?xml version=\"1.0\"?><html/>", "a-"), "");
}

}  // namespace
