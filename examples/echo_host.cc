// The example host: an echo model served as a worker of the API.
//
//   echo-host --base http://127.0.0.1:50051 --runner-id demo [--workers 2]
//
// Credentials and ids come from the flags or the environment (VANDELOR_PAT,
// VANDELOR_USER_ID). The host stops on SIGTERM (the runner's own handler),
// and start() returns once the workers have finished their cycles.
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "echo_runner.h"

namespace {

void Usage() {
  std::cerr << "usage: echo-host --base URL --runner-id ID [--nodepool-id ID] [--compute-cluster-id ID]\n"
               "                 [--user-id ID] [--workers N] [--health-port PORT]\n"
               "  the personal access token comes from VANDELOR_PAT\n";
}

}  // namespace

int main(int argc, char** argv) {
  vandelor_protocol::BaseRunnerOptions options{
      .runner_id = "echo-runner",
      .nodepool_id = "local-nodepool",
      .compute_cluster_id = "local-cluster",
      .base_url = "http://127.0.0.1:50051",
      .num_parallel_polls = 2,
  };
  int health_port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      Usage();
      return 0;
    }
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    std::string value = argv[++i];
    if (flag == "--base") {
      options.base_url = value;
    } else if (flag == "--runner-id") {
      options.runner_id = value;
    } else if (flag == "--nodepool-id") {
      options.nodepool_id = value;
    } else if (flag == "--compute-cluster-id") {
      options.compute_cluster_id = value;
    } else if (flag == "--user-id") {
      options.user_id = value;
    } else if (flag == "--workers") {
      options.num_parallel_polls = std::atoi(value.c_str());
    } else if (flag == "--health-port") {
      health_port = std::atoi(value.c_str());
    } else {
      Usage();
      return 2;
    }
  }

  try {
    echo::EchoRunner runner(std::move(options));
    // Called on the library's abort threads for every cancelled item.
    vandelor_protocol::register_item_abort_callback(
        [cancellations = runner.cancellations()](const std::string& item_id) {
          std::cout << "echo-host: aborting work for item " << item_id << std::endl;
          cancellations->cancel(item_id);
        });
    if (health_port >= 0) {
      vandelor_protocol::utils::start_health_server_thread(health_port);
      runner.is_ready = true;
      runner.is_startup = true;
    }
    runner.start();
    std::cout << "echo-host: runner stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "echo-host: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
