/*
 * Turns the text of a model file into a checked ModelDefinition, and labels and checks things
 * against one afterwards. read_model_file loads the text, gives XML to the SBML importer and all
 * else to parse_model_text, which parses the TOML, lets apply_sbml_key rework the table and hands
 * it to a Reader. The Reader works in a fixed order, because later steps look names up in what
 * earlier ones stored: names, settings, equations, measurements, and last the canonical text. The
 * first fault ends the work, is kept in a ModelFileError and travels up as false. The model is
 * built in a local and moved to the caller only on success.
 */
#include "usermodel/model_definition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "common/checked_toml.h"
#include "common/toml_number.h"
#include "common/toml_table.h"

#include "common/message_text.h"
#include "common/number_text.h"
#include "usermodel/model_column_names.h"
#include "usermodel/model_integration_keys.h"
#include "usermodel/model_text_screen.h"
#include "usermodel/sbml_import.h"
#include "usermodel/sbml_model_file.h"

namespace estimator {

namespace {

const std::set<std::string> known_keys = {"states",    "parameters", "final_time",  "steps",
                                          "constants", "equations",  "measurements", "variance_divisor",
                                          "integrator", "relative_tolerance", "absolute_tolerance",
                                          "initial_values", "parameter_values"};
// `sbml` is replaced by the imported model's keys before the table is read.
const std::set<std::string> measurement_keys = {"components", "observables"};

// exact_number, except that -0 is written "-0.0": TOML reads "-0" as the
// integer 0, which would lose the sign.
std::string toml_exact_number(double x) { return x == 0.0 && std::signbit(x) ? "-0.0" : exact_number(x); }

std::string line_of(const toml::node& node) { return "line " + std::to_string(node.source().begin.line); }

// A name usable in expressions: a letter or '_', then letters, digits and
// '_', at most max_model_name_bytes; never a function's name or `t`.
std::string name_problem(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name.size() > max_model_name_bytes) return "a name longer than " + std::to_string(max_model_name_bytes) + " bytes";
  // Plain ASCII ranges rather than isalpha, so the answer does not depend on the locale and the
  // bytes of a UTF-8 letter are refused.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return "'" + name + "' is not a name: it must start with a letter or '_'";
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return "'" + name + "' is not a name: only letters, digits and '_'";
  }
  if (name == "t") return "'t' is the time and cannot name anything else";
  if (is_reserved_word(name)) return "'" + name + "' is a function or a word of conditions and cannot name anything else";
  return {};
}

// Writes the names a and b as ["a", "b"] and an empty list as []. Nothing is escaped, so an entry
// must hold no quote or backslash; names that passed name_problem cannot.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
  return text + "]";
}

// Prints from the parsed model, not from the file's text, so spacing, comments and the order of
// the equations in the file leave no trace. The order of states, parameters and components does
// show, because indices depend on it.
std::string canonical_text_of(const ModelDefinition& m) {
  const auto name_of = [&m](ExpressionNode::Kind kind, int index) -> std::string {
    switch (kind) {
      case ExpressionNode::Kind::state: return m.states[index];
      case ExpressionNode::Kind::parameter: return m.parameters[index];
      case ExpressionNode::Kind::constant: return m.constants[index].name;
      // A component leaf holds a position in the components list, so it takes two lookups: with
      // components = {2, 0}, component 1 prints as the name of state 0.
      case ExpressionNode::Kind::component: return m.states[m.components[index]];
      default: return "?";
    }
  };
  std::string n = "states = " + quoted_list(m.states) + "\nparameters = " + quoted_list(m.parameters) +
                  "\nfinal_time = " + exact_number(m.final_time) + "\nsteps = " + std::to_string(m.steps) + "\n";
  if (m.sets_variance_divisor) n += "variance_divisor = " + exact_number(m.variance_divisor) + "\n";
  // Top-level settings have to be written before the first [table] header, because TOML gives
  // every key after a header to that table.
  n += integrator_canonical_text(m);
  if (!m.constants.empty()) {
    n += "\n[constants]\n";
    // A constant may be -0, so it needs the writer that keeps the sign; final_time and
    // variance_divisor are checked by grid to be above zero.
    for (const ModelConstant& c : m.constants) n += c.name + " = " + toml_exact_number(c.value) + "\n";
  }
  n += "\n[equations]\n";
  // Goes by state, not by the file's table, so equations given in another order yield the same
  // text.
  for (size_t i = 0; i < m.states.size(); ++i) {
    n += m.states[i] + " = \"" + canonical_expression(m.equations[i], name_of) + "\"\n";
  }
  std::vector<std::string> components, observables;
  for (const int c : m.components) components.push_back(m.states[c]);
  for (const ExpressionNode& o : m.observables) observables.push_back(canonical_expression(o, name_of));
  n += "\n[measurements]\ncomponents = " + quoted_list(components) + "\nobservables = " + quoted_list(observables) + "\n";
  return n + integration_tables_canonical_text(m);
}


