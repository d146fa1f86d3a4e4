/*
 * Reads a subset of HCL, the Terraform configuration language, and evaluates its expressions.
 * Parse runs a recursive-descent parser over the text and returns a Body of attributes and blocks,
 * whose expressions are trees of immutable nodes. Nothing is evaluated while parsing: Evaluate
 * walks a tree later and asks the caller's resolver for the value behind each outside reference,
 * while References and Traversals read names out of a tree without needing values. Syntax or
 * functions outside the subset end in a std::runtime_error; those the parser raises itself name
 * the line.
 */
#include "hcl_subset.h"

#include <openssl/sha.h>

#include <cctype>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace hcl {

// One step after the start of a traversal: ".name" leaves index null, "[expr]" and ".0" set index
// and leave name empty.
struct Step {
  std::string name;  // attribute step when index is null
  ExprPtr index;
};

// One node type serves all kinds, so which fields mean anything depends on kind. Code that reads a
// node must switch on kind first.
struct Expr {
  enum class Kind { Literal, Template, List, Object, Traversal, Call, For } kind;
  Value literal;
  // In a Template a null second marks literal text held in first; with an expression there, first
  // is empty.
  std::vector<std::pair<std::string, ExprPtr>> parts;  // Template: text or expr; Object: key, value
  std::vector<ExprPtr> items;                          // List, Call arguments
  std::string name;                                    // Traversal root, Call name, For value variable
  ExprPtr base;                                        // Traversal over an expression (no root name)
  std::vector<Step> steps;                             // Traversal
  std::string keyVar;                                  // For
  ExprPtr collection, value;                           // For
};

namespace {

// Nodes are const and shared once made, so a change to one means copying it first, as postfix
// does.
ExprPtr make(Expr e) { return std::make_shared<const Expr>(std::move(e)); }

class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  // Parses until the end of the text, or for a nested body until its closing brace, which it
  // consumes. The character after a leading name decides what follows: '=' makes an attribute, and
  // anything else starts a block's labels.
  Body body(bool nested) {
    Body b;
    for (;;) {
      skip(true);
      if (at_end()) {
        if (nested) fail("unclosed block");
        return b;
      }
      if (peek() == '}') {
        if (!nested) fail("unexpected }");
        ++i_;
        return b;
      }
      std::string name = ident();
      skip(false);
      if (peek() == '=') {
        ++i_;
        b.attributes.emplace_back(name, expr());
        skip(false);
        // An attribute ends with its line, so "a = 1 b = 2" is refused, while "{ a = 1 }" on one
        // line passes because of the brace. A trailing comment was already taken by the skip
        // above.
        if (!at_end() && peek() != '\n' && peek() != '}') fail("expected the end of the line");
        continue;
      }
      Block blk;
      blk.type = name;
      // Ends on malformed input too: at a newline or the end of the text ident() finds no name and
      // throws.
      while (peek() != '{') {
        if (peek() == '"') {
          blk.labels.push_back(plainString());
        } else {
          blk.labels.push_back(ident());
        }
        skip(false);
      }
      ++i_;
      blk.body = body(true);
      b.blocks.push_back(std::move(blk));
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    int line = 1;
    // Counts the newlines before the current position, so the first line is 1. The bound on
    // s_.size() matters because i_ may have moved past the end.
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) line += s_[k] == '\n';
    throw std::runtime_error("line " + std::to_string(line) + ": " + what);
  }
  bool at_end() const { return i_ >= s_.size(); }
  // The '\0' at the end matches none of the characters the parser looks for, so callers can
  // compare without testing at_end() first.
  char peek() const { return at_end() ? '\0' : s_[i_]; }

  void skip(bool newlines) {
    while (!at_end()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r' || (newlines && c == '\n')) {
        ++i_;
      } else if (c == '#' || (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/')) {
        while (!at_end() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t end = s_.find("*/", i_ + 2);
        if (end == std::string::npos) fail("unclosed comment");
        i_ = end + 2;
      } else {
        return;
      }
    }
  }

  std::string ident() {
    size_t start = i_;
    // A hyphen is part of a name, so "a-b" is read as one name and not as a subtraction. A leading
    // digit is accepted as well.
    while (!at_end() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || s_[i_] == '-'))
      ++i_;
    if (start == i_) fail(std::string("expected a name, found '") + peek() + "'");
    return s_.substr(start, i_ - start);
  }

  // Reads a quoted string that must be constant, for block labels and object keys. Escapes are
  // handled by templ(), and an interpolation is refused.
  std::string plainString() {
    ExprPtr t = templ();
    std::string out;
    for (const auto& [text, e] : t->parts) {
      if (e) fail("a label cannot hold an interpolation");
      out += text;
    }
    return out;
  }

