// Input built to hurt: study files and input files that once crashed,
// overflowed, blocked or broke a message over lines are refused with one
// line naming the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "runfiles/input_files.h"
#include "runfiles/run_inputs.h"
#include "study/study_definition.h"
#include "study/study_text_depth.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::ScratchDirectory;
using test_support::write_file;

// Gives broken study texts and unsuitable files to the readers and checks how they refuse them.
// Text goes through parse_study_text, or straight to study_text_depth_problem, which returns an
// empty string when it has no complaint. For files, the makers in hostile_files plant something
// unsuitable where read_study_file or read_run_inputs expects an input, and the error object is
// searched for the reason. This base study leaves out base_seed, so a test that uses it appends
// one, followed by its fault.
const std::string hostile_base_study =
    "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
    "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
    "noise_levels = [0, 5]\n"
    "measurement_counts = [4]\n"
    "replicates = 2\n"
    "noise = \"generated\"\n";

std::string repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

struct HostileStudy {
  const char* fault;
  std::string text;
  std::string in_message;  // a part of the one-line message
};

TEST(HostileStudyText, IsRefusedWithOneLineNamingTheFile) {
  // In the first case two replicates starting at the largest signed 64-bit value would need a last
  // seed one beyond it.
  const HostileStudy cases[] = {
      // F3: base_seed + replicates - 1 overflowed 64 bits and was accepted.
      {"F3 seed range overflows", hostile_base_study + "base_seed = 9223372036854775807\n", "do not wrap"},
      // F4: a dotted header of 50,000 parts crashed the parser.
      {"F4 dotted header", hostile_base_study + "base_seed = 1\n[" + repeated("a.", 50000) + "a]\n", "parts"},
      {"F4 deep arrays", hostile_base_study + "base_seed = 1\nx = " + repeated("[", 5000) + repeated("]", 5000) + "\n",
       "nested deeper"},
      {"F4 a stray non-ASCII character, which the parser mishandles", hostile_base_study + "base_seed = 1.\xcf\xa9\n",
       "U+03E9"},
      {"F4 a stray non-ASCII character outside a string", hostile_base_study + "base_seed = 1 \xe2\x82\xac\n", "not ASCII"},
      {"F4 a value ending in a brace, once an assumption inside the parser",
       "#1 0.1]\nnoise_ = [0, 2, 5,}1$, 15'JJJJJJd2\n", "bad.toml: line 2: "},
      {"F4 a character the parser mishandles, even in a comment", hostile_base_study + "base_seed = 1 # \xc3\xa9\n", "U+00E9"},
      {"F4 another such character, in a string", hostile_base_study + "base_seed = 1\n\"\xe2\xbf\xbb\" = 1\n", "U+2FFB"},
      {"F4 a header without a key, which the parser mishandles", hostile_base_study + "base_seed = 1\n[!]\n",
       "does not start with a key"},
      {"F4 a control character outside a string", hostile_base_study + "base_seed = 1\x02\n", "control character"},
      {"F4 over a megabyte", hostile_base_study + "base_seed = 1\n" + repeated("# padding\n", 110000), "bytes"},
      // F11: an escape sequence and a line break in a key, and a NUL.
      {"F11 control characters", hostile_base_study + "base_seed = 1\n\"\\u001b[31mred\\nkey\" = 1\n", "key \\x1b[31mred\\nkey"},
      {"F11 NUL", hostile_base_study + "base_seed = 1\n\"a\\u0000b\" = 1\n", "key a\\x00b: unknown key"},
  };
  for (const auto& c : cases) {
    StudyDefinition d;
    StudyFileError error;
    // Asserted, not expected, because the error says nothing useful once the parse has succeeded.
    ASSERT_FALSE(parse_study_text(c.text, "bad.toml", d, error)) << c.fault;
    const std::string message = error.message();
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(message.rfind("bad.toml: ", 0), 0u) << c.fault << ": " << message;
    EXPECT_NE(message.find(c.in_message), std::string::npos) << c.fault << ": " << message;
    // The length 3 is given because a string built from the bare literal would stop at its NUL,
    // and a raw NUL in a message would go unnoticed.
    EXPECT_EQ(message.find_first_of(std::string("\n\x1b\0", 3)), std::string::npos) << c.fault;
  }
}

TEST(HostileStudyText, DepthScanIgnoresStringsCommentsAndNumbers) {
  // Each construct here holds dots or brackets that must not count: decimal points, a string with
  // 100 dots, a comment with 100 brackets and a literal string with 100 braces.
  EXPECT_EQ(study_text_depth_problem("x = [1.5, 2.5, 3.5] # \xe2\x82\xac\ny = \"" + repeated("a.", 100) + "\" # " +
                                     repeated("[", 100) + "\nz = '" + repeated("{", 100) + "'\n"),
            "");
  // A real dotted key of 72 parts, the quoted one included, is refused, though the 100 dots inside
  // a string above pass.
  EXPECT_NE(study_text_depth_problem("\"q\"." + repeated("b.", 70) + "c = 1\n"), "");
}

