// The generic test provider (described in test_provider.cpp), for tests that
// serve it in-process and for the tfplugin-test-provider binary.
#pragma once

#include <string>

#include "tfplugin/provider.h"

tfplugin::Provider MakeTestProvider();

// A Configure request's config (msgpack) for the test provider: `endpoint`
// (which selects its behaviour, as "hold:<prefix>"), no token.
std::string TestProviderConfig(const std::string& endpoint);