// Fills a ModelDefinition from one parsed table. It keeps references to the table, the file name
// and the error, which must outlive it. Use one Reader for one read into a fresh definition: used_
// remembers the claimed names and the lists are appended to, so a second read would report every
// name as used twice.
class Reader {
 public:
  Reader(const toml::table& table, const std::string& file, ModelFileError& error)
      : table_(table), file_(file), error_(error) {}

  // Returns false so that a check can record its fault and leave in one statement, `return
  // fail(...)`.
  bool fail(const std::string& key, const std::string& problem) {
    error_ = {file_, key, problem};
    return false;
  }

  // Unknown keys are refused first; otherwise a misspelt optional key would pass for an absent one
  // and its default would be used without notice.
  bool read(ModelDefinition& m) {
    for (const auto& [key, node] : table_) {
      if (known_keys.count(std::string(key.str())) == 0) return fail(std::string(key.str()), "unknown key");
    }
    // 1. Names: states, parameters, constants, all distinct; an adaptive
    // model (no compiled module) may be larger.
    const toml::node* integrator = table_.get("integrator");
    // Needed before the name lists, whose limits depend on it. Only the exact string "cvodes"
    // selects the larger limits; a missing key or a value of another type leaves the smaller ones.
    adaptive_ = integrator != nullptr && integrator->value_exact<std::string>() == std::string("cvodes");
    if (!name_list(table_, "states", "states", adaptive_ ? max_adaptive_model_states : max_model_states, m.states)) {
      return false;
    }
    const int parameter_limit = adaptive_ ? max_adaptive_model_parameters : max_model_file_parameters;
    if (!name_list(table_, "parameters", "parameters", parameter_limit, m.parameters)) {
      return false;
    }
    if (!constants(m)) return false;
    // 2. Grid and settings.
    if (!grid(m)) return false;
    // Comes after the names, since initial values may be expressions of parameters and constants,
    // and before measurements, which looks at m.integrator.
    if (std::string key, problem; !read_integration_keys(table_, m, key, problem)) return fail(key, problem);
    // 3. One equation per state, none for anything else.
    if (!equations(m)) return false;
    // 4. What is measured and compared.
    if (!measurements(m)) return false;
    // Must stay last: the text is printed from the fields filled above.
    m.canonical_text = model_canonical_text(m);
    return true;
  }

 private:
  // used_ is shared by states, parameters and constants, so a name has one meaning in the whole
  // model and the resolvers below may search the groups in any order. A state k and a constant k
  // are refused at the constant, which is claimed later.
  bool claim(const std::string& key, const std::string& name) {
    if (const std::string why = name_problem(name); !why.empty()) return fail(key, why);
    if (!used_.insert(name).second) return fail(key, "the name '" + name + "' is used twice");
    return true;
  }

