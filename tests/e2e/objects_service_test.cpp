// zelvor_management_service_tcp and zelvor_management_service_udp end to
// end: create and update payloads, aggressive aging both ways, and the
// colour that is never read back.
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_support.h"

namespace {

using namespace objtest;
using ::testing::HasSubstr;

// Drives the TCP and UDP service resources through create, update, refresh and destroy, and
// compares the requests the simulator received with complete expected JSON bodies. Two tests walk
// tables of cases: the create table builds its bodies on createBody, which holds the defaults, and
// the update table on withRequestFlags, which holds just the request flags. The state that comes
// back is checked too, through aggressive_aging and a follow-up plan. The last test edits an
// object from the simulator's own session, which needs the plug-in's changes published first.
constexpr const char* kTcp = "zelvor_management_service_tcp";
constexpr const char* kUdp = "zelvor_management_service_udp";

// Gives the part of the command after the verb, so that add-, show- and set- can be put in front:
// kTcp makes add-service-tcp. Whatever isn't kTcp counts as UDP, so a third kind would need a
// branch here.
std::string commandWord(const std::string& type) { return type == kTcp ? "service-tcp" : "service-udp"; }

// What every create of a kind carries: the flags that have defaults, the
// session time-out, the colour and the request flags.
json createBody(const std::string& type, const json& own) {
  json b = {{"color", "black"},
            {"match-by-protocol-signature", false},
            {"match-for-any", true},
            {"sync-connections-on-cluster", true},
            {"use-default-session-timeout", true},
            {"ignore-errors", false},
            {"ignore-warnings", false}};
  if (type == kTcp) {
    b["session-timeout"] = 3600;
  } else {
    b["session-timeout"] = 40;
    b["accept-replies"] = true;
  }
  // The case's own keys go in last so that they win over the defaults: match-for-any false in the
  // flags case replaces the true set above. A merge can add or replace a key but not take one out.
  b.update(own);
  return b;
}

// Serves both as a configured map and as the map expected back in the state, so its keys are
// spelled as attributes, with underscores. The request bodies spell the same keys with hyphens.
const std::map<std::string, std::string> kAllDefaultAging{
    {"default_timeout", "0"}, {"enable", "true"}, {"timeout", "600"}, {"use_default_timeout", "true"}};

class ServiceTest : public ObjectTest {};

TEST_F(ServiceTest, CreatePayloadsAndReadBack) {
  struct Case {
    const char* what;
    const char* type;
    Attrs attrs;
    json body;
    std::map<std::string, std::string> aging;  // the stored aggressive_aging
    // A map configured with fewer keys than the server answers differs from
    // its read-back on every plan.
    bool stable = true;
  };
  const Case cases[] = {
      {"TCP with only name and port",
       kTcp,
       {{"name", Value::String("web")}, {"port", Value::String("8080")}},
       createBody(kTcp, {{"name", "web"}, {"port", "8080"}}),
       {}},
      {"UDP with only name and port",
       kUdp,
       {{"name", Value::String("syslog")}, {"port", Value::String("514")}},
       createBody(kUdp, {{"name", "syslog"}, {"port", "514"}}),
       {}},
      {"aging entries travel as text",
       kTcp,
       {{"name", Value::String("aged")},
        {"port", Value::String("81")},
        {"aggressive_aging", Value::StringMap({{"enable", "true"}, {"timeout", "300"}})}},
       createBody(kTcp, {{"name", "aged"},
                         {"port", "81"},
                         {"aggressive-aging", {{"enable", "true"}, {"timeout", "300"}}}}),
       // The entries the configuration holds; the server's defaults for
       // the others are no difference.
       {{"enable", "true"}, {"timeout", "300"}}},
      {"configured all-default aging is kept",
       kUdp,
       {{"name", Value::String("aged-default")},
        {"port", Value::String("82")},
        {"aggressive_aging", Value::StringMap(kAllDefaultAging)}},
       createBody(kUdp, {{"name", "aged-default"},
                         {"port", "82"},
                         {"aggressive-aging",
                          {{"default-timeout", "0"},
                           {"enable", "true"},
                           {"timeout", "600"},
                           {"use-default-timeout", "true"}}}}),
       kAllDefaultAging},
      {"flags without defaults go when given; emptied defaults are left out",
       kTcp,
       {{"name", Value::String("flags")},
        {"port", Value::String("83-85")},
        {"source_port", Value::String("1024")},
        {"protocol", Value::String("HTTP")},
        {"keep_connections_open_after_policy_installation", Value::Bool(true)},
        {"override_default_settings", Value::Bool(false)},
        {"match_for_any", Value::Bool(false)},
        {"session_timeout", Value::Number(int64_t{0})},
        {"comments", Value::String("c")}},
       [] {
         // Built in a lambda that runs on the spot because createBody puts in session-timeout
         // 3600, and that key has to be dropped after the merge. The configured 0 must leave the
         // key out of the request, whereas the two flags configured as false must still be sent.
         json b = createBody(kTcp, {{"name", "flags"},
                                    {"port", "83-85"},
                                    {"source-port", "1024"},
                                    {"protocol", "HTTP"},
                                    {"keep-connections-open-after-policy-installation", true},
                                    {"override-default-settings", false},
                                    {"match-for-any", false},
                                    {"comments", "c"}});
         b.erase("session-timeout");
         return b;
       }(),
       {},
       // The server fills in its own session time-out for the 0 left out.
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value state = create(c.type, c.attrs);
    // Compares the whole body, so a key too many fails as surely as a missing one or a number sent
    // as text.
    EXPECT_EQ(lastBody("add-" + commandWord(c.type)), c.body);
    EXPECT_EQ(lastBody("show-" + commandWord(c.type)), json({{"uid", idOf(state)}}));
    EXPECT_EQ(attr(state, "aggressive_aging").asStringMap(), c.aging);
    if (c.stable) {
      EXPECT_TRUE(planIsEmpty(c.type, state, c.attrs));
    }
  }
  // The log is searched after the loop for the line of the first case, name web and port 8080. The
  // keys stand in alphabetical order and the closing bracket is part of the match, so an
  // additional key would break it.
  EXPECT_THAT(pluginLog(),
              HasSubstr("Create Service Tcp - Map =  map[color:black ignore-errors:false "
                        "ignore-warnings:false match-by-protocol-signature:false match-for-any:true "
                        "name:web port:8080 session-timeout:3600 sync-connections-on-cluster:true "
                        "use-default-session-timeout:true]"));
  EXPECT_THAT(pluginLog(), HasSubstr("Create Service Udp - Map =  map[accept-replies:true"));
  // The reads did take place, as the show- bodies above prove, but they must leave no such line in
  // the log.
  EXPECT_THAT(pluginLog(), ::testing::Not(HasSubstr("Read Service")));
}

TEST_F(ServiceTest, UpdatePayloads) {
  const Value aging = Value::StringMap(kAllDefaultAging);
  // Takes the attributes by value, so the shared tcp and udp bases stay as they are and calls can
  // be nested to change two attributes at once.
  auto with = [](Attrs a, const char* attrName, Value v) {
    a[attrName] = std::move(v);
    return a;
  };
  const Attrs tcp{{"name", Value::String("u-tcp")}, {"port", Value::String("8080")}};
  const Attrs udp{{"name", Value::String("u-udp")}, {"port", Value::String("514")}};
  struct Case {
    const char* what;
    const char* type;
    Attrs before;
    Attrs after;
    // The complete set- body: the old name to address the object, the request flags, and what
    // differs between before and after.
    json body;
    std::map<std::string, std::string> aging;  // the stored aggressive_aging after
  };
  const Case cases[] = {
      {"only the changed aging entry goes, as text",
       kTcp,
       with(tcp, "aggressive_aging", aging),
       with(tcp, "aggressive_aging",
            Value::StringMap({{"default_timeout", "0"},
                              {"enable", "true"},
                              {"timeout", "120"},
                              {"use_default_timeout", "true"}})),
       withRequestFlags({{"name", "u-tcp"}, {"aggressive-aging", {{"timeout", "120"}}}}),
       {{"default_timeout", "0"}, {"enable", "true"}, {"timeout", "120"}, {"use_default_timeout", "true"}}},
      {"aging removed: its all-default object with numbers and bools",
       kUdp,
       with(udp, "aggressive_aging",
            Value::StringMap({{"default_timeout", "5"},
                              {"enable", "false"},
                              {"timeout", "90"},
                              {"use_default_timeout", "false"}})),
       udp,
       withRequestFlags(
           {{"name", "u-udp"},
            {"aggressive-aging",
             {{"default-timeout", 0}, {"enable", true}, {"timeout", 600}, {"use-default-timeout", true}}}}),
       {}},
      {"aging added later", kTcp, tcp, with(tcp, "aggressive_aging", aging),
       withRequestFlags({{"name", "u-tcp"},
                         {"aggressive-aging",
                          {{"default-timeout", "0"},
                           {"enable", "true"},
                           {"timeout", "600"},
                           {"use-default-timeout", "true"}}}}),
       kAllDefaultAging},
      {"a flag changed to false",
       kTcp,
       tcp,
       with(tcp, "match_for_any", Value::Bool(false)),
       withRequestFlags({{"name", "u-tcp"}, {"match-for-any", false}}),
       {}},
      {"a flag removed goes as its default",
       kUdp,
       with(udp, "accept_replies", Value::Bool(false)),
       udp,
       withRequestFlags({{"name", "u-udp"}, {"accept-replies", true}}),
       {}},
      {"comments alone send no service flag",
       kUdp,
       udp,
       with(udp, "comments", Value::String("hi")),
       withRequestFlags({{"name", "u-udp"}, {"comments", "hi"}}),
       {}},
      {"session time-out and rename",
       kTcp,
       tcp,
       with(with(tcp, "name", Value::String("u-tcp2")), "session_timeout", Value::Number(int64_t{60})),
       withRequestFlags({{"name", "u-tcp"}, {"new-name", "u-tcp2"}, {"session-timeout", 60}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value before = create(c.type, c.before);
    Value after = update(c.type, before, c.after);
    EXPECT_EQ(lastBody("set-" + commandWord(c.type)), c.body);
    // The id has to survive the rename as well, which shows a change in place and not a new
    // object.
    EXPECT_EQ(idOf(after), idOf(before));
    EXPECT_EQ(attr(after, "aggressive_aging").asStringMap(), c.aging);
    EXPECT_TRUE(planIsEmpty(c.type, after, c.after));
    // Each case renames nothing but the one that does: clean up by name.
    auto d = tf().destroy(c.type, after);
    // Cases of a kind start from the same name, u-tcp or u-udp, so an object left behind would
    // share its name with the next one created.
    EXPECT_TRUE(d.ok()) << d;
  }
}

TEST_F(ServiceTest, ColourChangedOnTheServerStaysOutOfTheState) {
  const Attrs attrs{{"name", Value::String("painted")}, {"port", Value::String("8443")}};
  Value state = create(kTcp, attrs);
  // Without this the simulator's administrator session could not see the new object to change it.
  // The wrapper is needed because an ASSERT inside a helper leaves just the helper, not the test.
  ASSERT_NO_FATAL_FAILURE(publish());
  // The comments are changed along with the colour as a marker: once they show up in a refresh,
  // that same read had the red colour before it too.
  ASSERT_NO_FATAL_FAILURE(
      changeOutside("set-service-tcp", {{"name", "painted"}, {"color", "red"}, {"comments", "outside"}}));
  // The comments are read back, the colour is not.
  Value now =
      refreshUntil(kTcp, state, [](const Value& v) { return attr(v, "comments").asString() == "outside"; });
  // refreshUntil hands back its last state even when time runs out, so this tells a change that
  // came too late from a wrong colour.
  ASSERT_EQ(attr(now, "comments").asString(), "outside");
  EXPECT_EQ(attr(now, "color").asString(), "black");
  // Asks the server itself, so that black in the state cannot be explained by a colour change that
  // failed.
  json shown = sim().call("show-service-tcp", {{"uid", idOf(state)}});
  EXPECT_EQ(shown["color"], "red");
}

}  // namespace
