// The schema model of a provider: attribute kinds and their flags.
//
// It follows the model SDK-style providers are written against, so that the
// plan semantics Terraform users know (defaults, forces-replacement,
// suppress-diff, zero-value equivalence) hold.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tfplugin/diagnostics.h"
#include "tfplugin/value.h"

namespace tfplugin {

class ResourceState;
struct Block;

enum class AttrKind { Bool, Int, Float, String, List, Set, Map };

// An environment default: the variable's value when it is set and
// non-empty, else the fallback (which may be null for "no value").
struct EnvDefault {
  std::string variable;
  Value fallback;
};

// Suppress-diff rule: (key, old text, new text, state) -> suppress?
using DiffSuppressFunc = std::function<bool(const std::string& key, const std::string& oldValue,
                                            const std::string& newValue, const ResourceState& state)>;

// Check of a configured value, run while Terraform validates and plans, so a
// value that could only fail at apply fails early. It sees a known, non-null
// primitive (each element, for a collection of primitives) and adds an error
// for what is wrong with it, value included; the host puts the attribute's
// path before its summary and points it at the attribute.
using ValidateFunc = std::function<void(const Value& v, Diagnostics& diagnostics)>;

struct Schema {
  AttrKind kind = AttrKind::String;
  bool required = false;
  bool optional = false;
  bool computed = false;
  bool forceNew = false;
  // Forces replacement only for the changes it answers true for (prior and
  // planned value of the attribute), where forceNew would for every change:
  // a value the state may not know (never read back, so empty after an
  // import) can be adopted in place while a known one is replaced.
  std::function<bool(const Value& prior, const Value& planned)> forceNewIf;
  bool sensitive = false;
  // Write-only (a secret the user hands over, never kept): the configured
  // value reaches create and update, which read it as any other attribute,
  // while the plan, the state and every read hold null. Only for a top-level
  // primitive attribute that is neither computed nor defaulted; a CLI that
  // cannot keep it out of its files is refused at validation.
  bool writeOnly = false;
  // A computed attribute that every plan gives this value, whatever the
  // state holds, where a computed attribute otherwise keeps its state: a
  // refresh that read another value then plans a change to it, and with
  // forceNew a replacement (what is left to do on the server, counted by the
  // read, and done by the create).
  std::optional<Value> plannedValue;
  std::optional<Value> defaultValue;
  std::optional<EnvDefault> envDefault;
  std::string description;

  // Element of a list, set or map: either a primitive kind or a nested block.
  // A list or set of blocks is a nested block; a map whose element is a
  // block is held as a map of strings (the block only names its keys).
  std::optional<AttrKind> elemKind;
  std::shared_ptr<Block> elemBlock;

  int maxItems = 0;  // 0: no limit
  DiffSuppressFunc diffSuppress;
  ValidateFunc validate;
};

using SchemaMap = std::map<std::string, Schema>;

struct Block {
  SchemaMap attributes;
};

}  // namespace tfplugin
