// zelvor_management_service_tcp: a TCP service (destination port or range,
// protocol handlers, time-outs). The table here serves the UDP service too
// (resource_zelvor_management_service_udp.cpp), which adds "accept-replies"
// and a shorter default session time-out. Both follow the object pattern
// except where noted below:
//  - the service flags go on every create but only when changed on update;
//  - aggressive_aging travels as text, is taken out as its all-default object
//    (numbers and bools), and an unconfigured map keeps that form out;
//  - color is not read back: the server's colour never shows in the state.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelvor/object_resource.h"
#include "zelvor/resources.h"
#include "zelvor/validation.h"

namespace zelvor {

using namespace object;

namespace {

// Builds the table for services that are told apart by port, then binds it to TCP. serviceKind
// assembles the fields from its arguments, with agingField supplying the one map-valued attribute,
// and returns a finished table. serviceTcpKind keeps that result for the callbacks and the
// resource definition. A change inside serviceKind therefore reaches the UDP service as well,
// while a change meant for TCP alone belongs in the arguments that serviceTcpKind passes.
Field agingField() {
  // removed and allDefault hold the same four values in two forms: JSON numbers and bools for the
  // server, text for comparison with the state, so 600 in one is "600" in the other. Change them
  // together, or the form sent on removal would no longer be the one kept out of an unconfigured
  // state. Removal doesn't switch aging off: it sends enable as true.
  return keyedMapField(
      KeyedMap{
          .attr = "aggressive_aging",
          .key = "aggressive-aging",
          .keys =
              {
                  mapKey("default_timeout", "default-timeout",
                         optionalInt("Default aggressive aging timeout in seconds.")),
                  mapKey("enable", "enable",
                         optionalBool(
                             "Whether aggressive aging applies to this service (\"true\" or \"false\").")),
                  mapKey("timeout", "timeout", optionalInt("Aggressive aging timeout in seconds.")),
                  mapKey("use_default_timeout", "use-default-timeout",
                         optionalBool("Use the default aggressive aging timeout instead of timeout (\"true\" "
                                      "or \"false\").")),
              },
          .removed =
              json{{"default-timeout", 0}, {"enable", true}, {"timeout", 600}, {"use-default-timeout", true}},
          .allDefault = {{"default_timeout", "0"},
                         {"enable", "true"},
                         {"timeout", "600"},
                         {"use_default_timeout", "true"}},
      },
      "Sets short (aggressive) timeouts for idle connections.");
}

}  // namespace

// Returns by value, so the caller must store the table before handing out references to it.
// sessionTimeout is in seconds. acceptReplies decides whether the attribute exists at all, not
// what its value is.
ObjectKind serviceKind(std::string word, std::string logWord, std::string description, int64_t sessionTimeout,
                       bool acceptReplies) {
  // The default is set by hand because it depends on the caller: a configuration without
  // session_timeout gets 3600 for TCP and 40 for UDP.
  tfplugin::Schema timeout = optionalInt("Time (in seconds) before the session times out.");
  timeout.defaultValue = tfplugin::Value::Number(sessionTimeout);
  // Only this local copy of the shared colour field stops being read back; the attribute stays in
  // the schema and is still sent. A colour changed on the server thus goes unnoticed here.
  Field color = colorField();
  color.readBack = false;
  // The braces copy their elements, so timeout and color must be complete by now; a later edit to
  // either would not reach the list. New service flags belong in switchField, which is what makes
  // them go on every create.
  std::vector<Field> fields = {
      nameField(),
      commentsField(),
      switchField("keep_connections_open_after_policy_installation",
                  "keep-connections-open-after-policy-installation",
                  optionalBool("Keep connections open after policy has been installed even if they "
                               "are not allowed under the new policy. This overrides the settings in "
                               "the Connection Persistence page. If you change this property, the "
                               "change will not affect open connections, but only future "
                               "connections.")),
      switchField("match_by_protocol_signature", "match-by-protocol-signature",
                  optionalBool("A value of true enables matching by the selected protocol's "
                               "signature - the signature identifies the protocol as genuine. Select "
                               "this option to limit the port to the specified protocol. If the "
                               "selected protocol does not support matching by signature, this field "
                               "cannot be set to true.",
                               false)),
      switchField("match_for_any", "match-for-any",
                  optionalBool("Indicates whether this service is used when 'Any' is set as the "
                               "rule's service and there are several service objects with the same "
                               "source port and protocol.",
                               true)),
      switchField("override_default_settings", "override-default-settings",
                  optionalBool("Indicates whether this service is a Data Domain service which has "
                               "been overridden.")),
      switchField("sync_connections_on_cluster", "sync-connections-on-cluster",
                  optionalBool("Enables state-synchronized High Availability or Load Sharing on a "
                               "Tandemra or QUENDA-certified cluster.",
                               true)),
      switchField("use_default_session_timeout", "use-default-session-timeout",
                  optionalBool("Use default virtual session timeout.", true)),
      plainField("port", "port",
                 checked(optionalString("The number of the port used to provide this service. To specify a "
                                        "port range, place a hyphen between the lowest and highest port "
                                        "numbers, for example 44-55."),
                         portOrRange())),
      plainField(
          "protocol", "protocol",
          optionalString("Select the protocol type associated with the service, and by implication, "
                         "the management server (if any) that enforces Content Security and "
                         "Authentication for the service. Selecting a Protocol Type invokes the "
                         "specific protocol handlers for each protocol type, thus enabling higher level "
                         "of security by parsing the protocol, and higher level of connectivity by "
                         "tracking dynamic actions (such as opening of ports).")),
      plainField("session_timeout", "session-timeout", timeout),
      plainField("source_port", "source-port",
                 checked(optionalString("Port number for the client side service. If specified, only those "
                                        "Source port Numbers will be Accepted, Dropped, or Rejected during "
                                        "packet inspection. Otherwise, the source port is not inspected."),
                         portOrRange())),
      color,
      groupsField("Collection of group name."),
      tagsField(),
      agingField(),
      ignoreErrorsField(),
      ignoreWarningsField(),
  };
  // Appended before fields is moved into the table. Without it the schema has no accept_replies,
  // so a TCP configuration that names it is rejected as using an unknown attribute.
  if (acceptReplies) {
    fields.push_back(switchField(
        "accept_replies", "accept-replies",
        optionalBool(
            "Accept the replies of this service's sessions (UDP has no connection to match them by).",
            true)));
  }
  // "service-tcp" is listed by "show-services-tcp".
  const std::string list = "show-services-" + word.substr(word.find('-') + 1);
  // The list command had to be derived first, since word is moved from here. In "service-tcp" the
  // hyphen is at index 7, so substr(8) yields "tcp". A word without a hyphen would be used whole,
  // because npos + 1 wraps to 0.
  return table({
      .word = std::move(word),
      .logWord = std::move(logWord),
      .description = std::move(description),
      .fields = std::move(fields),
      .list = {.command = list},
  });
}

const ObjectKind& serviceTcpKind() {
  // The static gives the returned table a lifetime beyond this call, and the callbacks share the
  // one instance.
  static const ObjectKind kind = serviceKind(
      "service-tcp", "Service Tcp",
      "A TCP service: a destination port or port range, and how its connections are handled.", 3600, false);
  return kind;
}

// The callbacks: the object pattern's, bound to this table.
constexpr auto createManagementServiceTcp = &Bound<serviceTcpKind>::create;
// These pointers are compile-time constants; forming them does not build the table, which waits
// for the first call of serviceTcpKind.
constexpr auto readManagementServiceTcp = &Bound<serviceTcpKind>::read;
constexpr auto updateManagementServiceTcp = &Bound<serviceTcpKind>::update;
constexpr auto deleteManagementServiceTcp = &Bound<serviceTcpKind>::remove;

tfplugin::Resource resourceManagementServiceTcp() {
  // The callbacks are passed by position: create, read, update, delete.
  return definition(serviceTcpKind(), createManagementServiceTcp, readManagementServiceTcp,
                    updateManagementServiceTcp, deleteManagementServiceTcp);
}

}  // namespace zelvor
