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
};

const FunctionEntry* find_function(const std::string& name) {
  for (const FunctionEntry& entry : functions) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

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
//   condition := sum ('<' | '<=' | '>' | '>=' | '==' | '!=') sum
class Parser {
 public:
  Parser(const std::string& text, const NameResolver& resolve, ExpressionError& error)
      : text_(text), resolve_(resolve), error_(error) {}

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
  bool fail(int at, const std::string& problem) {
    if (!failed_) error_ = {at, problem};
    failed_ = true;
    return false;
  }
  int column() const { return static_cast<int>(pos_) + 1; }
  bool at_end() const { return pos_ >= text_.size(); }
  void skip_blanks() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) ++pos_;
  }
  // The next character after blanks, or '\0' at the end.
  char peek() {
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
    if (node.height <= max_expression_height) return false;
    fail(node.column, "more than " + std::to_string(max_expression_height) +
                          " operations on one path: split the expression with parentheses");
    return true;
  }

  static ExpressionNode binary(ExpressionNode::Kind kind, int at, ExpressionNode&& left, ExpressionNode&& right) {
    ExpressionNode node;
    node.kind = kind;
    node.column = at;
    node.height = 1 + std::max(left.height, right.height);
    node.operands.push_back(std::move(left));
    node.operands.push_back(std::move(right));
    return node;
  }

  bool sum(ExpressionNode& out) {
    if (!enter()) return false;
    ExpressionNode left;
    if (!product(left)) return false;
    for (char c = peek(); c == '+' || c == '-'; c = peek()) {
      const int at = column();
      ++pos_;
      ExpressionNode right;
      if (!product(right)) return false;
      left = binary(c == '+' ? ExpressionNode::Kind::add : ExpressionNode::Kind::subtract, at, std::move(left),
                    std::move(right));
      if (too_tall(left)) return false;
    }
    out = std::move(left);
    --depth_;
    return true;
  }

  bool product(ExpressionNode& out) {
    ExpressionNode left;
    if (!signed_term(left)) return false;
    for (char c = peek(); c == '*' || c == '/'; c = peek()) {
      const int at = column();
      ++pos_;
      ExpressionNode right;
      if (!signed_term(right)) return false;
      left = binary(c == '*' ? ExpressionNode::Kind::multiply : ExpressionNode::Kind::divide, at, std::move(left),
                    std::move(right));
      if (too_tall(left)) return false;
    }
    out = std::move(left);
    return true;
  }

  bool negated(ExpressionNode& out, bool (Parser::*operand)(ExpressionNode&)) {
    const int at = column();
    ++pos_;
    if (!enter()) return false;
    ExpressionNode inner;
    if (!(this->*operand)(inner)) return false;
    --depth_;
    out = ExpressionNode{};
    out.kind = ExpressionNode::Kind::negate;
    out.column = at;
    out.height = 1 + inner.height;
    out.operands.push_back(std::move(inner));
    return !too_tall(out);
  }

  bool signed_term(ExpressionNode& out) {
    if (peek() == '-') return negated(out, &Parser::signed_term);
    return power(out);
  }

  bool exponent(ExpressionNode& out) {
    if (peek() == '-') return negated(out, &Parser::exponent);
    return primary(out);
  }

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
    if (peek() == '^') return fail(column(), "a chained power: write (a ^ b) ^ c or a ^ (b ^ c)");
    out = binary(ExpressionNode::Kind::power, at, std::move(base), std::move(raised));
    return !too_tall(out);
  }

  bool primary(ExpressionNode& out) {
    const char c = peek();
    if (c == '(') {
      ++pos_;
      if (!sum(out)) return false;
      if (peek() != ')') return fail(column(), at_end() ? "a '(' without its ')'" : "expected ')'");
      ++pos_;
      return true;
    }
    if (is_digit(c) || (c == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]))) return number(out);
    if (is_name_start(c)) return name(out);
    if (c == '\0') return fail(column(), "the expression ends where a term was expected");
    return fail(column(), std::string("unexpected '") + c + "'");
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
      size_t digits = 0;
      while (i < text_.size() && is_hex_digit(text_[i])) ++i, ++digits;
      if (i < text_.size() && text_[i] == '.') {
        has_point = true;
        ++i;
        while (i < text_.size() && is_hex_digit(text_[i])) ++i, ++digits;
      }
      if (digits == 0) return fail(at, "a hexadecimal number without digits");
      if (i < text_.size() && (text_[i] == 'p' || text_[i] == 'P')) {
        has_exponent = true;
        ++i;
        if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
        if (i >= text_.size() || !is_digit(text_[i])) return fail(at, "a number whose exponent has no digits");
        while (i < text_.size() && is_digit(text_[i])) ++i;
      }
      if (has_point && !has_exponent) return fail(at, "a hexadecimal fraction needs a 'p' exponent, as in C");
    } else {
      while (i < text_.size() && is_digit(text_[i])) ++i;
      if (i < text_.size() && text_[i] == '.') {
        has_point = true;
        ++i;
        while (i < text_.size() && is_digit(text_[i])) ++i;
      }
      if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
        has_exponent = true;
        ++i;
        if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
        if (i >= text_.size() || !is_digit(text_[i])) return fail(at, "a number whose exponent has no digits");
        while (i < text_.size() && is_digit(text_[i])) ++i;
      }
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

  bool condition(ExpressionNode& out) {
    ExpressionNode left;
    if (!sum(left)) return false;
    skip_blanks();
    const int at = column();
    const auto next_is = [this](const char* op) { return text_.compare(pos_, std::strlen(op), op) == 0; };
    ExpressionNode::Kind kind;
    size_t length = 2;
    if (next_is("<=")) kind = ExpressionNode::Kind::less_equal;
    else if (next_is(">=")) kind = ExpressionNode::Kind::greater_equal;
    else if (next_is("==")) kind = ExpressionNode::Kind::equal;
    else if (next_is("!=")) kind = ExpressionNode::Kind::not_equal;
    else if (next_is("<")) kind = ExpressionNode::Kind::less, length = 1;
    else if (next_is(">")) kind = ExpressionNode::Kind::greater, length = 1;
    else return fail(at, "a piecewise condition needs a comparison (< <= > >= == !=)");
    pos_ += length;
    ExpressionNode right;
    if (!sum(right)) return false;
    out = binary(kind, at, std::move(left), std::move(right));
    return !too_tall(out);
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
};

