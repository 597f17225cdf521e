// libFuzzer target: any text as a PEtab YAML file or as one of the four
// tables (the first byte chooses which) ends in a read problem or in one
// line naming the file and what is wrong, never in a crash, a hang or a
// message broken over lines. Seeds: the shared PEtab test suite's and
// benchmark problems' files, each behind its chooser byte
// (fuzz/run_fuzzer.sh lays them out at run time).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "petab/petab_problem.h"
#include "petab/petab_reading.h"

using namespace estimator;

namespace {

void check_message(const PetabError& error, const std::string& file) {
  const std::string message = error.message();
  if (message.rfind(file + ": ", 0) != 0) std::abort();
  for (const char c : message) {
    if (c == '\n' || c == '\r') std::abort();
  }
}

bool read_fixed(const std::string& text, PetabProblem& problem, PetabError& error,
                bool (*reader)(const TsvTable&, PetabProblem&, PetabError&)) {
  TsvTable table;
  return parse_tsv_text(text, "fixed.tsv", table, error) && reader(table, problem, error);
}

// A small problem the fuzzed table is read into: its parameters, one
// condition and one observable with a placeholder of each kind.
PetabProblem context_problem() {
  PetabProblem problem;
  PetabError error;
  TsvTable parameters;
  if (!parse_tsv_text("parameterId\tparameterScale\tlowerBound\tupperBound\tnominalValue\testimate\n"
                      "k1\tlog10\t0.01\t100\t1\t1\nscale\tlin\t0\t10\t2\t0\n",
                      "fixed.tsv", parameters, error) ||
      !read_parameter_table(parameters, problem.parameters, error) ||
      !read_fixed("conditionId\tk2\nc0\tk1\n", problem, error, read_condition_table) ||
      !read_fixed("observableId\tobservableFormula\tnoiseFormula\n"
                  "obs_a\tobservableParameter1_obs_a * A\tnoiseParameter1_obs_a\n",
                  problem, error, read_observable_table)) {
    std::abort();
  }
  return problem;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  PetabError error;
  const int chooser = data[0] % 5;
  if (chooser == 0) {
    PetabFiles files;
    if (!parse_petab_yaml_text(text, "fuzz.yaml", files, error)) check_message(error, "fuzz.yaml");
    return 0;
  }
  TsvTable table;
  if (!parse_tsv_text(text, "fuzz.tsv", table, error)) {
    check_message(error, "fuzz.tsv");
    return 0;
  }
  static const PetabProblem context = context_problem();
  PetabProblem problem = context;
  bool read = true;
  switch (chooser) {
    case 1: read = read_parameter_table(table, problem.parameters, error); break;
    case 2: read = read_condition_table(table, problem, error); break;
    case 3: read = read_observable_table(table, problem, error); break;
    default: read = read_measurement_table(table, problem, error); break;
  }
  if (!read) check_message(error, "fuzz.tsv");
  return 0;
}
