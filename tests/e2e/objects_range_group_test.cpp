// zelvor_management_address_range, zelvor_management_group and
// zelvor_management_service_group end to end.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"

namespace {

using namespace objtest;
using ::testing::HasSubstr;

// Supplies the two request flags for both add and set bodies. Color is left to the caller because
// the default "black" belongs to the add body, while a set body has it only when the color
// changed.
json withFlags(const json& own) {
  json b = {{"ignore-errors", false}, {"ignore-warnings", false}};
  b.update(own);
  return b;
}

// Counts occurrences by searching again one character after the last hit, so overlapping matches
// count too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class AddressRangeTest : public ObjectTest {};

TEST_F(AddressRangeTest, PayloadsAndReadLog) {
  constexpr const char* kType = "zelvor_management_address_range";
  const Attrs first{{"name", Value::String("r1")},
                    {"ipv4_address_first", Value::String("192.0.2.1")},
                    {"ipv4_address_last", Value::String("192.0.2.9")},
                    {"ipv6_address_first", Value::String("fd00::1")},
                    {"ipv6_address_last", Value::String("fd00::9")}};
  Value state = create(kType, first);
  EXPECT_EQ(lastBody("add-address-range"), withFlags({{"name", "r1"},
                                                      {"ipv4-address-first", "192.0.2.1"},
                                                      {"ipv4-address-last", "192.0.2.9"},
                                                      {"ipv6-address-first", "fd00::1"},
                                                      {"ipv6-address-last", "fd00::9"},
                                                      {"color", "black"}}));
  EXPECT_TRUE(planIsEmpty(kType, state, first));

  // Drops the IPv6 pair and keeps the IPv4 pair, so the update has exactly two differences to
  // send.
  Attrs second = first;
  second.erase("ipv6_address_last");
  second.erase("ipv6_address_first");
  state = update(kType, state, second);
  // A removed address is cleared with an empty string. The IPv4 addresses and the color did not
  // change and must be absent; the name is there to identify the range.
  EXPECT_EQ(lastBody("set-address-range"),
            withFlags({{"name", "r1"}, {"ipv6-address-first", ""}, {"ipv6-address-last", ""}}));

  auto r = tf().refresh(kType, state);
  ASSERT_TRUE(r.ok()) << r;
  // One line per successful read: after create, after update, on refresh.
  EXPECT_EQ(count(pluginLog(), "Read Address Range - Show JSON =  map["), 3u);
  // The planIsEmpty check above must not read from the server, or this count would be four. The
  // second range is created after this point for the same reason: its read would add to both
  // counts.
  EXPECT_EQ(sent("show-address-range").size(), 3u);

  // The declared auto_rule default is not applied to the map.
  create(kType, {{"name", Value::String("r2")},
                 {"ipv4_address_first", Value::String("192.0.2.20")},
                 {"ipv4_address_last", Value::String("192.0.2.29")},
                 {"nat_settings", Value::StringMap({{"method", "static"}})}});
  EXPECT_EQ(lastBody("add-address-range")["nat-settings"], json({{"method", "static"}}));
}

// The group and the service group share everything but their words.
class CollectionTest : public ObjectTest {
 protected:
  std::vector<std::string> networks(std::string* firstUid) {
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      names.push_back("m" + std::to_string(i));
      Value s = create("zelvor_management_network",
                       {{"name", Value::String(names.back())},
                        {"subnet4", Value::String("10.70." + std::to_string(i) + ".0")},
                        {"mask_length4", Value::Number(int64_t{24})}});
      if (i == 0) *firstUid = idOf(s);
    }
    return names;
  }

