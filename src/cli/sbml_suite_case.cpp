/*
 * Loads one test case from its folder into a SuiteCase and judges computed values against it.
 * read_suite_case fills in the tags, the settings and the expected table; suite_variable then
 * turns a column's name into an expression over the model, converting between amount and
 * concentration; first_difference compares the table computed from such expressions with the
 * expected one. The file readers share the SuiteCase they fill and report a failure as false with
 * one line in `problem`.
 */
#include "cli/sbml_suite_case.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/number_text.h"
#include "usermodel/sbml_math.h"

namespace estimator {

namespace {

// Stripping the carriage return lets files with CRLF line ends read like the others. The early
// return for a blank text is needed, since substr(npos) would throw.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    // Empty items are dropped: "a, ,b" gives two items. So a blank line gives an empty list, and a
    // row with an empty cell comes out shorter than its header.
    if (const std::string t = trimmed(item); !t.empty()) items.push_back(t);
  }
  return items;
}

bool number_of(const std::string& text, double& value) {
  const std::string t = trimmed(text);
  char* end = nullptr;
  value = std::strtod(t.c_str(), &end);
  // The whole text must be used up: "1.5x" is refused because strtod stops at the x. "inf" and
  // "nan" are accepted, and close_enough deals with them. `value` is written even when the result
  // is false.
  return !t.empty() && end == t.c_str() + t.size();
}

bool read_lines(const std::filesystem::path& path, std::vector<std::string>& lines, std::string& problem) {
  std::ifstream in(path);
  if (!in) {
    problem = path.string() + ": cannot be read";
    return false;
  }
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return true;
}

bool read_settings(const std::filesystem::path& path, SuiteCase& c, std::string& problem) {
  std::vector<std::string> lines;
  if (!read_lines(path, lines, problem)) return false;
  for (const std::string& line : lines) {
    // The split is at the first colon, so a value may hold colons of its own; a line without one
    // is passed over.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, colon)), value = trimmed(line.substr(colon + 1));
    bool ok = true;
    if (value.empty()) continue;  // a case that is no time course leaves them empty
    if (key == "start") ok = number_of(value, c.start);
    else if (key == "duration") ok = number_of(value, c.duration);
    else if (key == "steps") c.steps = std::atoi(value.c_str());
    else if (key == "absolute") ok = number_of(value, c.absolute);
    else if (key == "relative") ok = number_of(value, c.relative);
    else if (key == "variables") c.variables = comma_list(value);
    else if (key == "amount") for (const std::string& v : comma_list(value)) c.amounts.insert(v);
    else if (key == "concentration") for (const std::string& v : comma_list(value)) c.concentrations.insert(v);
    if (!ok) {
      problem = path.string() + ": " + key + ": not a number";
      return false;
    }
  }
  return true;
}

bool read_results(const std::filesystem::path& path, SuiteCase& c, std::string& problem) {
  std::vector<std::string> lines;
  if (!read_lines(path, lines, problem)) return false;
  if (lines.empty()) {
    problem = path.string() + ": empty";
    return false;
  }
  std::vector<std::string> header = comma_list(lines[0]);
  if (header.empty() || (header[0] != "time" && header[0] != "Time")) {
    problem = path.string() + ": the header does not start with time";
    return false;
  }
  // The time column is taken off both header and rows: "time,S1,S2" leaves the columns S1 and S2,
  // and the row "0.5,1,2" puts 0.5 in times and {1, 2} in expected. So columns[k] names
  // expected[row][k].
  c.columns.assign(header.begin() + 1, header.end());
  for (size_t row = 1; row < lines.size(); ++row) {
    const std::vector<std::string> cells = comma_list(lines[row]);
    if (cells.empty()) continue;
    if (cells.size() != header.size()) {
      problem = path.string() + ": row " + std::to_string(row + 1) + ": " + std::to_string(cells.size()) + " cells";
      return false;
    }
    std::vector<double> values(cells.size());
    for (size_t k = 0; k < cells.size(); ++k) {
      if (!number_of(cells[k], values[k])) {
        problem = path.string() + ": row " + std::to_string(row + 1) + ": '" + cells[k] + "' is not a number";
        return false;
      }
    }
    c.times.push_back(values[0]);
    c.expected.emplace_back(values.begin() + 1, values.end());
  }
  return true;
}

