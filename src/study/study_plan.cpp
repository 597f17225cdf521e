/*
 * Turns a study definition into a numbered list of keys, deals those keys out to shards and
 * derives each replicate's seeds. The numbering exists twice, as nested loops and as index
 * arithmetic, and both must agree or shards would repeat or miss keys. A shard is parsed and
 * range-checked first, then used as a start and stride over that numbering.
 */
#include "study/study_plan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "random/seed_mixing.h"

namespace estimator {

namespace {

bool parse_int(const std::string& text, long long low, long long high, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno and never resets it, so an old error would reject
  // a good number. The end pointer check refuses trailing text such as "3x".
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' && value >= low && value <= high;
}

bool environment_int(const char* name, long long& value, std::string& problem) {
  const char* text = std::getenv(name);
  if (text == nullptr) {
    problem = std::string("--shard slurm: ") + name + " is not set (not inside a Slurm array job?)";
    return false;
  }
  if (!parse_int(text, 0, 1000000000, value)) {
    problem = std::string("--shard slurm: ") + name + " is not a whole number: \"" + text + "\"";
    return false;
  }
  return true;
}

}  // namespace

std::vector<StudyKey> ordered_keys(const StudyDefinition& d) {
  std::vector<StudyKey> keys;
  keys.reserve(static_cast<size_t>(key_count(d)));
  const std::vector<int> codes = plan_codes(d);
  // The nesting fixes each key's index: estimators vary fastest, replicates slowest. Change it
  // only together with key_at.
  for (int r = 0; r < d.replicates; ++r) {
    for (const double level : d.noise_levels) {
      for (const int count : codes) {
        for (const Estimator estimator : d.estimators) keys.push_back({level, count, r, estimator});
      }
    }
  }
  return keys;
}

int64_t key_count(const StudyDefinition& d) {
  // Each factor is widened before multiplying, so the product is not formed in int.
  return static_cast<int64_t>(d.replicates) * static_cast<int64_t>(d.noise_levels.size()) *
         static_cast<int64_t>(d.measurement_counts.size() + d.sampling_plans.size()) *
         static_cast<int64_t>(d.estimators.size());
}

StudyKey key_at(const StudyDefinition& d, int64_t index) {
  const int64_t estimators = static_cast<int64_t>(d.estimators.size());
  const int64_t even = static_cast<int64_t>(d.measurement_counts.size());
  const int64_t counts = even + static_cast<int64_t>(d.sampling_plans.size());
  const int64_t per_replicate = static_cast<int64_t>(d.noise_levels.size()) * counts * estimators;
  // Peels the index apart from the fastest axis outwards. With 2 levels, 2 even counts, 1 named
  // plan and 2 estimators, a replicate has 12 keys; index 17 is replicate 1, within 5, setting 2,
  // so the first level, plan code -1 and the second estimator. An index below key_count guarantees
  // nonzero divisors.
  const int64_t within = index % per_replicate;
  const int64_t setting = within / estimators;
  const int64_t plan = setting % counts;
  const int code = plan < even ? d.measurement_counts[static_cast<size_t>(plan)]
                               : named_plan_code(static_cast<size_t>(plan - even));
  return {d.noise_levels[static_cast<size_t>(setting / counts)], code,
          static_cast<int>(index / per_replicate), d.estimators[static_cast<size_t>(within % estimators)]};
}

std::string describe_key(const StudyKey& key) {
  const std::string estimator =
      key.estimator == Estimator::genetic ? "" : std::string("estimator ") + estimator_name(key.estimator) + ", ";
  char text[160];
  // Negative codes count named plans from one: -2 prints as #2.
  if (key.measurement_count < 0) {
    std::snprintf(text, sizeof text, "%snoise level %g, named plan #%lld, replicate %d", estimator.c_str(),
                  key.noise_level, -static_cast<long long>(key.measurement_count), key.replicate);
  } else {
    std::snprintf(text, sizeof text, "%snoise level %g, measurement count %d, replicate %d", estimator.c_str(),
                  key.noise_level, key.measurement_count, key.replicate);
  }
  return text;
}

bool parse_shard(const std::string& text, Shard& shard, std::string& problem) {
  long long index = 0, count = 0;
  if (text == "slurm") {
    long long id = 0, min = 0;
    if (!environment_int("SLURM_ARRAY_TASK_ID", id, problem) || !environment_int("SLURM_ARRAY_TASK_MIN", min, problem) ||
        !environment_int("SLURM_ARRAY_TASK_COUNT", count, problem)) {
      return false;
    }
    // Array indices need not start at 0: in an array 5-8, task 7 becomes shard 2 of 4.
    index = id - min;
  } else {
    const size_t slash = text.find('/');
    if (slash == std::string::npos || !parse_int(text.substr(0, slash), 0, 1000000000, index) ||
        !parse_int(text.substr(slash + 1), 0, 1000000000, count)) {
      problem = "--shard must be K/N (shard K of N, 0 <= K < N) or slurm, not \"" + text + "\"";
      return false;
    }
  }
  // Both forms meet here. A count of at least 1 matters later, because keys_of_shard uses it as
  // its stride.
  if (count < 1 || index < 0 || index >= count) {
    problem = "--shard " + text + ": shard " + std::to_string(index) + " of " + std::to_string(count) +
              " does not exist (K must be 0 .. N-1, N at least 1)";
    return false;
  }
  shard = {static_cast<int>(index), static_cast<int>(count)};
  return true;
}

std::vector<StudyKey> keys_of_shard(const std::vector<StudyKey>& keys, const Shard& shard) {
  std::vector<StudyKey> mine;
  for (size_t i = static_cast<size_t>(shard.index); i < keys.size(); i += static_cast<size_t>(shard.count)) {
    mine.push_back(keys[i]);
  }
  return mine;
}

std::vector<StudyKey> keys_of_shard(const StudyDefinition& definition, const Shard& shard) {
  std::vector<StudyKey> mine;
  const int64_t total = key_count(definition);
  // Rounds up to the exact number of keys: shard 1 of 4 over 10 keys takes 1, 5 and 9, and (10 - 1
  // + 3) / 4 is 3. A shard beyond the last key gets an empty list.
  if (shard.index < total) mine.reserve(static_cast<size_t>((total - shard.index + shard.count - 1) / shard.count));
  for (int64_t i = shard.index; i < total; i += shard.count) mine.push_back(key_at(definition, i));
  return mine;
}

int32_t search_seed(const StudyDefinition& d, int replicate) { return d.base_seed + replicate; }

int32_t noise_seed(const StudyDefinition& d, int replicate) {
  // Base seed and replicate fill separate halves of the 64-bit key, so different pairs never share
  // one: base 1 with replicate 2 and base 2 with replicate 1 differ here, though both search with
  // seed 3.
  return seed_from_key((static_cast<uint64_t>(static_cast<uint32_t>(d.base_seed)) << 32) |
                       static_cast<uint32_t>(replicate));
}

}  // namespace estimator
