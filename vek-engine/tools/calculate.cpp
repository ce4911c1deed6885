// The calculator tool: arithmetic expressions over 64-bit floats, with pi, e and the usual
// functions. Tokens, then operator-precedence ordering into postfix form, then evaluation; each
// stage has its own messages.
#include <charconv>
#include <cmath>
#include <variant>
#include <vector>

#include "vek-engine/tools/detail/builtin.hpp"
#include "vek-engine/tools/detail/common.hpp"
#include "vek-engine/tools/detail/messages.hpp"

namespace vek::engine::tools {

namespace {

// Evaluates an arithmetic expression in three passes, each stopping at its first error. The first
// cuts the text into tokens and tells signs from binary operators by position, the second reorders
// them into postfix form, and the third runs that form on a stack of doubles. Postfix items refer
// to tokens by index, so the token list must stay alive and unchanged until evaluation ends. The
// second pass also proves that each operator and call has its operands, which lets the third pop
// without checking.
struct Token {
  enum class Kind { number, variable, function, lparen, rparen, comma, binary, unary } kind;
  double number = 0;
  std::string name;  // variable or function name
  char op = 0;       // binary or unary operator
};

// Postfix items: an index into the tokens, and for a function call its argument count.
struct Item {
  // Also the position given in the second pass's messages, where the tokenizer's unexpected-token
  // messages give byte offsets into the text.
  size_t token;
  size_t args = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident(char c) { return is_ident_start(c) || is_digit(c); }

// Switches between two states: an operand is wanted, or an operator may follow. This decides what
// a sign means: in "2-(-3)" the first minus comes after an operand and is binary, the second comes
// after a parenthesis and is unary.
std::expected<std::vector<Token>, std::string> tokenize(std::string_view s) {
  std::vector<Token> tokens;
  bool want_operand = true;
  size_t open = 0;  // parentheses not yet closed, function calls included
  size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  for (skip_space(); i < s.size(); skip_space()) {
    const size_t at = i;
    const char c = s[i];
    if (want_operand) {
      if (is_digit(c)) {
        size_t j = i;
        while (j < s.size() && is_digit(s[j])) ++j;
        // A point belongs to the number only with a digit after it. In "2." the point is left over
        // and refused at offset 1, and ".5" is refused at offset 0.
        if (j + 1 < s.size() && s[j] == '.' && is_digit(s[j + 1])) {
          j += 2;
          while (j < s.size() && is_digit(s[j])) ++j;
        }
        // The exponent is taken only when digits follow: "2e3" is 2000, while "2e" reads as 2 and
        // then fails on the "e".
        if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
          size_t k = j + 1;
          if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
          if (k < s.size() && is_digit(s[k])) {
            while (k < s.size() && is_digit(s[k])) ++k;
            j = k;
          }
        }
        double v = 0;
        std::from_chars(s.data() + i, s.data() + j, v);
        tokens.push_back({Token::Kind::number, v});
        i = j;
        want_operand = false;
      } else if (is_ident_start(c)) {
        size_t j = i;
        while (j < s.size() && is_ident(s[j])) ++j;
        std::string name(s.substr(i, j - i));
        // Looks past spaces without moving the main position, so "max (1, 2)" is still a call.
        size_t k = j;
        while (k < s.size() && is_space(s[k])) ++k;
        if (k < s.size() && s[k] == '(') {
          tokens.push_back({Token::Kind::function, 0, std::move(name)});
          ++open;
          i = k + 1;
          // A call without arguments closes at once.
          skip_space();
          // Must be handled here, because an operand is still wanted and the main loop would
          // refuse the parenthesis. For the same reason "()" without a name is an error.
          if (i < s.size() && s[i] == ')') {
            tokens.push_back({Token::Kind::rparen});
            --open;
            ++i;
            want_operand = false;
          }
        } else {
          tokens.push_back({Token::Kind::variable, 0, std::move(name)});
          i = j;
          want_operand = false;
        }
      } else if (c == '(') {
        tokens.push_back({Token::Kind::lparen});
        ++open;
        ++i;
      } else if (c == '+' || c == '-') {
        // An operand is still wanted after a sign, so signs can be chained, as in "--2".
        tokens.push_back({Token::Kind::unary, 0, {}, c});
        ++i;
      } else {
        return std::unexpected(msg::unexpected_token(at));
      }
    } else {
      if (c == '+' || c == '-' || c == '*' || c == '/' || c == '%' || c == '^') {
        tokens.push_back({Token::Kind::binary, 0, {}, c});
        want_operand = true;
        ++i;
      } else if (c == ')' && open > 0) {
        // The state stays as it was, since a closed group is a finished operand: "(2)3" is refused
        // at offset 3.
        tokens.push_back({Token::Kind::rparen});
        --open;
        ++i;
      } else if (c == ',') {
        // Accepted even outside a call; the postfix pass refuses it there.
        tokens.push_back({Token::Kind::comma});
        want_operand = true;
        ++i;
      } else {
        return std::unexpected(msg::unexpected_token(at));
      }
    }
  }
  // Covers empty or blank text as well as "2+", since the scan starts out wanting an operand.
  if (want_operand) return std::unexpected(std::string(msg::kMissingArgument));
  if (open > 0) return std::unexpected(msg::missing_rparen(open));
  return tokens;
}

// A higher number binds tighter. A sign sits between power and multiplication, so "-2^2" is -(2^2)
// = -4, while "-2*3" negates the 2 first.
int precedence(const Token& t) {
  if (t.kind == Token::Kind::unary) return 3;
  switch (t.op) {
    case '^': return 4;
    case '*':
    case '/':
    case '%': return 2;
    default: return 1;
  }
}

bool is_operator(const Token& t) { return t.kind == Token::Kind::binary || t.kind == Token::Kind::unary; }

std::expected<std::vector<Item>, std::string> to_postfix(const std::vector<Token>& tokens) {
  std::vector<Item> out;
  std::vector<Item> stack;  // operators, parentheses and open calls (with their argument counts)
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    switch (t.kind) {
      case Token::Kind::number:
      case Token::Kind::variable: out.push_back({i}); break;
      case Token::Kind::function: {
        // A call starts with one argument unless it closes at once, and each comma adds one:
        // "max(1,2)" goes from 1 to 2.
        const bool empty_call = i + 1 < tokens.size() && tokens[i + 1].kind == Token::Kind::rparen;
        stack.push_back({i, empty_call ? 0u : 1u});
        break;
      }
      case Token::Kind::lparen:
      // A sign pops nothing, because the operators before it still lack their right operand. In
      // "2^-1" the power has to wait for the negated 1, giving 0.5.
      case Token::Kind::unary: stack.push_back({i}); break;
      case Token::Kind::binary: {
        const int p = precedence(t);
        // Power groups to the right, so an equal precedence stays on the stack: "2^3^2" is 2^9 =
        // 512. The others group to the left: "8-3-2" is 3.
        const bool right = t.op == '^';
        while (!stack.empty() && is_operator(tokens[stack.back().token])) {
          const int q = precedence(tokens[stack.back().token]);
          if (q > p || (q == p && !right)) {
            out.push_back(stack.back());
            stack.pop_back();
          } else {
            break;
          }
        }
        stack.push_back({i});
        break;
      }
      case Token::Kind::comma: {
        while (!stack.empty() && is_operator(tokens[stack.back().token])) {
          out.push_back(stack.back());
          stack.pop_back();
        }
        // Once the argument's operators are out, the innermost open item must be a call. "(1,2)"
        // finds a plain parenthesis and "1,2" an empty stack, so both are refused.
        if (stack.empty() || tokens[stack.back().token].kind != Token::Kind::function)
          return std::unexpected(msg::unexpected_comma(i));
        ++stack.back().args;
        break;
      }
      case Token::Kind::rparen: {
        while (!stack.empty() && is_operator(tokens[stack.back().token])) {
          out.push_back(stack.back());
          stack.pop_back();
        }
        if (stack.empty()) return std::unexpected(msg::mismatched_rparen(i));
        // A call goes out after its arguments, while a plain parenthesis has done its work and is
        // dropped.
        if (tokens[stack.back().token].kind == Token::Kind::function) out.push_back(stack.back());
        stack.pop_back();
        break;
      }
    }
  }
  while (!stack.empty()) {
    const Item top = stack.back();
    if (!is_operator(tokens[top.token])) return std::unexpected(msg::mismatched_lparen(top.token));
    out.push_back(top);
    stack.pop_back();
  }
  // Every operator and call must find its operands.
  size_t depth = 0;
  for (const Item& item : out) {
    const Token& t = tokens[item.token];
    size_t need = t.kind == Token::Kind::binary ? 2 : t.kind == Token::Kind::unary ? 1 : t.kind == Token::Kind::function ? item.args : 0;
    if (depth < need) return std::unexpected(msg::missing_operands(item.token));
    // Replays the stack height of the evaluation: an item takes its operands and leaves one value,
    // so 2 3 + gives heights 1, 2, 1.
    depth = depth - need + 1;
  }
  if (depth > 1) return std::unexpected(std::string(msg::kTooManyOperands));
  return out;
}

// Names are matched with case and only at this point, so an unknown function passes both earlier
// stages. Arguments outside a function's domain are no error: sqrt(-1) returns NaN.
std::expected<double, std::string> call(const std::string& name, const std::vector<double>& args) {
  using F1 = double (*)(double);
  struct Unary {
    const char* name;
    F1 fn;
  };
  // Lambdas without captures convert to plain function pointers, and calling through them picks
  // the double overloads. The sign function copies the sign bit, so it gives 1 for 0 and -1 for
  // -0; NaN passes through.
  static const Unary kUnary[] = {
      {"sqrt", [](double x) { return std::sqrt(x); }},   {"exp", [](double x) { return std::exp(x); }},
      {"ln", [](double x) { return std::log(x); }},      {"abs", [](double x) { return std::fabs(x); }},
      {"sin", [](double x) { return std::sin(x); }},     {"cos", [](double x) { return std::cos(x); }},
      {"tan", [](double x) { return std::tan(x); }},     {"asin", [](double x) { return std::asin(x); }},
      {"acos", [](double x) { return std::acos(x); }},   {"atan", [](double x) { return std::atan(x); }},
      {"sinh", [](double x) { return std::sinh(x); }},   {"cosh", [](double x) { return std::cosh(x); }},
      {"tanh", [](double x) { return std::tanh(x); }},   {"asinh", [](double x) { return std::asinh(x); }},
      {"acosh", [](double x) { return std::acosh(x); }}, {"atanh", [](double x) { return std::atanh(x); }},
      {"floor", [](double x) { return std::floor(x); }}, {"ceil", [](double x) { return std::ceil(x); }},
      {"round", [](double x) { return std::round(x); }},
      {"signum", [](double x) { return std::isnan(x) ? x : std::copysign(1.0, x); }},
  };
  for (const auto& u : kUnary) {
    if (name != u.name) continue;
    if (args.size() != 1) return std::unexpected(msg::function_error(name, msg::expected_args(1)));
    return u.fn(args[0]);
  }
  if (name == "atan2") {
    if (args.size() != 2) return std::unexpected(msg::function_error(name, msg::expected_args(2)));
    return std::atan2(args[0], args[1]);
  }
  if (name == "max" || name == "min") {
    if (args.empty()) return std::unexpected(msg::function_error(name, "Too few arguments"));
    double v = args[0];
    // fmax and fmin pass over NaN when the other value is a number, so "max(sqrt(-1), 2)" is 2.
    for (double a : args) v = name == "max" ? std::fmax(v, a) : std::fmin(v, a);
    return v;
  }
  return std::unexpected(msg::function_error(name, "Unknown function"));
}

std::expected<double, std::string> evaluate(const std::vector<Token>& tokens, const std::vector<Item>& postfix) {
  std::vector<double> stack;
  for (const Item& item : postfix) {
    const Token& t = tokens[item.token];
    switch (t.kind) {
      case Token::Kind::number: stack.push_back(t.number); break;
      case Token::Kind::variable:
        if (t.name == "pi") {
          stack.push_back(3.141592653589793);
        } else if (t.name == "e") {
          stack.push_back(2.718281828459045);
        } else {
          return std::unexpected(msg::unknown_variable(t.name));
        }
        break;
      case Token::Kind::unary:
        if (t.op == '-') stack.back() = -stack.back();
        break;
      case Token::Kind::binary: {
        // The right operand was pushed last and comes off first. The left one is then overwritten
        // in place with the result, so 8 3 - leaves 5.
        double b = stack.back();
        stack.pop_back();
        double& a = stack.back();
        switch (t.op) {
          case '+': a += b; break;
          case '-': a -= b; break;
          case '*': a *= b; break;
          case '/': a /= b; break;
          // The remainder takes the sign of the left operand: "-7 % 3" is -1.
          case '%': a = std::fmod(a, b); break;
          case '^': a = std::pow(a, b); break;
        }
        break;
      }
      case Token::Kind::function: {
        // Copies the arguments in written order before they are dropped from the stack, so atan2
        // receives its first argument at index 0.
        std::vector<double> args(stack.end() - static_cast<ptrdiff_t>(item.args), stack.end());
        stack.resize(stack.size() - item.args);
        auto v = call(t.name, args);
        if (!v) return std::unexpected(v.error());
        stack.push_back(*v);
        break;
      }
      default: break;
    }
  }
  // Exactly one value is left: the tokenizer refuses empty text and the postfix pass refuses
  // surplus operands.
  return stack.back();
}

}  // namespace

ToolResult calculate(const json::Value& params) {
  const std::string* expression = text_param(params, "expression");
  if (!expression) return std::unexpected(msg::missing("expression"));
  auto tokens = tokenize(*expression);
  if (!tokens) return std::unexpected(msg::evaluate_failed(tokens.error()));
  auto postfix = to_postfix(*tokens);
  if (!postfix) return std::unexpected(msg::evaluate_failed(postfix.error()));
  auto value = evaluate(*tokens, *postfix);
  if (!value) return std::unexpected(msg::evaluate_failed(value.error()));
  // JSON has no infinity or NaN, so "1/0" succeeds with a null result instead of an error.
  return json::Value::object({{"result", std::isfinite(*value) ? json::Value(*value) : json::Value()}});
}

}  // namespace vek::engine::tools
