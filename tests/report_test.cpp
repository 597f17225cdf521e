// estimator-study report on a study database built from stand-in rows: its
// CSVs, pictures and page, bad input, a missing gnuplot, and the page in a
// real browser.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "child_process.h"
#include "cli/report_command.h"
#include "petab_study_problem.h"
#include "pictures/picture_style.h"
#include "pictures/report_figures.h"
#include "pictures/report_page.h"
#include "pictures/report_tables.h"
#include "picture_test_support.h"
#include "png_image.h"
#include "profile/fisher_information.h"
#include "study/study_definition.h"
#include "study/study_store.h"
#include "study/study_summary.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using picture_test_support::read_csv;
using picture_test_support::run_command;
using picture_test_support::shell_quoted;
using test_support::read_file;
using test_support::ScratchDirectory;
using test_support::write_file;

// Two levels by two counts; the setting (5 %, 4) has no rows yet.
const char* const study_text =
    "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
    "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
    "noise_levels = [0, 5]\n"
    "measurement_counts = [15, 4]\n"
    "replicates = 3\n"
    "base_seed = 2026\n"
    "noise = \"generated\"\n";

// Parses the shared study text afresh on each call, so a test gets its own copy to work with. The
// check is an EXPECT because gtest's ASSERT macros return nothing and so cannot be used in a
// function that returns a value; on a parse error the definition is still handed back and the
// failure is recorded.
StudyDefinition study_definition() {
  StudyDefinition definition;
  StudyFileError error;
  EXPECT_TRUE(parse_study_text(study_text, "study.toml", definition, error)) << error.message();
  return definition;
}

// A replicate whose estimate is off by `offset` x exact in every parameter.
StudyRow stand_in_row(const StudyDefinition& d, double level, int count, int replicate, double offset,
                      RowStatus status = RowStatus::ok) {
  // The seed depends on the replicate alone, so the same replicate number in two settings carries
  // the same seed.
  StudyRow row;
  row.key = {level, count, replicate};
  row.seed = d.base_seed + replicate;
  for (int j = 0; j < parameter_count; ++j) {
    // The sign alternates: even parameters lie above the exact value and odd ones below. With an
    // offset of 0.01 the exact set (0.1, 0.3198, 0.8, 0.1) becomes about (0.101, 0.3166, 0.808,
    // 0.099), and each relative error is 0.01 up to rounding, whatever the sign.
    row.estimate[j] = d.exact_parameters[j] * (1.0 + offset * (j % 2 == 0 ? 1.0 : -1.0));
    row.relative_errors[j] = std::fabs(d.exact_parameters[j] - row.estimate[j]) / d.exact_parameters[j];
  }
  row.functional = 10.0 + offset;
  row.variance_estimates = {1.0, 2.0, 3.0};
  row.generations.fill(501);
  row.status = status;
  return row;
}

// Creates the study file and claims it for the definition before any row goes in. With rows it
// holds eight: three at (0 %, 15), three at (0 %, 4) and two at (5 %, 15), one of those failed.
// The tests below rely on these numbers, so a row added here changes their expected counts.
// Without rows the file is a valid study that is still empty.
fs::path make_study_database(const fs::path& file, bool with_rows = true) {
  const StudyDefinition d = study_definition();
  StudyStore store(file, StudyStore::Mode::open_or_create);
  store.claim({d.digest, program_version(), d.normalised_text, ""});
  if (!with_rows) return file;
  store.insert(stand_in_row(d, 0, 15, 0, 0.01));
  store.insert(stand_in_row(d, 0, 15, 1, 0.03));
  store.insert(stand_in_row(d, 0, 15, 2, 0.02));
  store.insert(stand_in_row(d, 0, 4, 0, 0.2));
  store.insert(stand_in_row(d, 0, 4, 1, 0.5));  // on the search bounds
  store.insert(stand_in_row(d, 0, 4, 2, 0.1));
  store.insert(stand_in_row(d, 5, 15, 0, 0.04));
  store.insert(stand_in_row(d, 5, 15, 1, 0.3, RowStatus::failed));
  return file;
}

// The report of the stand-in study, made once for the tests that read it.
class ReportOfAStudy : public ::testing::Test {
 protected:
  // Runs once for the whole suite, also where gnuplot is absent. The exit status is therefore only
  // stored here, and SetUp decides for each test whether to skip or to fail.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDirectory("report");
    database_ = make_study_database(scratch_->path() / "results.db");
    out_ = scratch_->path() / "report";
    ReportOptions options;
    options.database = database_;
    options.out = out_;
    status_ = report_command(options);
  }
  // The database and the report both lie inside the scratch directory, so it has to outlive the
  // last test of the suite.
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  // A skip or a fatal failure in SetUp keeps gtest from running the test body, so the bodies can
  // take a finished report for granted. The skip comes first, since without gnuplot a non-zero
  // status is the expected outcome.
  void SetUp() override {
    if (!picture_test_support::on_path("gnuplot")) GTEST_SKIP() << "gnuplot is not on the PATH";
    ASSERT_EQ(status_, 0);
  }

  // Static because gtest builds a new fixture object for each test while the report is made once.
  // The tests share these files, so none of them may change the database or the report.
  static ScratchDirectory* scratch_;
  static fs::path database_, out_;
  static int status_;
};
ScratchDirectory* ReportOfAStudy::scratch_ = nullptr;
fs::path ReportOfAStudy::database_, ReportOfAStudy::out_;
// Starts at -1 so that SetUp fails, rather than passes on a default of zero, if the suite's setup
// stops before the report command has returned.
int ReportOfAStudy::status_ = -1;

