// bulk_refresh: a refresh answered from one listing of its kind gives the
// state a refresh of each object gives, drift included, whether the setting
// forces listings or is left to the provider; unset, a kind is listed only
// once its refreshes outnumber the listing's pages; a listing that fails
// fails the refreshes with its error when forced, and leaves them to
// per-object reads otherwise; reads at once make one listing; only
// refreshes use it.
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"

namespace {

using namespace objtest;
using ::testing::HasSubstr;

const Attrs kBulkOn = {{"bulk_refresh", Value::Bool(true)}};
const Attrs kBulkOff = {{"bulk_refresh", Value::Bool(false)}};
const Attrs kBulkUnset = {};

// The two ways a run may list: forced, and chosen by the provider. Unset,
// the first refresh of a kind reads its own object and asks the list command
// for a count beside it; a kind of at most 500 objects (one page) is listed
// by its second refresh.
struct ListingMode {
  const char* name;
  Attrs provider;
  bool counts;  // the list command is asked for a count before the listing
};
const ListingMode kListingModes[] = {{"bulk_refresh = true", kBulkOn, false},
                                     {"bulk_refresh unset", kBulkUnset, true}};

struct Kind {
  std::string type;
  std::string word;         // "show-<word>" reads one object
  std::string listCommand;  // what a bulk refresh lists them with
  // The attributes of object `name`, the i-th of its kind.
  std::function<Attrs(const std::string& name, int i)> attrs;
};

Value block(const Attrs& fields) { return Value::Object(fields); }

std::vector<Kind> kinds() {
  auto named = [](Attrs extra) {
    return [extra](const std::string& name, int) {
      Attrs a = extra;
      a["name"] = Value::String(name);
      return a;
    };
  };
  return {
      {"zelvor_management_network", "network", "show-networks",
       [](const std::string& name, int i) {
         return Attrs{
             {"name", Value::String(name)},
             {"subnet4", Value::String("10.77." + std::to_string(i) + ".0")},
             {"mask_length4", Value::Number(int64_t{24})},
             {"tags", Value::StringSet({"bulk"})},
             {"nat_settings", Value::StringMap({{"auto_rule", "true"},
                                                {"method", "static"},
                                                {"ipv4_address", "192.0.2." + std::to_string(50 + i)}})}};
       }},
      {"zelvor_management_host", "host", "show-hosts",
       [](const std::string& name, int i) {
         return Attrs{
             {"name", Value::String(name)},
             {"ipv4_address", Value::String("192.0.2." + std::to_string(10 + i))},
             {"interfaces", Value::List({block({{"name", Value::String("if0")},
                                                {"subnet4", Value::String("10.1.0.0")},
                                                {"mask_length4", Value::Number(int64_t{16})}})})},
             // The protector, named by name and answered as a uid, is
             // a second look-up the listing cannot answer.
             {"host_servers",
              Value::List({block({{"web_server", Value::Bool(true)},
                                  {"web_server_config",
                                   Value::List({block({{"protected_by", Value::String("mgmt-gw")}})})}})})}};
       }},
      {"zelvor_management_address_range", "address-range", "show-address-ranges",
       [](const std::string& name, int i) {
         return Attrs{{"name", Value::String(name)},
                      {"ipv4_address_first", Value::String("10.88." + std::to_string(i) + ".1")},
                      {"ipv4_address_last", Value::String("10.88." + std::to_string(i) + ".9")}};
       }},
      {"zelvor_management_group", "group", "show-groups",
       named({{"members", Value::StringSet({"bulk-member"})}})},
      {"zelvor_management_service_tcp", "service-tcp", "show-services-tcp",
       [](const std::string& name, int i) {
         return Attrs{{"name", Value::String(name)},
                      {"port", Value::String(std::to_string(7000 + i))},
                      {"aggressive_aging", Value::StringMap({{"enable", "true"}, {"timeout", "300"}})}};
       }},
      {"zelvor_management_service_udp", "service-udp", "show-services-udp",
       [](const std::string& name, int i) {
         return Attrs{{"name", Value::String(name)}, {"port", Value::String(std::to_string(7100 + i))}};
       }},
      {"zelvor_management_service_group", "service-group", "show-service-groups",
       named({{"members", Value::StringSet({"https"})}})},
      {"zelvor_management_package", "package", "show-packages",
       named({{"threat_prevention", Value::Bool(false)}})},
      {"zelvor_management_access_rule", "access-rule", "show-access-rulebase",
       named({{"layer", Value::String("Network")},
              {"position", Value::StringMap({{"bottom", "bottom"}})},
              {"action", Value::String("Accept")},
              {"source", Value::StringSet({"bulk-member"})}})},
      {"zelvor_management_threat_indicator", "threat-indicator", "show-threat-indicators",
       named({{"observables", Value::List({block({{"name", Value::String("o1")},
                                                  {"url", Value::String("http://bad.example")}})})},
              {"tags", Value::StringSet({"bulk"})}})},
  };
}

class BulkRefreshTest : public ObjectTest {
 protected:
  // How the session addresses an instance's object outside Terraform.
  static json addressOf(const Kind& k, const Value& state) {
    if (k.word == "threat-indicator") return json{{"name", attr(state, "name").asString()}};
    json a = {{"uid", idOf(state)}};
    if (k.word == "access-rule") a["layer"] = "Network";
    return a;
  }

