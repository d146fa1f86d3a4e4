// The part of Terraform's configuration language that the examples and the
// docs use, read and evaluated so that a test can apply them through the
// test client exactly as written.
//
// Covered: blocks with labels, attributes, nested blocks, strings with ${}
// interpolation, numbers, bools, null, lists, objects, references with
// attribute and index steps, [for x in list : expr], and the functions
// jsonencode and sha1. Anything else is a parse or evaluation error, so a
// construct the reader does not know fails the test instead of being skipped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tfplugin/value.h"

namespace hcl {

using tfplugin::Value;

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Block;
struct Body {
  std::vector<std::pair<std::string, ExprPtr>> attributes;  // in order
  std::vector<Block> blocks;
};

struct Block {
  std::string type;
  std::vector<std::string> labels;
  Body body;
};

// Parses a whole file; throws std::runtime_error naming the line on error.
Body Parse(const std::string& text);

// Extracts the hcl/terraform fenced code blocks of a Markdown page.
std::vector<std::string> FencedBlocks(const std::string& markdown);

// Resolves a reference's root: "var.x", "data.t.n", "t.n" (the first two
// steps, or three for data), or throws naming it.
using Resolver = std::function<Value(const std::vector<std::string>& root)>;

// The references an expression makes, each as its first steps (two, three
// for "data."); "var." references are included.
std::vector<std::vector<std::string>> References(const ExprPtr& e);

Value Evaluate(const ExprPtr& e, const Resolver& resolve);

// A reference list such as depends_on or ignore_changes, as dotted texts.
std::vector<std::string> Traversals(const ExprPtr& e);

// The values of the configuration's variable blocks, as Terraform takes them:
// the value `supplied` for it (as TF_VAR_<name> gives it), else its default.
// A variable with neither throws naming it, as a run without input would
// fail; supplied values that no block declares are left out, as Terraform
// ignores TF_VAR_ variables it does not know.
std::map<std::string, Value> Variables(const Body& body, const std::map<std::string, Value>& supplied);

}  // namespace hcl
