/*
 * Builds, reads and orders typed values and the types that describe them. The factories set a kind
 * and the one field that goes with it; collections sit behind shared pointers, so copying a value
 * shares its contents, and mutableEntries separates them again before a change. Numbers stay
 * decimal text and are converted when read, which keeps digits a double would lose. CompareValues
 * carries both equality and the order of sets, and hands numbers to CompareNumbers.
 */
#include "tfplugin/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "tfplugin/value_order.h"

namespace tfplugin {

namespace {

// The accessors return references, so a value of another kind needs something lasting to refer to;
// these statics serve as that shared empty answer.
const std::string& emptyString() {
  static const std::string s;
  return s;
}
const std::vector<Value>& emptyElements() {
  static const std::vector<Value> v;
  return v;
}
const std::map<std::string, Value>& emptyEntries() {
  static const std::map<std::string, Value> m;
  return m;
}
const Type& dynamicType() {
  static const Type t;
  return t;
}

// Digits with an optional minus; a plus sign, a point or an exponent makes it false. Leading zeros
// and "-0" pass, so callers that compare texts must allow for them.
bool isIntegerText(const std::string& s) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

std::string doubleText(double d) {
  // Whole numbers get plain integer text: 1000000.0 gives "1000000", where to_chars would choose
  // "1e+06". The bound lies below 2^63 (about 9.223e18), so the cast cannot overflow.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    return std::to_string(static_cast<int64_t>(d));
  }
  char buf[64];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double, so 0.1 stays "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

}  // namespace

// ---- Type ----

Type Type::String() {
  Type t;
  t.kind_ = Kind::String;
  return t;
}
Type Type::Number() {
  Type t;
  t.kind_ = Kind::Number;
  return t;
}
Type Type::Bool() {
  Type t;
  t.kind_ = Kind::Bool;
  return t;
}
Type Type::Dynamic() { return Type(); }
Type Type::List(Type element) {
  Type t;
  t.kind_ = Kind::List;
  // A type cannot hold itself by value, hence the pointer; being const, the element can be shared
  // by copies of this type.
  t.element_ = std::make_shared<const Type>(std::move(element));
  return t;
}
Type Type::Set(Type element) {
  Type t;
  t.kind_ = Kind::Set;
  t.element_ = std::make_shared<const Type>(std::move(element));
  return t;
}
Type Type::Map(Type element) {
  Type t;
  t.kind_ = Kind::Map;
  t.element_ = std::make_shared<const Type>(std::move(element));
  return t;
}
Type Type::Object(std::map<std::string, Type> attributes) {
  Type t;
  t.kind_ = Kind::Object;
  t.attributes_ = std::make_shared<const std::map<std::string, Type>>(std::move(attributes));
  return t;
}

const Type& Type::element() const { return element_ ? *element_ : dynamicType(); }

const std::map<std::string, Type>& Type::attributes() const {
  static const std::map<std::string, Type> none;
  return attributes_ ? *attributes_ : none;
}

// Compares structure recursively. The accessors stand in for a missing element or attribute map,
// so no pointer is tested here.
bool Type::operator==(const Type& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::List:
    case Kind::Set:
    case Kind::Map:
      return element() == o.element();
    case Kind::Object:
      return attributes() == o.attributes();
    default:
      return true;
  }
}

static nlohmann::json typeToJson(const Type& t) {
  switch (t.kind()) {
    case Type::Kind::Dynamic:
      return "dynamic";
    case Type::Kind::String:
      return "string";
    case Type::Kind::Number:
      return "number";
    case Type::Kind::Bool:
      return "bool";
    case Type::Kind::List:
      return nlohmann::json::array({"list", typeToJson(t.element())});
    case Type::Kind::Set:
      return nlohmann::json::array({"set", typeToJson(t.element())});
    case Type::Kind::Map:
      return nlohmann::json::array({"map", typeToJson(t.element())});
    case Type::Kind::Object: {
      nlohmann::json attrs = nlohmann::json::object();
      // The map is walked in name order, so equal object types give the same text.
      for (const auto& [k, v] : t.attributes()) attrs[k] = typeToJson(v);
      return nlohmann::json::array({"object", attrs});
    }
  }
  return "dynamic";
}