  // A command in the plug-in's own session, as another client of that
  // session would send it: the objects are not published yet.
  json inSession(const std::string& command, const json& body) {
    const std::string sid = json::parse(work().read("sid.json")).at("sid");
    std::string status;
    json reply =
        json::parse(sim().post("/web_api/" + command, body.dump(),
                               {{"Content-Type", "application/json"}, {"X-zlvr-sid", sid}}, &status));
    EXPECT_EQ(status, "200 OK") << command << " " << body << ": " << reply;
    return reply;
  }

  // `count` networks, <prefix>0, <prefix>1, ..., at 10.<octet>.<n>.0/24.
  std::vector<Value> createNetworks(const std::string& prefix, int octet, int count) {
    std::vector<Value> out;
    for (int n = 0; n < count; ++n) {
      out.push_back(
          create("zelvor_management_network",
                 {{"name", Value::String(prefix + std::to_string(n))},
                  {"subnet4", Value::String("10." + std::to_string(octet) + "." + std::to_string(n) + ".0")},
                  {"mask_length4", Value::Number(int64_t{24})}}));
    }
    return out;
  }

  // Networks of another administrator, published: `count` of them make the
  // listing of networks ceil((count + own) / 500) pages long.
  void othersNetworks(int count) {
    for (int n = 0; n < count; ++n) {
      sim().call("add-network",
                 {{"name", "other" + std::to_string(n)},
                  {"subnet4", "10.6." + std::to_string(n / 256) + "." + std::to_string(n % 256)},
                  {"mask-length4", 32}});
    }
    sim().call("publish", json::object());
  }

