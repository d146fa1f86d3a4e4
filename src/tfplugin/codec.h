// Wire codecs for values: msgpack (what Terraform sends and expects back) and
// JSON (the fallback, and the raw form of stored state). Both are driven by the
// value's Type, as the protocol's object wire format defines them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "tfplugin/value.h"

namespace tfplugin {

// Malformed input, or input that does not have the expected type.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string EncodeMsgpack(const Value& value, const Type& type);
Value DecodeMsgpack(std::string_view bytes, const Type& type);

// JSON has no unknown: encoding an unknown value throws DecodeError.
std::string EncodeJson(const Value& value, const Type& type);
// ignoreExtraAttributes: object keys the type does not name are dropped
// (state written by an older schema) instead of rejected. The text is read
// once, by the plug-in's one JSON reader (common/json_events.h), straight
// into the value; the first fault in the text's order is the error.
Value DecodeJson(std::string_view text, const Type& type, bool ignoreExtraAttributes = false);

// Parses JSON type notation ("string", ["list","number"], ...).
Type ParseTypeJson(std::string_view text);
// The type a value actually has (for "dynamic" attributes).
Type InferType(const Value& value);

// A readable rendering for test failures and debugging; unknown shows as
// "(unknown)". Never log state with it: values may be secrets.
std::string DebugString(const Value& value);

}  // namespace tfplugin
