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
bool first_is_max(double f, double g) { return std::isnan(g) || std::isgreater(f, g); }
double sign_of(double x) { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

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

}  // namespace

std::vector<double> ExpressionProgram::registers() const {
  std::vector<double> file(static_cast<size_t>(register_count_), 0.0);
  for (const auto& [reg, x] : constants_) file[static_cast<size_t>(reg)] = x;
  return file;
}

void ExpressionProgram::run(double t, const double* states, const double* parameters, double* r, double* out) const {
  // 1. The inputs into their registers.
  r[0] = t;
  for (int i = 0; i < state_count_; ++i) r[1 + i] = states[i];
  for (int j = 0; j < parameter_count_; ++j) r[1 + state_count_ + j] = parameters[j];
  // 2. The instructions in order.
  for (const ProgramInstruction& in : code_) {
    const double a = r[in.a], b = r[in.b];
    double v = 0.0;
    switch (in.operation) {
      case Op::add: v = a + b; break;
      case Op::subtract: v = a - b; break;
      case Op::multiply: v = a * b; break;
      case Op::divide: v = a / b; break;
      case Op::negate: v = -a; break;
      case Op::power: v = std::pow(a, b); break;
      case Op::exp: v = std::exp(a); break;
      case Op::log: v = std::log(a); break;
      case Op::log10: v = std::log10(a); break;
      case Op::sqrt: v = std::sqrt(a); break;
      case Op::abs: v = std::fabs(a); break;
      case Op::sign: v = sign_of(a); break;
      case Op::sin: v = std::sin(a); break;
      case Op::cos: v = std::cos(a); break;
      case Op::tan: v = std::tan(a); break;
      case Op::tanh: v = std::tanh(a); break;
      case Op::min: v = second_is_min(a, b) ? b : a; break;
      case Op::max: v = first_is_max(a, b) ? a : b; break;
      case Op::second_is_min: v = second_is_min(a, b) ? 1.0 : 0.0; break;
      case Op::first_is_max: v = first_is_max(a, b) ? 1.0 : 0.0; break;
      case Op::less: v = a < b ? 1.0 : 0.0; break;
      case Op::less_equal: v = a <= b ? 1.0 : 0.0; break;
      case Op::greater: v = a > b ? 1.0 : 0.0; break;
      case Op::greater_equal: v = a >= b ? 1.0 : 0.0; break;
      case Op::equal: v = a == b ? 1.0 : 0.0; break;
      case Op::not_equal: v = a != b ? 1.0 : 0.0; break;
      case Op::select: v = a != 0.0 ? b : r[in.c]; break;
      case Op::logical_and: v = a != 0.0 && b != 0.0 ? 1.0 : 0.0; break;
      case Op::logical_or: v = a != 0.0 || b != 0.0 ? 1.0 : 0.0; break;
      case Op::logical_not: v = a != 0.0 ? 0.0 : 1.0; break;
      case Op::asin: v = std::asin(a); break;
      case Op::acos: v = std::acos(a); break;
      case Op::atan: v = std::atan(a); break;
      case Op::sinh: v = std::sinh(a); break;
      case Op::cosh: v = std::cosh(a); break;
      case Op::floor: v = std::floor(a); break;
      case Op::ceil: v = std::ceil(a); break;
    }
    r[in.target] = v;
  }
  // 3. The outputs.
  for (size_t k = 0; k < outputs_.size(); ++k) out[k] = r[outputs_[k]];
}

ProgramBuilder::ProgramBuilder(int state_count, int parameter_count) {
  program_.state_count_ = state_count;
  program_.parameter_count_ = parameter_count;
  next_register_ = 1 + state_count + parameter_count;
}

int ProgramBuilder::constant(double x) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  for (const auto& [known, reg] : constant_registers_) {
    if (known == bits) return reg;
  }
  const int reg = next_register_++;
  constant_registers_.emplace_back(bits, reg);
  program_.constants_.emplace_back(reg, x);
  return reg;
}

int ProgramBuilder::materialised(int d) {
  if (d == zero) return constant(0.0);
  if (d == one) return constant(1.0);
  return d;
}

int ProgramBuilder::emit(ProgramOperation operation, int a, int b, int c) {
  const int target = next_register_++;
  program_.code_.push_back({operation, target, a, b, c});
  return target;
}

int ProgramBuilder::value(const ExpressionNode& node) {
  using Kind = ExpressionNode::Kind;
  const auto binary = [&](Op operation) {
    const int left = value(node.operands[0]);
    const int right = value(node.operands[1]);
    return emit(operation, left, right);
  };
  switch (node.kind) {
    case Kind::number:
    case Kind::constant: return constant(node.value);
    case Kind::state: return state_register(node.index);
    case Kind::parameter: return parameter_register(node.index);
    case Kind::component: return state_register(node.index);  // mapped to its state by the caller
    case Kind::time: return time_register();
    case Kind::negate: return emit(Op::negate, value(node.operands[0]));
    case Kind::logical_not: return emit(Op::logical_not, value(node.operands[0]));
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
    case ModelFunction::pow: return emit(Op::power, arguments[0], arguments[1]);
    case ModelFunction::min: return emit(Op::min, arguments[0], arguments[1]);
    case ModelFunction::max: return emit(Op::max, arguments[0], arguments[1]);
    case ModelFunction::piecewise: {
      // Every value and condition is evaluated, then the selections nest
      // from the last pair outwards, as in the compiled module.
      int chosen = arguments.back();
      for (size_t i = arguments.size() - 1; i >= 2; i -= 2) chosen = emit(Op::select, arguments[i - 1], arguments[i - 2], chosen);
      return chosen;
    }
    default: return emit(unary_operation(node.function), arguments[0]);
  }
}

