// A dynamic value, as Terraform's type system sees it.
//
// Terraform exchanges configuration, plans and state as typed values: null,
// unknown (known only after apply), and the primitive and collection kinds.
// Value is a small immutable-by-convention variant; Type describes the shape
// a value must have so the msgpack codec can decode it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tfplugin {

// The shape of a value in Terraform's JSON type notation:
// "string", "number", "bool", ["list", T], ["set", T], ["map", T],
// ["object", {name: T}], "dynamic".
class Type {
 public:
  enum class Kind { Dynamic, String, Number, Bool, List, Set, Map, Object };

  Type() = default;  // dynamic
  static Type String();
  static Type Number();
  static Type Bool();
  static Type Dynamic();
  static Type List(Type element);
  static Type Set(Type element);
  static Type Map(Type element);
  static Type Object(std::map<std::string, Type> attributes);

  Kind kind() const { return kind_; }
  const Type& element() const;                            // list, set, map
  const std::map<std::string, Type>& attributes() const;  // object
  bool operator==(const Type& o) const;

  // JSON type notation, e.g. ["set","string"].
  std::string toJson() const;

 private:
  Kind kind_ = Kind::Dynamic;
  std::shared_ptr<const Type> element_;
  std::shared_ptr<const std::map<std::string, Type>> attributes_;
};

class Value {
 public:
  enum class Kind { Null, Unknown, Bool, Number, String, List, Set, Map, Object };

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Unknown();
  static Value Bool(bool b);
  static Value Number(int64_t n);
  static Value Number(double d);
  // Decimal text of any size or precision ("12345678901234567890", "1.5").
  static Value NumberText(std::string decimal);
  static Value String(std::string s);
  static Value List(std::vector<Value> elements);
  // Sets keep their elements de-duplicated and in a stable order.
  static Value Set(std::vector<Value> elements);
  static Value Map(std::map<std::string, Value> entries);
  static Value Object(std::map<std::string, Value> attributes);

  // Conveniences for the common string collections.
  static Value StringList(const std::vector<std::string>& items);
  static Value StringSet(const std::vector<std::string>& items);
  static Value StringMap(const std::map<std::string, std::string>& entries);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isUnknown() const { return kind_ == Kind::Unknown; }
  // True when neither this value nor anything inside it is unknown.
  bool isWhollyKnown() const;

  // Accessors answer the zero value of their kind ("" / 0 / false / empty)
  // when the value is null, unknown or of another kind.
  bool asBool() const;
  int64_t asInt() const;  // rounded, clamped to the int64 range
  double asDouble() const;
  // A number that is exactly a whole number within the int64 range ("3",
  // "3.0", "3e2"): sets *out and answers true. False for anything else.
  bool exactInt(int64_t* out) const;
  const std::string& asString() const;                  // the text of a string; decimal text of a number
  const std::vector<Value>& elements() const;           // list, set
  const std::map<std::string, Value>& entries() const;  // map, object
  std::vector<std::string> asStringList() const;        // list or set of strings
  std::map<std::string, std::string> asStringMap() const;

  // The entries of a map or object, to change in place; null for any other
  // kind. Entries that other values share are copied first, so that only
  // this value sees the change.
  std::map<std::string, Value>* mutableEntries();

  // Null, "", 0, false and empty collections.
  bool isZero() const;

  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::string s_;  // string text, or number as decimal text
  std::shared_ptr<const std::vector<Value>> elems_;
  std::shared_ptr<std::map<std::string, Value>> entries_;
};

// The entries of an object (or map) read by names that come in ascending
// order, as a walk of a schema gives them (a schema keeps its attributes in
// the order the entries are kept in): each is found by moving on from the
// last one, not by a lookup of its own. A name it does not hold reads as
// null. The value must outlive the reader.
class EntriesInOrder {
 public:
  explicit EntriesInOrder(const Value& v) : it_(v.entries().begin()), end_(v.entries().end()) {}
  const Value& operator[](const std::string& name);

 private:
  std::map<std::string, Value>::const_iterator it_, end_;
};

}  // namespace tfplugin
