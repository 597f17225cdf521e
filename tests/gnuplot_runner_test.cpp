// gnuplot as a child process: found on the PATH, fed on its standard input,
// run in the output directory, and its failures reported as one line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "picture_test_support.h"
#include "pictures/gnuplot_runner.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScratchDirectory;
using test_support::write_file;

// Checks both halves of launching gnuplot: find_on_path looking for a program in a PATH string,
// and run_gnuplot or run_gnuplot_program feeding it a script. The search is tried on files made
// here, which are never run; only their kind and mode count. A run hands back a GnuplotOutcome,
// whose status separates missing, failed and ok and whose message is searched for the expected
// text. Tests that need a real gnuplot skip themselves when there is none.
void make_program(const fs::path& file, bool executable) {
  write_file(file, "#!/bin/sh\n");
  ::chmod(file.c_str(), executable ? 0755 : 0644);
}

TEST(FindOnPath, TakesTheFirstExecutableFileAndPassesOverEverythingElse) {
  ScratchDirectory scratch("find_on_path");
  const fs::path plain = scratch.path() / "plain", folder = scratch.path() / "folder", good = scratch.path() / "good",
                 later = scratch.path() / "later";
  for (const auto& d : {plain, folder, good, later}) fs::create_directories(d);
  make_program(plain / "tool", false);
  // Directories normally carry execute permission too, so testing the permission alone would
  // wrongly pick this one.
  fs::create_directories(folder / "tool");
  make_program(good / "tool", true);
  make_program(later / "tool", true);
  // The leading and doubled colons make empty entries, which must not end the search before it
  // reaches good.
  const std::string path = "::" + plain.string() + ":" + folder.string() + "::" + good.string() + ":" + later.string();
  EXPECT_EQ(find_on_path("tool", path), good / "tool");
  EXPECT_TRUE(find_on_path("tool", plain.string() + ":" + folder.string()).empty());
  EXPECT_TRUE(find_on_path("tool", "").empty());
}

TEST(RunGnuplot, AMissingGnuplotNamesTheProgramAndItsDebianPackage) {
  ScratchDirectory scratch("gnuplot_missing");
  // The search path is an empty directory, so gnuplot is missing even on a machine that has it.
  const GnuplotOutcome outcome = run_gnuplot("print 1\n", scratch.path(), scratch.path().string());
  EXPECT_EQ(outcome.status, GnuplotOutcome::Status::missing);
  EXPECT_NE(outcome.message.find("gnuplot"), std::string::npos) << outcome.message;
  EXPECT_NE(outcome.message.find("gnuplot-nox"), std::string::npos) << outcome.message;
  EXPECT_EQ(outcome.message.find('\n'), std::string::npos);
}

TEST(RunGnuplot, AProgramThatCannotStartIsAFailure) {
  ScratchDirectory scratch("gnuplot_cannot_start");
  // Given a path outright, nothing is searched for, so the status is failed and not missing.
  const GnuplotOutcome outcome = run_gnuplot_program(scratch.path() / "no_such_program", "print 1\n", scratch.path());
  EXPECT_EQ(outcome.status, GnuplotOutcome::Status::failed);
  EXPECT_NE(outcome.message.find("cannot start"), std::string::npos) << outcome.message;
}

TEST(RunGnuplot, ReadsTheScriptFromStandardInputInsideTheGivenDirectory) {
  SKIP_WITHOUT("gnuplot");
  ScratchDirectory scratch("gnuplot_stdin");
  const GnuplotOutcome outcome =
      run_gnuplot("set print 'printed.txt'\nprint 'from the script'\n", scratch.path(), current_path_variable());
  ASSERT_EQ(outcome.status, GnuplotOutcome::Status::ok) << outcome.message;
  // The script names the file without a directory, so finding it here shows where gnuplot ran, and
  // its content shows that the script arrived.
  EXPECT_EQ(read_file(scratch.path() / "printed.txt"), "from the script\n");
}

TEST(RunGnuplot, AScriptErrorIsAFailureQuotingGnuplotsReason) {
  SKIP_WITHOUT("gnuplot");
  ScratchDirectory scratch("gnuplot_error");
  const GnuplotOutcome outcome = run_gnuplot("plot sin(x) with bogus\n", scratch.path(), current_path_variable());
  EXPECT_EQ(outcome.status, GnuplotOutcome::Status::failed);
  EXPECT_NE(outcome.message.find("unrecognized plot type"), std::string::npos) << outcome.message;
  // gnuplot spreads an error over several lines, with a marker under the faulty spot; the message
  // has to bring it down to one.
  EXPECT_EQ(outcome.message.find('\n'), std::string::npos);
}

}  // namespace
