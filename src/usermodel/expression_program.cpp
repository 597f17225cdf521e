/*
 * Turns parsed expression trees into a flat list of register instructions and runs that list on
 * doubles. ProgramBuilder's value() walks a tree and emits instructions, derivatives() then
 * appends the derivative instructions for one variable, output() names the registers to report,
 * and finish() drops what no output needs and hands over an ExpressionProgram. That order matters:
 * derivatives() sees just the values built before it, and finish() moves the program out of the
 * builder. Time, states and parameters hold the lowest registers in both the builder and run(),
 * with constants and instruction results after them.
 */
#include "usermodel/expression_program.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace estimator {

namespace {

using Op = ProgramOperation;

// The compiled module's min and max: a NaN operand on the left of min (or
// the right of max) gives the other one, as fn::min_of / fn::max_of do.
bool second_is_min(double f, double g) { return std::isnan(f) || std::isless(g, f); }
// On equal operands both tests are false, so min keeps its first operand and max takes its second.
// derivative_of selects by the same tests, which keeps slope and value on one branch: at x = 0,
// min(x, 2 * x) has slope 1 and max(x, 2 * x) has slope 2.
bool first_is_max(double f, double g) { return std::isnan(g) || std::isgreater(f, g); }
// Zero of either sign gives 0.0, which makes the derivative of abs(x) at x = 0 come out as 0.
double sign_of(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

// Also maps `and` and `or`, as value() sends every two-operand condition here. The default stands
// for not_equal, so a kind added without a case would be compiled as `!=`.
Op comparison_operation(ExpressionNode::Kind kind) {
  using Kind = ExpressionNode::Kind;
  switch (kind) {
    case Kind::less: return Op::less;
    case Kind::less_equal: return Op::less_equal;
    case Kind::greater: return Op::greater;
    case Kind::greater_equal: return Op::greater_equal;
    case Kind::equal: return Op::equal;
    case Kind::logical_and: return Op::logical_and;
    case Kind::logical_or: return Op::logical_or;
    default: return Op::not_equal;
  }
}

// Expects a one-argument function: call() has already dealt with pow, min, max and piecewise. The
// default stands for tanh, so a new function without a case here would be computed as tanh.
Op unary_operation(ModelFunction function) {
  switch (function) {
    case ModelFunction::exp: return Op::exp;
    case ModelFunction::log: return Op::log;
    case ModelFunction::log10: return Op::log10;
    case ModelFunction::sqrt: return Op::sqrt;
    case ModelFunction::abs: return Op::abs;
    case ModelFunction::sin: return Op::sin;
    case ModelFunction::cos: return Op::cos;
    case ModelFunction::tan: return Op::tan;
    case ModelFunction::asin: return Op::asin;
    case ModelFunction::acos: return Op::acos;
    case ModelFunction::atan: return Op::atan;
    case ModelFunction::sinh: return Op::sinh;
    case ModelFunction::cosh: return Op::cosh;
    case ModelFunction::floor: return Op::floor;
    case ModelFunction::ceil: return Op::ceil;
    default: return Op::tanh;
  }
}

// The operands an operation reads: 1, 2, or 3 for a selection.
int operand_count(Op operation) {
  switch (operation) {
    case Op::add: case Op::subtract: case Op::multiply: case Op::divide: case Op::power: case Op::min: case Op::max:
    case Op::second_is_min: case Op::first_is_max: case Op::less: case Op::less_equal: case Op::greater:
    case Op::greater_equal: case Op::equal: case Op::not_equal: case Op::logical_and: case Op::logical_or: return 2;
    case Op::select: return 3;
    // An operation with more operands has to be listed above: emit() zeroes the operands not
    // counted here, and finish() does not keep their registers alive.
    default: return 1;
  }
}

// One instruction's IEEE operation; the run loop and constant folding both
// call this, so a folded constant has the bits a run would compute.
inline __attribute__((always_inline)) double operate(Op operation, double a, double b, double c) {
  // In run() the operation is a constant at each call, so once inlined the switch can shrink to
  // its one case. Conditions are ordinary doubles, 1.0 for true and 0.0 for false, which lets them
  // share the register file with values.
  switch (operation) {
    case Op::add: return a + b;
    case Op::subtract: return a - b;
    case Op::multiply: return a * b;
    case Op::divide: return a / b;
    case Op::negate: return -a;
    case Op::power: return std::pow(a, b);
    case Op::exp: return std::exp(a);
    case Op::log: return std::log(a);
    case Op::log10: return std::log10(a);
    case Op::sqrt: return std::sqrt(a);
    case Op::abs: return std::fabs(a);
    case Op::sign: return sign_of(a);
    case Op::sin: return std::sin(a);
    case Op::cos: return std::cos(a);
    case Op::tan: return std::tan(a);
    case Op::tanh: return std::tanh(a);
    case Op::min: return second_is_min(a, b) ? b : a;
    case Op::max: return first_is_max(a, b) ? a : b;
    case Op::second_is_min: return second_is_min(a, b) ? 1.0 : 0.0;
    case Op::first_is_max: return first_is_max(a, b) ? 1.0 : 0.0;
    case Op::less: return a < b ? 1.0 : 0.0;
    case Op::less_equal: return a <= b ? 1.0 : 0.0;
    case Op::greater: return a > b ? 1.0 : 0.0;
    case Op::greater_equal: return a >= b ? 1.0 : 0.0;
    case Op::equal: return a == b ? 1.0 : 0.0;
    case Op::not_equal: return a != b ? 1.0 : 0.0;
    // Both b and c were computed beforehand; this just picks one. A NaN in the operand not picked
    // therefore doesn't reach the result.
    case Op::select: return a != 0.0 ? b : c;
    case Op::logical_and: return a != 0.0 && b != 0.0 ? 1.0 : 0.0;
    case Op::logical_or: return a != 0.0 || b != 0.0 ? 1.0 : 0.0;
    case Op::logical_not: return a != 0.0 ? 0.0 : 1.0;
    case Op::asin: return std::asin(a);
    case Op::acos: return std::acos(a);
    case Op::atan: return std::atan(a);
    case Op::sinh: return std::sinh(a);
    case Op::cosh: return std::cosh(a);
    case Op::floor: return std::floor(a);
    case Op::ceil: return std::ceil(a);
  }
  return 0.0;
}

}  // namespace

// Builds the register file that run() works in. Constants are filled in here and run() doesn't
// write to their registers, so one file can serve many runs of the same program; runs at the same
// time each need their own.
std::vector<double> ExpressionProgram::registers() const {
  std::vector<double> file(static_cast<size_t>(register_count_), 0.0);
  for (const auto& [reg, x] : constants_) file[static_cast<size_t>(reg)] = x;
  return file;
}

// `r` must come from registers() of this same program, or the constants will be missing or
// misplaced. `states` and `parameters` must hold as many values as the builder was told, and `out`
// needs room for one value per output() call.
void ExpressionProgram::run(double t, const double* states, const double* parameters, double* r, double* out) const {
  // 1. The inputs into their registers.
  r[0] = t;
  for (int i = 0; i < state_count_; ++i) r[1 + i] = states[i];
  for (int j = 0; j < parameter_count_; ++j) r[1 + state_count_ + j] = parameters[j];
  // 2. The instructions in order, each jumping straight to the next one's
  //    operation (one indirect branch per instruction, predicted per site).
  //    The table follows ProgramOperation's order.
  static const void* const operation_at[] = {
      &&add, &&subtract, &&multiply, &&divide, &&negate, &&power, &&exp, &&log, &&log10, &&sqrt, &&abs, &&sign, &&sin,
      &&cos, &&tan, &&tanh, &&min, &&max, &&second_is_min, &&first_is_max, &&less, &&less_equal, &&greater,
      &&greater_equal, &&equal, &&not_equal, &&select, &&logical_and, &&logical_or, &&logical_not, &&asin, &&acos,
      &&atan, &&sinh, &&cosh, &&floor, &&ceil};
  // Checks the table's length, not its order, and relies on ceil being the last operation. Two
  // swapped entries would still compile, and each would run the other's arithmetic.
  static_assert(sizeof operation_at / sizeof operation_at[0] == static_cast<size_t>(Op::ceil) + 1);
  const ProgramInstruction* in = code_.data();
  const ProgramInstruction* const end = in + code_.size();
#define ESTIMATOR_NEXT_OPERATION                                  \
  do {                                                            \
    if (++in == end) goto done;                                   \
    goto* operation_at[static_cast<size_t>(in->operation)];       \
  } while (false)
// All three operand registers are read whatever the operation. For an operand it doesn't use,
// emit() stored register 0, which exists in every program, and operate() ignores the value.
#define ESTIMATOR_OPERATION(name)                                              \
  name:                                                                        \
  r[in->target] = operate(Op::name, r[in->a], r[in->b], r[in->c]);             \
  ESTIMATOR_NEXT_OPERATION;
  // A program may have no instructions, for example when its outputs are just a state or a
  // constant; `in` must not be dereferenced then.
  if (in == end) goto done;
  goto* operation_at[static_cast<size_t>(in->operation)];
  // The order of these handlers is free, since the table finds them by label. Each operation in
  // the table needs one here.
  ESTIMATOR_OPERATION(add)
  ESTIMATOR_OPERATION(subtract)
  ESTIMATOR_OPERATION(multiply)
  ESTIMATOR_OPERATION(divide)
  ESTIMATOR_OPERATION(negate)
  ESTIMATOR_OPERATION(power)
  ESTIMATOR_OPERATION(exp)
  ESTIMATOR_OPERATION(log)
  ESTIMATOR_OPERATION(log10)
  ESTIMATOR_OPERATION(sqrt)
  ESTIMATOR_OPERATION(abs)
  ESTIMATOR_OPERATION(sign)
  ESTIMATOR_OPERATION(sin)
  ESTIMATOR_OPERATION(cos)
  ESTIMATOR_OPERATION(tan)
  ESTIMATOR_OPERATION(tanh)
  ESTIMATOR_OPERATION(min)
  ESTIMATOR_OPERATION(max)
  ESTIMATOR_OPERATION(second_is_min)
  ESTIMATOR_OPERATION(first_is_max)
  ESTIMATOR_OPERATION(less)
  ESTIMATOR_OPERATION(less_equal)
  ESTIMATOR_OPERATION(greater)
  ESTIMATOR_OPERATION(greater_equal)
  ESTIMATOR_OPERATION(equal)
  ESTIMATOR_OPERATION(not_equal)
  ESTIMATOR_OPERATION(select)
  ESTIMATOR_OPERATION(logical_and)
  ESTIMATOR_OPERATION(logical_or)
  ESTIMATOR_OPERATION(logical_not)
  ESTIMATOR_OPERATION(asin)
  ESTIMATOR_OPERATION(acos)
  ESTIMATOR_OPERATION(atan)
  ESTIMATOR_OPERATION(sinh)
  ESTIMATOR_OPERATION(cosh)
  ESTIMATOR_OPERATION(floor)
  ESTIMATOR_OPERATION(ceil)
#undef ESTIMATOR_OPERATION
#undef ESTIMATOR_NEXT_OPERATION
done:
  // 3. The outputs.
  for (size_t k = 0; k < outputs_.size(); ++k) out[k] = r[outputs_[k]];
}

// Lays out the inputs: with 2 states and 3 parameters, time is register 0, the states are 1 and 2,
// the parameters 3 to 5, and the first free register is 6. run() writes its inputs by the same
// layout, so the two must change together.
ProgramBuilder::ProgramBuilder(int state_count, int parameter_count) {
  program_.state_count_ = state_count;
  program_.parameter_count_ = parameter_count;
  next_register_ = 1 + state_count + parameter_count;
}

// Multiplying after each part makes the hash depend on operand order, as a - b and b - a are
// different instructions. Multiplication carries information only towards the high bits; the final
// shift brings some of it back down to the low ones.
size_t ProgramBuilder::KeyHash::operator()(const InstructionKey& key) const {
  std::uint64_t h = static_cast<std::uint64_t>(key.operation);
  for (const std::int32_t part : {key.a, key.b, key.c}) h = (h ^ static_cast<std::uint32_t>(part)) * 0x100000001b3ULL;
  return static_cast<size_t>(h ^ (h >> 29));
}

// Looks constants up by bit pattern, not by value. That keeps 0.0 and -0.0 apart, which compare
// equal but divide differently, and lets a NaN find its own entry although it equals nothing,
// itself included.
int ProgramBuilder::constant(double x) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  if (const auto known = constant_registers_.find(bits); known != constant_registers_.end()) return known->second;
  const int reg = next_register_++;
  constant_registers_.emplace(bits, reg);
  constant_values_.emplace(reg, x);
  program_.constants_.emplace_back(reg, x);
  return reg;
}