  // `key` finds the list in `table`, while `label` is its full path for messages; they differ for
  // "components", which is reported as "measurements.components". Only the shape, the length and
  // the entries' type are checked here. Spelling and repeats are left to the callers, through
  // claim or a search among the states.
  bool name_list(const toml::table& table, const char* key, const std::string& label, int limit,
                 std::vector<std::string>& names) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return fail(label, "missing");
    const toml::array* array = node->as_array();
    if (array == nullptr) return fail(label, "must be a list of names");
    // An adaptive model may have no parameters (an SBML model whose values
    // are all fixed), or no states and measured components (one whose
    // values are all given by the time).
    if (array->empty() && !adaptive_) return fail(label, "must list at least one name");
    if (static_cast<int>(array->size()) > limit) {
      return fail(label, std::to_string(array->size()) + " names, more than the " + std::to_string(limit) + " a model may have");
    }
    for (size_t i = 0; i < array->size(); ++i) {
      const auto name = (*array)[i].value_exact<std::string>();
      const std::string item = label + "[" + std::to_string(i) + "]";
      if (!name) return fail(item, "must be a name in quotes");
      names.push_back(*name);
    }
    return true;
  }

  bool number_at(const toml::node& node, const std::string& key, double& value) {
    const std::string problem = read_finite_number(node, value);
    // An empty text means the number was read; otherwise fail records the problem and its false
    // becomes the result.
    return problem.empty() || fail(key, problem);
  }

  // Claims the states and parameters read earlier, then reads the constants. A clash is therefore
  // reported at the later group, whatever the order in the file.
  bool constants(ModelDefinition& m) {
    for (const std::string& s : m.states) {
      if (!claim("states", s)) return false;
    }
    for (const std::string& p : m.parameters) {
      if (!claim("parameters", p)) return false;
    }
    const toml::table* table = nullptr;
    if (!table_of("constants", TableNeed::optional, "a table of name = number", table)) return false;
    // The table is optional: when it is absent the pointer is still null and the model has no
    // constants.
    if (table == nullptr) return true;
    const int limit = adaptive_ ? max_adaptive_model_constants : max_model_constants;
    if (static_cast<int>(table->size()) > limit) {
      return fail("constants", "more than the " + std::to_string(limit) + " constants a model may have");
    }
    // A toml::table iterates in key order, which is what keeps m.constants sorted by name,
    // wherever the file puts each one.
    for (const auto& [key, value] : *table) {
      const std::string name(key.str());
      const std::string label = "constants." + name;
      if (!claim(label, name)) return false;
      ModelConstant constant{name, 0.0};
      if (!number_at(value, label, constant.value)) return false;
      m.constants.push_back(constant);
    }
    return true;
  }

  // Each key is optional, and one that is absent leaves the default set in ModelDefinition.
  bool grid(ModelDefinition& m) {
    if (const toml::node* node = table_.get("final_time")) {
      if (!number_at(*node, "final_time", m.final_time)) return false;
      if (!(m.final_time > 0.0)) return fail("final_time", "must be greater than zero");
    }
    if (const toml::node* node = table_.get("steps")) {
      // value_exact does no conversion, so 100.0 is refused as well as "100". The range is checked
      // on the 64-bit value before it is narrowed: 4294967297 cast to a 32-bit int first would
      // become 1 and pass.
      const auto steps = node->value_exact<int64_t>();
      if (!steps) return fail("steps", "must be a whole number");
      if (*steps < 1 || *steps > max_model_steps) {
        return fail("steps", "must be from 1 to " + std::to_string(max_model_steps));
      }
      m.steps = static_cast<int>(*steps);
    }
    if (const toml::node* node = table_.get("variance_divisor")) {
      if (!number_at(*node, "variance_divisor", m.variance_divisor)) return false;
      if (!(m.variance_divisor > 0.0)) return fail("variance_divisor", "must be greater than zero");
      // Recorded apart from the value, which alone cannot tell a divisor the file gives as 11 from
      // the default; the canonical text prints the key only when this is set.
      m.sets_variance_divisor = true;
    }
    return true;
  }

  // Joins the shared table_at to this reader's table and error, so that a missing or misshapen
  // table is reported like any other fault.
  bool table_of(const std::string& key, TableNeed need, const std::string& shape, const toml::table*& table) {
    const auto fault = [this](const std::string& at, const std::string& what) { return fail(at, what); };
    return table_at(table_, key, need, shape, fault, table);
  }

  bool expression_at(const toml::node& node, const std::string& key, const NameResolver& resolve,
                     ExpressionNode& root) {
    const auto text = node.value_exact<std::string>();
    if (!text) return fail(key, line_of(node) + ": must be an expression in quotes");
    ExpressionError problem;
    if (!parse_expression(*text, resolve, root, problem)) {
      // The parser is given only the text inside the quotes, so the column counts from the start
      // of the expression, while the line is where the string begins in the file.
      return fail(key, line_of(node) + ", column " + std::to_string(problem.column) + ": " + problem.problem);
    }
    return true;
  }

  // The returned resolver holds a reference to m, so m must outlive it. It yields state indices
  // even for measured states; component leaves occur only in observables.
  NameResolver equation_names(const ModelDefinition& m) const {
    return [&m](const std::string& name, NameMeaning& meaning, std::string&) {
      const auto find = [&name](const std::vector<std::string>& names) {
        // Gives names.size() when the name is absent, which the range test below reads as not
        // found.
        return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
      };
      if (const int i = find(m.states); i < static_cast<int>(m.states.size())) {
        meaning = {ExpressionNode::Kind::state, i, 0.0};
        return true;
      }
      return parameter_or_constant(m, name, meaning);
    };
  }

  // Two passes together give exactly one equation per state: the first refuses entries that name
  // no state, the second looks up each state and refuses a gap. Equations are stored in state
  // order, so with states a and b, equations[0] is a's even when the file gives b's first.
  bool equations(ModelDefinition& m) {
    const toml::table* table = nullptr;
    if (!table_of("equations", TableNeed::required, "a table of state = \"expression\"", table)) return false;
    for (const auto& [key, value] : *table) {
      const std::string name(key.str());
      if (std::find(m.states.begin(), m.states.end(), name) == m.states.end()) {
        return fail("equations." + name, "an equation for '" + name + "', which is not a state");
      }
    }
    const NameResolver resolve = equation_names(m);
    m.equations.resize(m.states.size());
    for (size_t i = 0; i < m.states.size(); ++i) {
      const toml::node* equation = table->get(m.states[i]);
      if (equation == nullptr) return fail("equations", "no equation for the state '" + m.states[i] + "'");
      if (!expression_at(*equation, "equations." + m.states[i], resolve, m.equations[i])) return false;
    }
    return true;
  }

  // The components must be complete before any observable is parsed, because the resolver finds
  // measured states through m.components and stores their positions in it.
  bool measurements(ModelDefinition& m) {
    const toml::table* table = nullptr;
    if (!table_of("measurements", TableNeed::required, "a table with components and observables", table)) {
      return false;
    }
    for (const auto& [key, value] : *table) {
      if (measurement_keys.count(std::string(key.str())) == 0) {
        return fail("measurements." + std::string(key.str()), "unknown key");
      }
    }
    std::vector<std::string> names;
    if (!name_list(*table, "components", "measurements.components",
                   adaptive_ ? max_adaptive_model_states : max_model_components, names)) {
      return false;
    }
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string item = "measurements.components[" + std::to_string(i) + "]";
      const auto state = std::find(m.states.begin(), m.states.end(), names[i]);
      if (state == m.states.end()) return fail(item, "'" + names[i] + "' is not a state");
      const int index = static_cast<int>(state - m.states.begin());
      // A repeat would give one state two positions, of which the resolver's search would only
      // ever find the first.
      if (std::find(m.components.begin(), m.components.end(), index) != m.components.end()) {
        return fail(item, "the state '" + names[i] + "' is measured twice");
      }
      m.components.push_back(index);
    }
    const toml::node* list = table->get("observables");
    if (list == nullptr) return fail("measurements.observables", "missing");
    const toml::array* array = list->as_array();
    if (array == nullptr) return fail("measurements.observables", "must be a list of expressions");
    if (array->empty()) return fail("measurements.observables", "must list at least one expression");
    const int observable_limit = adaptive_ ? max_adaptive_model_states : max_model_observables;
    if (static_cast<int>(array->size()) > observable_limit) {
      return fail("measurements.observables", "more than the " + std::to_string(observable_limit) +
                                                  " observables a model may have");
    }
    // An adaptive model's observables may also use parameters (scales,
    // offsets) and the time.
    const bool adaptive = m.integrator == ModelDefinition::Integrator::cvodes;
    // Tells what a name means inside an observable. A measured state becomes its position in
    // m.components, not its state index: with components = {4, 1}, the name of state 4 gives
    // component 0. Parameters count only for a cvodes model; otherwise the search goes on and ends
    // in the refusal below. `why` is set only for names the model has but an observable may not
    // use, and stays untouched for unknown ones.
    const NameResolver resolve = [&m, adaptive](const std::string& name, NameMeaning& meaning, std::string& why) {
      if (const auto j = std::find(m.parameters.begin(), m.parameters.end(), name); adaptive && j != m.parameters.end()) {
        meaning = {ExpressionNode::Kind::parameter, static_cast<int>(j - m.parameters.begin()), 0.0};
        return true;
      }
      for (size_t k = 0; k < m.components.size(); ++k) {
        if (m.states[m.components[k]] == name) {
          meaning = {ExpressionNode::Kind::component, static_cast<int>(k), 0.0};
          return true;
        }
      }
      for (size_t i = 0; i < m.constants.size(); ++i) {
        if (m.constants[i].name == name) {
          meaning = {ExpressionNode::Kind::constant, static_cast<int>(i), m.constants[i].value};
          return true;
        }
      }
      if (std::find(m.states.begin(), m.states.end(), name) != m.states.end()) {
        why = "the state '" + name + "' is not measured (not in measurements.components)";
      } else if (std::find(m.parameters.begin(), m.parameters.end(), name) != m.parameters.end()) {
        why = "the parameter '" + name + "' in an observable: observables combine measured components";
      }
      return false;
    };
    m.observables.resize(array->size());
    for (size_t i = 0; i < array->size(); ++i) {
      const std::string item = "measurements.observables[" + std::to_string(i) + "]";
      if (!expression_at((*array)[i], item, resolve, m.observables[i])) return false;
      // The resolver has no case for 't', so a time leaf comes from the parser itself and has to
      // be looked for in the finished tree.
      if (const ExpressionNode* time = find_time(m.observables[i]); time != nullptr && !adaptive) {
        return fail(item, line_of((*array)[i]) + ", column " + std::to_string(time->column) +
                              ": 't' in an observable: observables combine measured components");
      }
      std::vector<int> sum;
      // plain_sum may have stored positions before it fails: for a + 2*b it has already pushed
      // a's. They are dropped, because an empty list is the mark of an observable that is no plain
      // sum. One list is pushed per observable either way, which keeps observable_sums[k] in step
      // with observables[k].
      if (!plain_sum(m.observables[i], sum)) sum.clear();
      m.observable_sums.push_back(sum);
    }
    return true;
  }

  // Searches depth first, operands in order, and returns the first time leaf so that its column
  // can be reported, or null when there is none. The pointer leads into the tree passed in.
  static const ExpressionNode* find_time(const ExpressionNode& node) {
    if (node.kind == ExpressionNode::Kind::time) return &node;
    for (const ExpressionNode& operand : node.operands) {
      if (const ExpressionNode* found = find_time(operand)) return found;
    }
    return nullptr;
  }

  // Collects component positions from left to right through nested additions, so (a + b) + c gives
  // a, b, c in written order. A component added twice is listed twice. The operands are read only
  // once the node is known to be an addition; any other kind ends the walk with false and leaves
  // `positions` partly filled.
  static bool plain_sum(const ExpressionNode& node, std::vector<int>& positions) {
    if (node.kind == ExpressionNode::Kind::component) {
      positions.push_back(node.index);
      return true;
    }
    return node.kind == ExpressionNode::Kind::add && plain_sum(node.operands[0], positions) &&
           plain_sum(node.operands[1], positions);
  }

  const toml::table& table_;
  const std::string& file_;
  ModelFileError& error_;
  std::set<std::string> used_;
  bool adaptive_ = false;  // integrator = "cvodes": the larger limits
};

}  // namespace

