// The tfplugin5.Provider gRPC service over a Provider definition: decodes
// the wire values, runs the plan engine and the provider's callbacks, and
// turns every failure into a diagnostic carrying its text.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "tfplugin/provider.h"
#include "tfplugin/value.h"
#include "tfplugin5.grpc.pb.h"

namespace tfplugin {

class ProviderServer final : public tfplugin5::Provider::Service {
 public:
  explicit ProviderServer(Provider provider);
  // Runs the provider's close hook (bounded by kCloseLimit).
  ~ProviderServer() override;

  using Ctx = grpc::ServerContext;
  grpc::Status GetMetadata(Ctx*, const tfplugin5::ProviderMetadata::Request*,
                           tfplugin5::ProviderMetadata::Response*) override;
  grpc::Status GetSchema(Ctx*, const tfplugin5::GetProviderSchema::Request*,
                         tfplugin5::GetProviderSchema::Response*) override;
  grpc::Status PrepareProviderConfig(Ctx*, const tfplugin5::PrepareProviderConfig::Request*,
                                     tfplugin5::PrepareProviderConfig::Response*) override;
  grpc::Status ValidateResourceTypeConfig(Ctx*, const tfplugin5::ValidateResourceTypeConfig::Request*,
                                          tfplugin5::ValidateResourceTypeConfig::Response*) override;
  grpc::Status ValidateDataSourceConfig(Ctx*, const tfplugin5::ValidateDataSourceConfig::Request*,
                                        tfplugin5::ValidateDataSourceConfig::Response*) override;
  grpc::Status UpgradeResourceState(Ctx*, const tfplugin5::UpgradeResourceState::Request*,
                                    tfplugin5::UpgradeResourceState::Response*) override;
  grpc::Status GetResourceIdentitySchemas(Ctx*, const tfplugin5::GetResourceIdentitySchemas::Request*,
                                          tfplugin5::GetResourceIdentitySchemas::Response*) override;
  grpc::Status Configure(Ctx*, const tfplugin5::Configure::Request*,
                         tfplugin5::Configure::Response*) override;
  grpc::Status ReadResource(Ctx*, const tfplugin5::ReadResource::Request*,
                            tfplugin5::ReadResource::Response*) override;
  grpc::Status PlanResourceChange(Ctx*, const tfplugin5::PlanResourceChange::Request*,
                                  tfplugin5::PlanResourceChange::Response*) override;
  grpc::Status ApplyResourceChange(Ctx*, const tfplugin5::ApplyResourceChange::Request*,
                                   tfplugin5::ApplyResourceChange::Response*) override;
  grpc::Status ImportResourceState(Ctx*, const tfplugin5::ImportResourceState::Request*,
                                   tfplugin5::ImportResourceState::Response*) override;
  grpc::Status ReadDataSource(Ctx*, const tfplugin5::ReadDataSource::Request*,
                              tfplugin5::ReadDataSource::Response*) override;
  grpc::Status ValidateEphemeralResourceConfig(
      Ctx*, const tfplugin5::ValidateEphemeralResourceConfig::Request*,
      tfplugin5::ValidateEphemeralResourceConfig::Response*) override;
  grpc::Status OpenEphemeralResource(Ctx*, const tfplugin5::OpenEphemeralResource::Request*,
                                     tfplugin5::OpenEphemeralResource::Response*) override;
  grpc::Status RenewEphemeralResource(Ctx*, const tfplugin5::RenewEphemeralResource::Request*,
                                      tfplugin5::RenewEphemeralResource::Response*) override;
  grpc::Status CloseEphemeralResource(Ctx*, const tfplugin5::CloseEphemeralResource::Request*,
                                      tfplugin5::CloseEphemeralResource::Response*) override;
  grpc::Status GetFunctions(Ctx*, const tfplugin5::GetFunctions::Request*,
                            tfplugin5::GetFunctions::Response*) override;
  grpc::Status Stop(Ctx*, const tfplugin5::Stop::Request*, tfplugin5::Stop::Response*) override;

 private:
  struct ResourceInfo {
    const Resource* resource;
    Type type;
  };
  const ResourceInfo* find(const std::string& typeName) const;
  struct DataSourceInfo {
    const DataSource* dataSource;
    Type type;
  };
  const DataSourceInfo* findDataSource(const std::string& typeName) const;
  struct EphemeralInfo {
    const EphemeralResource* ephemeral;
    Type type;
  };
  const EphemeralInfo* findEphemeral(const std::string& typeName) const;
  std::shared_ptr<void> meta() const;

  Provider provider_;
  Type providerType_;
  std::map<std::string, ResourceInfo> resources_;
  std::map<std::string, DataSourceInfo> dataSources_;
  std::map<std::string, EphemeralInfo> ephemerals_;
  tfplugin5::GetProviderSchema::Response schema_;  // built once: Terraform asks often
  mutable std::mutex mu_;
  std::shared_ptr<void> meta_;
};

}  // namespace tfplugin