// The cells run level, count, estimator, stored, failed. The stored number includes the failures:
// (5 %, 15) has two rows of which one failed, and reads 2 and 1. The setting without rows must
// still show up, with two zeros.
TEST_F(ReportOfAStudy, ThePageNamesEverySettingOfTheStudyEvenOneWithoutRows) {
  const std::string page = read_file(out_ / "index.html");
  for (const char* setting :
       {"0 %</th><td>15</td><td>genetic</td><td>3</td><td>0</td>", "0 %</th><td>4</td><td>genetic</td><td>3</td><td>0</td>",
        "5 %</th><td>15</td><td>genetic</td><td>2</td><td>1</td>", "5 %</th><td>4</td><td>genetic</td><td>0</td><td>0</td>"}) {
    EXPECT_NE(page.find(setting), std::string::npos) << setting;
  }
  // Twelve is two levels by two counts by three replicates; eight is what make_study_database
  // inserts.
  EXPECT_NE(page.find("8 of 12 replicates stored, 1 of them failed"), std::string::npos);
}

// One table per figure, each narrow enough for a page of ordinary width:
// the ARE beside the ARE picture, the spread beside the estimates.
TEST_F(ReportOfAStudy, TheSummaryIsSplitIntoATablePerFigure) {
  const std::string page = read_file(out_ / "index.html");
  const size_t are_section = page.find("<h2>Average relative error</h2>"), estimates_section = page.find("<h2>Estimates</h2>");
  ASSERT_NE(are_section, std::string::npos);
  ASSERT_NE(estimates_section, std::string::npos);
  EXPECT_LT(are_section, page.find("ARE (%)"));
  EXPECT_LT(page.find("ARE (%)"), estimates_section);
  EXPECT_GT(page.find(">median relative error</th>"), estimates_section);
  for (size_t at = page.find("<tbody>"); at != std::string::npos; at = page.find("<tbody>", at + 1)) {
    const std::string first_row = page.substr(at, page.find("</tr>", at) - at);
    size_t cells = 0;
    for (size_t c = first_row.find("<t", 1); c != std::string::npos; c = first_row.find("<t", c + 1)) ++cells;
    EXPECT_LE(cells, 16u) << first_row;
  }
}

TEST_F(ReportOfAStudy, ThePageIsSelfContainedAndLinksOnlyToFilesThatExist) {
  const std::string page = read_file(out_ / "index.html");
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find(" src="), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
  // The pictures are placed inside the HTML, where an XML declaration, usual at the head of an SVG
  // file, has no place.
  EXPECT_EQ(page.find("<?xml"), std::string::npos);
  // Reads as a double negative: the text has to be present. It is the Content-Security-Policy
  // directive that forbids every load the policy does not allow elsewhere.
  EXPECT_EQ(page.find("default-src 'none'") == std::string::npos, false);
  size_t svgs = 0;
  for (size_t at = 0; (at = page.find("<svg", at)) != std::string::npos; ++at) ++svgs;
  EXPECT_EQ(svgs, 2u);
  // Every href="..." or href='...' that is not a reference within the page.
  std::set<std::string> targets;
  // The loop header has no step; the body moves the position past each closing quote, so text
  // inside a target is not scanned again.
  for (size_t at = 0; (at = page.find("href=", at)) != std::string::npos;) {
    // Five is the length of "href=", which leaves the position on the opening quote. Whichever
    // quote character stands there is then used to find the end. The search also matches the tail
    // of "xlink:href=", so references inside the SVGs are covered.
    at += 5;
    const char quote = page[at];
    const size_t end = page.find(quote, at + 1);
    ASSERT_NE(end, std::string::npos);
    const std::string target = page.substr(at + 1, end - at - 1);
    // A target beginning with '#' points within the page and names no file. The set keeps one
    // entry for a file linked several times, so the minimum below counts distinct files.
    if (target.rfind('#', 0) != 0) targets.insert(target);
    at = end;
  }
  EXPECT_GE(targets.size(), 7u);
  for (const std::string& target : targets) {
    // A colon would mean a scheme such as "https:" or "file:", and the page has to stay usable
    // when its directory is moved. Targets without one are resolved against the report directory.
    EXPECT_EQ(target.find(':'), std::string::npos) << target << " leaves the directory";
    EXPECT_TRUE(fs::is_regular_file(out_ / target)) << target;
  }
}

// The size is read first, then the whole image is decoded, where an empty string means success.
// Size alone would let a blank canvas pass, hence the demand that more than one percent of it is
// drawn on.
TEST_F(ReportOfAStudy, EveryPictureIsADrawnPngOfTheStatedSize) {
  for (const char* name : {"are.png", "estimates.png"}) {
    int width = 0, height = 0;
    ASSERT_TRUE(png_image::read_size(out_ / name, width, height)) << name;
    EXPECT_EQ(width, 1200) << name;
    EXPECT_EQ(height, 800) << name;
    png_image::Image image;
    ASSERT_EQ(png_image::decode(out_ / name, image), "") << name;
    EXPECT_GT(png_image::drawn_share(image), 0.01) << name;
  }
}

TEST_F(ReportOfAStudy, TheCsvsHoldTheStudysOwnNumbers) {
  const StudyDefinition d = study_definition();
  const StudyStore store(database_, StudyStore::Mode::open_existing);
  // The expected values are computed from the same stored rows through summarise, so this test
  // compares the files with the database and not with numbers written by hand.
  const auto summaries = summarise(store.rows(), d.exact_parameters);
  const auto are = read_csv(out_ / "are.csv");
  ASSERT_EQ(are.size(), 5u);  // header and all four settings, the one without rows too
  for (const SettingSummary& s : summaries) {
    bool found = false;
    for (const auto& row : are) {
      // Count and level are matched as text, in the form the CSV writes them. The header never
      // equals a number, so it drops out here without being skipped by index.
      if (row[1] != std::to_string(s.measurement_count) || row[2] != exact_number(s.noise_level)) continue;
      found = true;
      EXPECT_EQ(row[0], "genetic");
      EXPECT_EQ(row[3], std::to_string(s.done));
      EXPECT_EQ(row[4], std::to_string(s.failed));
      // Compared with exact equality after parsing, so the CSV has to write enough digits for each
      // double to come back unchanged. Rounding the output for looks would break this.
      for (int j = 0; j < parameter_count; ++j) EXPECT_EQ(std::strtod(row[5 + j].c_str(), nullptr), s.are[j]);
    }
    EXPECT_TRUE(found) << s.noise_level << " " << s.measurement_count;
  }

  const auto estimates = read_csv(out_ / "estimates.csv");
  const auto rows = store.rows();
  ASSERT_EQ(estimates.size(), rows.size() + 1);
  // Relies on estimates.csv listing the rows in the store's order, shifted by one for the header.
  // Failed replicates are listed too, marked in the status column.
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& line = estimates[i + 1];
    EXPECT_EQ(line[3], std::to_string(rows[i].key.replicate));
    EXPECT_EQ(line[4], rows[i].status == RowStatus::ok ? "ok" : "failed");
    for (int j = 0; j < parameter_count; ++j) {
      EXPECT_EQ(std::strtod(line[5 + j].c_str(), nullptr), rows[i].estimate[j] / d.exact_parameters[j]);
    }
  }
  // A reverse search limited to position 0 is a test for a prefix: it yields 0 only if the file
  // begins with these columns.
  EXPECT_EQ(read_file(out_ / "summary.csv").rfind("estimator,noise_level,measurement_count,done,failed", 0), 0u);
}