  // "..." with escapes and ${ } interpolations.
  ExprPtr templ() {
    ++i_;  // opening quote
    Expr t{Expr::Kind::Template};
    std::string text;
    for (;;) {
      if (at_end() || peek() == '\n') fail("unterminated string");
      char c = s_[i_++];
      if (c == '"') break;
      if (c == '\\') {
        char e = s_[i_++];
        // Characters other than n, t and r stand for themselves, which covers \" and \\.
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      } else if ((c == '$' || c == '%') && peek() == c && i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
        text += c;  // "$${" and "%%{" are a literal "${" and "%{"
        text += '{';
        i_ += 2;
      } else if (c == '$' && peek() == '{') {
        ++i_;
        if (!text.empty()) t.parts.emplace_back(std::move(text), nullptr);
        text.clear();
        skip(true);
        // The recursion lets an interpolation hold quoted strings of its own: their quotes are
        // consumed in there and do not end this string.
        ExprPtr e = expr();
        skip(true);
        if (peek() != '}') fail("expected } after an interpolation");
        ++i_;
        t.parts.emplace_back("", e);
      } else {
        text += c;
      }
    }
    // The empty string still gets one empty text part, so a Template has at least one part.
    if (!text.empty() || t.parts.empty()) t.parts.emplace_back(std::move(text), nullptr);
    return make(std::move(t));
  }

  // Skips blanks but not newlines before the value, so callers that allow the value on a later
  // line call skip(true) themselves.
  ExprPtr expr() {
    skip(false);
    ExprPtr e = primary();
    return postfix(e);
  }

  // Collects the ".name", ".0" and "[expr]" steps that follow directly on a primary expression; a
  // blank before one ends the chain.
  ExprPtr postfix(ExprPtr e) {
    std::vector<Step> steps;
    for (;;) {
      if (peek() == '.') {
        ++i_;
        if (std::isdigit(static_cast<unsigned char>(peek()))) {
          Expr n{Expr::Kind::Literal};
          n.literal = number();
          steps.push_back({"", make(std::move(n))});
        } else {
          steps.push_back({ident(), nullptr});
        }
      } else if (peek() == '[') {
        ++i_;
        skip(true);
        ExprPtr index = expr();
        skip(true);
        if (peek() != ']') fail("expected ]");
        ++i_;
        steps.push_back({"", index});
      } else {
        break;
      }
    }
    if (steps.empty()) return e;
    // A plain reference is extended, not wrapped, so its root name and steps stay in one node,
    // where eval and refs can split off the root. Other expressions, such as a call or a list,
    // become the base of a new traversal.
    if (e->kind == Expr::Kind::Traversal && !e->base) {
      Expr t = *e;
      for (auto& st : steps) t.steps.push_back(st);
      return make(std::move(t));
    }
    Expr t{Expr::Kind::Traversal};
    t.base = e;
    t.steps = std::move(steps);
    return make(std::move(t));
  }

  Value number() {
    size_t start = i_;
    if (peek() == '-') ++i_;
    while (!at_end() && (std::isdigit(static_cast<unsigned char>(peek())) || peek() == '.')) ++i_;
    const std::string text = s_.substr(start, i_ - start);
    // Without a point the number stays an exact 64-bit integer: "24" goes through stoll, "1.5"
    // through stod.
    if (text.find('.') == std::string::npos) return Value::Number(static_cast<int64_t>(std::stoll(text)));
    return Value::Number(std::stod(text));
  }

