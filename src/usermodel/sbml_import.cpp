#include "usermodel/sbml_import.h"

#include <sbml/SBMLTypes.h>
#include <sbml/conversion/ConversionProperties.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "common/message_text.h"
#include "usermodel/sbml_math.h"
#include "usermodel/sbml_names.h"

LIBSBML_CPP_NAMESPACE_USE

namespace estimator {

namespace {

using Kind = ExpressionNode::Kind;

// What an SBML id stands for once the model is laid out.
struct Symbol {
  enum class Role { state, parameter, constant, assigned, fixed, reaction, number };
  Role role = Role::parameter;
  int index = 0;                           // state, parameter or constant index
  const ASTNode* math = nullptr;  // assigned: the rule; fixed: the initial assignment; reaction: the law
  std::string element;                     // "species 'S1'", for messages
  // A species in a compartment that changes: its state is its amount, its
  // value the amount over the compartment's size.
  bool amount_state = false;
};

// The element and id of an SBML object, as messages name it.
std::string element_of(const SBase& object) {
  const std::string id = object.isSetId() ? object.getId() : std::string();
  return object.getElementName() + (id.empty() ? std::string() : " '" + id + "'");
}

class Importer {
 public:
  Importer(const Model& model, SbmlImport& result, std::string& element, std::string& problem)
      : sbml_(model), result_(result), element_(element), problem_(problem) {}

  bool run() {
    ModelDefinition& m = result_.model;
    // 1. What this release does not integrate.
    if (!refuse_unsupported()) return false;
    // 2. Every id's role and the model's names.
    if (!lay_out()) return false;
    // 3. Parameter values and compartment sizes.
    for (const auto& [id, value] : parameter_values_) m.parameter_values.push_back(value);
    // 4. Equations and initial values, assignment rules substituted.
    m.equations.resize(m.states.size());
    m.initial_values.assign(m.states.size(), std::nullopt);
    for (size_t i = 0; i < m.states.size(); ++i) {
      if (!equation(i, m.equations[i])) return false;
      ExpressionNode initial;
      if (!initial_value(state_ids_[i], initial)) return false;
      m.initial_values[i] = std::move(initial);
    }
    // 5. Every species measured and observed (every state when none is a species).
    for (size_t i = 0; i < m.states.size(); ++i) {
      if (species_state_[i] || std::none_of(species_state_.begin(), species_state_.end(), [](bool b) { return b; })) {
        ExpressionNode component;
        component.kind = Kind::component;
        component.index = static_cast<int>(m.components.size());
        m.observable_sums.push_back({component.index});
        m.components.push_back(static_cast<int>(i));
        m.observables.push_back(std::move(component));
      }
    }
    // Without states the observables are the parameters, or the time.
    for (size_t j = 0; m.states.empty() && j <= m.parameters.size(); ++j) {
      ExpressionNode leaf;
      leaf.kind = j < m.parameters.size() ? Kind::parameter : Kind::time;
      leaf.index = static_cast<int>(j);
      if (j < m.parameters.size() || m.parameters.empty()) {
        m.observables.push_back(std::move(leaf));
        m.observable_sums.push_back({});
      }
    }
    m.integrator = ModelDefinition::Integrator::cvodes;
    // 6. Every symbol's value, for comparison with the test suite's results.
    return symbols();
  }

 private:
  bool fail(const std::string& element, const std::string& problem) {
    element_ = element;
    problem_ = problem;
    return false;
  }

  bool refuse_unsupported() {
    if (sbml_.getNumEvents() > 0) return fail(element_of(*sbml_.getEvent(0)), "events are not integrated by this release");
    for (unsigned i = 0; i < sbml_.getNumRules(); ++i) {
      const Rule& rule = *sbml_.getRule(i);
      if (rule.isAlgebraic()) return fail("algebraicRule", "algebraic rules are not integrated by this release");
    }
    for (unsigned i = 0; i < sbml_.getNumReactions(); ++i) {
      const Reaction& r = *sbml_.getReaction(i);
      if (r.isSetFast() && r.getFast()) return fail(element_of(r), "fast reactions are not integrated by this release");
    }
    return true;
  }

  // Claims the model's name for an SBML id.
  std::string claim(const std::string& id) {
    std::string name = model_name_for_sbml_id(id, names_);
    names_.insert(name);
    return name;
  }

