// tfclient-cli: starts a plug-in binary as Terraform does and shows what it
// serves.
//
//   tfclient-cli schema <plug-in binary>   print the provider's schema
#include <cstring>
#include <iostream>

#include "tfclient.h"

// Exit status is 2 for wrong usage, 1 when start, GetSchema or stop fails, and 0 when each went
// through.
int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "schema") != 0) {
    std::cerr << "usage: " << argv[0] << " schema <plug-in binary>\n";
    return 2;
  }
  tfclient::Client client;
  tfclient::LaunchOptions options;
  options.binary = argv[2];
  tfclient::Outcome started = client.start(options);
  if (!started.ok()) {
    std::cerr << "cannot start " << argv[2] << ": " << started << client.log();
    return 1;
  }
  tfclient::ProviderSchema schema = client.getSchema();
  // Stopping comes before the schema is judged, so a failed GetSchema also leaves through an
  // orderly shutdown, and log() below can include what the plug-in wrote while ending.
  tfclient::Outcome stopped = client.stop();
  if (!schema.ok()) {
    std::cerr << "GetSchema: " << schema << client.log();
    return 1;
  }
  const tfclient::Handshake& h = client.handshake();
  std::cout << "handshake: " << h.coreVersion << "|" << h.protocolVersion << "|" << h.network << "|"
            << h.address << "|" << h.protocol << (h.serverCertDer.empty() ? "" : "|<server certificate>")
            << "\n"
            << tfclient::DescribeSchema(schema);
  // Checked last, so a bad shutdown still leaves the schema printed but turns the exit status to
  // 1.
  if (!stopped.ok()) {
    std::cerr << "stop: " << stopped;
    return 1;
  }
  return 0;
}
