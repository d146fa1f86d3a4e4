// zelvor-docgen: writes the reference parts of docs/ from the provider's own
// schema, so the docs cannot say what the code does not do.
//
//   zelvor-docgen <docs-dir>          rewrite the generated parts
//   zelvor-docgen --check <docs-dir>  change nothing; exit 1 when they differ
//
// A page is hand-written except between a pair of markers
//   <!-- BEGIN GENERATED name -->  ...  <!-- END GENERATED name -->
// which the tool fills: "arguments" and "resources" in index.md, "reference"
// in every resources/<type without "zelvor_">.md and data-sources/<...>.md.
// A page that does not exist yet is started with its title and the
// reference; a page without the markers gets the reference appended.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tfplugin/provider.h"
#include "tfplugin/schema_types.h"
#include "zelvor/provider.h"

namespace fs = std::filesystem;
using tfplugin::AttrKind;
using tfplugin::Schema;
using tfplugin::SchemaMap;
using tfplugin::Value;

namespace {

// Turns the provider's schema maps into Markdown tables and splices them into the pages of a docs
// folder. The reference text of each type is built first, through a Writer that appends to one
// string stream; a Run then compares each page with what it should hold and writes it or reports
// it. Maps keyed by type name carry the texts between the two, so pages and index entries come out
// in name order. Run's docs and check must be set before its first page call, and its count of
// problems decides the exit status.
const char* kPrefix = "zelvor_";

// Only a prefix at the very start is cut: "zelvor_put_file" gives "put_file", and a name without
// it is kept whole. Index links, page paths and the search for strays all go through here, so they
// agree on file names.
std::string pageName(const std::string& type) {
  return type.rfind(kPrefix, 0) == 0 ? type.substr(std::string(kPrefix).size()) : type;
}

std::string kindName(AttrKind k) {
  switch (k) {
    case AttrKind::Bool:
      return "bool";
    case AttrKind::Int:
      return "number (whole)";
    case AttrKind::Float:
      return "number";
    case AttrKind::String:
      return "string";
    case AttrKind::List:
      return "list";
    case AttrKind::Set:
      return "set";
    case AttrKind::Map:
      return "map";
  }
  // The switch has no default, so a compiler that checks enum switches can point out a kind added
  // without a name; until it has one it prints as "?".
  return "?";
}

// The element type inside "list of ...". Bool, Int and Float need words of their own, since an "s"
// after "number (whole)" would not read; the other kinds just take the "s", as in "strings".
std::string plural(AttrKind k) {
  switch (k) {
    case AttrKind::Bool:
      return "bools";
    case AttrKind::Int:
      return "whole numbers";
    case AttrKind::Float:
      return "numbers";
    default:
      return kindName(k) + "s";
  }
}

// For a nested block a maxItems of 0 adds no limit: a list block reads "block list", with maxItems
// 3 "block list (at most 3)". A maxItems of 1 reads "block (at most 1)" for lists and sets alike.
std::string typeName(const Schema& s) {
  if (tfplugin::IsNestedBlock(s)) {
    std::string t = s.kind == AttrKind::Set ? "block set" : "block list";
    if (s.maxItems == 1) return "block (at most 1)";
    if (s.maxItems > 0) t += " (at most " + std::to_string(s.maxItems) + ")";
    return t;
  }
  switch (s.kind) {
    case AttrKind::List:
    case AttrKind::Set:
      // Reached with an elemBlock only when IsNestedBlock said no, so the value is written as a
      // list or set of objects and not as blocks.
      if (s.elemBlock) return kindName(s.kind) + " of objects";
      return kindName(s.kind) + " of " + plural(s.elemKind.value_or(AttrKind::String));
    case AttrKind::Map:
      // A map of blocks is held as a map of strings.
      return "map of " +
             (s.elemBlock ? std::string("strings") : plural(s.elemKind.value_or(AttrKind::String)));
    default:
      return kindName(s.kind);
  }
}

// Writes a value much as a configuration would, calling itself for elements: a list of 1 and 2
// gives "[1, 2]", a map gives "{a = 1, b = true}".
std::string literal(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.asBool() ? "true" : "false";
    case Value::Kind::Number:
      return v.asString();
    case Value::Kind::String:
      return "\"" + v.asString() + "\"";
    case Value::Kind::List:
    case Value::Kind::Set: {
      std::string out = "[";
      for (size_t i = 0; i < v.elements().size(); ++i) out += (i ? ", " : "") + literal(v.elements()[i]);
      return out + "]";
    }
    case Value::Kind::Map:
    case Value::Kind::Object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.entries()) {
        out += (first ? "" : ", ") + k + " = " + literal(e);
        first = false;
      }
      return out + "}";
    }
    default:
      // A kind without a literal form yields empty text.
      return "";
  }
}

