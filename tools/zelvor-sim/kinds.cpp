/*
 * Defines the table of object kinds the simulator knows: for each kind its names, its fields, and
 * each field's type, default and permitted reference types. Small builder functions make single
 * fields, others combine them into groups that several kinds share, and buildKinds assembles the
 * whole. kinds() builds the table on first use and keeps it unchanged, so the lookup functions can
 * hand out pointers into it. They search from the front and return null when nothing matches.
 */
#include "kinds.h"

#include <algorithm>
#include <set>

namespace zsim {

// buildKinds uses several of these uids as field defaults, so a reference default is a uid and not
// an object's name.
const char* const kAnyUid = "97aeb369-9aea-11d5-bd16-0090272ccb30";
const char* const kPolicyTargetsUid = "6c488338-8eec-4103-ad21-cd461ac2c476";
const char* const kProtectedByDefaultUid = "97aeb368-9aea-11d5-bd16-0090272ccb30";
const char* const kDomainUid = "41e821a0-3720-11e3-aa6e-0800200c9fde";
const char* const kDataDomainUid = "7a3d2c1e-0d47-4a00-8000-000000000da7";
const char* const kDropUid = "6c488338-8eec-4103-ad21-cd461ac2c473";
const char* const kTrackNoneUid = "29e53e3d-23bf-48fe-b6b1-d59bd88036f9";

// Shared by the groups' member lists and the access rule's columns. A type added here is at once
// accepted as a reference in both. Groups are in their own lists, so a group may be a member of
// another.
const std::vector<std::string> kNetworkTypes = {"network", "host", "address-range", "group"};
const std::vector<std::string> kServiceTypes = {"service-tcp", "service-udp", "service-group"};

namespace {

// In these builders a null default means that the table offers no value for the field; obj then
// leaves the key out of the default it assembles.
Field str(std::string k, json def = nullptr) { return Field{std::move(k), FT::Str, std::move(def)}; }
Field integer(std::string k, json def = nullptr) { return Field{std::move(k), FT::Int, std::move(def)}; }
Field boolean(std::string k, json def = nullptr) { return Field{std::move(k), FT::Bool, std::move(def)}; }
Field strList(std::string k) { return Field{std::move(k), FT::StrList, json::array()}; }
Field ref(std::string k, std::vector<std::string> types, json def = nullptr) {
  Field f{std::move(k), FT::Ref, std::move(def)};
  f.refTypes = std::move(types);
  return f;
}
// The placeholder is also the default: "source" with kAnyUid starts as a list holding that one
// uid, while "members" without a placeholder starts as an empty list. The default is built before
// the placeholder is moved from.
Field refList(std::string k, std::vector<std::string> types, std::string placeholder = {}) {
  Field f{std::move(k), FT::RefList, placeholder.empty() ? json::array() : json::array({placeholder})};
  f.refTypes = std::move(types);
  f.placeholder = std::move(placeholder);
  return f;
}
// With withDefault the object's default is put together from its subfields, so a changed subfield
// default carries over by itself. Without it no default is assembled, even if subfields have
// defaults of their own.
Field obj(std::string k, std::vector<Field> sub, bool withDefault = true) {
  Field f{std::move(k), FT::Obj};
  f.sub = std::move(sub);
  if (withDefault) {
    json d = json::object();
    // natSettings shows the effect: of its six fields only "auto-rule" has a default, so the
    // assembled object is {"auto-rule": false}.
    for (const auto& s : f.sub)
      if (!s.def.is_null()) d[s.key] = s.def;
    f.def = d;
  }
  return f;
}
// itemKey has to be the key of one of the subfields, as "name" is for interfaces and "profile" for
// profile overrides.
Field objList(std::string k, std::vector<Field> sub, std::string itemKey) {
  Field f{std::move(k), FT::ObjList, json::array()};
  f.sub = std::move(sub);
  f.itemKey = std::move(itemKey);
  return f;
}
Field tags() {
  Field f = refList("tags", {"tag"});
  f.autoCreateTag = true;
  return f;
}

// Appends the fields that most kinds share, with the tags last. The tag kind relies on that
// position when it drops them again.
std::vector<Field> common(std::vector<Field> own) {
  own.push_back(str("color", "black"));
  own.push_back(str("comments", ""));
  own.push_back(tags());
  return own;
}

std::vector<Field> natSettings() {
  return {boolean("auto-rule", false), str("ipv4-address"), str("ipv6-address"),
          str("hide-behind"),          str("install-on"),   str("method")};
}

// The two protocols differ in the default of "session-timeout", 3600 for TCP and 40 for UDP, and
// in "accept-replies", which is added for UDP alone.
std::vector<Field> serviceFields(int sessionTimeout, bool udp) {
  std::vector<Field> f = {
      str("port"),
      str("protocol"),
      str("source-port"),
      integer("session-timeout", sessionTimeout),
      boolean("use-default-session-timeout", true),
      boolean("match-for-any", true),
      boolean("match-by-protocol-signature", false),
      boolean("sync-connections-on-cluster", true),
      boolean("keep-connections-open-after-policy-installation", false),
      boolean("override-default-settings", false),
      obj("aggressive-aging", {integer("default-timeout", 0), boolean("enable", true),
                               integer("timeout", 600), boolean("use-default-timeout", true)}),
  };
  if (udp) f.push_back(boolean("accept-replies", true));
  return common(std::move(f));
}

// The entries use positional initialisers, so the order of Kind's members matters here. The string
// after the fields is the kind whose "members" accept this one: "group" for network objects,
// "service-group" for services, and empty for kinds that fit in neither.
std::vector<Kind> buildKinds() {
  std::vector<Kind> k;
  k.push_back(
      Kind{"network", "network", "networks",
           common({str("subnet4"), str("subnet6"), integer("mask-length4"), integer("mask-length6"),
                   str("subnet-mask"), str("broadcast", "allow"), obj("nat-settings", natSettings())}),
           "group"});
  {
    Field webCfg = obj(
        "web-server-config",
        {strList("additional-ports"), strList("application-engines"), boolean("listen-standard-port", true),
         str("operating-system", "other"), Field{"protected-by", FT::RefUid, kProtectedByDefaultUid, {}}},
        true);
    // back() is "protected-by" only because it stands last in the list above; a field added behind
    // it would be changed in its place.
    webCfg.sub.back().refTypes = {};  // any object
    // Built without a default although the web server settings inside have one, so a host's
    // defaults do not include "host-servers".
    Field servers = obj(
        "host-servers",
        {boolean("dns-server", false), boolean("mail-server", false), boolean("web-server", false), webCfg},
        false);
    k.push_back(Kind{"host", "host", "hosts",
                     common({str("ipv4-address"), str("ipv6-address"),
                             objList("interfaces",
                                     {str("name"), str("subnet4"), str("subnet6"), integer("mask-length4"),
                                      integer("mask-length6"), str("color", "black"), str("comments", "")},
                                     "name"),
                             obj("nat-settings", natSettings()), servers}),
                     "group"});
  }
  k.push_back(Kind{"address-range", "address-range", "address-ranges",
                   common({str("ipv4-address-first"), str("ipv4-address-last"), str("ipv6-address-first"),
                           str("ipv6-address-last"), obj("nat-settings", natSettings())}),
                   "group"});
  k.push_back(Kind{"group", "group", "groups", common({refList("members", kNetworkTypes)}), "group"});
  k.push_back(Kind{"service-group", "service-group", "service-groups",
                   common({refList("members", kServiceTypes)}), "service-group"});
  k.push_back(
      Kind{"service-tcp", "service-tcp", "services-tcp", serviceFields(3600, false), "service-group"});
  k.push_back(Kind{"service-udp", "service-udp", "services-udp", serviceFields(40, true), "service-group"});
  {
    // The default is the word "all" and not a list of uids, which is why this field has a type of
    // its own.
    Field targets{"installation-targets", FT::Targets, "all"};
    targets.refTypes = {"simple-gateway"};
    k.push_back(
        Kind{"package", "package", "packages",
             common({boolean("access", true), boolean("desktop-security", false), boolean("qos", false),
                     str("qos-policy-type", "recommended"), boolean("threat-prevention", true),
                     boolean("vpn-traditional-mode", false), targets}),
             ""});
  }
  {
    // Copies, so that the "any" object is accepted in the rule's source, destination and service
    // columns without becoming a permitted member of groups.
    std::vector<std::string> netAny = kNetworkTypes;
    netAny.push_back("CpmiAnyObject");
    std::vector<std::string> svcAny = kServiceTypes;
    svcAny.push_back("CpmiAnyObject");
    // The default is a bare uid, unlike the one-element list that refList makes for the columns
    // around it.
    Field vpn{"vpn", FT::RefAsList, kAnyUid};
    vpn.refTypes = {"CpmiAnyObject", "vpn-community"};
    // The list does not go through common: a rule has comments but neither color nor tags. Taken
    // together the defaults describe an enabled rule that drops any traffic from any source to any
    // destination without tracking it.
    std::vector<Field> f = {
        ref("action", {"RulebaseAction"}, kDropUid),
        obj("action-settings", {boolean("enable-identity-captive-portal", false), str("limit")}),
        refList("content", {"CpmiAnyObject", "data-type"}, kAnyUid),
        str("content-direction", "any"),
        boolean("content-negate", false),
        obj("custom-fields", {str("field-1", ""), str("field-2", ""), str("field-3", "")}),
        refList("destination", netAny, kAnyUid),
        boolean("destination-negate", false),
        boolean("enabled", true),
        // Answered as the layer's uid: the rule keeps it as plain text.
        Field{"inline-layer", FT::RefUid, nullptr, {"access-layer"}},
        refList("install-on", {"simple-gateway", "Global"}, kPolicyTargetsUid),
        refList("service", svcAny, kAnyUid),
        boolean("service-negate", false),
        refList("source", netAny, kAnyUid),
        boolean("source-negate", false),
        refList("time", {"CpmiAnyObject", "time"}, kAnyUid),
        obj("track", {boolean("accounting", false), str("alert", "none"),
                      boolean("enable-firewall-session", false), boolean("per-connection", false),
                      boolean("per-session", false), ref("type", {"Track"}, kTrackNoneUid)}),
        obj("user-check",
            {str("confirm"), obj("custom-frequency", {integer("every"), str("unit")}, false),
             str("frequency"), ref("interaction", {"UserCheckInteraction"})},
            false),
        vpn,
        str("comments", ""),
    };
    k.push_back(Kind{"access-rule", "access-rule", "access-rulebase", std::move(f), "", false, false});
  }
  {
    // None of these fields has a default, so the table itself does not say which kind of
    // observable an entry is.
    std::vector<Field> obs = {str("name"),
                              str("md5"),
                              str("url"),
                              str("ip-address"),
                              str("ip-address-first"),
                              str("ip-address-last"),
                              str("domain"),
                              str("mail-to"),
                              str("mail-from"),
                              str("mail-cc"),
                              str("mail-reply-to"),
                              str("mail-subject"),
                              str("confidence"),
                              str("product"),
                              str("severity")};
    k.push_back(Kind{"threat-indicator", "threat-indicator", "threat-indicators",
                     common({objList("observables", obs, "name"), str("action", "Prevent"),
                             objList("profile-overrides", {str("action"), str("profile")}, "profile")}),
                     ""});
  }
  // common adds color, comments and tags in that order, so the pop_back below removes exactly the
  // tags and leaves the other two.
  k.push_back(Kind{"tag", "tag", "tags", common({}), ""});
  // A tag carries no tags of its own.
  k.back().fields.pop_back();
  return k;
}

}  // namespace

// The static is built once, even if several threads ask first at the same time. buildKinds reads
// the type lists above, which are globals set up at start, so initialisers of globals in other
// files must not call this.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = buildKinds();
  return all;
}

