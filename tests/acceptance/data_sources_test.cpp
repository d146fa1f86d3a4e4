// Every data source through the real CLI: objects another administrator
// made (or the server ships with) are read and used by resources of this
// configuration, which applies, plans clean and destroys.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acceptance.h"

namespace {

using acc::json;

struct DataCase {
  const char* type;   // data source type
  const char* word;   // the server's word for the kind ("" when nothing is added)
  json add;           // what the other administrator adds
  const char* query;  // the data block's arguments
};

// In `query`, "@uid" stands for the uid the server gave the object.
const std::vector<DataCase>& dataCases() {
  static const std::vector<DataCase> cases = {
      {"zelvor_management_network",
       "network",
       {{"name", "ds-net"}, {"subnet4", "10.40.0.0"}, {"mask-length4", 24}},
       "uid = \"@uid\""},
      {"zelvor_management_host",
       "host",
       {{"name", "ds-host"}, {"ipv4-address", "10.40.1.1"}},
       "name = \"ds-host\""},
      {"zelvor_management_address_range",
       "address-range",
       {{"name", "ds-range"}, {"ipv4-address-first", "10.40.2.1"}, {"ipv4-address-last", "10.40.2.9"}},
       "name = \"ds-range\""},
      {"zelvor_management_group", "group", {{"name", "ds-group"}, {"members", {"ds-net"}}}, "uid = \"@uid\""},
      {"zelvor_management_service_tcp",
       "service-tcp",
       {{"name", "ds-tcp"}, {"port", "8080"}},
       "name = \"ds-tcp\""},
      {"zelvor_management_service_udp",
       "service-udp",
       {{"name", "ds-udp"}, {"port", "5353"}},
       "name = \"ds-udp\""},
      {"zelvor_management_service_group",
       "service-group",
       {{"name", "ds-services"}, {"members", {"ds-tcp"}}},
       "name = \"ds-services\""},
      {"zelvor_management_package", "package", {{"name", "ds-package"}}, "name = \"ds-package\""},
      {"zelvor_management_access_rule",
       "access-rule",
       {{"name", "ds-rule"}, {"layer", "Network"}, {"position", "top"}, {"action", "Accept"}},
       "layer = \"Network\"\n  name = \"ds-rule\""},
      {"zelvor_management_threat_indicator",
       "threat-indicator",
       {{"name", "ds-indicator"},
        {"observables", {{{"name", "ds-bad-host"}, {"ip-address", "198.51.100.7"}}}}},
       "name = \"ds-indicator\""},
      {"zelvor_management_objects", "", json(), "type = \"simple-gateway\"\n  filter = \"gw1\""},
  };
  return cases;
}

// Resources that use every data source above (`d` is the data source of
// each type, named "d").
const char* kConsumers = R"(
resource "zelvor_management_group" "uses" {
  name = "uses-objects"
  members = [
    data.zelvor_management_network.d.name,
    data.zelvor_management_host.d.name,
    data.zelvor_management_address_range.d.name,
    data.zelvor_management_group.d.name,
  ]
}

resource "zelvor_management_service_group" "uses" {
  name = "uses-services"
  members = [
    data.zelvor_management_service_tcp.d.name,
    data.zelvor_management_service_udp.d.name,
    data.zelvor_management_service_group.d.name,
  ]
}

resource "zelvor_management_access_rule" "uses" {
  layer      = data.zelvor_management_access_rule.d.layer
  position   = { below = data.zelvor_management_access_rule.d.uid }
  name       = "uses-rule"
  install_on = [for gw in data.zelvor_management_objects.d.objects : gw.name]
  action     = "Accept"
}

resource "zelvor_management_network" "uses" {
  name         = "uses-net"
  subnet4      = "10.41.0.0"
  mask_length4 = 24
  comments     = "${data.zelvor_management_package.d.name} ${data.zelvor_management_threat_indicator.d.action}"
}
)";

class DataSourceTest : public acc::AcceptanceTest {};

TEST_F(DataSourceTest, EveryDataSourceIsReadAndUsedByAResource) {
  // What the data sources find: another administrator's published objects.
  std::map<std::string, std::string> uids;  // data source type -> uid
  for (const auto& c : dataCases()) {
    if (!*c.word) continue;
    std::string status;
    json r = asOtherAdmin("add-" + std::string(c.word), c.add, &status);
    ASSERT_EQ(status, "200 OK") << c.word << ": " << r.dump();
  }
  ASSERT_NO_FATAL_FAILURE(publishAsOtherAdmin());
  std::string main;
  for (const auto& c : dataCases()) {
    std::string query = c.query;
    if (*c.word) {
      json show = {{"name", c.add["name"]}};
      if (c.add.contains("layer")) show["layer"] = c.add["layer"];
      std::string status;
      json r = asOtherAdmin("show-" + std::string(c.word), show, &status);
      ASSERT_EQ(status, "200 OK") << c.word << ": " << r.dump();
      uids[c.type] = r.value("uid", "");
      if (auto at = query.find("@uid"); at != std::string::npos) query.replace(at, 4, uids[c.type]);
    }
    main += "data \"" + std::string(c.type) + "\" \"d\" {\n  " + query + "\n}\n\n";
    // What identifies the object (its other values change as this
    // configuration adds it to groups).
    // (The threat indicator's data source knows it by name alone.)
    const std::string d = "data." + std::string(c.type) + ".d";
    const std::string what = !*c.word ? d + ".objects"
                             : std::string(c.type) != "zelvor_management_threat_indicator"
                                 ? "{ uid = " + d + ".uid, name = " + d + ".name }"
                                 : "{ name = " + d + ".name }";
    main += "output \"" + std::string(c.type) + "\" {\n  value = " + what + "\n}\n\n";
  }
  writeProvider();
  ws().write("main.tf", main + kConsumers);
  ASSERT_TRUE(init());
  ASSERT_TRUE(apply());

  acc::CliRun out = tf({"output", "-json", "-no-color"});
  ASSERT_EQ(out.status, 0) << out;
  json outputs = json::parse(out.output.substr(out.output.find('{')), nullptr, false);
  ASSERT_FALSE(outputs.is_discarded()) << out;
  for (const auto& c : dataCases()) {
    SCOPED_TRACE(c.type);
    const json& v = outputs[c.type]["value"];
    if (*c.word) {
      if (v.contains("uid")) {
        EXPECT_EQ(v.value("uid", ""), uids[c.type]) << v.dump();
      }
      EXPECT_EQ(v.value("name", ""), c.add.value("name", "")) << v.dump();
    } else {
      ASSERT_EQ(v.size(), 1u) << v.dump();
      EXPECT_EQ(v[0].value("name", ""), "gw1") << v.dump();
    }
  }
  // The resources were made with what the data sources read.
  auto state = resources();
  EXPECT_EQ(state["zelvor_management_network.uses"].value("comments", ""), "ds-package Prevent");
  EXPECT_EQ(state["zelvor_management_access_rule.uses"]["install_on"], json::array({"gw1"}));

  ASSERT_TRUE(planClean());
  ASSERT_TRUE(destroy());
}

}  // namespace