  ExprPtr primary() {
    char c = peek();
    if (c == '"') return templ();
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      Expr n{Expr::Kind::Literal};
      n.literal = number();
      return make(std::move(n));
    }
    if (c == '(') {
      ++i_;
      skip(true);
      // Parentheses leave no node of their own; the inner expression is returned as it is.
      ExprPtr e = expr();
      skip(true);
      if (peek() != ')') fail("expected )");
      ++i_;
      return e;
    }
    if (c == '[') return listOrFor();
    if (c == '{') return object();
    std::string name = ident();
    // The words true, false and null are tested before calls and references, so they cannot serve
    // as a function or root name.
    if (name == "true" || name == "false") {
      Expr l{Expr::Kind::Literal};
      l.literal = Value::Bool(name == "true");
      return make(std::move(l));
    }
    if (name == "null") return make(Expr{Expr::Kind::Literal});
    if (peek() == '(') {
      ++i_;
      Expr call{Expr::Kind::Call};
      call.name = name;
      for (;;) {
        skip(true);
        // Testing for ')' at the top of each round allows f() and a trailing comma. An unclosed
        // call ends in expr(), which throws at the end of the text.
        if (peek() == ')') break;
        call.items.push_back(expr());
        skip(true);
        if (peek() == ',') ++i_;
      }
      ++i_;
      return make(std::move(call));
    }
    Expr t{Expr::Kind::Traversal};
    t.name = name;
    return make(std::move(t));
  }

  ExprPtr listOrFor() {
    ++i_;
    skip(true);
    // The blank belongs to the test: "[format.x]" or "[for_x]" is an ordinary list whose first
    // item merely begins with the same letters.
    if (s_.compare(i_, 4, "for ") == 0) {
      i_ += 4;
      Expr f{Expr::Kind::For};
      skip(false);
      f.name = ident();
      skip(false);
      if (peek() == ',') {
        ++i_;
        skip(false);
        // With two names the first is the key: "[for k, v in m : v]" gives keyVar "k" and name
        // "v". With one name keyVar stays empty and the name is the value's.
        f.keyVar = f.name;
        f.name = ident();
        skip(false);
      }
      if (s_.compare(i_, 3, "in ") != 0) fail("expected in");
      i_ += 3;
      f.collection = expr();
      skip(true);
      if (peek() != ':') fail("expected :");
      ++i_;
      f.value = expr();
      skip(true);
      if (peek() != ']') fail("expected ] (an if clause is not read here)");
      ++i_;
      return make(std::move(f));
    }
    Expr l{Expr::Kind::List};
    for (;;) {
      skip(true);
      if (peek() == ']') break;
      l.items.push_back(expr());
      skip(true);
      // A comma is required between items but may also follow the last one, since the loop tests
      // for ']' again.
      if (peek() == ',')
        ++i_;
      else if (peek() != ']')
        fail("expected , or ]");
    }
    ++i_;
    return make(std::move(l));
  }

  // Keys are bare names or constant strings, taken as text and not evaluated. Entries may be
  // separated by commas or newlines: the skip(false) after a value stops at the newline, and the
  // next round's skip(true) passes it.
  ExprPtr object() {
    ++i_;
    Expr o{Expr::Kind::Object};
    for (;;) {
      skip(true);
      if (peek() == '}') break;
      std::string key = peek() == '"' ? plainString() : ident();
      skip(false);
      if (peek() != '=' && peek() != ':') fail("expected = in an object");
      ++i_;
      o.parts.emplace_back(key, expr());
      skip(false);
      if (peek() == ',') ++i_;
    }
    ++i_;
    return make(std::move(o));
  }

  // A reference, so the text must outlive the parser. The tree copies what it keeps and does not
  // point into the text.
  const std::string& s_;
  size_t i_ = 0;
};

using Scope = std::map<std::string, Value>;

// The text a value contributes to a string that mixes it with other parts; null, lists and objects
// throw.
std::string text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String:
    case Value::Kind::Number:
      return v.asString();
    case Value::Kind::Bool:
      return v.asBool() ? "true" : "false";
    default:
      throw std::runtime_error("a value that is not text, a number or a bool in a string");
  }
}

nlohmann::json toJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.asBool();
    case Value::Kind::Number:
      // Parsing the number's own text keeps an integer an integer in the JSON, "24" and not
      // "24.0".
      return nlohmann::json::parse(v.asString());
    case Value::Kind::String:
      return v.asString();
    case Value::Kind::List:
    case Value::Kind::Set: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : v.elements()) a.push_back(toJson(e));
      return a;
    }
    case Value::Kind::Map:
    case Value::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, e] : v.entries()) o[k] = toJson(e);
      return o;
    }
    default:
      throw std::runtime_error("jsonencode of an unknown value");
  }
}

// Applies an attribute step; where is the path walked so far and serves the error message.
Value step(const Value& v, const Step& st, const std::string& where) {
  if (!st.index) {
    if (v.kind() != Value::Kind::Object && v.kind() != Value::Kind::Map)
      throw std::runtime_error(where + ": ." + st.name + " of a value that has no attributes");
    auto it = v.entries().find(st.name);
    if (it == v.entries().end()) throw std::runtime_error(where + ": no attribute " + st.name);
    return it->second;
  }
  return v;  // the caller applies index steps
}

Value eval(const ExprPtr& e, const Resolver& resolve, const Scope& scope);