// The page rendered by headless Chromium: a screenshot with something on
// it, no console message (a blocked load or a script error would make one),
// and the table and pictures in the document.
TEST_F(ReportOfAStudy, ChromiumRendersThePageWithoutErrors) {
  const fs::path chromium = find_on_path("chromium", current_path_variable());
  if (chromium.empty()) GTEST_SKIP() << "chromium is not on the PATH";
  const std::string common =
      shell_quoted(chromium) +
      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --hide-scrollbars";
  const std::string url = "file://" + (out_ / "index.html").string();
  const fs::path shot = scratch_->path() / "screenshot.png";
  // Each browser run gets a profile directory of its own, so the second run neither meets the
  // first one's lock nor inherits its state, and nothing touches the profile of whoever runs the
  // tests.
  const auto profile = [&](const char* name) {
    const fs::path directory = scratch_->path() / name;
    fs::create_directories(directory);
    return " --user-data-dir=" + shell_quoted(directory) + " ";
  };
  // Logging goes to stderr because that is where the loop below looks for console messages.
  // Without that option the search would find nothing even on a page full of errors.
  const auto rendered = run_command(common + profile("profile_shot") + "--enable-logging=stderr --v=0 --screenshot=" +
                                        shell_quoted(shot) + " --window-size=1300,2400 " + shell_quoted(url),
                                    scratch_->path());
  ASSERT_EQ(rendered.status, 0) << rendered.err;
  for (const char* error : {"CONSOLE", "net::ERR_", "Refused to", "Failed to load"}) {
    EXPECT_EQ(rendered.err.find(error), std::string::npos) << error << " in\n" << rendered.err;
  }
  png_image::Image image;
  ASSERT_EQ(png_image::decode(shot, image), "");
  // The width equals the one asked for in the window size, which shows that the screenshot was
  // taken at the intended layout.
  EXPECT_EQ(image.width, 1300);
  EXPECT_GT(png_image::drawn_share(image), 0.02) << "the screenshot is (nearly) blank";
  EXPECT_GT(png_image::colour_count(image), 50u);

  // A second run prints the document as the browser holds it after parsing, so these checks cover
  // markup that survived the parser and not just text in the file.
  const auto dom = run_command(common + profile("profile_dom") + "--dump-dom " + shell_quoted(url), scratch_->path());
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_NE(dom.out.find("Summary per setting"), std::string::npos);
  EXPECT_NE(dom.out.find("<table>"), std::string::npos);
  // gnuplot gives the canvas of each SVG the same id. With two pictures in one page the ids need
  // the picture's name in front, or references within one could resolve to the other.
  EXPECT_NE(dom.out.find("id=\"are-gnuplot_canvas\""), std::string::npos);
  EXPECT_NE(dom.out.find("id=\"estimates-gnuplot_canvas\""), std::string::npos);
}

