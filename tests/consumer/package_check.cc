// Uses each exported target of an installed vandelor_protocol once: the
// version header agrees with the package version, the generated API messages
// and stubs, the SDK's logger and the gRPC server class link and run.
#include <cstring>
#include <iostream>

#include "vandelor/api/service.grpc.pb.h"
#include "vandelor/utils/logging.h"
#include "vandelor_protocol/utils/grpc_server.h"
#include "vandelor_protocol/vandelor_protocol.h"
#include "vandelor_protocol/version.h"

int main() {
  if (std::strcmp(vandelor_protocol::kVersion, VP_FOUND_VERSION) != 0) {
    std::cerr << "version.h says " << vandelor_protocol::kVersion << ", the package " << VP_FOUND_VERSION << "\n";
    return 1;
  }
  vandelor::api::RunnerItem item;
  item.set_id("consumer-item");
  vandelor::api::V2::Service service;
  vandelor_protocol::utils::GRPCServer server({.max_workers = 1});
  server.RegisterService(&service);
  const std::size_t index = server.add_port_to_server("127.0.0.1:0");
  server.start();
  const int port = server.port(index);
  if (port <= 0) {
    std::cerr << "the gRPC server bound no port\n";
    return 1;
  }
  vandelor::logging::logger().info("consumer: served on a port; item " + item.id());
  std::cout << "vandelor_protocol " << vandelor_protocol::kVersion << " (item " << item.id() << ", port "
            << port << ")" << std::endl;
  return 0;
}