bool ProgramBuilder::is_constant(int reg) const { return constant_values_.count(reg) > 0; }

// A derivative is either a register or one of the markers `zero` and `one`, which stand for known
// values without using a register. An instruction can read only registers, so a marker has to pass
// through here before it becomes an operand.
int ProgramBuilder::materialised(int d) {
  if (d == zero) return constant(0.0);
  if (d == one) return constant(1.0);
  return d;
}

// Returns the register that holds the result, adding an instruction only when neither folding nor
// an earlier identical one supplies it. Operands must be registers, not markers. `is_value` puts
// the instruction on value_order_, the list that derivatives() works through.
int ProgramBuilder::emit(ProgramOperation operation, int a, int b, int c, bool is_value) {
  // 1. The operands this operation reads; the others are 0 in the key.
  const int reads = operand_count(operation);
  // Clearing the unread operands makes equal operations have equal keys whatever the caller
  // passed.
  if (reads < 2) b = 0;
  if (reads < 3) c = 0;
  // 2. All operands constant: the value itself.
  if (is_constant(a) && (reads < 2 || is_constant(b)) && (reads < 3 || is_constant(c))) {
    // An unread operand is register 0, the time, which has no constant value; it gets 0.0 because
    // at() would throw for it.
    const auto at = [this](int reg) { return constant_values_.count(reg) ? constant_values_.at(reg) : 0.0; };
    // 2 * 3 becomes the constant 6 with no instruction. A folded result is not in value_order_, so
    // its derivative stays `zero`.
    return constant(operate(operation, at(a), at(b), at(c)));
  }
  // 3. The same operation on the same operands: its register, now a value too.
  const InstructionKey key{operation, a, b, c};
  // Matching is by exact operand order: a + b and b + a get separate instructions.
  if (const auto known = known_.find(key); known != known_.end()) {
    const size_t k = static_cast<size_t>(known->second);
    // The instruction may have been made for a derivative first: differentiating sin(x) emits
    // cos(x), and an expression built later may use cos(x) itself. Without this promotion
    // derivatives() would pass over it and treat its slope as zero.
    if (is_value && !is_value_[k]) {
      is_value_[k] = true;
      value_order_.push_back(known->second);
    }
    return program_.code_[k].target;
  }
  // Each instruction writes a fresh register, and its operands already exist, so code order is
  // also dependency order. finish() relies on this for its single backward pass.
  const int target = next_register_++;
  known_.emplace(key, static_cast<int>(program_.code_.size()));
  if (is_value) value_order_.push_back(static_cast<int>(program_.code_.size()));
  program_.code_.push_back({operation, target, a, b, c});
  is_value_.push_back(is_value);
  return target;
}