// The page holds the summary's predicted-against-observed table: Wald
// coverage, predicted RE and RMS RE per setting, and beside the ARE the
// common relative error with the median relative error. Three replicates off by
// 1, 3 and 2 % of exact in every parameter, with standard errors of 1.2 %
// of exact: Wald intervals of +-2.35 % (1.96 SE) cover two of them, and their RMS
// relative error is sqrt((1 + 9 + 4) / 3) % = 0.0216.
TEST(Report, ThePageShowsWaldCoveragePredictedAndRmsRelativeErrorPerSetting) {
  if (!picture_test_support::on_path("gnuplot")) GTEST_SKIP() << "gnuplot is not on the PATH";
  ScratchDirectory scratch("report_predicted");
  const StudyDefinition d = study_definition();
  ReportOptions options;
  options.database = scratch.path() / "results.db";
  options.out = scratch.path() / "report";
  {
    StudyStore store(options.database, StudyStore::Mode::open_or_create);
    store.claim({d.digest, program_version(), d.normalised_text, ""});
    for (const auto& [replicate, offset] : {std::pair<int, double>{0, 0.01}, {1, 0.03}, {2, 0.02}}) {
      StudyRow row = stand_in_row(d, 0, 15, replicate, offset);
      row.common_relative_error = offset;  // every parameter off by `offset` x exact
      for (int j = 0; j < parameter_count; ++j) {
        row.standard_errors[j] = 0.012 * d.exact_parameters[j];
        const WaldInterval wald = wald_interval_95(row.estimate[j], row.standard_errors[j]);
        row.wald_intervals[j] = {wald.lower, wald.upper};
      }
      store.insert(row);
    }
  }
  ASSERT_EQ(report_command(options), 0);
  const std::string page = read_file(options.out / "index.html");
  const size_t section = page.find("<h2>Predicted against observed</h2>");
  ASSERT_NE(section, std::string::npos);
  const std::string table = page.substr(section, page.find("</table>", section) - section);
  for (const char* header : {"coverage of the 95 % Wald interval", "predicted relative error", "RMS relative error"}) {
    EXPECT_NE(table.find(header), std::string::npos) << header;
  }
  const size_t row = table.find("<th scope=\"row\">0 %</th><td>15</td><td>genetic</td>");
  ASSERT_NE(row, std::string::npos) << table;
  const std::string cells = table.substr(row, table.find("</tr>", row) - row);
  const std::vector<SettingSummary> summaries = summarise(StudyStore(options.database, StudyStore::Mode::open_existing).rows(), d);
  ASSERT_FALSE(summaries.empty());
  std::string expected = "<td class=\"first\">67 %</td><td>67 %</td><td>67 %</td><td>67 %</td>";
  for (int j = 0; j < parameter_count; ++j) {
    expected += std::string(j == 0 ? "<td class=\"first\">" : "<td>") +
                format_number("%.3g", summaries[0].predicted_relative_error[static_cast<size_t>(j)]) + "</td>";
  }
  expected += "<td class=\"first\">0.0216</td><td>0.0216</td><td>0.0216</td><td>0.0216</td>";
  EXPECT_NE(cells.find(expected), std::string::npos) << cells << "\nexpected " << expected;
  // The ARE table: the medians of the common relative error and of each
  // replicate's median over its parameters, 2 % both.
  const size_t are_row = page.find("<th scope=\"row\">0 %</th><td>15</td><td>genetic</td><td>3</td>");
  ASSERT_NE(are_row, std::string::npos);
  EXPECT_NE(page.substr(are_row, page.find("</tr>", are_row) - are_row)
                .find("<td class=\"first\">0.02</td><td class=\"first\">0.02</td>"),
            std::string::npos);
  EXPECT_NE(page.find("common relative error</th>"), std::string::npos);
  // A setting without rows shows dashes, not zeros.
  const size_t empty = table.find("<th scope=\"row\">5 %</th><td>4</td>");
  ASSERT_NE(empty, std::string::npos);
  EXPECT_EQ(table.substr(empty, table.find("</tr>", empty) - empty).find(">0<"), std::string::npos);
}

// The ARE picture: a colour per count, and with several estimators a line
// style per estimator, each line reading its own estimator's rows. Its
// legend explains every line: 4 counts x 2 estimators are 8 lines, told
// apart by 4 colours and 2 line styles, all 6 in the legend.
TEST(Report, EachArePanelIsTitledByTheParameterWhoseColumnItDraws) {
  std::vector<SettingSummary> settings;
  for (const double level : {0.0, 5.0}) {
    SettingSummary s;
    s.noise_level = level;
    s.measurement_count = 15;
    s.are.fill(1.0);
    settings.push_back(s);
  }
  const std::string body = are_picture(settings, {15}, 2).body;
  // are.csv's columns: estimator, count, level, done, failed, then are_lambda_1 .. are_k_2.
  const char* const titles[] = {"set title 'λ_1'", "set title 'λ_2'", "set title 'k_1'", "set title 'k_2'"};
  size_t at = 0;
  for (int j = 0; j < parameter_count; ++j) {
    at = body.find(titles[j], at);
    ASSERT_NE(at, std::string::npos) << titles[j] << " in order";
    const size_t plot = body.find("\nplot ", at);
    const size_t plot_end = body.find('\n', plot + 1);
    ASSERT_NE(plot, std::string::npos);
    EXPECT_NE(body.substr(plot, plot_end - plot).find("):" + std::to_string(6 + j) + " with"), std::string::npos)
        << titles[j] << ": " << body.substr(plot, plot_end - plot);
  }
}

TEST(Report, TheArePictureDrawsALineStylePerEstimatorOnlyWhenThereAreSeveralAndItsLegendExplainsEveryLine) {
  std::vector<SettingSummary> settings;
  const std::vector<int> counts = {6, 15, 40, 80};
  for (const double level : {0.0, 5.0}) {
    for (const int count : counts) {
      for (const Estimator estimator : {Estimator::genetic, Estimator::multistart}) {
        SettingSummary s;
        s.noise_level = level;
        s.measurement_count = count;
        s.are.fill(1.0);
        s.estimator = estimator;
        settings.push_back(s);
      }
    }
  }
  const std::string both = are_picture(settings, counts, 2).body;
  EXPECT_NE(both.find("strcol(1) eq 'multistart' && $2 == 15"), std::string::npos);
  // Line (count c, estimator e) is line type 4 e + c + 1: count c's colour, e's dashes.
  EXPECT_NE(both.find("set linetype 2 lc rgb '#ff7f0e' lw 2.5 pt 5 ps 1.6 dt 1\n"), std::string::npos) << both;
  EXPECT_NE(both.find("set linetype 6 lc rgb '#ff7f0e' lw 2.5 pt 5 ps 1.6 dt (12,6)\n"), std::string::npos) << both;
  const std::string legend = both.substr(both.rfind("unset border"));
  size_t entries = 0;
  for (size_t at = legend.find(" title "); at != std::string::npos; at = legend.find(" title ", at + 1)) ++entries;
  EXPECT_EQ(entries, 6u) << legend;
  for (const char* entry : {"lt 1 title '6 measurements'", "lt 2 title '15 measurements'", "lt 3 title '40 measurements'",
                            "lt 4 title '80 measurements'", "dt 1 title 'genetic'", "dt (12,6) title 'multistart'"}) {
    EXPECT_NE(legend.find(entry), std::string::npos) << entry << " in " << legend;
  }
  // are.csv keeps each line's rows together (an estimator's, a count's),
  // levels ascending, or gnuplot would break the line between them.
  const std::string csv = are_csv(settings);
  EXPECT_LT(csv.find("\ngenetic,15,5,"), csv.find("\nmultistart,15,0,"));
  EXPECT_LT(csv.find("\ngenetic,15,0,"), csv.find("\ngenetic,15,5,"));
  std::vector<SettingSummary> genetic;
  for (const SettingSummary& s : settings) {
    if (s.estimator == Estimator::genetic && s.measurement_count == 15) genetic.push_back(s);
  }
  const std::string one = are_picture(genetic, {15}, 2).body;
  EXPECT_EQ(one.find(" dt "), std::string::npos);
  EXPECT_NE(one.find("title '15 measurements'"), std::string::npos);
}

