// Pictures drawn by gnuplot into the output directory: their format and
// size, user paths kept out of the script, and no half-drawn file left.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "picture_test_support.h"
#include "cli/command_support.h"
#include "pictures/fit_table.h"
#include "pictures/picture_files.h"
#include "png_image.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScratchDirectory;
using test_support::write_file;

// The body sets no terminal and no output file, so the same commands can serve for both the PNG
// and the SVG.
const Picture sine{"sine", "set xlabel 'x'\nset ylabel 'sin(x)'\nplot sin(x) lw 2 title 'sine'\n"};

// Searches subdirectories too, and matches ".partial" anywhere in the name, so a temporary with a
// further suffix after it is also found.
bool any_partial_file(const fs::path& directory) {
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.path().filename().string().find(".partial") != std::string::npos) return true;
  }
  return false;
}

TEST(DrawPictures, EachPictureIsAPngOfTheStatedSizeAndAnSvg) {
  SKIP_WITHOUT("gnuplot");
  ScratchDirectory scratch("draw_pictures");
  const GnuplotOutcome outcome = draw_pictures({sine}, scratch.path(), current_path_variable());
  // Fatal on failure, since the checks below read files that only a successful drawing produces.
  ASSERT_EQ(outcome.status, GnuplotOutcome::Status::ok) << outcome.message;
  int width = 0, height = 0;
  ASSERT_TRUE(png_image::read_size(scratch.path() / "sine.png", width, height));
  EXPECT_EQ(width, picture_width);
  EXPECT_EQ(height, picture_height);
  png_image::Image image;
  ASSERT_EQ(png_image::decode(scratch.path() / "sine.png", image), "");
  // Guards against a blank canvas of the right size: more than half a percent of the pixels must
  // differ from the commonest colour, which is 4800 pixels of a 1200 by 800 picture.
  EXPECT_GT(png_image::drawn_share(image), 0.005);
  const std::string svg = read_file(scratch.path() / "sine.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  // The size is spelled out as text here, unlike the PNG's, which is compared with the constants.
  EXPECT_NE(svg.find("width=\"1200\" height=\"800\""), std::string::npos);
  EXPECT_FALSE(any_partial_file(scratch.path()));
}

TEST(DrawPictures, AnOutputDirectoryNamedLikeGnuplotCommandsIsOnlyAName) {
  SKIP_WITHOUT("gnuplot");
  ScratchDirectory scratch("draw_hostile");
  // Pasted unescaped into a double-quoted gnuplot string, the first quote would end the string and
  // the system call would run. The newline and the backslash test the two other characters that
  // such a string treats specially.
  const fs::path out = scratch.path() / "out\"; system('touch pwned'); print \"\n\\x";
  fs::create_directories(out);
  const GnuplotOutcome outcome = draw_pictures({sine}, out, current_path_variable());
  ASSERT_EQ(outcome.status, GnuplotOutcome::Status::ok) << outcome.message;
  EXPECT_TRUE(fs::is_regular_file(out / "sine.png"));
  EXPECT_TRUE(fs::is_regular_file(out / "sine.svg"));
  // The command names a relative file, so where it would land depends on the working directory of
  // the process running it. Both the scratch tree and the test's own directory are searched.
  for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
    EXPECT_NE(entry.path().filename(), "pwned");
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(DrawPictures, AFailedDrawingLeavesNoPartialFileAndKeepsTheEarlierPictures) {
  SKIP_WITHOUT("gnuplot");
  ScratchDirectory scratch("draw_failed");
  // Not a real PNG, so replacing it with a drawn one would be noticed.
  write_file(scratch.path() / "sine.png", "earlier picture");
  // The name is acceptable and only the plot command is wrong, so the failure comes from gnuplot.
  // It is listed after the sine, which shows that a good picture is not published when a later one
  // in the same call fails.
  const Picture broken{"broken", "plot sin(x) with bogus\n"};
  const GnuplotOutcome outcome = draw_pictures({sine, broken}, scratch.path(), current_path_variable());
  EXPECT_EQ(outcome.status, GnuplotOutcome::Status::failed);
  EXPECT_EQ(read_file(scratch.path() / "sine.png"), "earlier picture");
  EXPECT_FALSE(fs::exists(scratch.path() / "sine.svg"));
  EXPECT_FALSE(fs::exists(scratch.path() / "broken.png"));
  EXPECT_FALSE(any_partial_file(scratch.path()));
}

// F6: links planted under the names a temporary once had.
TEST(DrawPictures, APlantedLinkAtATemporaryNameIsNeverFollowed) {
  SKIP_WITHOUT("gnuplot");
  ScratchDirectory scratch("draw_planted");
  const fs::path out = scratch.path() / "out";
  fs::create_directories(out);
  write_file(scratch.path() / "victim.txt", "victim");
  for (const char* name : {"sine.png.partial", "sine.svg.partial", "index.html.partial"}) {
    // A relative link target is resolved from the link's own directory, so "../victim.txt" inside
    // `out` reaches the file in the scratch directory.
    fs::create_symlink("../victim.txt", out / name);
  }
  const GnuplotOutcome outcome = draw_pictures({sine}, out, current_path_variable());
  ASSERT_EQ(outcome.status, GnuplotOutcome::Status::ok) << outcome.message;
  // An empty string means that the write succeeded.
  EXPECT_EQ(write_file_atomically(out / "index.html", "<html></html>"), "");
  EXPECT_EQ(read_file(scratch.path() / "victim.txt"), "victim");
  for (const char* name : {"sine.png", "sine.svg", "index.html"}) {
    // symlink_status looks at the entry itself. Without it a link to a regular file would pass,
    // although the picture had gone through the link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out / name))) << name;
  }
  EXPECT_EQ(read_file(out / "index.html"), "<html></html>");
}

TEST(DrawPictures, APictureNameMustBeLowerCaseLettersAndUnderscores) {
  // One name for each way to break the rule: empty, a capital, a path, a dot, a space and a quote.
  // Only the script is built, so gnuplot is not needed.
  for (const char* name : {"", "Fit", "../fit", "fit.png", "a b", "fit\""}) {
    EXPECT_THROW(picture_script({{name, "plot x\n"}}, "drawing"), std::logic_error) << name;
  }
  EXPECT_NO_THROW(picture_script({{"estimates_by_setting", "plot x\n"}}, "drawing"));
}

// An overflowed model leaves empty fields, never "nan" or "inf".
TEST(FitTable, AValueThatIsNotFiniteIsAnEmptyField) {
  const auto exact = std::make_unique<Trajectory>(), estimate = std::make_unique<Trajectory>(),
             measured = std::make_unique<Trajectory>();
  for (int r = 0; r < state_size; ++r) {
    // With 1.0 everywhere, an ordinary y0 + y2 is 2 and an ordinary y4 or y5 is 1, so the expected
    // row can be written by hand.
    for (int i = 0; i < grid_point_count; ++i) exact->row(r)[i] = estimate->row(r)[i] = measured->row(r)[i] = 1.0;
  }
  estimate->row(4)[3] = std::numeric_limits<double>::quiet_NaN();
  estimate->row(5)[3] = -std::numeric_limits<double>::infinity();
  exact->row(0)[3] = std::numeric_limits<double>::infinity();
  SamplingPlan plan;
  plan.count = 1;
  // Samples the same grid point that holds the odd values, so its row carries measured fields as
  // well.
  plan.indices[0] = 3;
  const std::string csv = fit_csv(*exact, *estimate, *measured, plan);
  // The leading newline ties the 3 to the start of a row; a bare "3," could match inside another
  // number.
  const size_t row = csv.find("\n3,");
  ASSERT_NE(row, std::string::npos);
  // Cuts out the row without its newlines: for a match at 10 and the next newline at 50, it takes
  // the 39 characters from 11 to 49.
  const std::string line = csv.substr(row + 1, csv.find('\n', row + 1) - row - 1);
  // After the first comma come three groups of y0 + y2, y4 and y5: exact is empty, 1, 1; estimate
  // is 2, empty, empty; measured is 2, 1, 1.
  const std::string fields = ",,1,1,2,,,2,1,1";  // exact y0 + y2, estimate y4 and y5 empty
  // Keeps the subtraction below from wrapping around on a short line.
  ASSERT_GT(line.size(), fields.size());
  EXPECT_EQ(line.substr(line.size() - fields.size()), fields) << line;
  EXPECT_EQ(csv.find("nan"), std::string::npos);
  EXPECT_EQ(csv.find("inf"), std::string::npos);
}

TEST(GnuplotString, ReadsBackAsTheTextItQuotes) {
  SKIP_WITHOUT("gnuplot");
  ScratchDirectory scratch("gnuplot_string");
  const std::string texts[] = {"plain", "a \"quoted\" word", "back\\slash", "two\nlines", "tab\there",
                               "'single' and `back` quotes", "ends with '", "", "$(rm -rf /) and ; system('x')", "per cent %s %d",
                               "λ_1 = 0.1"};
  // Sends print to a relative file name, which is read back from the scratch directory given to
  // run_gnuplot.
  std::string script = "set print 'printed.txt'\n";
  std::string expected;
  for (const std::string& text : texts) {
    script += "print " + gnuplot_string(text) + "\n";
    // print ends each text with a newline, and one text contains a newline itself, so the whole
    // output is compared rather than line by line.
    expected += text + "\n";
  }
  const GnuplotOutcome outcome = run_gnuplot(script, scratch.path(), current_path_variable());
  ASSERT_EQ(outcome.status, GnuplotOutcome::Status::ok) << outcome.message;
  EXPECT_EQ(read_file(scratch.path() / "printed.txt"), expected);
}

}  // namespace
