// What a provider hands the host: schemas and callbacks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tfplugin/resource_state.h"
#include "tfplugin/schema.h"

namespace tfplugin {

// A failure that Terraform shows. The text is shown exactly as it stands.
struct Error {
  std::string text;
};
using Result = std::optional<Error>;  // nullopt: success

// The configured object (the provider's API client) handed to every callback.
using Meta = void*;

using ResourceFunc = std::function<Result(ResourceState& state, Meta meta)>;

struct Resource {
  SchemaMap schema;
  ResourceFunc create;
  ResourceFunc read;
  ResourceFunc update;  // empty: every attribute forces replacement
  ResourceFunc del;
  int schemaVersion = 0;
};

struct ConfigureResult {
  std::shared_ptr<void> meta;
  Result error;
};

struct Provider {
  SchemaMap schema;
  std::map<std::string, Resource> resources;
  std::function<ConfigureResult(ResourceState& config)> configure;
  // Called when Terraform interrupts the run (Stop RPC); may be empty.
  std::function<void(Meta meta)> stop;
};

using ProviderFunc = std::function<Provider()>;

// Runs the plug-in launcher handshake and serves protocol 5 until Terraform
// ends the process. Returns the process exit status.
int Serve(const ProviderFunc& provider);

}  // namespace tfplugin
