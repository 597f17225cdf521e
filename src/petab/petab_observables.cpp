/*
 * Reads observable tables into the problem, turning each row's two formulas into trees whose names
 * are already resolved to numbered leaves. read_observable_table takes the id first, and
 * parse_formula then hands the expression parser a resolver that tells time, this observable's
 * placeholders and formula symbols apart. The resolver writes as it goes: placeholder counts into
 * the observable, new symbols into the problem, where the observables share them. Rows are
 * appended, so several tables can be read one after another into one problem.
 */
#include <algorithm>
#include <cstdlib>

#include "petab/petab_cells.h"
#include "petab/petab_reading.h"

namespace estimator {

namespace {

// The placeholder number n when `name` is `prefix`<n>_`observable`, else 0.
int placeholder_number(const std::string& name, const std::string& prefix, const std::string& observable) {
  if (name.rfind(prefix, 0) != 0) return 0;
  const size_t digits_begin = prefix.size();
  size_t digits_end = digits_begin;
  while (digits_end < name.size() && name[digits_end] >= '0' && name[digits_end] <= '9') ++digits_end;
  // Zero is the answer for no match, so numbers start at 1 and a leading 0 is refused. Six digits
  // at most keep the value, and twice it, within an int.
  if (digits_end == digits_begin || digits_end - digits_begin > 6 || name[digits_begin] == '0') return 0;
  // The whole rest must match: for observable `a`, observableParameter2_a gives 2 but
  // observableParameter2_ab gives 0.
  if (name.compare(digits_end, std::string::npos, "_" + observable) != 0) return 0;
  return std::atoi(name.substr(digits_begin, digits_end - digits_begin).c_str());
}

// Parses one formula of observable `id` (the noise formula when `noise`):
// its placeholders become component leaves, another observable's are
// refused, `time` is the time, any other name a formula symbol.
bool parse_formula(const TsvTable& table, size_t row, int column, bool noise, PetabProblem& problem,
                   PetabObservable& observable, ExpressionNode& tree, PetabError& error) {
  const std::string& id = observable.id;
  const NameResolver resolve = [&](const std::string& name, NameMeaning& meaning, std::string& why) {
    if (name == "time") {
      meaning.kind = ExpressionNode::Kind::time;
      return true;
    }
    if (const int n = placeholder_number(name, "observableParameter", id); n > 0) {
      meaning.kind = ExpressionNode::Kind::component;
      // Even slots are observable parameters, odd ones noise parameters: number 2 becomes index 2
      // here and index 3 below.
      meaning.index = 2 * (n - 1);
      observable.formula_placeholders = std::max(observable.formula_placeholders, n);
      return true;
    }
    if (const int n = noise ? placeholder_number(name, "noiseParameter", id) : 0; n > 0) {
      meaning.kind = ExpressionNode::Kind::component;
      meaning.index = 2 * (n - 1) + 1;
      observable.noise_placeholders = std::max(observable.noise_placeholders, n);
      return true;
    }
    // Reached only by names the tests above turned down, such as another observable's placeholder
    // or a noise parameter in the observable formula; without this they would become ordinary
    // symbols.
    if (name.rfind("observableParameter", 0) == 0 || name.rfind("noiseParameter", 0) == 0) {
      why = "'" + name + "' is not a placeholder of this formula (observableParameter<n>_" + id +
            (noise ? " or noiseParameter<n>_" + id : "") + ")";
      return false;
    }
    auto& symbols = problem.formula_symbols;
    const auto found = std::find(symbols.begin(), symbols.end(), name);
    meaning.kind = ExpressionNode::Kind::parameter;
    // The position is taken before push_back, which may invalidate `found`; for a new name it
    // equals the old size, the slot the name is about to get.
    meaning.index = static_cast<int>(found - symbols.begin());
    if (found == symbols.end()) {
      symbols.push_back(name);
      // Kept parallel to formula_symbols, one place per symbol.
      problem.formula_symbol_places.push_back({table.file, table.lines[row], table.header[static_cast<size_t>(column)], ""});
    }
    return true;
  };
  const std::string& text = table.rows[row][static_cast<size_t>(column)];
  ExpressionError fault;
  if (text.empty()) {
    error = cell_fault(table, row, column, "needs a formula");
    return false;
  }
  if (!parse_expression(text, resolve, tree, fault)) {
    error = cell_fault(table, row, column, "at character " + std::to_string(fault.column) + ": " + fault.problem);
    return false;
  }
  return true;
}

}  // namespace

bool read_observable_table(const TsvTable& table, PetabProblem& problem, PetabError& error) {
  int id_column, formula_column, noise_column;
  if (!required_column(table, "observableId", id_column, error) ||
      !required_column(table, "observableFormula", formula_column, error) ||
      !required_column(table, "noiseFormula", noise_column, error)) {
    return false;
  }
  using Transformation = std::pair<std::string, ObservableTransformation>;
  static const std::vector<Transformation> transformations = {{"", ObservableTransformation::lin},
                                                              {"lin", ObservableTransformation::lin},
                                                              {"log", ObservableTransformation::log},
                                                              {"log10", ObservableTransformation::log10}};
  static const std::vector<std::pair<std::string, NoiseDistribution>> distributions = {
      {"", NoiseDistribution::normal}, {"normal", NoiseDistribution::normal}, {"laplace", NoiseDistribution::laplace}};
  const int transformation_column = table.column("observableTransformation");
  const int distribution_column = table.column("noiseDistribution");
  for (size_t row = 0; row < table.rows.size(); ++row) {
    PetabObservable observable;
    // Has to come first: parse_formula recognises placeholders by this id.
    if (!new_id_cell(table, row, id_column, problem.observables, "observable", observable.id, error)) return false;
    if (!parse_formula(table, row, formula_column, false, problem, observable, observable.formula, error) ||
        !parse_formula(table, row, noise_column, true, problem, observable, observable.noise, error) ||
        !choice_cell(table, row, transformation_column, transformations, "a transformation", observable.transformation,
                     error) ||
        !choice_cell(table, row, distribution_column, distributions, "a noise distribution", observable.distribution,
                     error)) {
      return false;
    }
    // Added only once the whole row has passed, so the id check compares a row with earlier ones
    // and not with itself.
    problem.observables.push_back(std::move(observable));
  }
  return true;
}

}  // namespace estimator
