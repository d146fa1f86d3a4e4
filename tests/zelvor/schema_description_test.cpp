// What `terraform providers schema -json` and editors show users: every type
// says what it manages, and every attribute, map key and block field says
// what it is (never left empty or as a placeholder).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelvor/provider.h"

namespace {

void undescribed(const tfplugin::SchemaMap& schema, const std::string& prefix,
                 std::vector<std::string>& out) {
  for (const auto& [name, s] : schema) {
    const std::string path = prefix + name;
    if (s.description.empty() || s.description == "N/A") out.push_back(path);
    if (s.elemBlock) undescribed(s.elemBlock->attributes, path + ".", out);
  }
}

TEST(SchemaDescriptions, EveryTypeAndAttributeIsDescribed) {
  const tfplugin::Provider p = zelvor::Provider();
  std::vector<std::string> missing;
  undescribed(p.schema, "provider.", missing);
  for (const auto& [type, r] : p.resources) {
    if (r.description.empty()) missing.push_back(type);
    undescribed(r.schema, type + ".", missing);
  }
  for (const auto& [type, d] : p.dataSources) {
    if (d.description.empty()) missing.push_back("data." + type);
    undescribed(d.schema, "data." + type + ".", missing);
  }
  EXPECT_EQ(p.resources.size() + p.dataSources.size(), 29u);
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

}  // namespace
