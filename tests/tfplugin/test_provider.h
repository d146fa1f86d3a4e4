// The generic test provider (described in test_provider.cpp), for tests that
// serve it in-process and for the tfplugin-test-provider binary.
#pragma once

#include "tfplugin/provider.h"

tfplugin::Provider MakeTestProvider();