  // Services come from the simulator's own session, published so that the
  // plug-in's session sees them.
  std::vector<std::string> services(std::string* firstUid) {
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      names.push_back("s" + std::to_string(i));
      json r = sim().call("add-service-tcp", {{"name", names.back()}, {"port", std::to_string(8000 + i)}});
      // A reply without a uid gives an empty string here, which run() then catches before using
      // it.
      if (i == 0) *firstUid = r.value("uid", "");
    }
    json task = sim().call("publish", json::object());
    // Publishing runs as a task on the server, so its end is polled: at most 100 times, 20 ms
    // apart, about two seconds. The whole reply is searched as text, so the wait goes on while any
    // part of it says "in progress".
    for (int i = 0; i < 100; ++i) {
      json t = sim().call("show-task", {{"task-id", task.value("task-id", "")}});
      if (t.dump().find("in progress") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return names;
  }

  // Runs one scenario for either type. `word` completes the command names, so "service-group"
  // gives add-service-group and set-service-group, and `useServices` picks which kind of member is
  // made first.
  void run(const std::string& type, const std::string& word, bool useServices) {
    std::string uid;
    auto names = useServices ? services(&uid) : networks(&uid);
    // The setup is checked here because gtest's ASSERT macros need a function that returns void,
    // and both helpers return the names.
    ASSERT_EQ(names.size(), 3u);
    ASSERT_FALSE(uid.empty());
    sim().clearRequests();

    // No members: no key.
    const Attrs empty{{"name", Value::String("c0")}};
    Value c0 = create(type, empty);
    EXPECT_EQ(lastBody("add-" + word), withFlags({{"name", "c0"}, {"color", "black"}}));
    EXPECT_TRUE(planIsEmpty(type, c0, empty));

    // A member named by uid comes back by name.
    Value c1 = create(type, {{"name", Value::String("c1")},
                             {"members", Value::StringSet({uid, names[1]})},
                             {"color", Value::String("red")},
                             {"comments", Value::String("note")}});
    // The request mixes a uid with a name, and where the uid sorts varies from run to run.
    // Comparing as sets leaves the order out.
    json sentMembers = lastBody("add-" + word)["members"];
    EXPECT_EQ(std::set<std::string>(sentMembers.begin(), sentMembers.end()),
              (std::set<std::string>{uid, names[1]}));
    // The state holds m0 although the configuration gave its uid. The steps below start from this
    // state and use names.
    EXPECT_EQ(attr(c1, "members").asStringList(), (std::vector<std::string>{names[0], names[1]}));

    struct Step {
      const char* what;
      Attrs attrs;
      json body;
    };
    // The steps build on each other. Members go from {m0, m1} to all three, then to {m0, m2}, each
    // sent as the whole new set; emptying them sends a remove with the two names still left. Color
    // returns to its default and comments to an empty string.
    const Step steps[] = {
        {"all three by name",
         {{"name", Value::String("c1")},
          {"members", Value::StringSet(names)},
          {"color", Value::String("red")},
          {"comments", Value::String("note")}},
         withFlags({{"name", "c1"}, {"members", names}})},
        {"one of three removed: the other two",
         {{"name", Value::String("c1")},
          {"members", Value::StringSet({names[0], names[2]})},
          {"color", Value::String("red")},
          {"comments", Value::String("note")}},
         withFlags({{"name", "c1"}, {"members", {names[0], names[2]}}})},
        {"colour and comments removed, members emptied",
         {{"name", Value::String("c1")}},
         withFlags({{"name", "c1"},
                    {"members", {{"remove", {names[0], names[2]}}}},
                    {"color", "black"},
                    {"comments", ""}})},
    };
    Value state = c1;
    for (const auto& s : steps) {
      SCOPED_TRACE(s.what);
      // The new state replaces the old one, because the next step's difference is worked out
      // against it.
      state = update(type, state, s.attrs);
      EXPECT_EQ(lastBody("set-" + word), s.body);
      EXPECT_TRUE(planIsEmpty(type, state, s.attrs));
    }
  }
};

TEST_F(CollectionTest, Group) { run("zelvor_management_group", "group", false); }

TEST_F(CollectionTest, ServiceGroup) {
  run("zelvor_management_service_group", "service-group", true);
  // This line comes from c0, whose color is the default; the map of c1 starts with color:red.
  EXPECT_THAT(pluginLog(), HasSubstr("Create Service Group - Map =  map[color:black"));
  EXPECT_THAT(pluginLog(), HasSubstr("Update Service Group - Map =  map["));
}

}  // namespace
