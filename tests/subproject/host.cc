// Links the runner and the gRPC server class from a parent project.
#include <iostream>

#include "vandelor_protocol/utils/grpc_server.h"
#include "vandelor_protocol/vandelor_protocol.h"
#include "vandelor_protocol/version.h"

int main() {
  vandelor_protocol::utils::GRPCServer server({.max_workers = 1});
  std::cout << "vandelor_protocol " << vandelor_protocol::kVersion << std::endl;
  return vandelor_protocol::get_item_id() ? 1 : 0;
}
