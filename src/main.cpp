// terraform-provider-zelvor: Terraform starts this binary as a plug-in.
#include "tfplugin/provider.h"
#include "zelvor/provider.h"

int main() { return tfplugin::Serve(zelvor::Provider); }
