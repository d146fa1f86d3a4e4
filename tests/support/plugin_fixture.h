// A fresh working directory per test and launch options for the test
// provider, so that tests running side by side never share files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tfclient.h"

#ifndef TFPLUGIN_TEST_PROVIDER
#define TFPLUGIN_TEST_PROVIDER ""
#endif

namespace tfclient {

class PluginFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STRNE(TFPLUGIN_TEST_PROVIDER, "") << "tfplugin-test-provider is not part of this build";
    std::string tmpl = (std::filesystem::temp_directory_path() / "tfclient-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    workDir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(workDir_, ec);
  }

  LaunchOptions options() const {
    LaunchOptions o;
    o.binary = TFPLUGIN_TEST_PROVIDER;
    o.workDir = workDir_;
    return o;
  }
  const std::string& workDir() const { return workDir_; }

 private:
  std::string workDir_;
};

}  // namespace tfclient