std::string code(const std::string& s) { return "`" + s + "`"; }

// Table cells hold one line and no column separator.
std::string cell(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The escape is needed within backticks too, since GitHub-style tables split a row into cells
    // before they read code spans.
    if (c == '|')
      out += "\\|";
    else if (c == '\n')
      out += ' ';
    else
      out += c;
  }
  return out;
}

// An environment default takes precedence, and defaultValue is then not shown. Variable X with
// fallback 5 gives "`$X`, else `5`"; with neither kind of default the result is empty and the cell
// stays blank.
std::string defaultOf(const Schema& s) {
  std::string out;
  if (s.envDefault) {
    out = "`$" + s.envDefault->variable + "`";
    if (!s.envDefault->fallback.isNull()) out += ", else " + code(literal(s.envDefault->fallback));
  } else if (s.defaultValue) {
    out = code(literal(*s.defaultValue));
  }
  return out;
}

// Whatever is not required reads as optional, so callers must filter out computed-only attributes
// first, as argumentTable does. An optional, computed attribute of a resource without update gives
// "optional, computed, forces replacement".
std::string presence(const Schema& s, bool forceNewAll) {
  std::string out = s.required ? "required" : "optional";
  if (s.computed) out += ", computed";
  if (s.forceNew || forceNewAll) out += ", forces replacement";
  if (s.sensitive) out += ", sensitive";
  if (s.writeOnly) out += ", write-only";
  return out;
}

// Divides a top-level schema between the two tables: what this accepts goes to attributeTable, the
// rest to argumentTable. An attribute that is both optional and computed therefore counts as an
// argument.
bool computedOnly(const Schema& s) { return s.computed && !s.required && !s.optional; }

// Holds the text of one reference; a new Writer is made for each so that nothing carries over. Set
// forceNewAll before calling argumentTable, which reads it for every row.
struct Writer {
  std::ostringstream out;
  bool forceNewAll = false;  // a resource without update replaces on every change

  void argumentTable(const std::string& prefix, const SchemaMap& schema) {
    // Nested blocks wait here until the table is finished, because a heading between two rows
    // would end it. The pointers lead into schema, which must outlive the call.
    std::vector<std::pair<std::string, const Schema*>> nested;
    out << "| Name | Type | Presence | Default | Description |\n|---|---|---|---|---|\n";
    for (const auto& [name, s] : schema) {
      if (computedOnly(s)) continue;
      std::string desc = s.description;
      if (s.elemBlock) {
        // The queued path is the one the "See" text names, so the reference matches the heading
        // written later.
        nested.emplace_back(prefix + name, &s);
        desc += std::string(desc.empty() ? "" : " ") + "See " + code(prefix + name) + " below.";
      }
      out << "| " << code(name) << " | " << typeName(s) << " | " << presence(s, forceNewAll) << " | "
          << cell(defaultOf(s)) << " | " << cell(desc) << " |\n";
    }
    for (const auto& [path, s] : nested) {
      out << "\n";
      // A map's keys get a flat table; there is no recursion below them.
      if (s->kind == AttrKind::Map) {
        keysTable(path, *s);
        continue;
      }
      out << "### " << code(path) << "\n\n";
      if (s->maxItems == 1)
        out << "At most one block.\n\n";
      else if (s->maxItems > 0)
        out << "At most " << s->maxItems << " blocks.\n\n";
      // The dot extends the path: block "a" holding block "b" yields the headings "a" and then
      // "a.b", both at the same heading level.
      argumentTable(path + ".", s->elemBlock->attributes);
    }
  }