std::string Type::toJson() const { return typeToJson(*this).dump(); }

// ---- Value ----

Value Value::Unknown() {
  Value v;
  v.kind_ = Kind::Unknown;
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
Value Value::Number(int64_t n) {
  Value v;
  v.kind_ = Kind::Number;
  v.s_ = std::to_string(n);
  return v;
}
Value Value::Number(double d) {
  Value v;
  v.kind_ = Kind::Number;
  v.s_ = doubleText(d);
  return v;
}
// The text is not checked or normalised here: "1" and "1.0" stay different texts, though
// CompareNumbers finds them equal.
Value Value::NumberText(std::string decimal) {
  Value v;
  v.kind_ = Kind::Number;
  v.s_ = std::move(decimal);
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}
Value Value::List(std::vector<Value> elements) {
  Value v;
  v.kind_ = Kind::List;
  v.elems_ = std::make_shared<const std::vector<Value>>(std::move(elements));
  return v;
}
Value Value::Set(std::vector<Value> elements) {
  // Terraform sends sets already in this order; checking is cheaper than sorting.
  auto less = [](const Value& a, const Value& b) { return CompareValues(a, b) < 0; };
  if (!std::is_sorted(elements.begin(), elements.end(), less))
    std::sort(elements.begin(), elements.end(), less);
  // std::unique compares neighbours, so the sort must come first: b, a, a becomes a, a, b and then
  // a, b.
  elements.erase(std::unique(elements.begin(), elements.end(),
                             [](const Value& a, const Value& b) {
                               // Unknown elements stand for distinct values.
                               return !a.isUnknown() && CompareValues(a, b) == 0;
                             }),
                 elements.end());
  Value v;
  v.kind_ = Kind::Set;
  v.elems_ = std::make_shared<const std::vector<Value>>(std::move(elements));
  return v;
}
Value Value::Map(std::map<std::string, Value> entries) {
  Value v;
  v.kind_ = Kind::Map;
  v.entries_ = std::make_shared<std::map<std::string, Value>>(std::move(entries));
  return v;
}
Value Value::Object(std::map<std::string, Value> attributes) {
  Value v;
  v.kind_ = Kind::Object;
  v.entries_ = std::make_shared<std::map<std::string, Value>>(std::move(attributes));
  return v;
}

Value Value::StringList(const std::vector<std::string>& items) {
  std::vector<Value> e;
  e.reserve(items.size());
  for (const auto& s : items) e.push_back(String(s));
  return List(std::move(e));
}
// Goes through Set, so duplicates are dropped and the order of items is not kept.
Value Value::StringSet(const std::vector<std::string>& items) {
  std::vector<Value> e;
  e.reserve(items.size());
  for (const auto& s : items) e.push_back(String(s));
  return Set(std::move(e));
}
Value Value::StringMap(const std::map<std::string, std::string>& entries) {
  std::map<std::string, Value> m;
  // The source is already in key order, so the end is the right hint and spares a search for the
  // place.
  for (const auto& [k, s] : entries) m.emplace_hint(m.end(), k, String(s));
  return Map(std::move(m));
}

// Goes down through collections and stops at the first unknown. Null counts as known.
bool Value::isWhollyKnown() const {
  switch (kind_) {
    case Kind::Unknown:
      return false;
    case Kind::List:
    case Kind::Set:
      for (const auto& e : elements())
        if (!e.isWhollyKnown()) return false;
      return true;
    case Kind::Map:
    case Kind::Object:
      for (const auto& [k, e] : entries())
        if (!e.isWhollyKnown()) return false;
      return true;
    default:
      return true;
  }
}

bool Value::asBool() const { return kind_ == Kind::Bool && b_; }

int64_t Value::asInt() const {
  if (kind_ != Kind::Number) return 0;
  // Integer text is read directly: 9007199254740993 would lose its last digit through a double.
  // Text too large for int64 falls through and is clamped below.
  if (isIntegerText(s_)) {
    int64_t n = 0;
    auto r = std::from_chars(s_.data(), s_.data() + s_.size(), n);
    if (r.ec == std::errc()) return n;
  }
  double d = std::strtod(s_.c_str(), nullptr);
  if (!std::isfinite(d)) return 0;
  // The limits lie inside the int64 range, so llround gets a number it can represent. It rounds
  // halves away from zero: 2.5 gives 3, -2.5 gives -3.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return std::llround(d);
}

bool Value::exactInt(int64_t* out) const {
  if (kind_ != Kind::Number) return false;
  // Exact on the decimal text: through a double, 2.0000000000000000001
  // would pass as 2 and 9223372036854775808 as the largest int64.
  const std::string& s = s_;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::string digits;
  // From here the magnitude is digits times ten to the power of exponent. "3.0" is read as 30 with
  // -1, trimmed to 3 with 0; "3e2" is 3 with 2 and becomes 300; "1.5" stays 15 with -1 and is
  // refused.
  long long exponent = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, any = true) digits += s[i];
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, any = true) {
      digits += s[i];
      --exponent;
    }
  }
  // Text such as "-" or "." has no digit at all and is not a number.
  if (!any) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    long long e = 0;
    // from_chars takes no plus sign, so one is stepped over. It must also reach the end of the
    // text, which refuses "1e" and "1e5x".
    auto r =
        std::from_chars(s.data() + i + 1 + (i + 1 < s.size() && s[i + 1] == '+'), s.data() + s.size(), e);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    exponent += e;
  } else if (i != s.size()) {
    return false;
  }
  size_t first = digits.find_first_not_of('0');
  // All digits are zero, so the exponent does not matter: "0e99" and "-0.00" both give 0.
  if (first == std::string::npos) {
    *out = 0;
    return true;
  }
  digits.erase(0, first);
  // Ends at a nonzero digit, which is sure to exist after the test above.
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (exponent < 0) return false;  // a nonzero digit after the point
  // The largest int64 has 19 digits. Testing the exponent by itself first keeps the sum from
  // overflowing and the append short.
  if (exponent > 19 || static_cast<long long>(digits.size()) + exponent > 19) return false;
  digits.append(static_cast<size_t>(exponent), '0');
  if (negative) digits.insert(0, 1, '-');
  int64_t n = 0;
  // Nineteen digits can still be too many, as in 9999999999999999999, and from_chars reports that.
  // The sign goes in before parsing because -9223372036854775808 fits while its positive does not.
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc()) return false;
  *out = n;
  return true;
}

