// The tfplugin5.Provider service over a Provider definition: decodes the
// wire values, runs the plan engine and the provider's callbacks, and turns
// every failure into a diagnostic carrying its text. Each handler gets the
// context of the call it answers (its cancellation and deadline) and hands
// it to the callbacks it runs. Handlers run concurrently (provider.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "tfplugin/provider.h"
#include "tfplugin/rpc_status.h"
#include "tfplugin/value.h"
#include "tfplugin5.pb.h"

namespace tfplugin {

// Holding a std::mutex makes this class impossible to copy or move, so the addresses of its
// members stay put for the server's whole life. That matters here, because the lookup methods hand
// out raw pointers to table entries.
class ProviderServer final {
 public:
  // Takes the definition by value. A pointer into the definition has to be taken from the member
  // that keeps it, not from this parameter, which is gone once construction ends.
  explicit ProviderServer(Provider provider);
  // Runs the provider's close hook (bounded by kCloseLimit).
  ~ProviderServer();

  using Ctx = CallContext;
  rpc::Status GetMetadata(const Ctx&, const tfplugin5::ProviderMetadata::Request*,
                          tfplugin5::ProviderMetadata::Response*);
  rpc::Status GetSchema(const Ctx&, const tfplugin5::GetProviderSchema::Request*,
                        tfplugin5::GetProviderSchema::Response*);
  rpc::Status PrepareProviderConfig(const Ctx&, const tfplugin5::PrepareProviderConfig::Request*,
                                    tfplugin5::PrepareProviderConfig::Response*);
  // Validation can run before references are resolved, so the configuration may still hold unknown
  // values.
  rpc::Status ValidateResourceTypeConfig(const Ctx&, const tfplugin5::ValidateResourceTypeConfig::Request*,
                                         tfplugin5::ValidateResourceTypeConfig::Response*);
  rpc::Status ValidateDataSourceConfig(const Ctx&, const tfplugin5::ValidateDataSourceConfig::Request*,
                                       tfplugin5::ValidateDataSourceConfig::Response*);
  // Terraform asks for this even when the saved state already has the current schema version, so a
  // call does not imply that there is anything to upgrade.
  rpc::Status UpgradeResourceState(const Ctx&, const tfplugin5::UpgradeResourceState::Request*,
                                   tfplugin5::UpgradeResourceState::Response*);
  rpc::Status GetResourceIdentitySchemas(const Ctx&, const tfplugin5::GetResourceIdentitySchemas::Request*,
                                         tfplugin5::GetResourceIdentitySchemas::Response*);
  rpc::Status Configure(const Ctx&, const tfplugin5::Configure::Request*, tfplugin5::Configure::Response*);
  rpc::Status ReadResource(const Ctx&, const tfplugin5::ReadResource::Request*,
                           tfplugin5::ReadResource::Response*);
  rpc::Status PlanResourceChange(const Ctx&, const tfplugin5::PlanResourceChange::Request*,
                                 tfplugin5::PlanResourceChange::Response*);
  rpc::Status ApplyResourceChange(const Ctx&, const tfplugin5::ApplyResourceChange::Request*,
                                  tfplugin5::ApplyResourceChange::Response*);
  rpc::Status ImportResourceState(const Ctx&, const tfplugin5::ImportResourceState::Request*,
                                  tfplugin5::ImportResourceState::Response*);
  rpc::Status ReadDataSource(const Ctx&, const tfplugin5::ReadDataSource::Request*,
                             tfplugin5::ReadDataSource::Response*);
  rpc::Status ValidateEphemeralResourceConfig(const Ctx&,
                                              const tfplugin5::ValidateEphemeralResourceConfig::Request*,
                                              tfplugin5::ValidateEphemeralResourceConfig::Response*);
  rpc::Status OpenEphemeralResource(const Ctx&, const tfplugin5::OpenEphemeralResource::Request*,
                                    tfplugin5::OpenEphemeralResource::Response*);
  // In the protocol, renewing and closing receive the type name and the private bytes from
  // opening, not the configuration. Whatever these two calls need from the configuration must
  // therefore travel in those bytes.
  rpc::Status RenewEphemeralResource(const Ctx&, const tfplugin5::RenewEphemeralResource::Request*,
                                     tfplugin5::RenewEphemeralResource::Response*);
  rpc::Status CloseEphemeralResource(const Ctx&, const tfplugin5::CloseEphemeralResource::Request*,
                                     tfplugin5::CloseEphemeralResource::Response*);
  rpc::Status GetFunctions(const Ctx&, const tfplugin5::GetFunctions::Request*,
                           tfplugin5::GetFunctions::Response*);
  // Can arrive while another handler is still running, so state it shares with them needs
  // synchronising.
  rpc::Status Stop(const Ctx&, const tfplugin5::Stop::Request*, tfplugin5::Stop::Response*);

 private:
  // Pairs a definition with its type so that one lookup yields both. The pointer does not own the
  // Resource, and schema() returns the address of a field inside it, so the Resource must outlive
  // each use of either.
  struct ResourceInfo {
    const Resource* resource;
    Type type;
    const SchemaMap* schema() const { return &resource->schema; }
  };
  // Returns a raw pointer, which no lock taken inside the lookup could protect after it returns.
  // An entry must therefore not be erased while a handler may still be using it.
  const ResourceInfo* find(const std::string& typeName) const;
  struct DataSourceInfo {
    const DataSource* dataSource;
    Type type;
    const SchemaMap* schema() const { return &dataSource->schema; }
  };
  const DataSourceInfo* findDataSource(const std::string& typeName) const;
  struct EphemeralInfo {
    const EphemeralResource* ephemeral;
    Type type;
    const SchemaMap* schema() const { return &ephemeral->schema; }
  };
  const EphemeralInfo* findEphemeral(const std::string& typeName) const;
  // Returns its own shared_ptr, so a caller's object stays alive even if meta_ is replaced during
  // the call.
  std::shared_ptr<void> meta() const;
  // ApplyResourceChange's three cases; each answers the new state.
  Value applyDelete(const Ctx& ctx, const Resource& res, const Value& prior, Diagnostics& diags);
  // Takes no prior state, because a create is the change whose prior is null. The configuration
  // comes along because a planned value alone does not tell whether the user wrote it.
  Value applyCreate(const Ctx& ctx, const Resource& res, const Value& planned, const Value& config,
                    Diagnostics& diags);
  Value applyUpdate(const Ctx& ctx, const Resource& res, const Value& prior, const Value& planned,
                    const Value& config, Diagnostics& diags);

  // Declared ahead of the tables, so it is destroyed after them.
  Provider provider_;
  Type providerType_;
  std::map<std::string, ResourceInfo> resources_;
  std::map<std::string, DataSourceInfo> dataSources_;
  std::map<std::string, EphemeralInfo> ephemerals_;
  // Handlers may read this concurrently without a lock only as long as nothing changes it after
  // construction.
  tfplugin5::GetProviderSchema::Response schema_;  // built once: Terraform asks often
  // Mutable so that const methods can lock it.
  mutable std::mutex mu_;
  // Being shared_ptr<void>, it still runs the deleter of the original type when the last owner
  // lets go.
  std::shared_ptr<void> meta_;
};

}  // namespace tfplugin
