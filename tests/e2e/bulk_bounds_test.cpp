// What an unset bulk_refresh's listings may hold, met with bounds small
// enough for a test, in the plug-in's own code against the simulator: a kind
// with more objects than a listing may hold is read one by one after its
// count; a listing that passes the budget of held text is dropped while it
// is fetched, and its kind read one by one; a listed object leaves the
// listing (and its memory) when its refresh takes it.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "APIFiles/APIClient.h"
#include "e2e_harness.h"
#include "tfplugin/resource_state.h"
#include "zelvor/bulk_refresh.h"
#include "zelvor/resources.h"

namespace {

using nlohmann::json;
using tfplugin::ResourceState;
using tfplugin::Value;
using zelvor::object::BulkReads;
using zelvor::object::ListingBounds;

class BulkBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = e2e::StartSimOnFreeLoopback(opts_);
    work_ = std::make_unique<e2e::WorkDir>();
    // The client pins the simulator's certificate in the working directory.
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    cwd_ = here;
    ASSERT_EQ(::chdir(work_->path().c_str()), 0);
    api::ApiClientArgs args = api::defaultClientArgs();
    args.Server = sim_->host();
    args.Context = "web_api";
    client_ = std::make_unique<api::ApiClient>(args);
    auto [reply, err] = client_->Login(opts_.user, opts_.password, false, "", false);
    ASSERT_FALSE(err) << err->text;
    ASSERT_TRUE(reply.Success) << reply.ErrorMsg;
    // Another administrator's networks, published: the listing's whole kind.
    for (int n = 0; n < 3; ++n) {
      json made = sim_->call("add-network", {{"name", "b" + std::to_string(n)},
                                             {"subnet4", "10.3." + std::to_string(n) + ".0"},
                                             {"mask-length4", 24}});
      uids_.push_back(made.at("uid"));
    }
    sim_->call("publish", json::object());
  }
  void TearDown() override {
    client_.reset();
    if (!cwd_.empty()) {
      EXPECT_EQ(::chdir(cwd_.c_str()), 0);
    }
  }

  // A refresh of network `n` through `reads`: the object, when the listing
  // answers it.
  std::optional<json> refresh(BulkReads& reads, int n) {
    const auto& kind = zelvor::networkKind();
    ResourceState state(&kind.schema, Value::Object({{"id", Value::String(uids_[n])}}), Value::Null());
    tfplugin::Diagnostics diags;
    std::optional<json> found = reads.find(kind, tfplugin::CallContext(), state, *client_, diags);
    EXPECT_FALSE(diags.hasError());
    return found;
  }
  std::vector<json> listed() const {
    std::vector<json> out;
    for (const auto& r : sim_->requests())
      if (r["command"] == "show-networks") out.push_back(r["body"]);
    return out;
  }

  simtest::SimOptions opts_;
  std::unique_ptr<simtest::SimProcess> sim_;
  std::unique_ptr<e2e::WorkDir> work_;
  std::string cwd_;
  std::unique_ptr<api::ApiClient> client_;
  std::vector<std::string> uids_;
};

TEST_F(BulkBoundsTest, AKindBeyondTheBoundsIsReadOneByOne) {
  struct Case {
    const char* what;
    ListingBounds bounds;
    size_t listRequests;  // the count, and the listing's page when fetched
    bool fromListing;     // the second and third refreshes are answered by it
  };
  const Case cases[] = {
      {"within the bounds", {}, 2, true},
      {"more objects than a listing may hold", {.maxListed = 2}, 1, false},
      {"a page passes the budget of held text", {.heldBudget = 100}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->clearRequests();
    BulkReads reads(BulkReads::Mode::Adaptive, c.bounds);
    EXPECT_FALSE(refresh(reads, 0)) << "the first refresh reads its own object";
    for (int n = 1; n < 3; ++n) {
      std::optional<json> got = refresh(reads, n);
      ASSERT_EQ(got.has_value(), c.fromListing) << n;
      if (got) {
        EXPECT_EQ(got->at("name"), "b" + std::to_string(n));
      }
    }
    auto requests = listed();
    ASSERT_EQ(requests.size(), c.listRequests);
    EXPECT_EQ(requests[0]["limit"], 1);
    EXPECT_EQ(reads.fetches(), c.listRequests > 1 ? 1 : 0);
    // What is left held: the first network, which its refresh read by itself.
    if (c.fromListing) {
      EXPECT_GT(reads.held(), 0u);
      ASSERT_TRUE(refresh(reads, 0));
      EXPECT_FALSE(refresh(reads, 1)) << "taken: a second refresh asks the server";
    }
    EXPECT_EQ(reads.held(), 0u);
  }
}

}  // namespace