  // A map whose element is a block: the block only names the keys.
  void keysTable(const std::string& path, const Schema& s) {
    out << "### Keys of " << code(path) << "\n\n"
        << "Every entry is held as a string (a bool as \"true\" or \"false\"); keys not listed "
           "here are neither sent nor read back.\n\n"
        << "| Key | Declared type | Description |\n|---|---|---|\n";
    for (const auto& [key, k] : s.elemBlock->attributes)
      out << "| " << code(key) << " | " << kindName(k.kind) << " | " << cell(k.description) << " |\n";
  }

  // An empty idText: the type has no id (an ephemeral resource).
  void attributeTable(const SchemaMap& schema, const std::string& idText) {
    out << "## Attribute Reference\n\n"
        << "| Name | Type | Description |\n|---|---|---|\n";
    if (!idText.empty()) out << "| `id` | string | " << cell(idText) << " |\n";
    std::vector<std::pair<std::string, const Schema*>> nested;
    for (const auto& [name, s] : schema) {
      if (!computedOnly(s)) continue;
      // Besides returning the text, describe queues nested objects in nested, which is why
      // readOnlyBlocks runs only after this loop.
      out << "| " << code(name) << " | " << typeName(s) << " | " << cell(describe(name, s, nested)) << " |\n";
    }
    readOnlyBlocks(nested);
  }

  // A read-only attribute's description; a nested block is listed for later.
  static std::string describe(const std::string& path, const Schema& s,
                              std::vector<std::pair<std::string, const Schema*>>& nested) {
    // A map of blocks gets no section here, in line with typeName, which shows it as a map of
    // strings.
    if (!s.elemBlock || s.kind == AttrKind::Map) return s.description;
    nested.emplace_back(path, &s);
    return s.description + (s.description.empty() ? "" : " ") + "See " + code(path) + " below.";
  }

  // The fields of read-only nested objects, each object under its path.
  void readOnlyBlocks(const std::vector<std::pair<std::string, const Schema*>>& blocks) {
    for (const auto& [path, s] : blocks) {
      // One queue per object keeps its children right behind it: for objects a and b, where a
      // holds c, the sections are a, a.c, b. The recursion ends at a level that queues nothing.
      std::vector<std::pair<std::string, const Schema*>> inner;
      out << "\n### " << code(path) << "\n\n| Name | Type | Description |\n|---|---|---|\n";
      // Unlike attributeTable, this lists each field without asking computedOnly, since the
      // enclosing object is already read-only.
      for (const auto& [name, f] : s->elemBlock->attributes)
        out << "| " << code(name) << " | " << typeName(f) << " | "
            << cell(describe(path + "." + name, f, inner)) << " |\n";
      readOnlyBlocks(inner);
    }
  }
};

std::string resourceReference(const std::string& type, const tfplugin::Resource& r) {
  Writer w;
  // A resource without an update callback can only be replaced, so every argument row is marked
  // so, whatever its own forceNew says.
  w.forceNewAll = !r.update;
  w.out << "## Argument Reference\n\n";
  if (w.forceNewAll)
    w.out << "The resource cannot be changed in place: changing any argument replaces it.\n\n";
  if (!r.exactlyOneOf.empty()) {
    for (const auto& group : r.exactlyOneOf) {
      w.out << "Exactly one of ";
      // Commas between names and "and" before the last: three names give "a, b and c", two give "a
      // and b".
      for (size_t i = 0; i < group.size(); ++i)
        w.out << (i == 0 ? "" : i + 1 == group.size() ? " and " : ", ") << code(group[i]);
      w.out << " is given.\n";
    }
    w.out << "\n";
  }
  if (std::any_of(r.schema.begin(), r.schema.end(), [](const auto& a) { return a.second.writeOnly; }))
    w.out << "A write-only argument is sent to the server and never kept in the plan or the state; it needs "
             "Terraform 1.11 or later (or OpenTofu 1.11 or later).\n\n";
  w.argumentTable("", r.schema);
  w.out << "\n";
  w.attributeTable(r.schema, "The resource's id.");
  w.out << "\n## Import\n\n";
  // The help text has two roles: without a start callback it is the reason why import is
  // impossible, with one it describes the import id. Either way it must read as part of a
  // sentence.
  if (!r.importer.start) {
    w.out << "This resource cannot be imported"
          << (r.importer.help.empty() ? "." : ": " + r.importer.help + ".") << "\n";
  } else {
    w.out << "```shell\nterraform import " << type << ".example <id>\n```\n\n"
          << "The import id is " << r.importer.help << ".";
    if (!r.importer.notRead.empty()) {
      w.out << " The server does not report ";
      for (size_t i = 0; i < r.importer.notRead.size(); ++i) {
        if (i) w.out << (i + 1 == r.importer.notRead.size() ? " and " : ", ");
        w.out << code(r.importer.notRead[i]);
      }
      w.out << ": after an import "
            << (r.importer.notRead.size() == 1 ? "it holds its default" : "they hold their defaults")
            << " (empty where there is none), so a configuration that sets otherwise shows a change on the "
               "first plan.";
    }
    w.out << "\n";
  }
  return w.out.str();
}

