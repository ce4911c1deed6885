// Precondition operators and the message form of JSON values.
#include "vek-ir/precondition.hpp"

#include "records/json/read.hpp"
#include "records/json/write.hpp"
#include "vek-ir/detail/messages.hpp"

namespace vek::ir {

namespace {

// Decides whether one precondition holds against a state view and words the reason in one line
// when it does not. The evaluation returns from the first operator branch that matches, with an
// empty optional meaning success. Messages that quote a value get it from render_value, which
// starts an empty string and hands it to a recursive walk, so nested arrays and objects append to
// the same buffer. Equality is strict about number kinds, while the ordering operators compare
// doubles.
void render(std::string& out, const json::Value& v) {
  using K = json::Value::Kind;
  switch (v.kind()) {
    case K::null: out += "Null"; break;
    case K::boolean: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; break;
    case K::number:
      out += "Number(";
      out += json::to_text(v);
      out += ')';
      break;
    case K::string:
      out += "String(";
      json::append_quoted_for_message(out, v.as_string());
      out += ')';
      break;
    case K::array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        render(out, item);
      }
      out += ']';
      break;
    }
    case K::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, item] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        json::append_quoted_for_message(out, k);
        out += ": ";
        render(out, item);
      }
      out += '}';
      break;
    }
  }
}

// A string's own text, else the compact JSON text.
std::string plain_text(const json::Value& v) { return v.is_string() ? v.as_string() : json::to_text(v); }

}  // namespace

bool equal_values(const json::Value& a, const json::Value& b) { return a == b; }

std::string render_value(const json::Value& v) {
  std::string out;
  render(out, v);
  return out;
}

std::optional<std::string> evaluate_precondition(const Precondition& p, const StateView& view) {
  const std::string& key = p.key;
  const std::string& op = p.op;
  if (op == "exists") {
    // A pending key counts as present although the view has no value for it yet, so it satisfies
    // exists and, below, defeats not_exists.
    if (view.exists(key) || view.is_pending(key)) return std::nullopt;
    return msg::key_missing(key);
  }
  if (op == "not_exists") {
    if (view.exists(key) || view.is_pending(key)) return msg::key_exists(key);
    return std::nullopt;
  }
  if (op == "contains") {
    auto current = view.get(key);
    if (!current) {
      if (view.is_pending(key)) return std::nullopt;
      return msg::contains_no_value(key);
    }
    std::string haystack = plain_text(*current);
    // The test runs on text, not on array elements: [10,20] contains 2 because the digit occurs in
    // its JSON text. A string operand is searched for without its quotes.
    std::string needle = plain_text(p.value);
    if (needle.empty() || haystack.find(needle) != std::string::npos) return std::nullopt;
    return msg::does_not_contain(key, render_value(p.value));
  }
  // This comes before the operator is looked at, so a pending key passes even with an unknown
  // operator. A missing key is likewise reported before a bad operator, and fails neq as well as
  // eq.
  if (view.is_pending(key)) return std::nullopt;
  auto current = view.get(key);
  if (!current) return msg::no_value(key);
  if (op == "eq") {
    if (equal_values(*current, p.value)) return std::nullopt;
    return msg::not_equal(key, render_value(*current), render_value(p.value));
  }
  if (op == "neq") {
    if (equal_values(*current, p.value)) return msg::must_not_be(key, render_value(*current));
    return std::nullopt;
  }
  if (op == "gt" || op == "lt" || op == "gte" || op == "lte") {
    // Nothing is converted: the string "5" against the number 3 is a message, not a comparison.
    if (!current->is_number() || !p.value.is_number())
      return msg::cannot_compare(key, render_value(*current), op, render_value(p.value));
    double a = current->as_f64(), b = p.value.as_f64();
    // The last arm needs no test of its own, since the enclosing condition leaves only lte. With 3
    // and 5, gte evaluates 3 >= 5 and falls through to the message.
    bool holds = op == "gt" ? a > b : op == "lt" ? a < b : op == "gte" ? a >= b : a <= b;
    if (holds) return std::nullopt;
    return msg::comparison_failed(key, render_value(*current), op, render_value(p.value));
  }
  return msg::unknown_operator(op);
}

}  // namespace vek::ir
