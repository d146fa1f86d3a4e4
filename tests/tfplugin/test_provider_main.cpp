/*
 * Runs the test provider as a process, exiting with Serve's result.
 */
#include "test_provider.h"

int main() { return tfplugin::Serve(MakeTestProvider); }