// Data sources are documented like resources, without import.
std::map<std::string, std::string> dataSourceReferences(const tfplugin::Provider& p) {
  std::map<std::string, std::string> out;
  for (const auto& [type, d] : p.dataSources) {
    // forceNewAll stays false here, so only an attribute's own forceNew adds "forces replacement".
    Writer w;
    w.out << "## Argument Reference\n\n";
    w.argumentTable("", d.schema);
    w.out << "\n";
    w.attributeTable(d.schema, "The data source's id.");
    out[type] = w.out.str();
  }
  return out;
}

// Ephemeral resources: arguments and results, no id and no import.
std::map<std::string, std::string> ephemeralReferences(const tfplugin::Provider& p) {
  std::map<std::string, std::string> out;
  for (const auto& [type, e] : p.ephemeralResources) {
    Writer w;
    w.out << "## Argument Reference\n\n";
    w.argumentTable("", e.schema);
    w.out << "\n";
    w.attributeTable(e.schema, "");
    w.out << "\nNothing of it is kept in the plan or the state (Terraform 1.10 or later, OpenTofu 1.11 or "
             "later).\n";
    out[type] = w.out.str();
  }
  return out;
}

std::string providerArguments(const SchemaMap& schema) {
  Writer w;
  w.out << "## Argument Reference\n\n"
        << "The Default column names the environment variable that each argument falls back to.\n\n";
  w.argumentTable("", schema);
  return w.out.str();
}

// Only the keys of pages are used. Links are relative to index.md, so "zelvor_put_file" under
// "resources" points to resources/put_file.md.
std::string typeIndex(const std::string& heading, const std::string& dir,
                      const std::map<std::string, std::string>& pages) {
  std::ostringstream out;
  out << "## " << heading << "\n\n";
  for (const auto& [type, page] : pages)
    out << "- [" << code(type) << "](" << dir << "/" << pageName(type) << ".md)\n";
  return out.str();
}

// Both replaceBlock and block build markers from these. Changing them means that markers in
// existing pages are no longer found, and a second block is appended.
const std::string kBegin = "<!-- BEGIN GENERATED ";
const std::string kEnd = "<!-- END GENERATED ";

// The page with the named block's content replaced; false when the page has
// no such block.
bool replaceBlock(std::string& page, const std::string& name, const std::string& content) {
  const std::string begin = kBegin + name + " -->";
  const std::string end = kEnd + name + " -->";
  size_t b = page.find(begin);
  if (b == std::string::npos) return false;
  // The search starts at the opening marker, so an end marker earlier in the page is not taken for
  // this block's.
  size_t e = page.find(end, b);
  if (e == std::string::npos) return false;
  // The replaced span includes both markers, which are written anew. The content must end in a
  // newline, or the end marker would land on its last line.
  page.replace(b, e + end.size() - b, begin + "\n" + content + end);
  return true;
}

// Gives the same text as replaceBlock writes, plus a final newline, so a block appended in one run
// is found unchanged by the next.
std::string block(const std::string& name, const std::string& content) {
  return kBegin + name + " -->\n" + content + kEnd + name + " -->\n";
}

