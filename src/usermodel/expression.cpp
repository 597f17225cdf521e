#include "usermodel/expression.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/message_text.h"

namespace estimator {

namespace {

// One row links a function's spelling, its enumerator and its argument count. An arity of -1 marks
// a count that is not fixed; Parser::name then applies the pair rule of piecewise instead.
struct FunctionEntry {
  const char* name;
  ModelFunction function;
  int arity;
};

constexpr FunctionEntry functions[] = {
    {"exp", ModelFunction::exp, 1},   {"log", ModelFunction::log, 1},   {"log10", ModelFunction::log10, 1},
    {"sqrt", ModelFunction::sqrt, 1}, {"pow", ModelFunction::pow, 2},   {"abs", ModelFunction::abs, 1},
    {"min", ModelFunction::min, 2},   {"max", ModelFunction::max, 2},   {"sin", ModelFunction::sin, 1},
    {"cos", ModelFunction::cos, 1},   {"tan", ModelFunction::tan, 1},   {"tanh", ModelFunction::tanh, 1},
    {"piecewise", ModelFunction::piecewise, -1},
    {"asin", ModelFunction::asin, 1}, {"acos", ModelFunction::acos, 1}, {"atan", ModelFunction::atan, 1},
    {"sinh", ModelFunction::sinh, 1}, {"cosh", ModelFunction::cosh, 1}, {"floor", ModelFunction::floor, 1},
    {"ceil", ModelFunction::ceil, 1},
};

const FunctionEntry* find_function(const std::string& name) {
  for (const FunctionEntry& entry : functions) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// The cast to unsigned char is required: the <cctype> functions are undefined for negative values
// other than EOF, and a plain char may be negative.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A recursive-descent parser over the text, one token of look-ahead:
//   sum      := product (('+' | '-') product)*
//   product  := signed (('*' | '/') signed)*
//   signed   := '-' signed | power
//   power    := primary ('^' exponent)?        a second '^' is refused
//   exponent := '-' exponent | primary
//   primary  := number | name | name '(' sum (',' sum)* ')' | '(' sum ')'
//             | 'piecewise' '(' (sum ',' condition ',')+ sum ')'
//   condition := conjunction ('or' conjunction)*
//   conjunction := negation ('and' negation)*
//   negation  := 'not' negation | relation
//   relation  := sum ('<' | '<=' | '>' | '>=' | '==' | '!=') sum | '(' condition ')'
// Within a condition a parenthesis may hold a condition or a sum; which one
// it was is checked once it is read (a condition never enters arithmetic).
class Parser {
 public:
  // Keeps references to all three arguments, so they must outlive the parser. One parser serves
  // one text, since position, depth and the failure flag are not reset.
  Parser(const std::string& text, const NameResolver& resolve, ExpressionError& error)
      : text_(text), resolve_(resolve), error_(error) {}

  // sum() stops at the first character it cannot use, so whatever remains after it is an error. A
  // leftover comparison gets its own message, because `a < b` is well formed but allowed only
  // inside piecewise. strchr would also match a NUL character, which parse_expression has already
  // refused.
  bool parse(ExpressionNode& root) {
    skip_blanks();
    if (at_end()) return fail(column(), "an empty expression");
    if (!sum(root)) return false;
    skip_blanks();
    if (!at_end() && std::strchr("<>=!", text_[pos_]) != nullptr) {
      return fail(column(), "a comparison stands only as a condition of piecewise(...)");
    }
    if (!at_end()) return fail(column(), std::string("unexpected '") + text_[pos_] + "'");
    return true;
  }

 private:
  // Records only the first fault; later calls leave it alone, so the innermost and earliest
  // message survives while the rules unwind. The constant false lets a rule report and give up in
  // one return statement.
  bool fail(int at, const std::string& problem) {
    if (!failed_) error_ = {at, problem};
    failed_ = true;
    return false;
  }
  // Columns count bytes from 1. As parse_expression admits only ASCII, a byte is also a character.
  int column() const { return static_cast<int>(pos_) + 1; }
  bool at_end() const { return pos_ >= text_.size(); }
  void skip_blanks() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  }
  // The next character after blanks, or '\0' at the end.
  char peek() {
    // Moves pos_ past the blanks, not merely looking ahead, so column() called right after peek()
    // points at the returned character.
    skip_blanks();
    return at_end() ? '\0' : text_[pos_];
  }

  // Depth counts every rule that may recurse, so a deep text stops here and
  // never reaches the stack's limit. The whole expression is the outermost
  // sum, level 0: a hundred parentheses, calls or signs may be open inside it.
  bool enter() {
    if (++depth_ > max_expression_depth + 1) {
      return fail(column(), "nested deeper than " + std::to_string(max_expression_depth) + " levels");
    }
    return true;
  }

  // Loops build chains (a + b + c ...) without recursing; the tree's height
  // is bounded too, as everything that walks it recurses.
  bool too_tall(const ExpressionNode& node) {
    // A leaf has height 1 and each chained operator adds one: `a + b + c` has height 3, so a plain
    // sum of 1000 terms is still accepted and one of 1001 is refused.
    if (node.height <= max_expression_height) return false;
    fail(node.column, "more than " + std::to_string(max_expression_height) +
                          " operations on one path: split the expression with parentheses");
    return true;
  }

  // The node's column is that of the operator, not of the left operand, so messages about the
  // operation point at its sign. Operand 0 is always the left side; printing and code generation
  // rely on that order.
  static ExpressionNode binary(ExpressionNode::Kind kind, int at, ExpressionNode&& left, ExpressionNode&& right) {
    ExpressionNode node;
    node.kind = kind;
    node.column = at;
    node.height = 1 + std::max(left.height, right.height);
    node.operands.push_back(std::move(left));
    node.operands.push_back(std::move(right));
    return node;
  }

  // operand (op operand)*, left to right, where op is the character `one`
  // (an operation of kind `one_kind`) or `other` (of kind `other_kind`).
  bool operator_chain(ExpressionNode& out, bool (Parser::*operand)(ExpressionNode&), char one,
                      ExpressionNode::Kind one_kind, char other, ExpressionNode::Kind other_kind) {
    ExpressionNode left;
    if (!(this->*operand)(left)) return false;
    for (char c = peek(); c == one || c == other; c = peek()) {
      const int at = column();
      ++pos_;
      ExpressionNode right;
      if (!(this->*operand)(right)) return false;
      left = binary(c == one ? one_kind : other_kind, at, std::move(left), std::move(right));
      if (too_tall(left)) return false;
    }
    out = std::move(left);
    return true;
  }

  bool sum(ExpressionNode& out) {
    if (!enter()) return false;
    if (!operator_chain(out, &Parser::product, '+', ExpressionNode::Kind::add, '-', ExpressionNode::Kind::subtract)) {
      return false;
    }
    --depth_;
    return true;
  }

  bool product(ExpressionNode& out) {
    return operator_chain(out, &Parser::signed_term, '*', ExpressionNode::Kind::multiply, '/',
                          ExpressionNode::Kind::divide);
  }

  // A prefix operator of `length` characters (a sign, or `not`) and its operand.
  bool negated(ExpressionNode& out, bool (Parser::*operand)(ExpressionNode&),
               ExpressionNode::Kind kind = ExpressionNode::Kind::negate, size_t length = 1) {
    const int at = column();
    pos_ += length;
    if (!enter()) return false;
    ExpressionNode inner;
    if (!(this->*operand)(inner)) return false;
    --depth_;
    out = ExpressionNode{};
    out.kind = kind;
    out.column = at;
    out.height = 1 + inner.height;
    out.operands.push_back(std::move(inner));
    return !too_tall(out);
  }

  // The sign binds less tightly than '^': in `-a ^ 2` the operand of the minus is the whole power,
  // giving -(a ^ 2). In `(-a) ^ 2` the parentheses turn that round.
  bool signed_term(ExpressionNode& out) {
    if (peek() == '-') return negated(out, &Parser::signed_term);
    return power(out);
  }

  // Accepts a sign but no further power, so `2 ^ -3` works while the second '^' of `2 ^ -3 ^ 2` is
  // left for power() to refuse.
  bool exponent(ExpressionNode& out) {
    if (peek() == '-') return negated(out, &Parser::exponent);
    return primary(out);
  }

  // Without a '^' the primary is passed up unchanged, so no node is made for a rule that did
  // nothing.
  bool power(ExpressionNode& out) {
    ExpressionNode base;
    if (!primary(base)) return false;
    if (peek() != '^') {
      out = std::move(base);
      return true;
    }
    const int at = column();
    ++pos_;
    ExpressionNode raised;
    if (!exponent(raised)) return false;
    // Chained powers are read right to left in some languages and left to right in others, so the
    // text must show the grouping itself.
    if (peek() == '^') return fail(column(), "a chained power: write (a ^ b) ^ c or a ^ (b ^ c)");
    out = binary(ExpressionNode::Kind::power, at, std::move(base), std::move(raised));
    return !too_tall(out);
  }

  bool primary(ExpressionNode& out) {
    const char c = peek();
    if (c == '(') {
      ++pos_;
      if (!(in_condition_ ? disjunction(out) : sum(out))) return false;
      if (peek() != ')') return fail(column(), at_end() ? "a '(' without its ')'" : "expected ')'");
      ++pos_;
      return true;
    }
    if (is_digit(c) || (c == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) return number(out);
    if (is_name_start(c)) return name(out);
    if (c == '\0') return fail(column(), "the expression ends where a term was expected");
    return fail(column(), std::string("unexpected '") + c + "'");
  }

  // The digits of a number's mantissa from text_[i], with at most one
  // point among them; moves `i` past them and returns how many digits.
  size_t mantissa(size_t& i, bool (*is_mantissa_digit)(char), bool& has_point) const {
    size_t digits = 0;
    while (i < text_.size() && is_mantissa_digit(text_[i])) ++i, ++digits;
    if (i < text_.size() && text_[i] == '.') {
      has_point = true;
      ++i;
      while (i < text_.size() && is_mantissa_digit(text_[i])) ++i, ++digits;
    }
    return digits;
  }

  // An exponent at text_[i] when it is `lower` or `upper`: a sign and
  // decimal digits, which it must have; moves `i` past it.
  bool exponent(size_t& i, int at, char lower, char upper, bool& has_exponent) {
    if (i < text_.size() && (text_[i] == lower || text_[i] == upper)) {
      has_exponent = true;
      ++i;
      if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
      if (i >= text_.size() || !is_digit(text_[i])) return fail(at, "a number whose exponent has no digits");
      while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    return true;
  }

  // A C floating or integer constant without suffix: decimal (123, 1.5,
  // .5, 1., 1e-3) or hexadecimal (0x1.8p3, 0x10). A decimal integer with a
  // leading zero is octal in C and refused rather than misread.
  bool number(ExpressionNode& out) {
    const int at = column();
    const size_t start = pos_;
    size_t i = pos_;
    const bool hex = text_[i] == '0' && i + 1 < text_.size() && (text_[i + 1] == 'x' || text_[i + 1] == 'X');
    bool has_point = false, has_exponent = false;
    if (hex) {
      i += 2;
      const size_t digits = mantissa(i, is_hex_digit, has_point);
      if (digits == 0) return fail(at, "a hexadecimal number without digits");
      if (!exponent(i, at, 'p', 'P', has_exponent)) return false;
      if (has_point && !has_exponent) return fail(at, "a hexadecimal fraction needs a 'p' exponent, as in C");
    } else {
      mantissa(i, is_digit, has_point);
      if (!exponent(i, at, 'e', 'E', has_exponent)) return false;
      if (!has_point && !has_exponent && i - start > 1 && text_[start] == '0') {
        return fail(at, "an integer with a leading zero (octal in C): write it without the zero");
      }
    }
    if (i < text_.size() && (is_name_char(text_[i]) || text_[i] == '.')) {
      return fail(at, "a malformed number (C suffixes and digit separators are not accepted)");
    }
    const char* first = text_.data() + start + (hex ? 2 : 0);
    const char* last = text_.data() + i;
    double value = 0.0;
    const auto result = std::from_chars(first, last, value, hex ? std::chars_format::hex : std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      return fail(at, "the number " + text_.substr(start, i - start) + " is out of the range of a double");
    }
    if (result.ec != std::errc() || result.ptr != last) return fail(at, "a malformed number");
    pos_ = i;
    out = ExpressionNode{};
    out.kind = ExpressionNode::Kind::number;
    out.value = value;
    out.column = at;
    return true;
  }

  // True when the next word is `word` (not the start of a longer name).
  bool next_word_is(const char* word) {
    skip_blanks();
    const size_t length = std::strlen(word);
    if (text_.compare(pos_, length, word) != 0) return false;
    return pos_ + length >= text_.size() || !is_name_char(text_[pos_ + length]);
  }

  static ExpressionNode::Kind comparison_kind(const std::string& text, size_t at, size_t& length) {
    using Kind = ExpressionNode::Kind;
    const auto next_is = [&](const char* op) { return text.compare(at, std::strlen(op), op) == 0; };
    length = 2;
    if (next_is("<=")) return Kind::less_equal;
    if (next_is(">=")) return Kind::greater_equal;
    if (next_is("==")) return Kind::equal;
    if (next_is("!=")) return Kind::not_equal;
    length = 1;
    if (next_is("<")) return Kind::less;
    if (next_is(">")) return Kind::greater;
    length = 0;
    return Kind::number;
  }

  // A condition: comparisons joined by `and`, `or` and `not`, any part of
  // it in parentheses. While one is parsed, a '(' may open a condition as
  // well as a sum; a condition may then not take part in arithmetic.
  bool condition(ExpressionNode& out) {
    const bool outer = in_condition_;
    in_condition_ = true;
    const int at = column();
    const bool ok = disjunction(out);
    in_condition_ = outer;
    return ok && (is_condition(out.kind) || needs_comparison(at));
  }

  bool needs_comparison(int at) { return fail(at, "a piecewise condition needs a comparison (< <= > >= == !=)"); }

  bool logic_chain(ExpressionNode& out, const char* word, ExpressionNode::Kind kind,
                   bool (Parser::*operand)(ExpressionNode&)) {
    int start = column();
    ExpressionNode left;
    if (!(this->*operand)(left)) return false;
    while (next_word_is(word)) {
      if (!is_condition(left.kind)) return needs_comparison(start);
      const int at = column();
      pos_ += std::strlen(word);
      start = column();
      ExpressionNode right;
      if (!(this->*operand)(right)) return false;
      if (!is_condition(right.kind)) return needs_comparison(start);
      left = binary(kind, at, std::move(left), std::move(right));
      if (too_tall(left)) return false;
    }
    out = std::move(left);
    return true;
  }

  bool disjunction(ExpressionNode& out) {
    return logic_chain(out, "or", ExpressionNode::Kind::logical_or, &Parser::conjunction);
  }
  bool conjunction(ExpressionNode& out) {
    return logic_chain(out, "and", ExpressionNode::Kind::logical_and, &Parser::negation);
  }

  bool negation(ExpressionNode& out) {
    if (!next_word_is("not")) return relation(out);
    if (!negated(out, &Parser::negation, ExpressionNode::Kind::logical_not, 3)) return false;
    return is_condition(out.operands[0].kind) || needs_comparison(out.operands[0].column);
  }

  // A comparison of two sums, a condition in parentheses, or (where it is
  // then checked) a sum alone.
  bool relation(ExpressionNode& out) {
    const int start = column();
    ExpressionNode left;
    if (!sum(left)) return false;
    if (const ExpressionNode* misplaced = condition_in_arithmetic(left)) {
      return fail(misplaced->column, "a condition used as a number");
    }
    skip_blanks();
    const int at = column();
    size_t length = 0;
    const ExpressionNode::Kind kind = comparison_kind(text_, pos_, length);
    if (length == 0) {  // a condition or a sum in parentheses, or a part that needs_comparison
      out = std::move(left);
      return true;
    }
    if (is_condition(left.kind)) return fail(start, "a condition compared as a number");
    pos_ += length;
    ExpressionNode right;
    if (!sum(right)) return false;
    if (is_condition(right.kind)) return fail(at, "a condition compared as a number");
    if (const ExpressionNode* misplaced = condition_in_arithmetic(right)) {
      return fail(misplaced->column, "a condition used as a number");
    }
    out = binary(kind, at, std::move(left), std::move(right));
    return !too_tall(out);
  }

  // The first condition that is an operand of arithmetic in `node`, or
  // null. Conditions arise only from parentheses within a condition, and a
  // call's arguments are parsed afresh, so calls and conditions are not
  // searched.
  static const ExpressionNode* condition_in_arithmetic(const ExpressionNode& node) {
    if (node.kind == ExpressionNode::Kind::call || is_condition(node.kind)) return nullptr;
    for (const ExpressionNode& operand : node.operands) {
      if (is_condition(operand.kind)) return &operand;
      if (const ExpressionNode* found = condition_in_arithmetic(operand)) return found;
    }
    return nullptr;
  }

  bool name(ExpressionNode& out) {
    const int at = column();
    const size_t start = pos_;
    while (!at_end() && is_name_char(text_[pos_])) ++pos_;
    const std::string word = text_.substr(start, pos_ - start);
    out = ExpressionNode{};
    out.column = at;
    if (peek() == '(') {
      const FunctionEntry* entry = find_function(word);
      if (entry == nullptr) return fail(at, "unknown function '" + word + "'");
      ++pos_;
      out.kind = ExpressionNode::Kind::call;
      out.function = entry->function;
      const bool piecewise = entry->function == ModelFunction::piecewise;
      const bool outer = in_condition_;
      in_condition_ = false;
      for (;;) {
        ExpressionNode argument;
        // In a piecewise call every second argument is a condition.
        if (!(piecewise && out.operands.size() % 2 == 1 ? condition(argument) : sum(argument))) return false;
        out.height = std::max(out.height, 1 + argument.height);
        out.operands.push_back(std::move(argument));
        if (too_tall(out)) return false;
        const char next = peek();
        if (next == ',') {
          ++pos_;
          continue;
        }
        if (next == ')') break;
        return fail(column(), at_end() ? "a '(' without its ')'" : "expected ',' or ')'");
      }
      in_condition_ = outer;
      ++pos_;
      const int count = static_cast<int>(out.operands.size());
      if (piecewise && (count < 3 || count % 2 == 0)) {
        return fail(at, "piecewise takes pairs of a value and a condition, then the value otherwise");
      }
      if (!piecewise && count != entry->arity) {
        return fail(at, word + " takes " + std::to_string(entry->arity) + " argument" + (entry->arity > 1 ? "s" : "") +
                            ", not " + std::to_string(count));
      }
      return true;
    }
    if (word == "t") {
      out.kind = ExpressionNode::Kind::time;
      return true;
    }
    if (find_function(word) != nullptr) return fail(at, "the function " + word + " used without arguments");
    NameMeaning meaning;
    std::string why;
    if (!resolve_(word, meaning, why)) return fail(at, why.empty() ? "unknown name '" + word + "'" : why);
    out.kind = meaning.kind;
    out.index = meaning.index;
    out.value = meaning.value;
    return true;
  }

  const std::string& text_;
  const NameResolver& resolve_;
  ExpressionError& error_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  bool in_condition_ = false;  // a '(' may open a condition
};

// `%a` writes the binary value without rounding, so equal texts mean equal doubles. The longest
// finite result, such as -0x1.fffffffffffffp+1023, has 24 characters and fits the buffer.
std::string hex_float(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%a", x);
  return text;
}

}  // namespace

// Bytes outside printable ASCII, apart from tab and line breaks, are refused before parsing. The
// parser can thus take '\0' from peek() to mean the end of the text and nothing else.
bool parse_expression(const std::string& text, const NameResolver& resolve, ExpressionNode& root,
                      ExpressionError& error) {
  if (text.size() > max_expression_bytes) {
    error = {1, "longer than " + std::to_string(max_expression_bytes) + " bytes"};
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      error = {static_cast<int>(i) + 1, "a character that has no place in an expression"};
      return false;
    }
  }
  // Parsing goes into a local tree that is moved out only on success, so a failed call leaves
  // `root` as it was.
  ExpressionNode parsed;
  if (!Parser(text, resolve, error).parse(parsed)) return false;
  root = std::move(parsed);
  return true;
}

const char* function_name(ModelFunction function) {
  for (const FunctionEntry& entry : functions) {
    if (entry.function == function) return entry.name;
  }
  return "?";
}

namespace {

using NameOf = std::function<std::string(ExpressionNode::Kind, int)>;

const char* infix_text(ExpressionNode::Kind kind) {
  using Kind = ExpressionNode::Kind;
  switch (kind) {
    case Kind::add: return " + ";
    case Kind::subtract: return " - ";
    case Kind::multiply: return " * ";
    case Kind::divide: return " / ";
    case Kind::power: return " ^ ";
    case Kind::less: return " < ";
    case Kind::less_equal: return " <= ";
    case Kind::greater: return " > ";
    case Kind::greater_equal: return " >= ";
    case Kind::equal: return " == ";
    case Kind::not_equal: return " != ";
    case Kind::logical_and: return " and ";
    case Kind::logical_or: return " or ";
    default: return " ? ";
  }
}

std::string leaf_text(const ExpressionNode& node, const NameOf& name_of) {
  if (node.kind == ExpressionNode::Kind::number) return hex_float(node.value);
  if (node.kind == ExpressionNode::Kind::time) return "t";
  return name_of(node.kind, node.index);
}

bool is_leaf(const ExpressionNode& node) { return node.operands.empty() && node.kind != ExpressionNode::Kind::call; }

// Every operation in parentheses.
std::string parenthesised(const ExpressionNode& node, const NameOf& name_of) {
  using Kind = ExpressionNode::Kind;
  const auto operand = [&](int i) { return parenthesised(node.operands[i], name_of); };
  if (is_leaf(node)) return leaf_text(node, name_of);
  switch (node.kind) {
    case Kind::negate: return joined({"(-", operand(0), ")"});
    case Kind::logical_not: return joined({"(not ", operand(0), ")"});
    case Kind::call: {
      std::string text = std::string(function_name(node.function)) + "(";
      for (size_t i = 0; i < node.operands.size(); ++i) text += (i ? ", " : "") + operand(static_cast<int>(i));
      return text + ")";
    }
    default: return joined({"(", operand(0), infix_text(node.kind), operand(1), ")"});
  }
}

// How tightly a node binds, loosest first, as the grammar nests its rules.
enum Binding { or_binding, and_binding, not_binding, comparison_binding, sum_binding, product_binding,
               signed_binding, power_binding, primary_binding };

Binding binding_of(ExpressionNode::Kind kind) {
  using Kind = ExpressionNode::Kind;
  switch (kind) {
    case Kind::logical_or: return or_binding;
    case Kind::logical_and: return and_binding;
    case Kind::logical_not: return not_binding;
    case Kind::add:
    case Kind::subtract: return sum_binding;
    case Kind::multiply:
    case Kind::divide: return product_binding;
    case Kind::negate: return signed_binding;
    case Kind::power: return power_binding;
    default: return is_comparison(kind) ? comparison_binding : primary_binding;
  }
}

// Only the parentheses the grouping needs: a left operand binds at least
// as tightly as its operation, a right one more tightly (left to right).
std::string sparse(const ExpressionNode& node, Binding at_least, const NameOf& name_of) {
  using Kind = ExpressionNode::Kind;
  const Binding own = binding_of(node.kind);
  if (own < at_least) return joined({"(", sparse(node, or_binding, name_of), ")"});
  const auto operand = [&](int i, Binding b) { return sparse(node.operands[i], b, name_of); };
  if (is_leaf(node)) return leaf_text(node, name_of);
  switch (node.kind) {
    case Kind::negate:
      return joined({"-", operand(0, signed_binding)});
    case Kind::logical_not: return joined({"not ", operand(0, not_binding)});
    case Kind::power: {
      // The exponent may carry signs before its primary.
      const ExpressionNode* exponent = &node.operands[1];
      std::string signs;
      while (exponent->kind == Kind::negate) signs += "-", exponent = &exponent->operands[0];
      return joined({operand(0, primary_binding), " ^ ", signs, sparse(*exponent, primary_binding, name_of)});
    }
    case Kind::call: {
      std::string text = std::string(function_name(node.function)) + "(";
      for (size_t i = 0; i < node.operands.size(); ++i) text += (i ? ", " : "") + operand(static_cast<int>(i), or_binding);
      return text + ")";
    }
    default: {
      const Binding right = own == comparison_binding ? sum_binding : static_cast<Binding>(own + 1);
      const Binding left = own == comparison_binding ? sum_binding : own;
      return joined({operand(0, left), infix_text(node.kind), operand(1, right)});
    }
  }
}

}  // namespace

std::string canonical_expression(const ExpressionNode& node, const NameOf& name_of) {
  // 1. Every operation in parentheses, as canonical texts have always been.
  std::string text = parenthesised(node, name_of);
  // 2. Too deep to read back: only the parentheses the grouping needs.
  const NameResolver any_name = [](const std::string&, NameMeaning&, std::string&) { return true; };
  ExpressionNode reread;
  ExpressionError error;
  if (!parse_expression(text, any_name, reread, error)) text = sparse(node, or_binding, name_of);
  return text;
}

bool is_reserved_word(const std::string& name) {
  if (find_function(name) != nullptr) return true;
  for (const char* word : condition_words) {
    if (name == word) return true;
  }
  return false;
}

bool is_comparison(ExpressionNode::Kind kind) {
  using Kind = ExpressionNode::Kind;
  return kind == Kind::less || kind == Kind::less_equal || kind == Kind::greater || kind == Kind::greater_equal ||
         kind == Kind::equal || kind == Kind::not_equal;
}

bool is_condition(ExpressionNode::Kind kind) {
  using Kind = ExpressionNode::Kind;
  return is_comparison(kind) || kind == Kind::logical_and || kind == Kind::logical_or || kind == Kind::logical_not;
}

// Constants and the time do not count, as they are plain doubles in the generated code. The
// generator uses the answer to decide whether a value must be lifted to T, so a new leaf kind that
// is T-typed there must be added here.
bool depends_on_variables(const ExpressionNode& node) {
  using Kind = ExpressionNode::Kind;
  if (node.kind == Kind::state || node.kind == Kind::parameter || node.kind == Kind::component) return true;
  for (const ExpressionNode& operand : node.operands) {
    if (depends_on_variables(operand)) return true;
  }
  return false;
}

}  // namespace estimator