// Compiles the subtree and returns the register of its value. Repeated subtrees end up in the same
// register through emit(), so x * y written twice is computed once.
int ProgramBuilder::value(const ExpressionNode& node) {
  using Kind = ExpressionNode::Kind;
  const auto binary = [&](Op operation) {
    // Separate statements fix left before right; as arguments of one call their order would be
    // unspecified, and register numbers could differ between compilers.
    const int left = value(node.operands[0]);
    const int right = value(node.operands[1]);
    return value_instruction(operation, left, right);
  };
  switch (node.kind) {
    case Kind::number:
    case Kind::constant: return constant(node.value);
    case Kind::state: return state_register(node.index);
    case Kind::parameter: return parameter_register(node.index);
    case Kind::component: return state_register(node.index);  // mapped to its state by the caller
    case Kind::time: return time_register();
    case Kind::negate: return value_instruction(Op::negate, value(node.operands[0]));
    case Kind::logical_not: return value_instruction(Op::logical_not, value(node.operands[0]));
    case Kind::add: return binary(Op::add);
    case Kind::subtract: return binary(Op::subtract);
    case Kind::multiply: return binary(Op::multiply);
    case Kind::divide: return binary(Op::divide);
    case Kind::power: return binary(Op::power);
    case Kind::call: return call(node);
    default: return binary(comparison_operation(node.kind));
  }
}

