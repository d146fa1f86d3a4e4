// tfclient: drives a Terraform plug-in binary the way Terraform does.
//
// It starts the binary with the launcher's environment (magic cookie,
// protocol versions, a fresh client certificate for mutual TLS), reads the
// handshake line, connects over the announced socket, health-checks
// "plugin" and then speaks protocol 5 with values encoded as msgpack.
//
// Two levels are offered:
//   * protocol level: one method per RPC, values in and out as they travel;
//   * Terraform level: configure / create / update / destroy / refresh, which
//     build full configuration objects from the schema (nulls for unset
//     attributes, empty lists for absent blocks) and chain plan and apply the
//     way Terraform's core does.
//
// Nothing here throws: every call answers an Outcome (diagnostics plus a
// transport or protocol failure) that a test asserts on, e.g.
//   auto r = client.create("zelvor_management_network", {{"name", Value::String("n")}});
//   ASSERT_TRUE(r.ok()) << r;
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tfplugin/value.h"

namespace grpc {
class Channel;
}

namespace tfclient {

using tfplugin::Type;
using tfplugin::Value;

// ---------------------------------------------------------------- results

struct Diagnostic {
  enum class Severity { Invalid, Error, Warning };
  Severity severity = Severity::Error;
  std::string summary;
  std::string detail;
  std::string attribute;  // dotted path ("blocks.0.name"), empty when none
};
using Diagnostics = std::vector<Diagnostic>;

// What every call answers. ok() holds when the call went through and the
// plug-in reported no error diagnostic (warnings are allowed).
struct Outcome {
  Diagnostics diagnostics;
  // A failure outside the diagnostics: launch, handshake, gRPC status,
  // undecodable value, a Terraform-level consistency check. Empty when none.
  std::string failure;

  bool ok() const;
  bool hasErrors() const;  // any error diagnostic
  // True when some diagnostic's summary or detail contains `text`.
  bool mentions(const std::string& text) const;
  // The failure and every diagnostic, one per line, for assertion messages.
  std::string message() const;
};
std::ostream& operator<<(std::ostream& out, const Outcome& outcome);

// ---------------------------------------------------------------- schemas

struct Block;

struct Attribute {
  Type type;
  std::string typeJson;  // as received, e.g. ["set","string"]
  std::string description;
  bool required = false;
  bool optional = false;
  bool computed = false;
  bool sensitive = false;
};

struct NestedBlock {
  enum class Nesting { Invalid, Single, List, Set, Map, Group };
  Nesting nesting = Nesting::List;
  std::shared_ptr<Block> block;
  int64_t minItems = 0;
  int64_t maxItems = 0;
};

struct Block {
  std::map<std::string, Attribute> attributes;
  std::map<std::string, NestedBlock> blocks;
  std::string description;
  // The object type values of this block have (attributes and blocks).
  Type impliedType() const;
};

struct SchemaInfo {
  int64_t version = 0;
  Block block;
};

struct ProviderSchema : Outcome {
  SchemaInfo provider;
  std::map<std::string, SchemaInfo> resources;
  std::map<std::string, SchemaInfo> dataSources;
};

// A full configuration object for `block` as Terraform's decoder builds it:
// the given attributes (converted to the schema's types), null for the
// others, an empty list or set for each absent list or set block, null for an
// absent single block. Nested block items given as (partial) objects are
// completed the same way. Names the block does not have are a failure.
struct Built {
  Value value;
  std::string failure;  // empty on success
};
Built BuildConfig(const Block& block, const std::map<std::string, Value>& attrs);

// Converts `value` to `type` the way Terraform's type conversion does for
// configuration: lists and sets into each other, numbers, bools and strings
// into each other where the text allows, objects completed with nulls.
Built Conform(const Value& value, const Type& type);

// Terraform's proposed new state: the configuration, with the prior value
// kept for computed attributes the configuration leaves null.
Value ProposedNew(const Block& block, const Value& prior, const Value& config);

// ---------------------------------------------------------------- launch

// A client certificate and its key, both PEM. Generate() makes a fresh
// self-signed one (SAN localhost, usable for client and server auth), as the
// launcher does for every start.
struct Identity {
  std::string certPem;
  std::string keyPem;
  static Identity Generate();
};

struct LaunchOptions {
  std::string binary;
  // Working directory of the plug-in (it writes its state files there). Empty:
  // the caller's current directory.
  std::string workDir;
  // Extra environment variables, set after the inherited ones.
  std::map<std::string, std::string> env;
  // Pass this process's environment on, as the launcher does.
  bool inheritEnv = true;
  // Variables to drop from the inherited environment (e.g. "ZELVOR_SERVER").
  std::vector<std::string> unsetEnv;
  bool magicCookie = true;
  std::string protocolVersions = "5";
  // Mutual TLS as the launcher's AutoMTLS does it. False: no client
  // certificate is offered and the plug-in is expected to serve plaintext.
  bool autoMTLS = true;
  int minPort = 10000;
  int maxPort = 25000;
  std::chrono::milliseconds handshakeTimeout{10000};
  // Deadline of each RPC.
  std::chrono::milliseconds callTimeout{60000};
  // When set, the plug-in's stderr is also appended to this file.
  std::string logFile;
  // Fed to the plug-in's standard input, which is then closed (so a question
  // on the terminal reads this text, then end of file).
  std::string stdinText;
  // A plug-in started inside a chroot announces its socket's path as it
  // sees it; the client reaches that path under this directory (the root).
  std::string socketRoot;
  // Reported to Configure as terraform_version.
  std::string terraformVersion = "1.5.7";
  // Said in ValidateResourceTypeConfig's client capabilities, as Terraform
  // 1.11 and later (OpenTofu 1.11 and later) say it; false: an older CLI,
  // which cannot keep write-only values out of its state.
  bool writeOnlyAttributesAllowed = true;
};

struct Handshake {
  std::string line;  // as read, without the newline
  int coreVersion = 0;
  int protocolVersion = 0;
  std::string network;  // "unix" or "tcp"
  std::string address;
  std::string protocol;       // "grpc"
  std::string serverCertDer;  // empty without mutual TLS
  // From the spawn to the arrival of the handshake line.
  std::chrono::microseconds startToHandshake{0};
};

// ---------------------------------------------------------------- protocol-level results

struct PrepareResult : Outcome {
  Value prepared;  // prepared_config (null when the plug-in sent none)
};

struct PlanResult : Outcome {
  Value planned;
  std::vector<std::string> requiresReplace;  // dotted paths
  std::string plannedPrivate;
  bool legacyTypeSystem = false;
};

struct ApplyResult : Outcome {
  Value newState;
  std::string privateData;
  // Terraform level only: what the helper did.
  bool applied = false;   // an ApplyResourceChange was sent
  bool replaced = false;  // the plan required replacement: delete, then create
  PlanResult plan;        // the plan the apply followed (when one was made)
};

struct ReadResult : Outcome {
  Value newState;
  std::string privateData;
};

struct ImportedResource {
  std::string typeName;
  Value state;
  std::string privateData;
};
struct ImportResult : Outcome {
  std::vector<ImportedResource> imported;
};

// ---------------------------------------------------------------- the client

class Client {
 public:
  Client();
  ~Client();  // stops the plug-in when it still runs
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the binary and connects. On failure the process has been reaped
  // when it exited by itself; exitStatus() and log() tell why.
  Outcome start(const LaunchOptions& options);
  // The launcher's way out: controller Shutdown, then wait up to `grace` for
  // the exit; a plug-in that does not exit is killed and that is a failure.
  Outcome stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  bool running() const;
  // Exit status once the process ended (128 + signal when killed), else -1.
  int exitStatus() const;
  // Everything the plug-in wrote on stderr / stdout so far (stdout without
  // the handshake line).
  std::string log() const;
  std::string stdoutText() const;
  const Handshake& handshake() const;
  int pid() const;
  // The channel to the plug-in, for raw calls with generated stubs.
  std::shared_ptr<grpc::Channel> channel() const;

