#include "runfiles/plan_file.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/message_text.h"
#include "runfiles/input_files.h"

namespace estimator {

namespace {

constexpr const char* design_header = "grid_index,time";

// A whole decimal number and nothing else (no sign but '-', no blanks).
bool whole_number(const std::string& text, long long& value) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c == '-' && i == 0 && text.size() > 1))) return false;
  }
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

bool read_plan_file(const std::filesystem::path& file, SamplingPlan& plan, std::string& problem) {
  const std::string name = one_line(file.string());
  // 1. The lines; a design table's header marks the two-column form.
  std::vector<TextLine> text_lines;
  if (!read_text_lines(file, text_lines, problem)) return false;
  std::vector<long long> indices;
  std::vector<int> lines;  // the line of each index, for messages
  bool design = false;
  for (const TextLine& line : text_lines) {
    const std::string& text = line.text;
    if (indices.empty() && !design && text == design_header) {
      design = true;
      continue;
    }
    // 2. The index is the whole line, or a design row's first field.
    const std::string field = design ? trimmed_line(text.substr(0, text.find(','))) : text;
    long long index = 0;
    if (!whole_number(field, index)) {
      problem = name + ": line " + std::to_string(line.number) + ": \"" + one_line(field) +
                "\" is not a whole grid index";
      return false;
    }
    indices.push_back(index);
    lines.push_back(line.number);
  }
  // 3. The indices as a plan: a fault of one index names its line.
  const PlanProblem fault = check_plan_indices(indices);
  if (!fault.empty()) {
    problem = fault.entry < 0 ? name + ": " + fault.what
                              : name + ": line " + std::to_string(lines[static_cast<size_t>(fault.entry)]) + ": " +
                                    fault.what;
    return false;
  }
  plan = plan_of_indices(indices);
  return true;
}

}  // namespace estimator