// Lists and sets take a whole number from 0 to size - 1; other values are looked up by the key's
// text.
Value index(const Value& v, const Value& key, const std::string& where) {
  if (v.kind() == Value::Kind::List || v.kind() == Value::Kind::Set) {
    int64_t n;
    if (!key.exactInt(&n) || n < 0 || static_cast<size_t>(n) >= v.elements().size())
      throw std::runtime_error(where + ": index out of range");
    return v.elements()[static_cast<size_t>(n)];
  }
  auto it = v.entries().find(key.asString());
  if (it == v.entries().end()) throw std::runtime_error(where + ": no key " + key.asString());
  return it->second;
}

// How many steps of a root name make the reference's root.
size_t rootLength(const std::string& name) { return name == "data" ? 3 : 2; }

// Evaluates a tree recursively. scope holds the variables of the enclosing for expressions; names
// not found there go to resolve.
Value eval(const ExprPtr& e, const Resolver& resolve, const Scope& scope) {
  switch (e->kind) {
    case Expr::Kind::Literal:
      return e->literal;
    case Expr::Kind::Template: {
      // A string that is nothing but one interpolation keeps the value's type: "${n}" with n = 5
      // is the number 5, while "a${n}" is the text "a5".
      if (e->parts.size() == 1 && e->parts[0].second) return eval(e->parts[0].second, resolve, scope);
      std::string out;
      for (const auto& [t, part] : e->parts) out += part ? text(eval(part, resolve, scope)) : t;
      return Value::String(out);
    }
    case Expr::Kind::List: {
      std::vector<Value> items;
      for (const auto& i : e->items) items.push_back(eval(i, resolve, scope));
      return Value::List(std::move(items));
    }
    case Expr::Kind::Object: {
      std::map<std::string, Value> entries;
      for (const auto& [k, v] : e->parts) entries[k] = eval(v, resolve, scope);
      return Value::Object(std::move(entries));
    }
    case Expr::Kind::Call: {
      std::vector<Value> args;
      for (const auto& a : e->items) args.push_back(eval(a, resolve, scope));
      if (e->name == "jsonencode" && args.size() == 1) return Value::String(toJson(args[0]).dump());
      if (e->name == "sha1" && args.size() == 1) {
        const std::string in = text(args[0]);
        unsigned char md[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (unsigned char b : md) {
          // High four bits first, so the byte 0xaf becomes "af".
          out += hex[b >> 4];
          out += hex[b & 15];
        }
        return Value::String(out);
      }
      throw std::runtime_error("function " + e->name + " is not read here");
    }
    case Expr::Kind::For: {
      Value coll = eval(e->collection, resolve, scope);
      std::vector<Value> out;
      auto one = [&](const Value& key, const Value& v) {
        // A copy per element, so the variables end with the for expression and an inner one hides
        // an outer one of the same name.
        Scope inner = scope;
        inner[e->name] = v;
        if (!e->keyVar.empty()) inner[e->keyVar] = key;
        out.push_back(eval(e->value, resolve, inner));
      };
      // The key variable is the position, from 0, for a list or set, and the entry's key
      // otherwise. The result is a list in both cases.
      if (coll.kind() == Value::Kind::List || coll.kind() == Value::Kind::Set) {
        for (size_t i = 0; i < coll.elements().size(); ++i)
          one(Value::Number(static_cast<int64_t>(i)), coll.elements()[i]);
      } else {
        for (const auto& [k, v] : coll.entries()) one(Value::String(k), v);
      }
      return Value::List(std::move(out));
    }
    case Expr::Kind::Traversal: {
      Value v;
      size_t from = 0;
      std::string where;
      if (e->base) {
        v = eval(e->base, resolve, scope);
        where = "expression";
      } else if (auto it = scope.find(e->name); it != scope.end()) {
        v = it->second;
        where = e->name;
      } else {
        std::vector<std::string> root{e->name};
        const size_t n = rootLength(e->name);
        // Moves leading steps into the root; from then marks the first step left to apply. For
        // "zelvor_management_host.web1.name" the resolver gets the first two names and the loop
        // below applies ".name" to its answer. A reference with too few steps reaches the resolver
        // with a shorter root.
        for (; root.size() < n && from < e->steps.size(); ++from) {
          if (e->steps[from].index) throw std::runtime_error(e->name + ": an index where a name belongs");
          root.push_back(e->steps[from].name);
        }
        v = resolve(root);
        for (const auto& r : root) where += (where.empty() ? "" : ".") + r;
      }
      for (size_t k = from; k < e->steps.size(); ++k) {
        const Step& st = e->steps[k];
        v = st.index ? index(v, eval(st.index, resolve, scope), where) : step(v, st, where);
        where += st.index ? "[...]" : "." + st.name;
      }
      return v;
    }
  }
  return Value();
}

// Appends the root of each outside reference under e, in the order of the walk and with repeats
// kept. Null stands for literal text or an attribute step and adds nothing.
void refs(const ExprPtr& e, std::set<std::string>& bound, std::vector<std::vector<std::string>>& out) {
  if (!e) return;
  switch (e->kind) {
    case Expr::Kind::Literal:
      return;
    case Expr::Kind::Template:
    case Expr::Kind::Object:
      for (const auto& [k, p] : e->parts) refs(p, bound, out);
      return;
    case Expr::Kind::List:
    case Expr::Kind::Call:
      for (const auto& i : e->items) refs(i, bound, out);
      return;
    case Expr::Kind::For: {
      // Walked with the outer names, because the for variables are not yet visible in the
      // collection: in "[for x in x.y : x]" the first "x.y" is an outside reference and the last x
      // is not.
      refs(e->collection, bound, out);
      std::set<std::string> inner = bound;
      inner.insert(e->name);
      if (!e->keyVar.empty()) inner.insert(e->keyVar);
      refs(e->value, inner, out);
      return;
    }
    case Expr::Kind::Traversal:
      // References inside an index come before the one they index: "a.b[c.d]" gives c.d, then a.b.
      for (const auto& st : e->steps) refs(st.index, bound, out);
      if (e->base) {
        refs(e->base, bound, out);
        return;
      }
      if (bound.count(e->name)) return;
      std::vector<std::string> root{e->name};
      for (size_t k = 0; root.size() < rootLength(e->name) && k < e->steps.size(); ++k)
        root.push_back(e->steps[k].name);
      out.push_back(root);
      return;
  }
}

}  // namespace

