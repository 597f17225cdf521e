#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "study/study_definition.h"

namespace estimator {

// One replicate of one setting: the unit of work and the key of a row.
// Written {level, count, replicate, estimator}: the estimator last, so that
// a key of a study without the estimator axis reads as it always did.
struct StudyKey {
  double noise_level = 0.0;
  // The setting's plan code (plan_codes): an even plan's count, or a
  // negative code for a named plan. Stored as the row's measurement_count.
  int measurement_count = 0;
  int replicate = 0;
  Estimator estimator = Estimator::genetic;
  bool operator==(const StudyKey&) const = default;
};

// Every key of the study in its fixed order: replicate by replicate, and
// within a replicate the levels, the plans (the even counts, then the named
// plans) and then the estimators in file order (a study of the genetic estimator alone keeps the order it had). An
// interrupted study thus holds whole replicates of every setting, and the
// keys that share a replicate's noise table stand together.
std::vector<StudyKey> ordered_keys(const StudyDefinition& definition);

// The number of keys of the study, counted in 64 bits (the study file
// keeps it at most max_study_keys).
int64_t key_count(const StudyDefinition& definition);

// Key `index` (0 .. key_count - 1) of the fixed order, computed, not looked up.
StudyKey key_at(const StudyDefinition& definition, int64_t index);

// "noise level 5, measurement count 15, replicate 3" ("named plan #2" in
// place of the count for the second named plan), for messages, led by
// "estimator multistart, " for any estimator but the genetic one.
std::string describe_key(const StudyKey& key);

// Shard K of N takes key i of the ordered list when i mod N == K.
struct Shard {
  int index = 0;
  int count = 1;
};

// Reads "K/N" (0 <= K < N), or "slurm": K and N from SLURM_ARRAY_TASK_ID -
// SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_COUNT. Returns false with what
// is wrong in `problem`.
bool parse_shard(const std::string& text, Shard& shard, std::string& problem);

std::vector<StudyKey> keys_of_shard(const std::vector<StudyKey>& keys, const Shard& shard);
// The same keys computed from their indices, without the whole study's list.
std::vector<StudyKey> keys_of_shard(const StudyDefinition& definition, const Shard& shard);

// Replicate r searches with seed base_seed + r, whatever the estimator (the file check keeps it
// inside 32 bits).
int32_t search_seed(const StudyDefinition& definition, int replicate);

// The seed of replicate r's generated noise: 1 + (splitmix64(base_seed *
// 2^32 + r) mod 2147483646), a seed in 1 .. 2147483646 that is scattered
// over the generator's whole seed range, far from the consecutive seeds of
// the searches.
int32_t noise_seed(const StudyDefinition& definition, int replicate);

}  // namespace estimator