std::string readFile(const fs::path& p) {
  // Binary, like the write in Run::page, so that no newline translation disturbs the exact
  // comparison of old and new text.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Run {
  fs::path docs;
  bool check = false;
  int problems = 0;

  // Each message also counts as a problem, so a single report is enough to make the exit status 1.
  void report(const std::string& text) {
    std::cerr << "zelvor-docgen: " << text << "\n";
    ++problems;
  }

  // Fills the named blocks of one page; `fresh` starts a page that is missing.
  void page(const fs::path& rel, const std::vector<std::pair<std::string, std::string>>& blocks,
            const std::string& fresh) {
    const fs::path p = docs / rel;
    const bool exists = fs::exists(p);
    std::string before = exists ? readFile(p) : "";
    std::string after = exists ? before : fresh;
    for (const auto& [name, content] : blocks) {
      if (!replaceBlock(after, name, content)) {
        // Ends an unfinished last line first; the newline added next then leaves a blank line
        // before the marker.
        if (!after.empty() && after.back() != '\n') after += '\n';
        after += (after.empty() ? "" : "\n") + block(name, content);
      }
    }
    // An unchanged page is not rewritten. A missing one goes on, so that it is created or
    // reported.
    if (exists && after == before) return;
    if (check) {
      report(rel.string() + (exists ? " differs from the schema" : " is missing") +
             "; run scripts/gen-docs.sh and commit the result");
      return;
    }
    // Lets the first page of a new kind create its folder.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << after;
    std::cout << "wrote " << rel.string() << "\n";
  }

  // Pages in a folder that document no type of the provider.
  void strays(const std::string& dir, const std::map<std::string, std::string>& pages) {
    std::set<std::string> expected;
    for (const auto& [type, _] : pages) expected.insert(pageName(type) + ".md");
    // Iterating over a missing folder would throw; without the folder there is nothing stray.
    if (!fs::exists(docs / dir)) return;
    for (const auto& e : fs::directory_iterator(docs / dir)) {
      // Strays are only reported, never deleted, and only in the folder itself, not below it.
      if (e.path().extension() == ".md" && !expected.count(e.path().filename().string()))
        report(dir + "/" + e.path().filename().string() +
               " documents no type the provider has (page names follow the type names)");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Run run;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--check")
      run.check = true;
    else if (a == "-h" || a == "--help") {
      std::cout << "usage: zelvor-docgen [--check] <docs-dir>\n";
      return 0;
    } else
      dir = a;
  }
  if (dir.empty()) {
    std::cerr << "usage: zelvor-docgen [--check] <docs-dir>\n";
    // Status 2 marks wrong usage, apart from the 1 that stands for problems found.
    return 2;
  }
  run.docs = dir;
  tfplugin::Provider p = zelvor::Provider();

  std::map<std::string, std::string> resources;
  for (const auto& [type, r] : p.resources) resources[type] = resourceReference(type, r);
  std::map<std::string, std::string> dataSources = dataSourceReferences(p);

  std::string index = typeIndex("Resources", "resources", resources);
  // Empty kinds get no heading in the index; the resources heading is always written.
  if (!dataSources.empty()) index += "\n" + typeIndex("Data Sources", "data-sources", dataSources);
  std::map<std::string, std::string> ephemerals = ephemeralReferences(p);
  if (!ephemerals.empty())
    index += "\n" + typeIndex("Ephemeral Resources", "ephemeral-resources", ephemerals);
  // On a page without markers the blocks are appended in this order, arguments before the lists of
  // types.
  run.page("index.md", {{"arguments", providerArguments(p.schema)}, {"resources", index}},
           "# Zelvor provider\n\n");
  for (const auto& [type, ref] : resources)
    run.page(fs::path("resources") / (pageName(type) + ".md"), {{"reference", ref}}, "# " + type + "\n\n");
  for (const auto& [type, ref] : dataSources)
    run.page(fs::path("data-sources") / (pageName(type) + ".md"), {{"reference", ref}}, "# " + type + "\n\n");
  for (const auto& [type, ref] : ephemerals)
    run.page(fs::path("ephemeral-resources") / (pageName(type) + ".md"), {{"reference", ref}},
             "# " + type + " (ephemeral)\n\n");
  run.strays("resources", resources);
  run.strays("data-sources", dataSources);
  run.strays("ephemeral-resources", ephemerals);
  // Outside --check, pages that were rewritten do not count as problems, but a stray page still
  // makes the status 1.
  return run.problems == 0 ? 0 : 1;
}