bool read_small_regular_file(const std::filesystem::path& path, std::uintmax_t limit, std::string& content,
                             std::string& problem) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; such a file is then
  // refused below as not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    problem = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat status;
  bool ok = false;
  // Asks the open descriptor rather than the path, so the file that is checked is the one that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    problem = std::string("cannot read: ") + std::strerror(errno);
  } else if (!S_ISREG(status.st_mode)) {
    problem = "cannot read: not a regular file";
  } else if (static_cast<std::uintmax_t>(status.st_size) > limit) {
    problem = "more than " + std::to_string(limit) + " bytes: not a model file";
  } else {
    ok = true;
  }
  // Emptied on failure too, so old content is not mistaken for the file's. When a check above
  // failed the loop does not run, and every path reaches the close.
  content.clear();
  char buffer[65536];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    // A read interrupted by a signal is not an error and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    // The size is tested again on the bytes read, because the file may grow after fstat and some
    // regular files, such as those in /proc, report a size of 0. The test for a negative result
    // comes first, so the cast never sees one.
    if (got < 0 || content.size() + static_cast<size_t>(got) > limit) {
      problem = got < 0 ? std::string("cannot read: ") + std::strerror(errno) : "grew beyond the size limit while read";
      ok = false;
      break;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return ok;
}