int ProgramBuilder::call(const ExpressionNode& node) {
  std::vector<int> arguments;
  for (const ExpressionNode& operand : node.operands) arguments.push_back(value(operand));
  switch (node.function) {
    case ModelFunction::pow: return value_instruction(Op::power, arguments[0], arguments[1]);
    case ModelFunction::min: return value_instruction(Op::min, arguments[0], arguments[1]);
    case ModelFunction::max: return value_instruction(Op::max, arguments[0], arguments[1]);
    case ModelFunction::piecewise: {
      // Every value and condition is evaluated, then the selections nest
      // from the last pair outwards, as in the compiled module.
      int chosen = arguments.back();
      // For (v1, c1, v2, c2, e), i = 4 gives select(c2, v2, e) and i = 2 wraps it as select(c1,
      // v1, ...), so the first true condition wins. The parser ensures an odd count of at least 3,
      // which makes i end at exactly 0 and not wrap around.
      for (size_t i = arguments.size() - 1; i >= 2; i -= 2) chosen = value_instruction(Op::select, arguments[i - 1], arguments[i - 2], chosen);
      return chosen;
    }
    default: return value_instruction(unary_operation(node.function), arguments[0]);
  }
}

// `value_register` must be a register, while `d` may be a marker. A `zero` drops the term
// altogether, so an infinite factor cannot turn it into NaN as 0 * inf would.
int ProgramBuilder::product(int value_register, int d) {
  if (d == zero) return zero;
  if (d == one) return value_register;
  return emit(Op::multiply, value_register, d);
}

