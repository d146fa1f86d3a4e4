// Every directory of examples/, as a new user runs it: init, apply, a plan
// that finds nothing to do (and changes nothing on the server), destroy.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acceptance.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> exampleDirs() {
  std::vector<std::string> out;
  for (const auto& d : fs::directory_iterator(fs::path(ZELVOR_SOURCE_DIR) / "examples"))
    if (d.is_directory()) out.push_back(d.path().filename().string());
  // directory_iterator gives entries in an unspecified order; sorting keeps the order of the test
  // cases the same on every machine.
  std::sort(out.begin(), out.end());
  return out;
}

class ExampleTest : public acc::AcceptanceTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ExampleTest, AppliesPlansCleanAndDestroys) {
  const fs::path dir = fs::path(ZELVOR_SOURCE_DIR) / "examples" / GetParam();
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    const std::string name = f.path().filename().string();
    // extension() of "main.tf.json" is only ".json", so the 8-character suffix is compared by
    // hand; "terraform.tfvars.json" ends in "ars.json" and is skipped.
    const bool json = name.size() > 8 && name.substr(name.size() - 8) == ".tf.json";
    if (!f.is_regular_file() || (f.path().extension() != ".tf" && !json)) continue;
    // The example runs from a copy, which keeps its source directory free of state files.
    // copy_file throws if the workspace already holds a file of that name.
    fs::copy_file(f.path(), fs::path(ws().dir()) / name);
    ++files;
  }
  ASSERT_GT(files, 0u) << dir << " holds no configuration";
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());
  // An apply that creates nothing also succeeds, so the state must list something.
  ASSERT_FALSE(stateList().empty());
  ASSERT_TRUE(planChangesNothing());
  ASSERT_TRUE(destroy());
}

INSTANTIATE_TEST_SUITE_P(EveryDirectory, ExampleTest, ::testing::ValuesIn(exampleDirs()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           // Test names may hold only letters, digits and underscores: "a-b"
                           // becomes "a_b". Directories "a-b" and "a_b" would collide, and names
                           // must be unique.
                           std::replace_if(
                               n.begin(), n.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return n;
                         });

}  // namespace