  std::vector<Value> refreshAll(const std::string& type, const std::vector<Value>& states) {
    std::vector<Value> out;
    for (const Value& s : states) {
      auto r = tf().refresh(type, s);
      EXPECT_TRUE(r.ok()) << type << ": " << r;
      out.push_back(r.newState);
    }
    return out;
  }
};

// Every kind: three objects, one changed and one deleted outside Terraform,
// refreshed one object at a time and then from the listing: the same states,
// the drift seen, and the listing fetched once with a "show-" only for the
// object that is gone (and, unset, the first object, read while the kind is
// counted).
TEST_F(BulkRefreshTest, SameStatesAsPerObjectRefreshForEveryKind) {
  create("zelvor_management_network", {{"name", Value::String("bulk-member")},
                                       {"subnet4", Value::String("10.66.0.0")},
                                       {"mask_length4", Value::Number(int64_t{24})}});
  std::map<std::string, std::vector<Value>> created;
  int i = 0;
  for (const Kind& k : kinds()) {
    for (const char* role : {"keep", "drift", "gone"})
      created[k.type].push_back(create(k.type, k.attrs(k.word + "-" + role, i++)));
    ASSERT_FALSE(HasFailure()) << k.type;
  }
  for (const Kind& k : kinds()) {
    json drift = addressOf(k, created[k.type][1]);
    drift["comments"] = "changed outside Terraform";
    inSession("set-" + k.word, drift);
    inSession("delete-" + k.word, addressOf(k, created[k.type][2]));
  }

  std::map<std::string, std::vector<Value>> perObject;
  sim().clearRequests();
  ASSERT_TRUE(newRun(kBulkOff).ok());
  for (const Kind& k : kinds()) {
    perObject[k.type] = refreshAll(k.type, created[k.type]);
    EXPECT_TRUE(sent(k.listCommand).empty()) << k.type;
  }
  EXPECT_EQ(sent("show-object").size(), 2u);  // each host still there asks for its protector

  for (const ListingMode& mode : kListingModes) {
    SCOPED_TRACE(mode.name);
    sim().clearRequests();
    ASSERT_TRUE(newRun(mode.provider).ok());
    for (const Kind& k : kinds()) {
      SCOPED_TRACE(k.type);
      std::vector<Value> bulk = refreshAll(k.type, created[k.type]);
      ASSERT_EQ(bulk.size(), 3u);
      for (size_t n = 0; n < 3; ++n) EXPECT_EQ(bulk[n], perObject[k.type][n]) << n;
      EXPECT_EQ(attr(bulk[1], "comments").asString(), "changed outside Terraform");
      EXPECT_TRUE(bulk[2].isNull());
      EXPECT_FALSE(bulk[0].isNull());
      auto listed = sent(k.listCommand);
      ASSERT_EQ(listed.size(), mode.counts ? 2u : 1u);
      if (mode.counts) {
        EXPECT_EQ(listed[0]["body"]["limit"], 1);
        EXPECT_EQ(listed[0]["body"]["details-level"], "uid");
      }
      EXPECT_EQ(listed.back()["body"]["details-level"], "full");
      EXPECT_EQ(listed.back()["body"]["limit"], 500);
      // Only the deleted object, absent from the listing, is asked for
      // (and, while the kind is counted, the first).
      std::vector<json> asked;
      for (const auto& req : sent("show-" + k.word)) asked.push_back(req["body"]);
      std::vector<json> expected;
      if (mode.counts) expected.push_back(addressOf(k, created[k.type][0]));
      expected.push_back(addressOf(k, created[k.type][2]));
      EXPECT_EQ(asked, expected);
    }
    // Three hosts name one protector: asked once instead of once a host.
    EXPECT_EQ(sent("show-object").size(), 1u);
  }
}

// A page that fails, the second refused or the first cut off: the
// refreshes of that kind fail with that page's error (not "not found",
// their state kept), and no further listing is tried in the run; other
// kinds are unaffected.
TEST_F(BulkRefreshTest, AFailedPageFailsTheReadsWithItsError) {
  const std::vector<Value> states = createNetworks("net", 5, 3);
  Value udp =
      create("zelvor_management_service_udp", {{"name", Value::String("u1")}, {"port", Value::String("99")}});
  othersNetworks(510);  // enough for a second page
  struct Case {
    const char* what;
    json fault;
    size_t pages;
    const char* error;
  };
  const Case cases[] = {
      {"second page refused",
       {{"kind", "status-500"}, {"after", 1}},
       2,
       "An internal error occurred on the server"},
      {"first page cut off", {{"kind", "drop-before-reply"}}, 1, "show-networks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json fault = c.fault;
    fault["command"] = "show-networks";
    sim().admin("fault", fault);
    sim().clearRequests();
    ASSERT_TRUE(newRun(kBulkOn).ok());
    for (const Value& s : states) {
      auto r = tf().refresh("zelvor_management_network", s);
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(errorText(r), HasSubstr(c.error));
      EXPECT_EQ(r.newState, s);
    }
    auto pages = sent("show-networks");
    ASSERT_EQ(pages.size(), c.pages);
    EXPECT_EQ(pages.back()["body"]["offset"], 500 * (c.pages - 1));
    EXPECT_TRUE(sent("show-network").empty());
    auto r = tf().refresh("zelvor_management_service_udp", udp);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(attr(r.newState, "port").asString(), "99");
  }
}

// Twenty refreshes at once, while the listing (unset: and the count) is slow
// to come: one listing, and, unset, one "show-" for the refresh that read
// its own object while the kind was counted.
TEST_F(BulkRefreshTest, ConcurrentReadsOfAKindMakeOneFetch) {
  const std::vector<Value> states = createNetworks("c", 7, 20);
  sim().admin("latency", {{"commands", {{"show-networks", 300}}}});
  for (const ListingMode& mode : kListingModes) {
    SCOPED_TRACE(mode.name);
    sim().clearRequests();
    ASSERT_TRUE(newRun(mode.provider).ok());
    std::vector<std::future<tfclient::ReadResult>> reads;
    for (const Value& s : states)
      reads.push_back(
          std::async(std::launch::async, [&, s] { return tf().refresh("zelvor_management_network", s); }));
    for (size_t n = 0; n < reads.size(); ++n) {
      auto r = reads[n].get();
      ASSERT_TRUE(r.ok()) << r;
      EXPECT_EQ(r.newState, states[n]);
    }
    EXPECT_EQ(sent("show-networks").size(), mode.counts ? 2u : 1u);
    EXPECT_EQ(sent("show-network").size(), mode.counts ? 1u : 0u);
  }
}

// Unset, a kind is read one by one while its refreshes do not outnumber the
// pages its listing takes (here two: 514 networks), and listed by the first
// refresh that does; false never lists. The states are the same each way.
TEST_F(BulkRefreshTest, UnsetListsAKindOnceItsRefreshesOutnumberItsPages) {
  const std::vector<Value> states = createNetworks("p", 9, 4);
  othersNetworks(510);
  struct Case {
    const char* what;
    Attrs provider;
    size_t refreshes, shown, listed;
  };
  const Case cases[] = {
      {"two refreshes, as many as the pages: one by one", kBulkUnset, 2, 2, 1},
      {"four refreshes: the third lists", kBulkUnset, 4, 2, 3},
      {"false: one by one however many", kBulkOff, 4, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().clearRequests();
    ASSERT_TRUE(newRun(c.provider).ok());
    const std::vector<Value> some(states.begin(), states.begin() + c.refreshes);
    EXPECT_EQ(refreshAll("zelvor_management_network", some), some);
    EXPECT_EQ(sent("show-network").size(), c.shown);
    auto listed = sent("show-networks");
    ASSERT_EQ(listed.size(), c.listed);
    if (c.listed > 0) {
      EXPECT_EQ(listed[0]["body"]["limit"], 1);
    }
    for (size_t n = 1; n < c.listed; ++n) EXPECT_EQ(listed[n]["body"]["offset"], 500 * (n - 1));
    endRun();
    if (c.listed > 0) {
      EXPECT_THAT(pluginLog(), HasSubstr("show-networks holds 514 objects, 2 pages of 500"));
    }
  }
}

// Unset, a listing that fails is no failure of the refresh: the kind is then
// read one object at a time, as without listings.
TEST_F(BulkRefreshTest, UnsetFallsBackToReadsOneByOneWhenTheListingFails) {
  const std::vector<Value> states = createNetworks("f", 5, 3);
  // The count passes; the listing's first page, asked by the second refresh, fails.
  sim().admin("fault", {{"kind", "status-500"}, {"after", 1}, {"command", "show-networks"}});
  sim().clearRequests();
  ASSERT_TRUE(newRun(kBulkUnset).ok());
  EXPECT_EQ(refreshAll("zelvor_management_network", states), states);
  EXPECT_EQ(sent("show-networks").size(), 2u);
  EXPECT_EQ(sent("show-network").size(), 3u);
}

// The read that ends an update asks the server, though the run has listed
// the kind: the state shows the change, not the listing's older copy.
TEST_F(BulkRefreshTest, OnlyRefreshesUseTheListing) {
  Attrs attrs = {{"name", Value::String("u1")},
                 {"subnet4", Value::String("10.8.0.0")},
                 {"mask_length4", Value::Number(int64_t{24})}};
  Value state = create("zelvor_management_network", attrs);
  sim().clearRequests();
  ASSERT_TRUE(newRun(kBulkOn).ok());
  auto r = tf().refresh("zelvor_management_network", state);
  ASSERT_TRUE(r.ok()) << r;
  attrs["comments"] = Value::String("after the listing");
  Value updated = update("zelvor_management_network", r.newState, attrs);
  EXPECT_EQ(attr(updated, "comments").asString(), "after the listing");
  EXPECT_EQ(lastBody("show-network"), json({{"uid", idOf(state)}}));
  Value made = create("zelvor_management_network", {{"name", Value::String("u2")},
                                                    {"subnet4", Value::String("10.8.1.0")},
                                                    {"mask_length4", Value::Number(int64_t{24})}});
  EXPECT_EQ(lastBody("show-network"), json({{"uid", idOf(made)}}));
  EXPECT_EQ(sent("show-networks").size(), 1u);
}

}  // namespace
