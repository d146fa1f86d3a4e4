// Every configuration in the docs applies as written against the simulator,
// and a following run (refresh, then plan) finds nothing to change: what a
// new user copying them sees. (The examples/ directories run through the
// real CLI, with destroy too: tests/acceptance/examples_test.cpp.)
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "hcl_subset.h"

namespace {

namespace fs = std::filesystem;
using e2e::Attrs;
using e2e::Value;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One resource or data block.
struct Item {
  bool data = false;
  std::string type, name;  // type "local" for one value of a locals block
  // Points into the body of the Config that holds the item, so that body must stay alive and
  // unchanged. A copied Config would still point into the original.
  const hcl::Block* block = nullptr;
  // Set only for a value of a locals block; the code below tests this pointer to tell locals from
  // resources and data.
  hcl::ExprPtr local;
  // Gives "data.T.N", "T.N" or "local.N", the same spelling collect() and the resolver build from
  // a reference, so the three must change together.
  std::string key() const { return (data ? "data." : "") + type + "." + name; }
};

// bodyValue() leaves these out of the attributes sent to the plug-in; depends_on still counts for
// the order, through collect().
const std::set<std::string> kMeta = {"depends_on", "count", "for_each", "provider"};
const std::set<std::string> kMetaBlocks = {"lifecycle", "provisioner", "connection"};

struct Config {
  hcl::Body body;
  std::vector<Item> items;
  std::map<std::string, Value> variables;
  std::string context;   // from the provider block, when it names one
  bool aliased = false;  // a second provider block: two plug-in processes
};

// `supplied`: values for variables, as a user gives them in TF_VAR_<name>.
Config read(const std::string& text, const std::map<std::string, Value>& supplied) {
  Config c;
  c.body = hcl::Parse(text);
  // Variables are settled before any block is read, which is why collect() never lists them as
  // something to wait for.
  c.variables = hcl::Variables(c.body, supplied);
  for (const auto& b : c.body.blocks) {
    if (b.type == "resource" || b.type == "data") {
      if (b.labels.size() != 2) throw std::runtime_error(b.type + " block without two labels");
      c.items.push_back(Item{b.type == "data", b.labels[0], b.labels[1], &b});
      for (const auto& [name, e] : b.body.attributes)
        if (name == "count" || name == "for_each") throw std::runtime_error(name + " is not read here");
    } else if (b.type == "variable") {
      continue;  // read above
    } else if (b.type == "provider") {
      for (const auto& [name, e] : b.body.attributes) {
        // No resolver is passed, because no resource or data source has a value at this point.
        if (name == "context") c.context = hcl::Evaluate(e, nullptr).asString();
        if (name == "alias") c.aliased = true;
      }
    } else if (b.type == "locals") {
      // Each local becomes an item of its own, so locals of one block can refer to each other or
      // to resources and still be evaluated in a workable order.
      for (const auto& [name, e] : b.body.attributes) c.items.push_back(Item{false, "local", name, &b, e});
    } else if (b.type != "terraform" && b.type != "output") {
      // An unfamiliar block stops the test instead of being skipped, so a page is not reported as
      // working when part of it was ignored.
      throw std::runtime_error("block " + b.type + " is not read here");
    }
  }
  return c;
}

// Gathers into `out` the keys of the items that must be applied before this body can be evaluated,
// going down into nested blocks except the meta ones.
void collect(const hcl::Body& body, std::set<std::string>& out) {
  for (const auto& [name, e] : body.attributes) {
    if (name == "depends_on") {
      // The entries name blocks, not values, so they are taken as written and not evaluated.
      for (const auto& t : hcl::Traversals(e)) out.insert(t);
      continue;
    }
    for (const auto& root : hcl::References(e)) {
      std::string k;
      // Joins the parts of a reference into an item key: {"data", "t", "n"} becomes "data.t.n".
      for (const auto& s : root) k += (k.empty() ? "" : ".") + s;
      if (root[0] != "var") out.insert(k);
    }
  }
  for (const auto& b : body.blocks)
    if (!kMetaBlocks.count(b.type)) collect(b.body, out);
}

// Evaluates a block into the object the plug-in receives. `resolve` must already know each
// reference in it, or it throws.
Value bodyValue(const hcl::Body& body, const hcl::Resolver& resolve) {
  std::map<std::string, Value> attrs;
  for (const auto& [name, e] : body.attributes)
    if (!kMeta.count(name)) attrs[name] = hcl::Evaluate(e, resolve);
  std::map<std::string, std::vector<Value>> nested;
  for (const auto& b : body.blocks)
    if (!kMetaBlocks.count(b.type)) nested[b.type].push_back(bodyValue(b.body, resolve));
  // Repeated blocks become one list in file order: two "rule" blocks give rule = [{...}, {...}],
  // and a single one still gives a list of one.
  for (auto& [name, items] : nested) attrs[name] = Value::List(std::move(items));
  return Value::Object(std::move(attrs));
}

// Returns the attribute names as written, from the first lifecycle block that has ignore_changes,
// or an empty list when there is none.
std::vector<std::string> ignoredChanges(const hcl::Block& b) {
  for (const auto& l : b.body.blocks)
    if (l.type == "lifecycle")
      for (const auto& [name, e] : l.body.attributes)
        if (name == "ignore_changes") return hcl::Traversals(e);
  return {};
}

class ExamplesTest : public e2e::ProviderTest {
 protected:
  // Applies the configuration, then runs again as "terraform plan" would.
  void applyThenPlanClean(const std::string& text) {
    Config c;
    try {
      // The docs name the simulator's one administrator, "admin", and take
      // its password from a variable (and a secret file's content).
      c = read(text, {{"admin_password", Value::String(sim().options().password)},
                      {"vpn_script", Value::String("#!/bin/sh\n")}});
    } catch (const std::exception& e) {
      FAIL() << "cannot read the configuration: " << e.what();
    }
    if (c.aliased) {
      // One plug-in process per test: a configuration with two provider
      // blocks is tried by hand instead.
      return;
    }
    Attrs provider;
    if (!c.context.empty()) provider["context"] = Value::String(c.context);
    auto configured = newRun(provider);
    ASSERT_TRUE(configured.ok()) << configured;

    std::map<std::string, Value> states;
    hcl::Resolver resolve = [&](const std::vector<std::string>& root) -> Value {
      if (root[0] == "var") {
        auto it = c.variables.find(root.at(1));
        if (it == c.variables.end()) throw std::runtime_error("no variable block declares " + root.at(1));
        return it->second;
      }
      std::string k;
      for (const auto& s : root) k += (k.empty() ? "" : ".") + s;
      auto it = states.find(k);
      if (it == states.end()) throw std::runtime_error(k + " is not known yet");
      return it->second;
    };
    auto attrsOf = [&](const Item& item) {
      const Value v = bodyValue(item.block->body, resolve);
      return Attrs(v.entries().begin(), v.entries().end());
    };

    // Apply: each block once what it refers to exists.
    std::vector<const Item*> order;
    std::set<std::string> done;
    while (order.size() < c.items.size()) {
      const Item* next = nullptr;
      for (const auto& item : c.items) {
        if (done.count(item.key())) continue;
        std::set<std::string> needs;
        if (item.local) {
          hcl::Body one;
          one.attributes.emplace_back(item.name, item.local);
          collect(one, needs);
        } else {
          collect(item.block->body, needs);
        }
        bool ready = true;
        for (const auto& n : needs) ready &= done.count(n) > 0;
        if (ready) {
          next = &item;
          break;
        }
      }
      ASSERT_NE(next, nullptr) << "a reference names no block of the configuration, or a cycle";
      SCOPED_TRACE(next->key());
      Attrs attrs;
      try {
        if (next->local) {
          states[next->key()] = hcl::Evaluate(next->local, resolve);
          done.insert(next->key());
          order.push_back(next);
          continue;
        }
        attrs = attrsOf(*next);
      } catch (const std::exception& e) {
        FAIL() << e.what();
      }
      if (next->data) {
        auto r = tf().readData(next->type, attrs);
        ASSERT_TRUE(r.ok()) << next->key() << ": " << r;
        states[next->key()] = r.newState;
      } else {
        auto r = tf().create(next->type, attrs);
        ASSERT_TRUE(r.ok()) << next->key() << ": " << r;
        states[next->key()] = r.newState;
      }
      done.insert(next->key());
      order.push_back(next);
    }
    for (const auto& b : c.body.blocks) {
      if (b.type != "output") continue;
      for (const auto& [name, e] : b.body.attributes) {
        if (name != "value") continue;
        try {
          hcl::Evaluate(e, resolve);
        } catch (const std::exception& ex) {
          ADD_FAILURE() << "output " << b.labels.at(0) << ": " << ex.what();
        }
      }
    }

    // The next run: refresh everything, then plan each resource.
    ASSERT_TRUE(newRun(provider).ok());
    for (const Item* item : order) {
      SCOPED_TRACE(item->key());
      if (item->local) continue;
      if (item->data) {
        auto r = tf().readData(item->type, attrsOf(*item));
        ASSERT_TRUE(r.ok()) << r;
        states[item->key()] = r.newState;
        continue;
      }
      auto refreshed = tf().refresh(item->type, states[item->key()]);
      ASSERT_TRUE(refreshed.ok()) << refreshed;
      ASSERT_FALSE(refreshed.newState.isNull()) << "gone after a refresh";
      states[item->key()] = refreshed.newState;
    }
    for (const Item* item : order) {
      if (item->data || item->local) continue;
      SCOPED_TRACE(item->key());
      const Value& prior = states[item->key()];
      Attrs attrs = attrsOf(*item);
      for (const auto& ignored : ignoredChanges(*item->block)) {
        auto it = prior.entries().find(ignored);
        attrs[ignored] = it == prior.entries().end() ? Value() : it->second;
      }
      auto plan = tf().plan(item->type, prior, attrs);
      ASSERT_TRUE(plan.ok()) << plan;
      EXPECT_TRUE(plan.requiresReplace.empty()) << "the plan replaces " << item->key();
      EXPECT_EQ(plan.planned, prior) << "the plan changes " << item->key();
    }
  }
};

// Each configuration block of a docs page, as a user copies it, in a fresh
// server and working directory.
TEST_F(ExamplesTest, EveryDocsConfigurationAppliesAndThenPlansNoChange) {
  const fs::path root = fs::path(ZELVOR_SOURCE_DIR) / "docs";
  size_t seen = 0;
  for (const auto& f : fs::recursive_directory_iterator(root)) {
    if (f.path().extension() != ".md") continue;
    size_t n = 0;
    for (const auto& block : hcl::FencedBlocks(readFile(f.path()))) {
      ++n;
      if (block.find("resource \"") == std::string::npos && block.find("data \"") == std::string::npos)
        continue;  // a provider block or a requirement alone
      // An ephemeral resource is opened and closed by the CLI within a run:
      // such configurations run through the real CLI (tests/acceptance).
      if (block.find("\nephemeral \"") != std::string::npos || block.rfind("ephemeral \"", 0) == 0) continue;
      SCOPED_TRACE(f.path().lexically_relative(root).string() + " block " + std::to_string(n));
      sim().admin("reset");
      for (const auto& name : work().entries()) fs::remove(work().file(name));
      applyThenPlanClean(block);
      ++seen;
    }
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
