#pragma once

#include <string>

namespace estimator {

// `text` with &, <, >, " and ' replaced by their entities, so that any
// text (a file name, say) is shown as it is and never read as markup.
std::string html_escaped(const std::string& text);

// An SVG file as gnuplot writes it, made fit to stand inside an HTML page:
// the XML prolog and the document title dropped, and every id (with each
// reference to it) prefixed with `prefix`, so that two pictures on one page
// never share an id. Returns an empty string when there is no <svg element.
std::string inline_svg(const std::string& svg, const std::string& prefix);

}  // namespace estimator
