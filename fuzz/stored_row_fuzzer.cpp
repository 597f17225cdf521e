// libFuzzer target: any column values of a stored replicate row decode to a
// row whose fields are what the columns said, or fail with one line naming
// the column; never a crash or an exception. Each column is a type byte and
// then 8 bytes (integer, real) or a length byte and that many bytes (text,
// blob).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "study/stored_row_codec.h"

using namespace estimator;

namespace {

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  void copy(void* out, size_t n) {
    auto* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n; ++i) o[i] = byte();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void check_problem(const std::string& problem) {
  if (problem.rfind("column ", 0) != 0) std::abort();
  for (const char c : problem) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes bytes(data, size);
  StoredValue values[stored_row_column_count];
  for (StoredValue& v : values) {
    v.type = static_cast<StoredValue::Type>(bytes.byte() % 5);
    switch (v.type) {
      case StoredValue::Type::integer: bytes.copy(&v.integer, sizeof v.integer); break;
      case StoredValue::Type::real: bytes.copy(&v.real, sizeof v.real); break;
      case StoredValue::Type::text:
      case StoredValue::Type::blob:
        v.text.resize(bytes.byte());
        bytes.copy(v.text.data(), v.text.size());
        break;
      case StoredValue::Type::null: break;
    }
  }
  StudyRow row;
  std::string problem;
  if (!decode_stored_row(values, row, problem)) {
    check_problem(problem);
    return 0;
  }
  // A decoded row holds what its columns said.
  if (values[1].integer != row.key.measurement_count || values[2].integer != row.key.replicate) std::abort();
  if (values[17].text != generations_text(row.generations)) std::abort();
  if ((values[19].text == "ok") != (row.status == RowStatus::ok)) std::abort();
  if (values[4].type == StoredValue::Type::null && !std::isnan(row.estimate[0])) std::abort();
  if (values[29].text != estimator_name(row.key.estimator)) std::abort();
  if (row.failure_reason != (values[31].type == StoredValue::Type::text ? values[31].text : std::string())) std::abort();
  if (!row.failure_reason.empty() && row.status != RowStatus::failed) std::abort();
  // Standard errors: none, or four that are never NaN, their bounds ordered.
  if (row.has_wald_intervals() != (values[32].type != StoredValue::Type::null)) std::abort();
  for (int j = 0; row.has_wald_intervals() && j < parameter_count; ++j) {
    if (std::isnan(row.standard_errors[j]) || !(row.wald_intervals[j].lower <= row.wald_intervals[j].upper)) std::abort();
  }
  // The estimator's own: none, or errors never NaN with quantiles above 0.
  if (row.has_estimator_errors() != (values[44].type != StoredValue::Type::null)) std::abort();
  for (int j = 0; row.has_estimator_errors() && j < parameter_count; ++j) {
    if (std::isnan(row.estimator_standard_errors[j]) || !(row.wald_quantiles[j] > 0.0)) std::abort();
  }
  return 0;
}