  bool add(const std::string& id, Symbol symbol) {
    if (!symbols_.emplace(id, std::move(symbol)).second) return fail("model", "the id '" + id + "' is declared twice");
    return true;
  }

  // The initial assignment to `id`; one without math is none.
  const InitialAssignment* initial_assignment_for(const std::string& id) const {
    const InitialAssignment* ia = sbml_.getInitialAssignmentBySymbol(id);
    return ia != nullptr && ia->isSetMath() ? ia : nullptr;
  }

  // The rule for `id`; a rule without math is no rule (the value stays).
  const Rule* rule_for(const std::string& id) const {
    const Rule* rule = sbml_.getRule(id);
    return rule != nullptr && rule->isSetMath() ? rule : nullptr;
  }

  // A new state for `id` (a species, or what a rate rule changes).
  void add_state(const std::string& id, bool species, Symbol& symbol) {
    ModelDefinition& m = result_.model;
    symbol.role = Symbol::Role::state;
    symbol.index = static_cast<int>(m.states.size());
    m.states.push_back(claim(id));
    state_ids_.push_back(id);
    species_state_.push_back(species);
  }

  // What rules and initial assignments make of `id`: substituted by an
  // assignment rule, a state by a rate rule, fixed by an initial
  // assignment; false when none applies.
  bool placed_by_assignments(const std::string& id, Symbol& symbol) {
    const Rule* rule = rule_for(id);
    if (rule != nullptr && rule->isAssignment()) {
      symbol.role = Symbol::Role::assigned;
      symbol.math = rule->getMath();
    } else if (rule != nullptr && rule->isRate()) {
      add_state(id, false, symbol);
    } else if (const InitialAssignment* ia = initial_assignment_for(id)) {
      symbol.role = Symbol::Role::fixed;
      symbol.math = ia->getMath();
    } else {
      return false;
    }
    return true;
  }

  // Calls visit(reactant, reference) for each species reference of `r`,
  // reactants first; stops at the first false.
  template <class Visit>
  static bool each_reference(const Reaction& r, const Visit& visit) {
    for (unsigned k = 0; k < r.getNumReactants(); ++k) {
      if (!visit(true, *r.getReactant(k))) return false;
    }
    for (unsigned k = 0; k < r.getNumProducts(); ++k) {
      if (!visit(false, *r.getProduct(k))) return false;
    }
    return true;
  }