// Skips known zeros, so two of them stay `zero`. Two `one` markers become constants and fold: the
// derivative of x + x is the constant 2.
int ProgramBuilder::sum(int d1, int d2) {
  if (d1 == zero) return d2;
  if (d2 == zero) return d1;
  return emit(Op::add, materialised(d1), materialised(d2));
}

// Subtraction has no shortcut for a zero on the left; it becomes a negation, and 0 - 1 folds to
// the constant -1.
int ProgramBuilder::difference(int d1, int d2) {
  if (d2 == zero) return d1;
  if (d1 == zero) return emit(Op::negate, materialised(d2));
  return emit(Op::subtract, materialised(d1), materialised(d2));
}

// Forward differentiation for one variable: `d` maps each register to its derivative, as a
// register or a marker. Inputs other than the variable, and constants, stay `zero`. Call it once
// per variable, after the values are built.
std::vector<int> ProgramBuilder::derivatives(int variable_register) {
  std::vector<int> d(static_cast<size_t>(next_register_), zero);
  d[static_cast<size_t>(variable_register)] = one;
  // Only the value instructions, in an order where each follows those it
  // reads: derivative instructions are never differentiated again.
  const size_t count = value_order_.size();
  for (size_t k = 0; k < count; ++k) {
    // A copy, because derivative_of appends to code_ and a reference could dangle when the vector
    // grows.
    const ProgramInstruction instruction = program_.code_[static_cast<size_t>(value_order_[k])];
    const int result = derivative_of(instruction, d);
    // Gives the registers derivative_of has just made an entry too, so the returned table covers
    // every register.
    d.resize(static_cast<size_t>(next_register_), zero);
    d[static_cast<size_t>(instruction.target)] = result;
  }
  return d;
}

