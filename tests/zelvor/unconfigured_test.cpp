// Every callback of every resource type before the provider is configured:
// the ones that would reach the server refuse with one error, and the ones
// that never send anything (a command's refresh and destroy, an appliance
// setting's destroy, the file's refresh) do their local part all the same.
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tfplugin/resource_state.h"
#include "zelvor/provider.h"
#include "zelvor/resource_base.h"

namespace {

using tfplugin::ResourceState;
using tfplugin::Value;

// An instance of the type with only its id set.
Value withId(const tfplugin::SchemaMap& schema, const std::string& id) {
  std::map<std::string, Value> attrs;
  for (const auto& [name, s] : schema) attrs[name] = Value::Null();
  attrs["id"] = Value::String(id);
  return Value::Object(attrs);
}

TEST(Unconfigured, CallbacksThatWouldSendRefuseAndTheOthersStayLocal) {
  const std::set<std::string> commands = {"zelvor_management_publish", "zelvor_management_logout",
                                          "zelvor_management_run_ips_update",
                                          "zelvor_management_install_policy", "zelvor_management_login"};
  const std::set<std::string> appliance = {"zelvor_hostname", "zelvor_put_file", "zelvor_physical_interface"};
  const tfplugin::Provider p = zelvor::Provider();
  for (const auto& [type, r] : p.resources) {
    SCOPED_TRACE(type);
    const bool command = commands.count(type) > 0;
    const bool local = command || appliance.count(type) > 0;
    // Runs a callback with no configured provider: what it reported.
    auto run = [](const tfplugin::ResourceFunc& f, ResourceState& state) {
      tfplugin::ResourceResponse resp{state, {}};
      f(tfplugin::CallContext(), tfplugin::ResourceRequest{nullptr}, resp);
      return resp.diagnostics;
    };
    auto refused = [](const tfplugin::Diagnostics& result) {
      return result.hasError() && result.firstError()->text == zelvor::kNotConfigured;
    };

    ResourceState created(&r.schema, Value::Null(), withId(r.schema, ""));
    EXPECT_TRUE(refused(run(r.create, created)));
    EXPECT_EQ(created.resourceId(), "");

    ResourceState read(&r.schema, withId(r.schema, "x"), withId(r.schema, "x"));
    const tfplugin::Diagnostics readResult = run(r.read, read);
    // The publish's refresh reads its session's count of changes.
    if ((command && type != "zelvor_management_publish") || type == "zelvor_put_file") {
      EXPECT_FALSE(readResult.hasError()) << readResult.firstError()->text;
      EXPECT_EQ(read.resourceId(), "x");
    } else {
      EXPECT_TRUE(refused(readResult));
    }

    // The publish's update only changes when it publishes: it sends nothing.
    if (r.update && type != "zelvor_management_publish") {
      ResourceState updated(&r.schema, withId(r.schema, "x"), withId(r.schema, "x"));
      EXPECT_TRUE(refused(run(r.update, updated)));
    }

    ResourceState deleted(&r.schema, withId(r.schema, "x"), Value::Null());
    const tfplugin::Diagnostics deleteResult = run(r.del, deleted);
    if (local) {
      EXPECT_FALSE(deleteResult.hasError()) << deleteResult.firstError()->text;
      EXPECT_EQ(deleted.resourceId(), "");
    } else {
      EXPECT_TRUE(refused(deleteResult));
      EXPECT_EQ(deleted.resourceId(), "x");
    }
  }
}

}  // namespace