  bool lay_out() {
    ModelDefinition& m = result_.model;
    // Compartments: constants (sorted by name, as the model file sorts
    // them), or fixed by an initial assignment.
    std::map<std::string, std::pair<std::string, double>> constants;  // name -> id, size
    for (unsigned i = 0; i < sbml_.getNumCompartments(); ++i) {
      const Compartment& c = *sbml_.getCompartment(i);
      Symbol symbol;
      symbol.element = element_of(c);
      if (!placed_by_assignments(c.getId(), symbol)) {
        symbol.role = Symbol::Role::constant;
        // A compartment without a size (a 0-D one among them) counts as size 1.
        const double size = c.isSetSize() ? c.getSize() : 1.0;
        if (std::isfinite(size)) {
          constants.emplace(claim(c.getId()), std::make_pair(c.getId(), size));
        } else {
          symbol.role = Symbol::Role::number;
          numbers_[c.getId()] = size;
        }
      }
      if (!add(c.getId(), symbol)) return false;
    }
    for (const auto& [name, entry] : constants) {
      symbols_[entry.first].index = static_cast<int>(m.constants.size());
      m.constants.push_back({name, entry.second});
    }
    // Species: a state unless an assignment rule sets it.
    for (unsigned i = 0; i < sbml_.getNumSpecies(); ++i) {
      const Species& s = *sbml_.getSpecies(i);
      Symbol symbol;
      symbol.element = element_of(s);
      const Rule* rule = rule_for(s.getId());
      if (rule != nullptr && rule->isAssignment()) {
        symbol.role = Symbol::Role::assigned;
        symbol.math = rule->getMath();
      } else {
        add_state(s.getId(), true, symbol);
        // A rate rule gives the concentration's rate itself.
        symbol.amount_state = !s.getHasOnlySubstanceUnits() && rule_for(s.getCompartment()) != nullptr && rule == nullptr;
      }
      if (!add(s.getId(), symbol)) return false;
    }
    // Parameters: a state with a rate rule, substituted with an assignment
    // rule or an initial assignment, else a model parameter.
    for (unsigned i = 0; i < sbml_.getNumParameters(); ++i) {
      const Parameter& p = *sbml_.getParameter(i);
      Symbol symbol;
      symbol.element = element_of(p);
      if (placed_by_assignments(p.getId(), symbol)) {
        // substituted, fixed or a state
      } else if (p.isSetValue() && !std::isfinite(p.getValue())) {
        symbol.role = Symbol::Role::number;  // not a value to estimate
        numbers_[p.getId()] = p.getValue();
      } else {
        symbol.role = Symbol::Role::parameter;
        symbol.index = static_cast<int>(m.parameters.size());
        m.parameters.push_back(claim(p.getId()));
        parameter_values_.emplace_back(p.getId(), p.isSetValue() ? p.getValue() : 0.0);
      }
      if (!add(p.getId(), symbol)) return false;
    }
    // Reactions (their rates) and the ids of species references (their
    // constant stoichiometries).
    for (unsigned i = 0; i < sbml_.getNumReactions(); ++i) {
      const Reaction& r = *sbml_.getReaction(i);
      Symbol symbol;
      symbol.role = Symbol::Role::reaction;
      symbol.element = element_of(r);
      symbol.math = r.isSetKineticLaw() && r.getKineticLaw()->isSetMath() ? r.getKineticLaw()->getMath() : nullptr;
      if (!add(r.getId(), symbol)) return false;
      const bool ok = each_reference(r, [&](bool, const SpeciesReference& ref) {
        if (!ref.isSetId()) return true;
        Symbol stoichiometry;
        stoichiometry.role = Symbol::Role::number;
        stoichiometry.element = element_of(ref);
        placed_by_assignments(ref.getId(), stoichiometry);
        numbers_[ref.getId()] = stoichiometry_of(ref);
        return add(ref.getId(), stoichiometry);
      });
      if (!ok) return false;
    }
    for (unsigned i = 0; i < sbml_.getNumRules(); ++i) {
      const Rule& rule = *sbml_.getRule(i);
      if (symbols_.count(rule.getVariable()) == 0) {
        return fail(rule.getElementName() + " '" + rule.getVariable() + "'", "a rule for an unknown id");
      }
    }
    return true;
  }

  static double stoichiometry_of(const SpeciesReference& ref) {
    if (ref.getLevel() < 3) return ref.getStoichiometry() / static_cast<double>(ref.getDenominator());
    return ref.isSetStoichiometry() ? ref.getStoichiometry() : 1.0;
  }

  // The symbol `id` names; null with "<unknown> '<id>'" in `problem` when
  // the model declares no such id.
  const Symbol* symbol_of(const std::string& id, const char* unknown, std::string& problem) const {
    const auto found = symbols_.find(id);
    if (found != symbols_.end()) return &found->second;
    problem = std::string(unknown) + " '" + id + "'";
    return nullptr;
  }

  // 1. The tree an id stands for: over time (`initial` false), or at the
  // start, where a state is its initial value and the time is 0.
  bool resolve(const std::string& id, bool initial, ExpressionNode& out, std::string& problem) {
    const Symbol* known = symbol_of(id, "the unknown id", problem);
    if (known == nullptr) return false;
    const Symbol& symbol = *known;
    switch (symbol.role) {
      case Symbol::Role::state: {
        if (initial) {
          if (!initial_value(id, out, problem)) return false;
        } else {
          out = ExpressionNode{};
          out.kind = Kind::state;
          out.index = symbol.index;
        }
        if (!symbol.amount_state) return true;
        ExpressionNode size;
        if (!resolve(sbml_.getSpecies(id)->getCompartment(), initial, size, problem)) return false;
        out = binary_node(Kind::divide, std::move(out), std::move(size));
        return true;
      }
      case Symbol::Role::parameter:
        out = ExpressionNode{};
        out.kind = Kind::parameter;
        out.index = symbol.index;
        return true;
      case Symbol::Role::constant:
        out = ExpressionNode{};
        out.kind = Kind::constant;
        out.index = symbol.index;
        out.value = result_.model.constants[static_cast<size_t>(symbol.index)].value;
        return true;
      case Symbol::Role::number: out = number_node(numbers_[id]); return true;
      case Symbol::Role::fixed: return substituted(id, symbol, true, out, problem);
      default:
        if (symbol.math == nullptr) {
          out = number_node(0.0);
          return true;
        }
        return substituted(id, symbol, initial, out, problem);
    }
  }

