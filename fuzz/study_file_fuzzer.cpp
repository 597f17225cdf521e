// libFuzzer target: any text as a study file ends in a checked definition
// or in one line naming the file and what is wrong, never in a crash, a
// hang or a message broken over lines.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "study/study_definition.h"
#include "study/study_plan.h"

using namespace estimator;

namespace {

void check_message(const std::string& message) {
  if (message.rfind("fuzz.toml: ", 0) != 0) std::abort();
  for (const char c : message) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) std::abort();  // one line, no escape sequences
  }
}

void check_definition(const StudyDefinition& d) {
  if (d.noise_levels.empty() || (d.measurement_counts.empty() && d.sampling_plans.empty())) std::abort();
  for (const NamedPlan& named : d.sampling_plans) {
    // A PEtab problem's plan is its measurements, never empty.
    if (d.is_petab) {
      if (named.measurements.empty()) std::abort();
      continue;
    }
    const SamplingPlan& plan = named.plan;
    if (plan.count < min_plan_points || plan.count > SamplingPlan::max_points) std::abort();
    for (int i = 0; i < plan.count; ++i) {
      if (plan.indices[i] < first_plan_index || plan.indices[i] > last_plan_index) std::abort();
      if (i > 0 && plan.indices[i] <= plan.indices[i - 1]) std::abort();
    }
  }
  for (const double level : d.noise_levels) {
    if (!(level >= 0.0)) std::abort();
  }
  for (const int count : d.measurement_counts) {
    if (count != 15 && count != 8 && count != 4) std::abort();
  }
  if (d.replicates < 1 || d.base_seed < 1) std::abort();
  if (static_cast<int64_t>(d.base_seed) + d.replicates - 1 > std::numeric_limits<int32_t>::max()) std::abort();
  if (key_count(d) > max_study_keys) std::abort();
  if (d.digest.size() != 16 || d.digest != content_digest(d.normalised_text)) std::abort();
  // The stored text rebuilds the same study (generated noise: no tables to read).
  if (d.noise == StudyDefinition::NoiseSource::generated) {
    StudyDefinition rebuilt;
    StudyFileError error;
    if (!definition_from_normalised_text(d.normalised_text, {}, false, rebuilt, error)) std::abort();
    if (rebuilt.digest != d.digest || rebuilt.sampling_plans.size() != d.sampling_plans.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  StudyDefinition definition;
  StudyFileError error;
  if (parse_study_text(text, "fuzz.toml", definition, error)) {
    check_definition(definition);
  } else {
    check_message(error.message());
  }
  return 0;
}