double Value::asDouble() const {
  if (kind_ != Kind::Number) return 0;
  return std::strtod(s_.c_str(), nullptr);
}

// Numbers answer with their text as well; CompareValues relies on this to compare them without
// conversion.
const std::string& Value::asString() const {
  return (kind_ == Kind::String || kind_ == Kind::Number) ? s_ : emptyString();
}

const std::vector<Value>& Value::elements() const {
  return ((kind_ == Kind::List || kind_ == Kind::Set) && elems_) ? *elems_ : emptyElements();
}

const std::map<std::string, Value>& Value::entries() const {
  return ((kind_ == Kind::Map || kind_ == Kind::Object) && entries_) ? *entries_ : emptyEntries();
}

std::map<std::string, Value>* Value::mutableEntries() {
  if (kind_ != Kind::Map && kind_ != Kind::Object) return nullptr;
  // A count of one means no other value holds these entries, and none can
  // start to without going through this one.
  if (!entries_)
    entries_ = std::make_shared<std::map<std::string, Value>>();
  else if (entries_.use_count() != 1)
    entries_ = std::make_shared<std::map<std::string, Value>>(*entries_);
  // A copy of this value made while the pointer is in use shares the same map, so later writes
  // through it would show in both. Ask again after copying.
  return entries_.get();
}

// Moves forward and does not go back. With entries a and c, asking for b stops at c and reads as
// null, and c is then found; asking for a after that reads as null too.
const Value& EntriesInOrder::operator[](const std::string& name) {
  static const Value null;
  while (it_ != end_ && it_->first < name) ++it_;
  return it_ != end_ && it_->first == name ? it_->second : null;
}

std::vector<std::string> Value::asStringList() const {
  std::vector<std::string> out;
  // Elements are not checked to be strings: a number gives its decimal text, and null or unknown
  // gives an empty string.
  for (const auto& e : elements()) out.push_back(e.asString());
  return out;
}