  // A rule's, law's or initial assignment's tree, translated once per
  // context; a loop among them is refused.
  bool substituted(const std::string& id, const Symbol& symbol, bool initial, ExpressionNode& out, std::string& problem) {
    auto& cache = initial ? initial_cache_ : dynamic_cache_;
    if (const auto hit = cache.find(id); hit != cache.end()) {
      out = hit->second;
      return true;
    }
    auto& open = initial ? initial_open_ : dynamic_open_;
    if (!open.insert(id).second) {
      problem = "the rules and assignments for '" + id + "' depend on themselves";
      return false;
    }
    if (!translate(symbol.math, initial, out, problem)) {
      if (problem.find(" in ") == std::string::npos) problem = symbol.element + ": " + problem;
      return false;
    }
    open.erase(id);
    if (out.height > max_expression_height) {
      problem = "with its rules substituted it nests more than " + std::to_string(max_expression_height) + " operations deep";
      return false;
    }
    nodes_ += count_nodes(out);
    if (nodes_ > max_nodes) {
      problem = "the substituted rules grow beyond " + std::to_string(max_nodes) + " operations";
      return false;
    }
    cache.emplace(id, out);
    return true;
  }

  static size_t count_nodes(const ExpressionNode& node) {
    size_t n = 1;
    for (const ExpressionNode& operand : node.operands) n += count_nodes(operand);
    return n;
  }

  bool translate(const ASTNode* math, bool initial, ExpressionNode& out, std::string& problem) {
    if (math == nullptr) {
      problem = "no math";
      return false;
    }
    SbmlMathContext context;
    context.resolve = [this, initial](const std::string& id, ExpressionNode& node, std::string& why) {
      return resolve(id, initial, node, why);
    };
    context.rate_of = [this, initial](const std::string& id, ExpressionNode& node, std::string& why) {
      return rate_of(id, initial, node, why);
    };
    context.time = initial ? number_node(0.0) : ExpressionNode{};
    if (!initial) context.time.kind = Kind::time;
    return translate_sbml_math(*math, context, out, problem);
  }


  // rateOf(id): a state's equation, 0 for what does not change; refused for
  // a value set by a rule (its rate would need the rule's derivative) and
  // in initial values.
  bool rate_of(const std::string& id, bool initial, ExpressionNode& out, std::string& problem) {
    const Symbol* known = symbol_of(id, "rateOf of the unknown id", problem);
    if (known == nullptr) return false;
    const Symbol& symbol = *known;
    if (symbol.role == Symbol::Role::parameter || symbol.role == Symbol::Role::constant ||
        symbol.role == Symbol::Role::number || symbol.role == Symbol::Role::fixed) {
      out = number_node(0.0);
      return true;
    }
    if (symbol.role != Symbol::Role::state || symbol.amount_state || initial) {
      problem = "rateOf";
      return false;
    }
    if (!rates_open_.insert(id).second) {
      problem = "rateOf of '" + id + "' depends on itself";
      return false;
    }
    std::string element;
    const bool ok = state_rate(static_cast<size_t>(symbol.index), out, element, problem);
    rates_open_.erase(id);
    return ok;
  }

  // 2. A state's initial value: its initial assignment, else its declared
  // value, a species' converted between amount and concentration.
  bool initial_value(const std::string& id, ExpressionNode& out) {
    std::string problem;
    if (!initial_value(id, out, problem)) return fail(symbols_[id].element, problem);
    return true;
  }