// Encodes U+0080 to U+FFFF only; smaller values would come out as invalid two-byte forms. U+00A1
// becomes C2 A1: 0xA1 >> 6 is 2, and the low six bits are 0x21.
std::string utf8(uint32_t c) {
  if (c < 0x800) return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  return {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          static_cast<char>(0x80 | (c & 0x3F))};
}

// The edges of the refused ranges U+00A1..U+0499, U+2C5E..U+3057 (but
// U+3000) and U+FB26..U+FEFE, each in a comment where nothing else counts.
TEST(HostileStudyText, RefusesExactlyTheMishandledCodePointsAtTheirRangesEdges) {
  const std::pair<uint32_t, bool> cases[] = {
      {0xA0, false},   {0xA1, true},   {0x499, true},  {0x49A, false}, {0x2C5D, false}, {0x2C5E, true},
      {0x2FFF, true},  {0x3000, false}, {0x3001, true}, {0x3057, true}, {0x3058, false}, {0xFB25, false},
      {0xFB26, true},  {0xFEFE, true},  {0xFEFF, false},
  };
  for (const auto& [code_point, refused] : cases) {
    char name[16];
    // The same text labels the case and is looked for in the message, so it must be padded to four
    // digits: 0xA1 gives U+00A1.
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
    SCOPED_TRACE(name);
    // The character stands on the second line so that the reported line number has to be counted.
    const std::string problem = study_text_depth_problem("x = 1\ny = 2 # " + utf8(code_point) + "\n");
    if (refused) {
      EXPECT_NE(problem.find(name), std::string::npos) << problem;
      EXPECT_NE(problem.find("line 2"), std::string::npos) << problem;
    } else {
      EXPECT_EQ(problem, "");
    }
  }
}

// F5: each kind of file that is not an input, put where an input belongs.
struct HostileFile {
  const char* fault;
  // Captureless lambdas convert to this pointer. They return void, as ASSERT macros require, but a
  // failed ASSERT leaves only the maker and the calling test runs on.
  void (*make)(const fs::path& file);
  const char* in_problem;
};

// Opening a FIFO for reading normally waits for a writer and /dev/zero never ends, so a reader
// that does not check the file type first would hang here instead of failing.
const HostileFile hostile_files[] = {
    {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
    {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "not a regular file"},
    {"over the size limit",
     [](const fs::path& f) {
       write_file(f, "0.1 0.2 0.3 0.4\n");
       // Extends a well-formed line with zero bytes to one byte over the limit.
       fs::resize_file(f, max_input_file_bytes + 1);
     },
     "more than"},
};

TEST(HostileInputFiles, NoiseTablesOfAStudyAreRefusedWithoutBlocking) {
  for (const auto& h : hostile_files) {
    ScratchDirectory scratch("hostile_noise");
    fs::create_directories(scratch.path() / "noise");
    h.make(scratch.path() / "noise" / "Noise_5.txt");
    write_file(scratch.path() / "s.toml", hostile_base_study + "base_seed = 1\nnoise_directory = \"noise\"\n");
    std::string text = test_support::read_file(scratch.path() / "s.toml");
    // The 11 characters are the word generated with its two quotes. If the base study stops
    // containing it, find returns npos and replace throws. With files as the source, noise level 5
    // leads to the planted Noise_5.txt.
    text.replace(text.find("\"generated\""), 11, "\"files\"");
    write_file(scratch.path() / "s.toml", text);
    StudyDefinition d;
    StudyFileError error;
    ASSERT_FALSE(read_study_file(scratch.path() / "s.toml", d, error)) << h.fault;
    EXPECT_NE(error.problem.find("Noise_5.txt"), std::string::npos) << h.fault << ": " << error.message();
    EXPECT_NE(error.problem.find(h.in_problem), std::string::npos) << h.fault << ": " << error.message();
  }
}

TEST(HostileInputFiles, TheStudyFileAndRunFilesAreRefusedWithoutBlocking) {
  for (const auto& h : hostile_files) {
    ScratchDirectory scratch("hostile_inputs");
    h.make(scratch.path() / "s.toml");
    StudyDefinition d;
    StudyFileError error;
    ASSERT_FALSE(read_study_file(scratch.path() / "s.toml", d, error)) << h.fault;
    EXPECT_NE(error.problem.find(h.in_problem), std::string::npos) << h.fault << ": " << error.message();

    // The same reader serves the estimator's run directory.
    test_support::copy_example_inputs(scratch.path() / "run", "5 15\n");
    // The real table must go first, since neither mkfifo nor create_symlink replaces an existing
    // name.
    fs::remove(scratch.path() / "run" / "Noise_10.txt");
    h.make(scratch.path() / "run" / "Noise_10.txt");
    RunInputs inputs;
    InputError input_error;
    ASSERT_FALSE(read_run_inputs(scratch.path() / "run", inputs, input_error, {})) << h.fault;
    // The error holds the bare file name, without the run directory.
    EXPECT_EQ(input_error.file, "Noise_10.txt") << h.fault;
    EXPECT_NE(input_error.problem.find(h.in_problem), std::string::npos) << h.fault << ": " << input_error.problem;
  }
}

}  // namespace