std::map<std::string, std::string> Value::asStringMap() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : entries()) out.emplace_hint(out.end(), k, e.asString());
  return out;
}

bool Value::isZero() const {
  switch (kind_) {
    case Kind::Null:
      return true;
    case Kind::Unknown:
      // An unknown may turn out to be anything, so it is not taken for empty.
      return false;
    case Kind::Bool:
      return !b_;
    case Kind::Number:
      return asDouble() == 0;
    case Kind::String:
      return s_.empty();
    case Kind::List:
    case Kind::Set:
      return elements().empty();
    case Kind::Map:
    case Kind::Object:
      return entries().empty();
  }
  return false;
}

// By this order two unknowns are equal, and so are 1 and 1.0, but a list never equals a set with
// the same elements.
bool Value::operator==(const Value& o) const { return CompareValues(*this, o) == 0; }

// ---- ordering ----

int CompareNumbers(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  // Two integers are compared digit by digit, with no limit on their size and no rounding.
  if (isIntegerText(a) && isIntegerText(b)) {
    bool na = a[0] == '-', nb = b[0] == '-';
    // The flags count as 0 or 1 here, which cuts off the minus sign where there is one.
    std::string_view ma = std::string_view(a).substr(na), mb = std::string_view(b).substr(nb);
    while (ma.size() > 1 && ma[0] == '0') ma.remove_prefix(1);
    while (mb.size() > 1 && mb[0] == '0') mb.remove_prefix(1);
    if (ma == "0") na = false;  // -0 is 0
    if (mb == "0") nb = false;
    if (na != nb) return na ? -1 : 1;
    // Same sign: the longer magnitude is the larger.
    int c = ma.size() != mb.size() ? (ma.size() < mb.size() ? -1 : 1) : (ma < mb ? -1 : (ma > mb ? 1 : 0));
    // For negatives the larger magnitude is the smaller number: -12 against -5 gives c = 1, turned
    // into -1.
    return na ? -c : c;
  }
  // With a point or an exponent on either side the comparison has long double precision, so texts
  // that differ beyond it count as equal.
  long double x = std::strtold(a.c_str(), nullptr), y = std::strtold(b.c_str(), nullptr);
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  return a < b ? -1 : 1;  // NaN text: fall back to a total order on text
}

int CompareValues(const Value& a, const Value& b) {
  // Different kinds are ordered by their place in the enum, null first and unknown next.
  // Reordering Kind would change the order of elements in sets.
  if (a.kind() != b.kind()) return static_cast<int>(a.kind()) < static_cast<int>(b.kind()) ? -1 : 1;
  switch (a.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Unknown:
      return 0;
    case Value::Kind::Bool:
      return a.asBool() == b.asBool() ? 0 : (a.asBool() ? 1 : -1);
    case Value::Kind::Number:
      return CompareNumbers(a.asString(), b.asString());
    case Value::Kind::String: {
      int c = a.asString().compare(b.asString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Value::Kind::List:
    case Value::Kind::Set: {
      const auto& x = a.elements();
      const auto& y = b.elements();
      // Copies share their storage, so this spares a walk through contents that must be equal.
      if (&x == &y) return 0;
      size_t n = std::min(x.size(), y.size());
      // The first difference decides, then the length: [1, 3] comes after [1, 2, 9], and [1, 2]
      // before [1, 2, 9].
      for (size_t i = 0; i < n; ++i)
        if (int c = CompareValues(x[i], y[i])) return c;
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
    case Value::Kind::Map:
    case Value::Kind::Object: {
      const auto& x = a.entries();
      const auto& y = b.entries();
      if (&x == &y) return 0;
      auto i = x.begin();
      auto j = y.begin();
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        // Keys are compared before values, so {a: 9} comes before {b: 1}.
        if (int c = i->first.compare(j->first)) return c < 0 ? -1 : 1;
        if (int c = CompareValues(i->second, j->second)) return c;
      }
      if (i == x.end() && j == y.end()) return 0;
      // The one that ran out first is the beginning of the other and sorts before it.
      return i == x.end() ? -1 : 1;
    }
  }
  return 0;
}

}  // namespace tfplugin