// The chain rule for one instruction, from the derivatives `d` of its
// operands; zero when every operand's derivative is zero.
int ProgramBuilder::derivative_of(const ProgramInstruction& in, const std::vector<int>& d) {
  // For a one-operand instruction b is 0, so `db` is the derivative of the time register; those
  // cases must not use it.
  const int da = d[static_cast<size_t>(in.a)], db = d[static_cast<size_t>(in.b)];
  const int r = in.target;
  switch (in.operation) {
    case Op::add: return sum(da, db);
    case Op::subtract: return difference(da, db);
    case Op::negate: return da == zero ? zero : emit(Op::negate, materialised(da));
    // For x * x both derivatives are `one`, so both products return x itself and the sum is a
    // single x + x.
    case Op::multiply: return sum(product(in.b, da), product(in.a, db));
    // Reusing the quotient in r avoids b * b, which could overflow where the result would not.
    // With a = 6, b = 2 and both slopes 1: r = 3 and (1 - 3 * 1) / 2 = -1.
    case Op::divide: {
      // (a / b)' = (a' - (a / b) b') / b
      const int numerator = difference(da, product(r, db));
      return numerator == zero ? zero : emit(Op::divide, materialised(numerator), in.b);
    }
    case Op::power: {
      // (a ^ b)' = b a^(b - 1) a' + a^b log(a) b'
      int through_base = zero, through_exponent = zero;
      if (da != zero) {
        // With a constant exponent, b - 1 folds: for a ^ 3 this is a ^ 2, then 3 * a ^ 2, which is
        // 12 at a = 2.
        const int lowered = emit(Op::power, in.a, emit(Op::subtract, in.b, constant(1.0)));
        through_base = product(emit(Op::multiply, in.b, lowered), da);
      }
      // The logarithm enters only when the exponent varies. For x ^ 2 at x = -3, log(x) would be
      // NaN, while the base part alone gives the right slope, -6.
      if (db != zero) through_exponent = product(emit(Op::multiply, r, emit(Op::log, in.a)), db);
      return sum(through_base, through_exponent);
    }
    case Op::exp: return product(r, da);
    case Op::log: return da == zero ? zero : emit(Op::divide, materialised(da), in.a);
    case Op::log10:
      return da == zero ? zero
                        : emit(Op::divide, materialised(da), emit(Op::multiply, in.a, constant(std::numbers::ln10)));
    // r + r is twice the root already computed: at a = 9 the slope is 1 / 6.
    case Op::sqrt: return da == zero ? zero : emit(Op::divide, materialised(da), emit(Op::add, r, r));
    // The sign is emitted even when `da` is `zero`; product() then returns `zero`, and finish()
    // drops the instruction if nothing else reads it.
    case Op::abs: return product(emit(Op::sign, in.a), da);
    case Op::sin: return da == zero ? zero : product(emit(Op::cos, in.a), da);
    case Op::cos: {
      if (da == zero) return zero;
      const int sine = emit(Op::sin, in.a);
      // product() returns a register here, as `da` is not `zero`, so its result can be an operand
      // directly.
      return emit(Op::negate, product(sine, da));
    }
    case Op::tan:
      // Writes 1 / cos^2 as 1 + tan^2, so that the tangent in r is enough.
      return da == zero ? zero : product(emit(Op::add, constant(1.0), emit(Op::multiply, r, r)), da);
    case Op::tanh:
      return da == zero ? zero : product(emit(Op::subtract, constant(1.0), emit(Op::multiply, r, r)), da);
    case Op::asin:
    case Op::acos: {
      // asin' = 1 / sqrt(1 - a^2), acos' its negative
      if (da == zero) return zero;
      // At a = 0.6 the root is 0.8, so asin has slope 1.25 and acos -1.25. At a = 1 or -1 the root
      // is 0 and the slope infinite.
      const int root = emit(Op::sqrt, emit(Op::subtract, constant(1.0), emit(Op::multiply, in.a, in.a)));
      const int slope = emit(Op::divide, materialised(da), root);
      return in.operation == Op::asin ? slope : emit(Op::negate, slope);
    }
    case Op::atan:
      return da == zero ? zero
                        : emit(Op::divide, materialised(da), emit(Op::add, constant(1.0), emit(Op::multiply, in.a, in.a)));
    case Op::sinh: return da == zero ? zero : product(emit(Op::cosh, in.a), da);
    case Op::cosh: return da == zero ? zero : product(emit(Op::sinh, in.a), da);
    case Op::min:
      if (da == zero && db == zero) return zero;
      // A true test means the second operand is the smaller, so its derivative comes first in the
      // selection. One of the two may still be `zero` and then needs a real register.
      return emit(Op::select, emit(Op::second_is_min, in.a, in.b), materialised(db), materialised(da));
    case Op::max:
      if (da == zero && db == zero) return zero;
      return emit(Op::select, emit(Op::first_is_max, in.a, in.b), materialised(da), materialised(db));
    case Op::select: {
      // In a selection a is the condition and b and c are the branches. The condition adds no
      // slope of its own: for piecewise(x ^ 2, x > 1, x) the derivative is 6 at x = 3 and 1 at x =
      // 1.
      const int dc = d[static_cast<size_t>(in.c)];
      if (db == zero && dc == zero) return zero;
      return emit(Op::select, in.a, materialised(db), materialised(dc));
    }
    default: return zero;  // sign, floor, ceil, comparisons and logic are piecewise constant
  }
}