bool read_tags(const std::filesystem::path& path, SuiteCase& c, std::string& problem) {
  std::vector<std::string> lines;
  if (!read_lines(path, lines, problem)) return false;
  for (const std::string& line : lines) {
    for (const char* key : {"componentTags:", "testTags:"}) {
      // rfind from position 0 matches only at the line's start, so a key in the middle of a line
      // is no tag line.
      if (line.rfind(key, 0) == 0) {
        for (const std::string& tag : comma_list(line.substr(std::char_traits<char>::length(key)))) c.tags.push_back(tag);
      }
    }
  }
  return true;
}

// Both non-finite in the same way, or within the tolerance.
bool close_enough(double expected, double computed, double absolute, double relative) {
  if (std::isnan(expected) || std::isnan(computed)) return std::isnan(expected) && std::isnan(computed);
  // Infinities need an exact match: with an infinite expected value the tolerance below would be
  // infinite too, and a finite computed value would pass.
  if (std::isinf(expected) || std::isinf(computed)) return expected == computed;
  // With absolute 0.001, relative 0.01 and an expected 2, the allowance is 0.021: 2.02 passes and
  // 2.03 does not. For an expected 0 only the absolute part counts.
  return std::fabs(computed - expected) <= absolute + relative * std::fabs(expected);
}

}  // namespace

bool read_suite_case(const std::filesystem::path& directory, SuiteCase& c, std::string& problem) {
  c = SuiteCase{};
  // The folder's name doubles as the prefix of its files: cases/00001 gives the stem
  // cases/00001/00001. The path must not end in a slash, as its filename would then be empty.
  c.number = directory.filename().string();
  const std::filesystem::path stem = directory / c.number;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".xml") c.model_file = entry.path();
  }
  std::string ignored;
  // Tags are optional, so a failure here is dropped. They are read before anything can return
  // false, which lets a case that is skipped or fails still count under its tags.
  read_tags(stem.string() + "-model.m", c, ignored);
  if (c.model_file.empty()) {
    problem = directory.string() + ": no SBML file";
    return false;
  }
  return read_settings(stem.string() + "-settings.txt", c, problem) &&
         read_results(stem.string() + "-results.csv", c, problem);
}

bool suite_variable(const SbmlImport& model, const SuiteCase& c, const std::string& variable, ExpressionNode& value,
                    std::string& problem) {
  for (const SbmlSymbol& symbol : model.symbols) {
    if (symbol.id != variable) continue;
    value = symbol.value;
    if (!symbol.is_species) return true;
    // A species' value is its amount where hasOnlySubstanceUnits, else its
    // concentration; the case says which of the two it compares.
    if (c.amounts.count(variable) != 0 && !symbol.value_is_amount) {
      // Amount is concentration times compartment size: a concentration of 2 in a compartment of
      // size 3 compares as 6. The branch below goes the other way, 6 / 3 = 2. A species in neither
      // set keeps the model's own value.
      value = binary_node(ExpressionNode::Kind::multiply, std::move(value), ExpressionNode(symbol.compartment_size));
    } else if (c.concentrations.count(variable) != 0 && symbol.value_is_amount) {
      value = binary_node(ExpressionNode::Kind::divide, std::move(value), ExpressionNode(symbol.compartment_size));
    }
    return true;
  }
  problem = "the variable '" + variable + "' is not a symbol of the model";
  return false;
}

std::string first_difference(const SuiteCase& c, const std::vector<std::vector<double>>& computed) {
  // `computed` must hold a row per time and a value per column, as no size is checked here. Going
  // row by row reports the earliest row that differs, and within it the leftmost column.
  for (size_t row = 0; row < c.times.size(); ++row) {
    for (size_t k = 0; k < c.columns.size(); ++k) {
      const double e = c.expected[row][k], v = computed[row][k];
      if (!close_enough(e, v, c.absolute, c.relative)) {
        return c.columns[k] + " at t = " + exact_number(c.times[row]) + ": expected " + exact_number(e) + ", computed " +
               exact_number(v);
      }
    }
  }
  return "";
}

}  // namespace estimator