// A study with a named plan of 6 points beside the even count of 15: the
// page's table and the summary CSV name the plan and count
// its points.
TEST(Report, NamesANamedPlanAndCountsItsPoints) {
  if (!picture_test_support::on_path("gnuplot")) GTEST_SKIP() << "gnuplot is not on the PATH";
  ScratchDirectory scratch("report_plans");
  StudyDefinition d;
  StudyFileError error;
  ASSERT_TRUE(parse_study_text(std::string(study_text) + "[sampling_plans]\nlate = [5000, 6000, 7000, 8000, 9000, 10000]\n",
                               "study.toml", d, error))
      << error.message();
  const fs::path database = scratch.path() / "results.db";
  {
    StudyStore store(database, StudyStore::Mode::open_or_create);
    store.claim({d.digest, program_version(), d.normalised_text, ""});
    for (int replicate = 0; replicate < 3; ++replicate) {
      store.insert(stand_in_row(d, 0, 15, replicate, 0.01 * (replicate + 1)));
      store.insert(stand_in_row(d, 0, -1, replicate, 0.1 * (replicate + 1)));
    }
  }
  ReportOptions options;
  options.database = database;
  options.out = scratch.path() / "report";
  ASSERT_EQ(report_command(options), 0);
  const std::string page = read_file(options.out / "index.html");
  EXPECT_NE(page.find("0 %</th><td>late</td><td>genetic</td><td>3</td><td>0</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("0 %</th><td>15</td><td>genetic</td><td>3</td><td>0</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("6 of 18 replicates stored"), std::string::npos) << page;
  EXPECT_NE(page.find("measurement counts 15, 4 (even plans); sampling plans named in the study file late (6 points);"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("one line per plan."), std::string::npos);
  bool counted = false;
  for (const auto& row : read_csv(options.out / "summary.csv")) {
    if (row.size() > 2 && row[1] == "0" && row[2] == "6") counted = std::find(row.begin(), row.end(), "late") != row.end();
  }
  EXPECT_TRUE(counted) << read_file(options.out / "summary.csv");
}

// A PEtab study's plans are subsets of its conditions at time scales, not
// counts: the page names them so, each with its measurements, and its
// tables head their column "plan".
TEST(Report, APetabStudysPageNamesItsPlansAsConditionSubsetsNotMeasurementCounts) {
  ScratchDirectory scratch("report_petab_plans");
  test_support::write_decay_study_problem(scratch.path() / "problem");
  write_file(scratch.path() / "study.toml",
             "problem = \"problem/problem.yaml\"\nnoise_scales = [1]\nreplicates = 2\nbase_seed = 1\ntime_scale = [1, 0.5]\n"
             "[conditions]\nlow_dose = [\"low\"]\n");
  StudyDefinition d;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(scratch.path() / "study.toml", d, error)) << error.message();
  ReportPageContent content;
  content.definition = &d;
  for (const int code : plan_codes(d)) {
    SettingSummary s;
    s.noise_level = 1.0;
    s.measurement_count = code;
    s.plan = plan_name(d, code);
    s.estimator = Estimator::multistart;
    for (ParameterValues* values : {&s.are, &s.median_relative_error, &s.p90_relative_error, &s.share_on_bound,
                                    &s.coverage, &s.median_interval_width, &s.wald_coverage,
                                    &s.predicted_relative_error, &s.wald_relative_error, &s.rms_relative_error}) {
      values->assign(2, 1.0);
    }
    content.settings.push_back(s);
  }
  content.common_relative_error.assign(content.settings.size(), 0.1);
  content.median_relative_error.assign(content.settings.size(), 0.1);
  const std::string page = report_page(content);
  EXPECT_EQ(page.find("measurement count"), std::string::npos) << page;
  EXPECT_NE(page.find("plans low_dose (16 measurements), low_dose:0.5 (8 measurements), each a subset of the problem"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<th rowspan=\"2\">plan</th>"), std::string::npos);
}

// Past ten lines the picture groups them: each estimator's lines are one
// plot element over a file whose blank lines break them apart, so that
// gnuplot reads the data once per estimator, not once per plan.
TEST(Report, ManyPlansAreDrawnAsOneGroupOfLinesPerEstimator) {
  std::vector<SettingSummary> settings;
  std::vector<int> codes;
  for (int plan = 0; plan < 12; ++plan) {
    codes.push_back(named_plan_code(static_cast<size_t>(plan)));
    for (const double level : {0.0, 5.0}) {
      SettingSummary s;
      s.noise_level = level;
      s.measurement_count = codes.back();
      s.plan = "p" + std::to_string(plan);
      s.are.fill(1.0 + plan);
      s.estimator = Estimator::multistart;
      settings.push_back(s);
    }
  }
  ASSERT_TRUE(are_lines_grouped(settings, codes));
  const std::string body = are_picture(settings, codes, 2).body;
  EXPECT_EQ(body.find("'are.csv'"), std::string::npos);
  size_t elements = 0;
  for (size_t at = body.find("'are_lines.csv' skip 1"); at != std::string::npos;
       at = body.find("'are_lines.csv' skip 1", at + 1)) {
    ++elements;
  }
  EXPECT_EQ(elements, 4u) << "one plot element per panel and estimator";
  EXPECT_NE(body.find("one line per plan (12 plans)"), std::string::npos);
  const std::string lines = are_lines_csv(settings);
  EXPECT_NE(lines.find("\nmultistart,-1,5,0,0,1,1,1,1,p0\n\nmultistart,-2,0,"), std::string::npos) << lines;
  EXPECT_FALSE(are_lines_grouped({settings.begin(), settings.begin() + 20}, {codes.begin(), codes.begin() + 10}));
}

// Settings of one estimator: `levels` noise levels, each with the counts
// first_count, first_count + 1, ...
std::vector<SettingSummary> level_grid(int levels, int counts, int first_count = 4) {
  std::vector<SettingSummary> settings;
  for (int l = 0; l < levels; ++l) {
    for (int c = 0; c < counts; ++c) {
      SettingSummary s;
      s.noise_level = 5.0 * l;
      s.measurement_count = first_count + c;
      s.estimator = Estimator::multistart;
      settings.push_back(s);
    }
  }
  return settings;
}

size_t pieces_in(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The estimates picture's x axis at a real study's size: each level named
// once beneath its group and the counts above, so that no label runs into
// the next; past what fits, the level names alone.
TEST(Report, TheEstimatesAxisGroupsTheSettingsByLevel) {
  const std::string fifteen = estimates_picture(level_grid(5, 3)).body;
  EXPECT_EQ(pieces_in(fifteen, "set label '10 %' at first 7.0"), 1u) << fifteen;
  EXPECT_NE(fifteen.find("'4' 0, '5' 1, '6' 2, '4' 3"), std::string::npos) << fifteen;
  EXPECT_EQ(pieces_in(fifteen, "set arrow from first"), 4u);
  EXPECT_EQ(fifteen.find("%%"), std::string::npos);
  const std::string crowded = estimates_picture(level_grid(5, 400)).body;
  EXPECT_NE(crowded.find("set xtics ()"), std::string::npos);
  EXPECT_EQ(pieces_in(crowded, "set label '"), 5u);
  EXPECT_NE(crowded.find("the 400 settings in the summary"), std::string::npos);
}

// gnuplot takes a line's dashes from its line type unless told: the
// legend's "exact value" came out solid where the panels drew it dashed.
TEST(Report, TheEstimatesLegendDrawsEachLineWithTheDashesOfThePanels) {
  const std::string body = estimates_picture(level_grid(2, 3)).body;
  const size_t strip = body.rfind("unset border");
  const std::string panels = body.substr(0, strip), legend = body.substr(strip);
  for (const char* title : {" title 'search bounds 0.5 and 1.5'", " title 'exact value'"}) {
    const size_t end = legend.find(title);
    ASSERT_NE(end, std::string::npos) << title;
    const size_t start = legend.rfind("NaN with lines", end) + 4;
    const std::string style = legend.substr(start, end - start);
    EXPECT_NE(style.find(" dt "), std::string::npos) << style;
    EXPECT_GE(pieces_in(panels, style + " notitle"), 4u) << style << " in every panel";
  }
}

// A study with a box of its own, 0.1 to 10 times exact for the first
// parameter: its panel draws those bounds and shows the whole box, where
// the fixed 0.4 .. 1.6 would cut off estimates at 3 times exact.
TEST(Report, TheEstimatesOfAStudyWithItsOwnBoxAreDrawnAgainstThatBox) {
  const SearchBoxRatios box{{0.1, 0.5, 0.9, 0.25}, {10.0, 1.5, 1.1, 4.0}};
  const std::string body = estimates_picture(level_grid(2, 3), builtin_study_shape(), box).body;
  EXPECT_EQ(body.find("set yrange [0.4:1.6]"), std::string::npos) << body;
  const size_t first_plot = body.find("\nplot 0") + 1;
  ASSERT_NE(first_plot, std::string::npos);
  EXPECT_EQ(body.substr(first_plot, 10), "plot 0.100") << body.substr(first_plot, 60);
  const size_t range = body.rfind("set yrange [", first_plot);
  ASSERT_NE(range, std::string::npos);
  const double low = std::strtod(body.c_str() + range + 12, nullptr);
  const double high = std::strtod(body.c_str() + body.find(':', range) + 1, nullptr);
  EXPECT_LT(low, 0.1);
  EXPECT_GT(high, 10.0);
  EXPECT_NE(body.find("plot 0.25 "), std::string::npos);
  // Two decades' box on a log axis; the others linear.
  EXPECT_EQ(pieces_in(body, "\nset logscale y\n"), 1u) << body;
  EXPECT_NE(body.find("search bounds set by the study"), std::string::npos);
  EXPECT_EQ(body.find("0.5 and 1.5"), std::string::npos);
}

// 30 settings of 3-digit counts do not fit their labels beneath a panel:
// each of a level's 10 settings gets a colour of its own, named in the legend.
TEST(Report, SettingsTooManyToLabelGetAColourEachThatTheLegendNames) {
  const std::string body = estimates_picture(level_grid(3, 10, 100)).body;
  EXPECT_NE(body.find("set xtics ('' 0, '' 1,"), std::string::npos) << "no labels beneath";
  const std::string legend = body.substr(body.rfind("unset border"));
  for (int c = 0; c < 10; ++c) {
    const std::string entry = "lc rgb '#40" + std::string(series_colours[c] + 1) + "' title '" + std::to_string(100 + c) + "'";
    EXPECT_NE(legend.find(entry), std::string::npos) << entry;
    EXPECT_EQ(pieces_in(body, "int($1) % 10 == " + std::to_string(c) + " ?"), 4u) << "setting " << c << " in every panel";
  }
  // Past ten a level the settings keep one colour, as the axis title says.
  EXPECT_EQ(estimates_picture(level_grid(3, 11, 100)).body.find("int($1) % 11"), std::string::npos);
}

// An x axis title only beneath a panel with none below it: between rows it
// ran into the next row's titles.
TEST(Report, AxisTitlesStandOnlyBeneathTheLowestPanels) {
  const std::string four = estimates_picture(level_grid(2, 3)).body;
  EXPECT_EQ(pieces_in(four, "set xlabel 'noise level"), 2u) << four;
  StudyShape nine;
  for (int j = 0; j < 9; ++j) nine.parameter_names.push_back("p" + std::to_string(j));
  nine.builtin = false;
  std::vector<SettingSummary> settings = level_grid(2, 3);
  for (SettingSummary& s : settings) s.are.assign(9, 1.0);
  EXPECT_EQ(pieces_in(estimates_picture(settings, nine).body, "set xlabel 'noise level"), 2u);
  EXPECT_EQ(pieces_in(are_picture(settings, {4, 5, 6}, 2, nine).body, "set xlabel 'noise level"), 2u);
}

// Names from a user's file (a PEtab subset, a named plan, a parameter id)
// hold `_`, `^` or braces, which gnuplot's enhanced text would turn into
// subscripts and groups: every line of a report picture that draws such a
// name draws it as written, whether as a panel title, a legend entry or a
// tic beneath a setting.
TEST(Report, NamesFromTheUsersFilesAreDrawnAsWrittenNotAsMarkup) {
  StudyShape petab;
  petab.parameter_names = {"k_on", "sigma^2"};
  petab.builtin = false;
  petab.noise_scales = true;
  auto named_plans = [](int plans) {
    std::vector<SettingSummary> settings;
    for (const double scale : {1.0, 2.0}) {
      for (int p = 0; p < plans; ++p) {
        SettingSummary s;
        s.noise_level = scale;
        s.measurement_count = -(p + 1);
        s.plan = p == 0 ? "low_dose" : "dose_{" + std::to_string(p) + "}";
        s.points = 6;
        s.estimator = Estimator::multistart;
        s.are.assign(2, 1.0);
        settings.push_back(s);
      }
    }
    return settings;
  };
  struct Case {
    const char* what;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"are.png", are_picture(named_plans(2), {-1, -2}, 2, petab).body},
      {"estimates.png, labelled settings", estimates_picture(named_plans(2), petab).body},
      {"estimates.png, a colour per setting", estimates_picture(named_plans(9), petab).body},
  };
  for (const Case& c : cases) {
    size_t named = 0;
    std::istringstream lines(c.body);
    for (std::string line; std::getline(lines, line);) {
      for (const char* name : {"low_dose", "k_on", "sigma^2"}) {
        if (line.find(name) == std::string::npos || line.find("strcol(") != std::string::npos) continue;
        ++named;
        EXPECT_NE(line.find(" noenhanced"), std::string::npos) << c.what << ": " << line;
      }
    }
    EXPECT_GE(named, 2u) << c.what << " names the plan and the parameters";
  }
}

// SIGINT or SIGTERM while gnuplot draws: gnuplot is stopped and the private
// drawing directory removed before the signal ends the report.
TEST(Report, ASignalWhileDrawingStopsGnuplotAndLeavesNoTemporaryDirectory) {
  for (const int signal : {SIGINT, SIGTERM}) {
    ScratchDirectory scratch("report_signal");
    const fs::path database = make_study_database(scratch.path() / "results.db");
    const fs::path bin = scratch.path() / "bin", pid_file = scratch.path() / "gnuplot.pid";
    fs::create_directories(bin);
    write_file(bin / "gnuplot", "#!/bin/sh\necho $$ > " + shell_quoted(pid_file) + "\nexec sleep 600\n");
    fs::permissions(bin / "gnuplot", fs::perms::owner_all);
    const fs::path out = scratch.path() / "report";
    const pid_t report = test_support::start_program(
        {"/usr/bin/env", "PATH=" + bin.string() + ":/usr/bin:/bin", ESTIMATOR_STUDY_BINARY, "report",
         database.string(), "--out", out.string()},
        scratch.path());
    ASSERT_GT(report, 0);
    // Waits up to ten seconds, 200 times 50 ms. Looking for the line end ensures that the id has
    // been written completely, and that drawing has begun before the signal is sent.
    for (int wait = 0; wait < 200 && read_file(pid_file).find('\n') == std::string::npos; ++wait) usleep(50000);
    const pid_t gnuplot = std::atoi(read_file(pid_file).c_str());
    ASSERT_GT(gnuplot, 0);
    kill(report, signal);
    int status = 0;
    ASSERT_EQ(waitpid(report, &status, 0), report);
    // The report has to die of the signal itself. Cleaning up and then exiting with an ordinary
    // status would fail here, and would hide the interruption from a calling shell.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    // Signal 0 delivers nothing and only asks whether the process exists. One that has ended but
    // has not been reaped still counts as existing.
    const bool gnuplot_gone = kill(gnuplot, 0) != 0;
    EXPECT_TRUE(gnuplot_gone) << signal;
    // Keeps a failed test from leaving a process asleep for ten minutes.
    if (!gnuplot_gone) kill(gnuplot, SIGKILL);
    for (const auto& entry : fs::directory_iterator(out)) {
      EXPECT_EQ(entry.path().filename().string().find(".pictures.partial"), std::string::npos) << entry.path();
    }
  }
}

// With a single failed row there is no successful estimate to average or to draw, yet the command
// has to succeed and write its files.
TEST(Report, AStudyWhoseEveryReplicateFailedStillGetsItsPicturesAndPage) {
  SKIP_WITHOUT("gnuplot");
  ScratchDirectory scratch("report_all_failed");
  const StudyDefinition d = study_definition();
  const fs::path database = scratch.path() / "failed.db";
  {
    StudyStore store(database, StudyStore::Mode::open_or_create);
    store.claim({d.digest, program_version(), d.normalised_text, ""});
    store.insert(stand_in_row(d, 5, 4, 0, 0.1, RowStatus::failed));
  }
  ReportOptions options;
  options.database = database;
  options.out = scratch.path() / "report";
  ASSERT_EQ(report_command(options), 0);
  for (const char* name : {"are.png", "estimates.png", "index.html"}) {
    EXPECT_TRUE(fs::is_regular_file(options.out / name)) << name;
  }
}

// Scale: above a few hundred replicates per setting the estimates picture
// draws a sampled strip from a small file of its own, and the page stays
// small; estimates.csv keeps every row.
TEST(Report, ALargeStudyDrawsASampledStripAndKeepsThePageSmall) {
  SKIP_WITHOUT("gnuplot");
  ScratchDirectory scratch("report_large");
  const StudyDefinition d = study_definition();
  const fs::path database = make_study_database(scratch.path() / "large.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // Clones the stored row of replicate 2 by plain SQL: a temporary copy is renumbered and inserted
  // again for 3 to 1999, which with the three existing rows makes 2000. Renumbering keeps the keys
  // distinct, and the single transaction spares a commit per row.
  std::string sql = "BEGIN; CREATE TEMP TABLE t AS SELECT * FROM replicate WHERE noise_level = 0 AND "
                    "measurement_count = 15 AND replicate = 2;";
  for (int r = 3; r < 2000; ++r) sql += "UPDATE t SET replicate = " + std::to_string(r) + "; INSERT INTO replicate SELECT * FROM t;";
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  ReportOptions options;
  options.database = database;
  options.out = scratch.path() / "report";
  ASSERT_EQ(report_command(options), 0);
  const auto all = read_csv(options.out / "estimates.csv");
  // The kept replicates are 0, 7, 14 and so on up to 1995. The step applies to the small settings
  // too, where only replicate 0 is a multiple of 7.
  const auto drawn = read_csv(options.out / "estimates_drawn.csv");
  // The header, the 2000 rows of the large setting, and the five others: three at (0 %, 4) and two
  // at (5 %, 15).
  EXPECT_EQ(all.size(), 1u + 2000u + 5u);
  // Every 7th replicate: 286 of the large setting, and replicate 0 of the others.
  EXPECT_EQ(drawn.size(), 1u + 286u + 2u);
  EXPECT_NE(read_file(options.out / "estimates.svg").find("1 in 7 of 2000 replicates"), std::string::npos);
  // Two shifted left by 20 is 2 MiB. If the page carried all the points instead of the sample, it
  // would grow with the number of replicates.
  EXPECT_LT(fs::file_size(options.out / "index.html"), 2u << 20);
}

// One kind of unusable input, with a fragment of the message it must produce. The maker returns
// the path to report on, which in the first case does not exist.
struct BadReportCase {
  const char* name;
  std::function<fs::path(const fs::path& scratch)> database;  // made in scratch
  const char* message;
};

TEST(Report, BadInputIsOneLineANonZeroStatusAndNoPage) {
  const BadReportCase cases[] = {
      {"missing database", [](const fs::path& s) { return s / "missing.db"; }, "no such file"},
      {"not SQLite",
       [](const fs::path& s) {
         write_file(s / "text.db", "just some text, long enough to be read as a header and rejected\n");
         return s / "text.db";
       },
       "not a study database"},
      {"another SQLite database",
       [](const fs::path& s) {
         // A well-formed SQLite file without the study's tables, so opening it succeeds and the
         // refusal has to come from looking at its contents.
         sqlite3* db = nullptr;
         sqlite3_open((s / "other.db").c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE recipes (name TEXT)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
         return s / "other.db";
       },
       "not a study database"},
      {"empty study", [](const fs::path& s) { return make_study_database(s / "empty.db", false); }, "no rows yet"},
  };
  for (const BadReportCase& c : cases) {
    ScratchDirectory scratch("report_bad");
    ReportOptions options;
    // The maker runs before stderr is captured, so the captured text holds only what the report
    // command itself prints.
    options.database = c.database(scratch.path());
    options.out = scratch.path() / "out";
    testing::internal::CaptureStderr();
    const int status = report_command(options);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0) << c.name;
    EXPECT_EQ(picture_test_support::line_count(err), 1u) << c.name << ": " << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(options.database.string()), std::string::npos) << c.name << ": " << err;
    // The input must be checked before the output directory is created, so a refused report leaves
    // no empty directory behind.
    EXPECT_FALSE(fs::exists(options.out)) << c.name;
  }
}

TEST(Report, AnOutputDirectoryThatCannotBeMadeIsOneLineAndNothingWritten) {
  ScratchDirectory scratch("report_bad_out");
  // An ordinary file stands where a parent directory is needed, so creating the directory fails
  // for every user. Withdrawn permissions would not stop root.
  write_file(scratch.path() / "a_file", "in the way\n");
  ReportOptions options;
  options.database = make_study_database(scratch.path() / "results.db");
  options.out = scratch.path() / "a_file" / "report";
  testing::internal::CaptureStderr();
  const int status = report_command(options);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_EQ(picture_test_support::line_count(err), 1u) << err;
  EXPECT_NE(err.find(options.out.string()), std::string::npos) << err;
}

TEST(Report, WithoutGnuplotTheCsvsAreWrittenAndOneLineNamesThePackage) {
  ScratchDirectory scratch("report_no_gnuplot");
  const fs::path database = make_study_database(scratch.path() / "results.db");
  const fs::path out = scratch.path() / "report";
  // The directory named as PATH is never created, so no lookup in it can succeed. The shell finds
  // env through its own PATH, and the replacement applies only to what env starts.
  const auto outcome = run_command("env PATH=" + shell_quoted(scratch.path() / "empty_path") + " " +
                                       shell_quoted(ESTIMATOR_STUDY_BINARY) + " report " + shell_quoted(database) + " --out " +
                                       shell_quoted(out),
                                   scratch.path());
  EXPECT_NE(outcome.status, 0);
  EXPECT_EQ(picture_test_support::line_count(outcome.err), 1u) << outcome.err;
  EXPECT_NE(outcome.err.find("gnuplot-nox"), std::string::npos) << outcome.err;
  // The tables need no gnuplot, so they must be there in spite of the non-zero status; the
  // pictures and the page that shows them must not.
  for (const char* name : {"are.csv", "estimates.csv", "summary.csv"}) EXPECT_TRUE(fs::is_regular_file(out / name)) << name;
  for (const char* name : {"are.png", "are.svg", "estimates.png", "estimates.svg", "index.html"}) {
    EXPECT_FALSE(fs::exists(out / name)) << name;
  }
  // A run that stops halfway must also clear away its intermediate files, whose names contain
  // ".partial".
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
  }
}

}  // namespace
