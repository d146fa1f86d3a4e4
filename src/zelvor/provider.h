// The provider description handed to the plug-in host.
#pragma once

#include "tfplugin/provider.h"

namespace zelvor {

// Builds the provider block, the resource table and the configure callback.
tfplugin::Provider Provider();

}  // namespace zelvor
