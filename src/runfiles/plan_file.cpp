#include "runfiles/plan_file.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/message_text.h"
#include "runfiles/input_files.h"

namespace estimator {

namespace {

constexpr const char* design_header = "grid_index,time";

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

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
  std::string content, why;
  if (!read_regular_file(file, max_input_file_bytes, content, why)) {
    problem = name + ": " + why;
    return false;
  }
  // 1. Split into lines; a design table's header marks the two-column form.
  std::vector<long long> indices;
  std::vector<int> lines;  // the line of each index, for messages
  bool design = false;
  size_t start = 0;
  for (int line = 1; start < content.size(); ++line) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string text = trimmed(content.substr(start, end - start));
    start = end + 1;
    if (text.empty()) continue;
    if (indices.empty() && !design && text == design_header) {
      design = true;
      continue;
    }
    // 2. The index is the whole line, or a design row's first field.
    const std::string field = design ? trimmed(text.substr(0, text.find(','))) : text;
    long long index = 0;
    if (!whole_number(field, index)) {
      problem = name + ": line " + std::to_string(line) + ": \"" + one_line(field) + "\" is not a whole grid index";
      return false;
    }
    indices.push_back(index);
    lines.push_back(line);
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