std::string hex_float(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%a", x);
  return text;
}

}  // namespace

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

std::string canonical_expression(const ExpressionNode& node,
                                 const std::function<std::string(ExpressionNode::Kind, int)>& name_of) {
  using Kind = ExpressionNode::Kind;
  const auto operand = [&](int i) { return canonical_expression(node.operands[i], name_of); };
  switch (node.kind) {
    case Kind::number: return hex_float(node.value);
    case Kind::state:
    case Kind::parameter:
    case Kind::constant:
    case Kind::component: return name_of(node.kind, node.index);
    case Kind::time: return "t";
    case Kind::negate: return joined({"(-", operand(0), ")"});
    case Kind::add: return joined({"(", operand(0), " + ", operand(1), ")"});
    case Kind::subtract: return joined({"(", operand(0), " - ", operand(1), ")"});
    case Kind::multiply: return joined({"(", operand(0), " * ", operand(1), ")"});
    case Kind::divide: return joined({"(", operand(0), " / ", operand(1), ")"});
    case Kind::power: return joined({"(", operand(0), " ^ ", operand(1), ")"});
    case Kind::less: return joined({"(", operand(0), " < ", operand(1), ")"});
    case Kind::less_equal: return joined({"(", operand(0), " <= ", operand(1), ")"});
    case Kind::greater: return joined({"(", operand(0), " > ", operand(1), ")"});
    case Kind::greater_equal: return joined({"(", operand(0), " >= ", operand(1), ")"});
    case Kind::equal: return joined({"(", operand(0), " == ", operand(1), ")"});
    case Kind::not_equal: return joined({"(", operand(0), " != ", operand(1), ")"});
    case Kind::call: {
      std::string text = std::string(function_name(node.function)) + "(";
      for (size_t i = 0; i < node.operands.size(); ++i) text += (i ? ", " : "") + operand(static_cast<int>(i));
      return text + ")";
    }
  }
  return {};
}

bool is_comparison(ExpressionNode::Kind kind) {
  using Kind = ExpressionNode::Kind;
  return kind == Kind::less || kind == Kind::less_equal || kind == Kind::greater || kind == Kind::greater_equal ||
         kind == Kind::equal || kind == Kind::not_equal;
}

bool depends_on_variables(const ExpressionNode& node) {
  using Kind = ExpressionNode::Kind;
  if (node.kind == Kind::state || node.kind == Kind::parameter || node.kind == Kind::component) return true;
  for (const ExpressionNode& operand : node.operands) {
    if (depends_on_variables(operand)) return true;
  }
  return false;
}

}  // namespace estimator