int ProgramBuilder::product(int value_register, int d) {
  if (d == zero) return zero;
  if (d == one) return value_register;
  return emit(Op::multiply, value_register, d);
}

int ProgramBuilder::sum(int d1, int d2) {
  if (d1 == zero) return d2;
  if (d2 == zero) return d1;
  return emit(Op::add, materialised(d1), materialised(d2));
}

int ProgramBuilder::difference(int d1, int d2) {
  if (d2 == zero) return d1;
  if (d1 == zero) return emit(Op::negate, materialised(d2));
  return emit(Op::subtract, materialised(d1), materialised(d2));
}

std::vector<int> ProgramBuilder::derivatives(int variable_register) {
  std::vector<int> d(static_cast<size_t>(next_register_), zero);
  d[static_cast<size_t>(variable_register)] = one;
  // Only the instructions that compute values: those appended below are
  // derivatives, whose own derivatives nobody asks for.
  const size_t count = program_.code_.size();
  for (size_t k = 0; k < count; ++k) {
    const ProgramInstruction instruction = program_.code_[k];
    const int result = derivative_of(instruction, d);
    d.resize(static_cast<size_t>(next_register_), zero);
    d[static_cast<size_t>(instruction.target)] = result;
  }
  return d;
}

// The chain rule for one instruction, from the derivatives `d` of its
// operands; zero when every operand's derivative is zero.
int ProgramBuilder::derivative_of(const ProgramInstruction& in, const std::vector<int>& d) {
  const int da = d[static_cast<size_t>(in.a)], db = d[static_cast<size_t>(in.b)];
  const int r = in.target;
  switch (in.operation) {
    case Op::add: return sum(da, db);
    case Op::subtract: return difference(da, db);
    case Op::negate: return da == zero ? zero : emit(Op::negate, materialised(da));
    case Op::multiply: return sum(product(in.b, da), product(in.a, db));
    case Op::divide: {
      // (a / b)' = (a' - (a / b) b') / b
      const int numerator = difference(da, product(r, db));
      return numerator == zero ? zero : emit(Op::divide, materialised(numerator), in.b);
    }
    case Op::power: {
      // (a ^ b)' = b a^(b - 1) a' + a^b log(a) b'
      int through_base = zero, through_exponent = zero;
      if (da != zero) {
        const int lowered = emit(Op::power, in.a, emit(Op::subtract, in.b, constant(1.0)));
        through_base = product(emit(Op::multiply, in.b, lowered), da);
      }
      if (db != zero) through_exponent = product(emit(Op::multiply, r, emit(Op::log, in.a)), db);
      return sum(through_base, through_exponent);
    }
    case Op::exp: return product(r, da);
    case Op::log: return da == zero ? zero : emit(Op::divide, materialised(da), in.a);
    case Op::log10:
      return da == zero ? zero
                        : emit(Op::divide, materialised(da), emit(Op::multiply, in.a, constant(std::numbers::ln10)));
    case Op::sqrt: return da == zero ? zero : emit(Op::divide, materialised(da), emit(Op::add, r, r));
    case Op::abs: return product(emit(Op::sign, in.a), da);
    case Op::sin: return da == zero ? zero : product(emit(Op::cos, in.a), da);
    case Op::cos: {
      if (da == zero) return zero;
      const int sine = emit(Op::sin, in.a);
      return emit(Op::negate, product(sine, da));
    }
    case Op::tan:
      return da == zero ? zero : product(emit(Op::add, constant(1.0), emit(Op::multiply, r, r)), da);
    case Op::tanh:
      return da == zero ? zero : product(emit(Op::subtract, constant(1.0), emit(Op::multiply, r, r)), da);
    case Op::asin:
    case Op::acos: {
      // asin' = 1 / sqrt(1 - a^2), acos' its negative
      if (da == zero) return zero;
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
      return emit(Op::select, emit(Op::second_is_min, in.a, in.b), materialised(db), materialised(da));
    case Op::max:
      if (da == zero && db == zero) return zero;
      return emit(Op::select, emit(Op::first_is_max, in.a, in.b), materialised(da), materialised(db));
    case Op::select: {
      const int dc = d[static_cast<size_t>(in.c)];
      if (db == zero && dc == zero) return zero;
      return emit(Op::select, in.a, materialised(db), materialised(dc));
    }
    default: return zero;  // sign, floor, ceil, comparisons and logic are piecewise constant
  }
}

void ProgramBuilder::output(int reg) { program_.outputs_.push_back(materialised(reg)); }

ExpressionProgram ProgramBuilder::finish() {
  program_.register_count_ = next_register_;
  return std::move(program_);
}

}  // namespace estimator