// The order of calls decides the order in run()'s `out`. Markers are accepted, so an entry of
// derivatives() can be passed as it is; a `zero` becomes a constant 0.0.
void ProgramBuilder::output(int reg) { program_.outputs_.push_back(materialised(reg)); }

// Ends the builder's work: the program is moved out, so nothing more can be built with it.
ExpressionProgram ProgramBuilder::finish() {
  // 1. What the outputs read, from the last instruction back.
  const int inputs = 1 + program_.state_count_ + program_.parameter_count_;
  std::vector<bool> live(static_cast<size_t>(next_register_), false);
  for (const int reg : program_.outputs_) live[static_cast<size_t>(reg)] = true;
  // One backward pass is enough, because whatever reads a register comes later in the code and has
  // already marked it.
  for (auto in = program_.code_.rbegin(); in != program_.code_.rend(); ++in) {
    if (!live[static_cast<size_t>(in->target)]) continue;
    const int reads = operand_count(in->operation);
    live[static_cast<size_t>(in->a)] = true;
    if (reads >= 2) live[static_cast<size_t>(in->b)] = true;
    if (reads >= 3) live[static_cast<size_t>(in->c)] = true;
  }
  // 2. Registers renumbered densely: inputs, the constants read, then the
  //    instructions kept, in their order.
  std::vector<int> renamed(static_cast<size_t>(next_register_), 0);
  // Inputs keep their numbers even when nothing reads them, as run() writes them at fixed
  // positions.
  for (int reg = 0; reg < inputs; ++reg) renamed[static_cast<size_t>(reg)] = reg;
  int next = inputs;
  std::vector<std::pair<int, double>> constants;
  for (const auto& [reg, x] : program_.constants_) {
    // Folding leaves constants behind: after 2 * 3 became 6, the 2 and the 3 are dropped here
    // unless something else reads them.
    if (!live[static_cast<size_t>(reg)]) continue;
    renamed[static_cast<size_t>(reg)] = next;
    constants.emplace_back(next++, x);
  }
  std::vector<ProgramInstruction> code;
  for (const ProgramInstruction& in : program_.code_) {
    if (!live[static_cast<size_t>(in.target)]) continue;
    renamed[static_cast<size_t>(in.target)] = next;
    // The operands were renumbered before this point, being inputs, constants or earlier
    // instructions. An unread operand stays 0, as register 0 maps to itself.
    code.push_back({in.operation, next++, renamed[static_cast<size_t>(in.a)], renamed[static_cast<size_t>(in.b)],
                    renamed[static_cast<size_t>(in.c)]});
  }
  for (int& reg : program_.outputs_) reg = renamed[static_cast<size_t>(reg)];
  program_.constants_ = std::move(constants);
  program_.code_ = std::move(code);
  program_.register_count_ = next;
  // A member is not moved implicitly on return; without std::move the whole program would be
  // copied.
  return std::move(program_);
}

}  // namespace estimator