  bool initial_value(const std::string& id, ExpressionNode& out, std::string& problem) {
    if (const auto hit = initial_states_.find(id); hit != initial_states_.end()) {
      out = hit->second;
      return true;
    }
    if (!initial_open_.insert("state " + id).second) {
      problem = "the initial value of '" + id + "' depends on itself";
      return false;
    }
    bool ok = true;
    const bool amount_state = symbols_[id].amount_state;
    if (const InitialAssignment* ia = initial_assignment_for(id)) {
      ok = translate(ia->getMath(), true, out, problem);
      // The assignment gives the concentration; the state is the amount.
      ExpressionNode size;
      if (ok && amount_state && (ok = resolve(sbml_.getSpecies(id)->getCompartment(), true, size, problem))) {
        out = binary_node(Kind::multiply, std::move(out), std::move(size));
      }
    } else if (const Species* s = sbml_.getSpecies(id)) {
      ok = species_initial_value(*s, amount_state || s->getHasOnlySubstanceUnits(), out, problem);
    } else if (const Compartment* c = sbml_.getCompartment(id)) {
      out = number_node(c->isSetSize() ? c->getSize() : 1.0);
    } else if (const auto number = numbers_.find(id); number != numbers_.end()) {
      out = number_node(number->second);  // a stoichiometry
    } else {
      const Parameter* p = sbml_.getParameter(id);
      out = number_node(p != nullptr && p->isSetValue() ? p->getValue() : 0.0);
    }
    if (!ok) return false;
    initial_open_.erase("state " + id);
    initial_states_.emplace(id, out);
    return true;
  }

  bool species_initial_value(const Species& s, bool amount_state, ExpressionNode& out, std::string& problem) {
    const bool amount_given = s.isSetInitialAmount();
    const double given = amount_given ? s.getInitialAmount() : (s.isSetInitialConcentration() ? s.getInitialConcentration() : 0.0);
    out = number_node(given);
    if (amount_state == amount_given || (!s.isSetInitialAmount() && !s.isSetInitialConcentration())) return true;
    ExpressionNode size;
    if (!resolve(s.getCompartment(), true, size, problem)) return false;
    out = binary_node(amount_state ? Kind::multiply : Kind::divide, std::move(out), std::move(size));
    return true;
  }

  // 3. d(state)/dt: a rate rule, else the reactions' net rate (divided by
  // the compartment's size for a concentration); 0 for a boundary or
  // constant species.
  bool equation(size_t i, ExpressionNode& out) {
    std::string element, problem;
    if (!state_rate(i, out, element, problem)) return fail(element, problem);
    return true;
  }

  bool state_rate(size_t i, ExpressionNode& out, std::string& element, std::string& problem) {
    if (const auto hit = rates_.find(i); hit != rates_.end()) {
      out = hit->second;
      return true;
    }
    const auto fail = [&element, &problem](const std::string& where, const std::string& why) {
      element = where;
      problem = why;
      return false;
    };
    if (!net_rate(i, out, problem, fail)) return false;
    rates_.emplace(i, out);
    return true;
  }

  template <class Fail>
  bool net_rate(size_t i, ExpressionNode& out, std::string& problem, const Fail& fail) {
    const std::string& id = state_ids_[i];
    const Symbol& symbol = symbols_[id];
    if (const Rule* rule = rule_for(id); rule != nullptr && rule->isRate()) {
      if (!translate(rule->getMath(), false, out, problem)) return fail("rateRule '" + id + "'", problem);
      return true;
    }
    const Species* s = sbml_.getSpecies(id);
    out = number_node(0.0);
    if (s == nullptr || s->getBoundaryCondition() || s->getConstant()) return true;
    bool any = false;
    for (unsigned r = 0; r < sbml_.getNumReactions(); ++r) {
      const Reaction& reaction = *sbml_.getReaction(r);
      const bool ok = each_reference(reaction, [&](bool reactant, const SpeciesReference& ref) {
        if (ref.getSpecies() != id) return true;
        ExpressionNode rate;
        if (!resolve(reaction.getId(), false, rate, problem)) return fail(element_of(reaction) + " kineticLaw", problem);
        ExpressionNode stoichiometry = number_node(stoichiometry_of(ref));
        const bool by_math = ref.isSetStoichiometryMath() && ref.getStoichiometryMath()->isSetMath();
        if ((by_math && !translate(ref.getStoichiometryMath()->getMath(), false, stoichiometry, problem)) ||
            (!by_math && ref.isSetId() && !resolve(ref.getId(), false, stoichiometry, problem))) {
          return fail(element_of(reaction) + " " + element_of(ref), problem);
        }
        const bool unit = stoichiometry.kind == Kind::number && stoichiometry.value == 1.0;
        if (!unit) rate = binary_node(Kind::multiply, std::move(stoichiometry), std::move(rate));
        if (!any) {
          out = reactant ? unary_node(Kind::negate, std::move(rate)) : std::move(rate);
        } else {
          out = binary_node(reactant ? Kind::subtract : Kind::add, std::move(out), std::move(rate));
        }
        any = true;
        return true;
      });
      if (!ok) return false;
    }
    // A conversion factor (the species' own, else the model's) scales the
    // reactions' change of the species.
    const std::string factor = s->isSetConversionFactor() ? s->getConversionFactor()
                                                         : (sbml_.isSetConversionFactor() ? sbml_.getConversionFactor() : "");
    if (any && !factor.empty()) {
      ExpressionNode scale;
      if (!resolve(factor, false, scale, problem)) return fail(symbol.element, problem);
      out = binary_node(Kind::multiply, std::move(scale), std::move(out));
    }
    if (any && !s->getHasOnlySubstanceUnits() && !symbol.amount_state) {
      ExpressionNode size;
      if (!resolve(s->getCompartment(), false, size, problem)) return fail(symbol.element, problem);
      out = binary_node(Kind::divide, std::move(out), std::move(size));
    }
    return true;
  }