  // Opens a separate connection to the plug-in's socket presenting
  // `identity` (none: offer no client certificate) and health-checks
  // "plugin" over it. ok() only when the plug-in accepted that connection.
  Outcome probe(const std::optional<Identity>& identity) const;

  // ---- protocol level
  ProviderSchema getSchema();  // cached after the first success
  PrepareResult prepareProviderConfig(const Value& config);
  Outcome configureRaw(const Value& config);
  Outcome validateResourceTypeConfig(const std::string& type, const Value& config);
  ReadResult upgradeResourceState(const std::string& type, const std::string& rawJson, int64_t version);
  PlanResult planResourceChange(const std::string& type, const Value& prior, const Value& proposed,
                                const Value& config, const std::string& priorPrivate = "");
  ApplyResult applyResourceChange(const std::string& type, const Value& prior, const Value& planned,
                                  const Value& config, const std::string& plannedPrivate = "");
  ReadResult readResource(const std::string& type, const Value& state, const std::string& priv = "");
  ImportResult importResourceState(const std::string& type, const std::string& id);
  Outcome validateDataSourceConfig(const std::string& type, const Value& config);
  ReadResult readDataSource(const std::string& type, const Value& config);
  Outcome stopProvider();  // the Stop RPC

  // ---- Terraform level
  // Builds the provider block from `attrs` (nulls for the rest), runs
  // PrepareProviderConfig and configures with the prepared object.
  PrepareResult prepare(const std::map<std::string, Value>& attrs);
  Outcome configure(const std::map<std::string, Value>& attrs);
  // Full configuration object of resource `type` (see BuildConfig).
  Built config(const std::string& type, const std::map<std::string, Value>& attrs);
  // Plan against `prior` (null for a new instance) with the configuration
  // built from `attrs`, the proposed new state computed as Terraform does.
  PlanResult plan(const std::string& type, const Value& prior, const std::map<std::string, Value>& attrs);
  // Apply as Terraform does, with its checks on the result (no null object
  // after create or update, no unknowns left, null after delete).
  ApplyResult apply(const std::string& type, const Value& prior, const Value& planned, const Value& config,
                    const std::string& plannedPrivate = "");
  ReadResult read(const std::string& type, const Value& state);
  // Plan and apply a new instance.
  ApplyResult create(const std::string& type, const std::map<std::string, Value>& attrs);
  // Plan against `prior`; no apply when the plan changes nothing (applied
  // false, newState = prior); delete then create when it requires
  // replacement; otherwise apply the update.
  ApplyResult update(const std::string& type, const Value& prior, const std::map<std::string, Value>& attrs);
  // Apply a planned null state (Terraform plans deletion itself).
  ApplyResult destroy(const std::string& type, const Value& prior);
  // What Terraform does with stored state on refresh: upgrade the state's
  // JSON form at the schema's version, then read.
  ReadResult refresh(const std::string& type, const Value& state);
  // terraform import: ImportResourceState, then a read of the one instance
  // it yields; an instance the read finds gone is a failure.
  ReadResult importResource(const std::string& type, const std::string& id);
  // A data block: the configuration built from `attrs` against the data
  // source's schema, validated, then read, with Terraform's checks on the
  // result (no null object, no unknowns, arguments as configured).
  ReadResult readData(const std::string& type, const std::map<std::string, Value>& attrs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The plug-in's schema, as text (the CLI's "schema" command).
std::string DescribeSchema(const ProviderSchema& schema);

}  // namespace tfclient