std::string model_canonical_text(const ModelDefinition& model) { return canonical_text_of(model); }

std::string ModelFileError::message() const {
  // The whole line goes through one_line, so the file name and the key are covered as well as the
  // problem.
  return one_line(key.empty() ? file + ": " + problem : file + ": " + key + ": " + problem);
}

bool parse_model_text(const std::string& text, const std::string& file, ModelDefinition& model,
                      ModelFileError& error) {
  // The limit holds here too, because text can arrive without having been read by read_model_file;
  // both this and the text screen run before the TOML parser sees anything.
  if (text.size() > max_model_file_bytes) {
    error = {file, "", "more than " + std::to_string(max_model_file_bytes) + " bytes: not a model file"};
    return false;
  }
  if (const std::string problem = model_text_problem(text); !problem.empty()) {
    error = {file, "", problem};
    return false;
  }
  toml::table table;
  try {
    table = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    error = {file, "", "line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description())};
    return false;
  } catch (const TomlCheckFailed&) {
    error = {file, "", "not valid TOML"};
    return false;
  }
  // Has to come before the Reader, which does not list `sbml` among its known keys and would
  // refuse it.
  if (!apply_sbml_key(table, file, error)) return false;
  ModelDefinition parsed;
  if (!Reader(table, file, error).read(parsed)) return false;
  model = std::move(parsed);
  return true;
}

bool read_model_file(const std::filesystem::path& path, ModelDefinition& model, ModelFileError& error) {
  std::string text;
  if (!read_model_file_text(path, text, error)) return false;
  // An SBML file is known by its content, whatever its name; any other XML
  // is read as SBML too, so that it is refused as XML rather than as TOML.
  ModelDefinition parsed;
  // Skips leading blanks to find the first real character. The position is npos for a blank text,
  // hence the test before it is used as an index; such a text goes on to the TOML branch.
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (looks_like_sbml(text) || (first != std::string::npos && text[first] == '<')) {
    SbmlImport imported;
    SbmlError sbml_error;
    if (!import_sbml_text(text, path.string(), imported, sbml_error)) {
      error = {path.string(), sbml_error.element, sbml_error.problem};
      return false;
    }
    // An imported model arrives finished and bypasses the TOML path, but the column check below
    // applies to both kinds.
    parsed = std::move(imported.model);
  } else if (!parse_model_text(text, path.string(), parsed, error)) {
    return false;
  }
  // A model file is refused when its names would give a result file two
  // columns of one name. A study's stored model text is not: what was
  // stored stays readable.
  std::string key;
  if (const std::string clash = model_column_clash(parsed, key); !clash.empty()) {
    error = {path.string(), key, clash};
    return false;
  }
  model = std::move(parsed);
  return true;
}

bool check_model_state_count(const ModelDefinition& model, size_t count, const std::string& file,
                             const std::string& key, ModelFileError& error) {
  if (count == model.states.size()) return true;
  error = {file, key, std::to_string(count) + " numbers for the model's " + std::to_string(model.states.size()) + " states"};
  return false;
}

bool check_model_parameter_count(const ModelDefinition& model, size_t count, const std::string& file,
                                 const std::string& key, ModelFileError& error) {
  if (count == model.parameters.size()) return true;
  error = {file, key,
           std::to_string(count) + " numbers for the model's " + std::to_string(model.parameters.size()) + " parameters"};
  return false;
}

// Depends on the list kept for each observable by the Reader; k counts from 0 and must be below
// the number of observables.
std::string model_observable_label(const ModelDefinition& model, size_t k) {
  const std::vector<int>& sum = model.observable_sums[k];
  // An empty list marks anything but a plain sum; k = 2 then gives "observable_3".
  if (sum.empty()) return "observable_" + std::to_string(k + 1);
  std::string label;
  for (size_t i = 0; i < sum.size(); ++i) {
    if (i > 0) label += "_plus_";
    // Two lookups, from position to state index to name: with components = {3, 0} and sum = {0, 1}
    // the label is the name of state 3, "_plus_", the name of state 0.
    label += model.states[static_cast<size_t>(model.components[static_cast<size_t>(sum[i])])];
  }
  return label;
}

// Reports the first fault only: the sides and their lengths before any bound, then parameter by
// parameter. The length checks must stay ahead of the loop, which indexes both sides up to n.
std::string parameter_box_problem(const std::vector<double>& lower, const std::vector<double>& upper,
                                  const std::vector<double>& exact, std::string& key, size_t& parameter) {
  const size_t n = exact.size();
  // n is no parameter's index, so faults found before the loop point at none in particular.
  parameter = n;
  if (lower.empty() && upper.empty()) return "";
  // 1. Both sides, one bound per parameter each.
  if (lower.empty() != upper.empty()) {
    key = lower.empty() ? "upper_bounds" : "lower_bounds";  // the side given alone
    return std::string("must be given with ") + (lower.empty() ? "lower_bounds" : "upper_bounds") + ", or neither";
  }
  for (const auto& [side, values] : {std::pair{"lower_bounds", &lower}, std::pair{"upper_bounds", &upper}}) {
    if (values->size() != n) {
      key = side;
      return "must hold " + std::to_string(n) + " numbers, one per parameter, not " + std::to_string(values->size());
    }
  }
  // 2. Per parameter: finite, positive, ordered, and around the exact value.
  for (size_t j = 0; j < n; ++j) {
    // `parameter` and `key` are set ahead of the tests they belong to, so each return has only to
    // give the message.
    parameter = j;
    key = "lower_bounds";
    if (!std::isfinite(lower[j]) || !(lower[j] > 0.0)) return "must be a finite number above 0";
    key = "upper_bounds";
    // Needs no sign test of its own: the lower bound is already above 0 and the next line puts
    // this one above it.
    if (!std::isfinite(upper[j])) return "must be a finite number";
    if (!(lower[j] < upper[j])) return "must be above the lower bound";
    // The edges count as inside. With a box from 1 to 10, an exact value of 0.5 blames
    // lower_bounds and 12 blames upper_bounds.
    if (!(lower[j] <= exact[j] && exact[j] <= upper[j])) {
      key = exact[j] < lower[j] ? "lower_bounds" : "upper_bounds";
      return "must leave the exact value inside the box";
    }
  }
  // The loop left the last parameter's index and "upper_bounds" behind; both are reset so that
  // success names nothing.
  parameter = n;
  key.clear();
  return "";
}

}  // namespace estimator