// An unknown word gives null, which the caller has to check before using the result. Otherwise the
// pointer stays valid as long as the table does.
const Kind* kindByWord(const std::string& word) {
  for (const auto& k : kinds())
    if (k.word == word) return &k;
  return nullptr;
}

// The plural is not always the word with an "s": "access-rulebase" finds the access rule and
// "services-tcp" the TCP service.
const Kind* kindByPlural(const std::string& plural) {
  for (const auto& k : kinds())
    if (k.plural == plural) return &k;
  return nullptr;
}

const Kind* kindByType(const std::string& type) {
  for (const auto& k : kinds())
    if (k.type == type) return &k;
  return nullptr;
}

// Searches one level only: "auto-rule" is found in the sub list of "nat-settings", not in the
// fields of the host. The result points into the list passed in, so that list must outlive it.
const Field* findField(const std::vector<Field>& fields, const std::string& key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  return nullptr;
}

// The match is exact, including case and spaces: "dark blue" is known, "Dark Blue" and "darkblue"
// are not. The set holds "black", the default that common gives to objects.
bool knownColor(const std::string& c) {
  static const std::set<std::string> colors = {
      "aquamarine", "black",     "blue",      "crete blue",  "burlywood",      "cyan",
      "dark green", "khaki",     "orchid",    "dark orange", "dark sea green", "pink",
      "turquoise",  "dark blue", "firebrick", "brown",       "forest green",   "gold",
      "dark gold",  "gray",      "dark gray", "light green", "lemon chiffon",  "coral",
      "sea green",  "sky blue",  "magenta",   "purple",      "slate blue",     "violet red",
      "navy blue",  "olive",     "orange",    "red",         "sienna",         "yellow",
      "green",      "white"};
  return colors.count(c) != 0;
}

}  // namespace zsim