  // 4. The symbols' values over time.
  bool symbols() {
    const auto add_symbol = [this](const SBase& object, bool species) {
      SbmlSymbol symbol;
      symbol.id = object.getId();
      const auto named = std::find(state_ids_.begin(), state_ids_.end(), symbol.id);
      symbol.name = named != state_ids_.end() ? result_.model.states[static_cast<size_t>(named - state_ids_.begin())]
                                              : symbol.id;
      std::string problem;
      if (!resolve(symbol.id, false, symbol.value, problem)) return fail(element_of(object), problem);
      if (species) {
        const auto& s = static_cast<const Species&>(object);
        symbol.is_species = true;
        symbol.value_is_amount = s.getHasOnlySubstanceUnits();
        if (!resolve(s.getCompartment(), false, symbol.compartment_size, problem)) return fail(element_of(object), problem);
      }
      result_.symbols.push_back(std::move(symbol));
      return true;
    };
    for (unsigned i = 0; i < sbml_.getNumSpecies(); ++i) {
      if (!add_symbol(*sbml_.getSpecies(i), true)) return false;
    }
    for (unsigned i = 0; i < sbml_.getNumCompartments(); ++i) {
      if (!add_symbol(*sbml_.getCompartment(i), false)) return false;
    }
    for (unsigned i = 0; i < sbml_.getNumParameters(); ++i) {
      if (!add_symbol(*sbml_.getParameter(i), false)) return false;
    }
    for (unsigned i = 0; i < sbml_.getNumReactions(); ++i) {
      if (!add_symbol(*sbml_.getReaction(i), false)) return false;
    }
    return true;
  }

  static constexpr size_t max_nodes = 4000000;

  const Model& sbml_;
  SbmlImport& result_;
  std::string& element_;
  std::string& problem_;
  std::map<std::string, Symbol> symbols_;
  std::set<std::string> names_;
  std::vector<std::string> state_ids_;
  std::vector<bool> species_state_;
  std::vector<std::pair<std::string, double>> parameter_values_;
  std::map<std::string, double> numbers_;  // stoichiometries, and values that are not finite
  std::map<std::string, ExpressionNode> dynamic_cache_, initial_cache_, initial_states_;
  std::set<std::string> dynamic_open_, initial_open_, rates_open_;
  std::map<size_t, ExpressionNode> rates_;  // the states' equations, once made
  size_t nodes_ = 0;
};

}  // namespace

bool import_sbml_model(const Model& model, SbmlImport& result, std::string& element, std::string& problem) {
  SbmlImport imported;
  if (!Importer(model, imported, element, problem).run()) return false;
  imported.model.canonical_text = model_canonical_text(imported.model);
  // The model file it amounts to must read back (expressions within the
  // parser's depth, height and length), or `convert` would write a file
  // nothing reads.
  ModelDefinition reread;
  ModelFileError reread_error;
  if (!parse_model_text(imported.model.canonical_text, "the converted model", reread, reread_error)) {
    element = "model";
    problem = "its expressions exceed what a model file holds: " + reread_error.message();
    return false;
  }
  result = std::move(imported);
  return true;
}

}  // namespace estimator
