// How the schema model maps onto Terraform's type system: the value type of
// an attribute or block, which attributes travel as nested blocks, and the
// values the model converts to when a provider stores them.
#pragma once

#include "tfplugin/schema.h"
#include "tfplugin/value.h"

namespace tfplugin {

// List or set whose element is a block and that the configuration can set:
// it travels as a nested block. A computed-only one travels as an attribute
// holding a list (or set) of objects, as SDK-style providers do.
bool IsNestedBlock(const Schema& s);

Type AttrType(const Schema& s);
Type BlockType(const SchemaMap& attributes);
// A resource's object type: its attributes plus the computed `id`.
Type ResourceType(const SchemaMap& attributes);

// The zero value of a kind ("", 0, false, empty collection).
Value ZeroOf(AttrKind kind);
Value ZeroOf(const Schema& s);

// Brings a value into the shape the schema gives it: strings and numbers
// converted, lists for sets become sets, maps of blocks become maps of
// strings, block items objects with every field. Null and unknown stay.
Value Conform(const Value& v, const Schema& s);
Value ConformBlock(const Value& v, const SchemaMap& attributes);

}  // namespace tfplugin