// Throws std::runtime_error when the text is not in the subset; a '}' without an open block is an
// error here.
Body Parse(const std::string& text) { return Parser(text).body(false); }

// Returns the contents of the fenced blocks marked exactly "hcl" or "terraform", in order. An
// unclosed block is dropped.
std::vector<std::string> FencedBlocks(const std::string& markdown) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t open = markdown.find("```", pos);
    if (open == std::string::npos) return out;
    size_t eol = markdown.find('\n', open);
    if (eol == std::string::npos) return out;
    const std::string lang = markdown.substr(open + 3, eol - open - 3);
    // Starting at the opening line's own newline finds the closing fence of an empty block too.
    size_t close = markdown.find("\n```", eol);
    if (close == std::string::npos) return out;
    if (lang == "hcl" || lang == "terraform") out.push_back(markdown.substr(eol + 1, close - eol));
    // Blocks in other languages are passed over whole as well; otherwise their closing fence would
    // be taken for the next opening one.
    pos = markdown.find('\n', close + 1);
    if (pos == std::string::npos) return out;
  }
}

std::vector<std::vector<std::string>> References(const ExprPtr& e) {
  std::vector<std::vector<std::string>> out;
  std::set<std::string> bound;
  refs(e, bound, out);
  return out;
}

// A null resolver suits only expressions without outside references, such as constants.
Value Evaluate(const ExprPtr& e, const Resolver& resolve) { return eval(e, resolve, {}); }

// Returns the listed references as dotted names without evaluating them, for lists such as
// ignore_changes = [groups], where the name itself is wanted. That example gives "groups".
std::vector<std::string> Traversals(const ExprPtr& e) {
  std::vector<std::string> out;
  if (e->kind != Expr::Kind::List) throw std::runtime_error("expected a list of references");
  for (const auto& item : e->items) {
    if (item->kind != Expr::Kind::Traversal || item->base) throw std::runtime_error("expected a reference");
    std::string t = item->name;
    for (const auto& st : item->steps) t += "." + st.name;
    out.push_back(t);
  }
  return out;
}

// Gives each declared variable its supplied value, or else its default; having neither is an
// error. Supplied names that no block declares are left out of the result.
std::map<std::string, Value> Variables(const Body& body, const std::map<std::string, Value>& supplied) {
  std::map<std::string, Value> out;
  for (const auto& b : body.blocks) {
    if (b.type != "variable") continue;
    if (b.labels.size() != 1) throw std::runtime_error("variable block without one label");
    const std::string& name = b.labels[0];
    if (auto it = supplied.find(name); it != supplied.end()) {
      out[name] = it->second;
      continue;
    }
    for (const auto& [attr, e] : b.body.attributes)
      if (attr == "default") out[name] = Evaluate(e, nullptr);
    if (!out.count(name)) throw std::runtime_error("variable " + name + " has no default and no value");
  }
  return out;
}

}  // namespace hcl
