#pragma once

#include <string>

#include "study/study_definition.h"
#include "study/study_row.h"

namespace estimator {

// What makes `row` foreign to the study of `definition`: a key outside its
// grid (an estimator, level, count or replicate it does not have), a search
// gap on a row of an estimator without one, a seed other than
// the replicate's, or an estimate outside the search range (0.5 to 1.5
// times exact) that is not a failed row's NaN. Empty when the row fits.
std::string row_outside_study(const StudyDefinition& definition, const StudyRow& row);

}  // namespace estimator
