#include "pictures/fit_table.h"

#include <cmath>
#include <vector>

#include "common/number_text.h"

namespace estimator {

namespace {

// A value the model overflowed to (infinite or NaN) is an empty field, as
// a missing measurement is: the file holds numbers or nothing.
void append_number(std::string& text, double x) {
  text += ',';
  if (std::isfinite(x)) text += exact_number(x);
}

void append_observables(std::string& text, const Trajectory& t, int i) {
  append_number(text, t.row(0)[i] + t.row(2)[i]);
  append_number(text, t.row(4)[i]);
  append_number(text, t.row(5)[i]);
}

}  // namespace

std::string fit_csv(const Trajectory& exact, const Trajectory& estimate, const Trajectory& measured,
                    const SamplingPlan& plan) {
  std::vector<bool> sampled(grid_point_count, false);
  for (const int i : plan) sampled[i] = true;
  // The run's grid: t_i = i * (T / N), as the fitted trajectory file has it.
  const double step_size = final_time / static_cast<double>(step_count);
  std::string text =
      "grid_index,time,exact_y0_plus_y2,exact_y4,exact_y5,estimate_y0_plus_y2,estimate_y4,estimate_y5,"
      "measured_y0_plus_y2,measured_y4,measured_y5\n";
  text.reserve(static_cast<size_t>(grid_point_count) * 200);
  for (int i = 0; i < grid_point_count; ++i) {
    text += std::to_string(i);
    append_number(text, static_cast<double>(i) * step_size);
    append_observables(text, exact, i);
    append_observables(text, estimate, i);
    if (sampled[i]) {
      append_observables(text, measured, i);
    } else {
      text += ",,,";
    }
    text += "\n";
  }
  return text;
}

}  // namespace estimator
