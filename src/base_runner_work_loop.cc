// BaseRunner: the work loop.
#include <fmt/format.h>

#include "vandelor_protocol/base/clock.h"
#include "vandelor_protocol/base_runner.h"

namespace vandelor_protocol {

void BaseRunner::_long_poll_loop() {
  logger().info(fmt::format("Starting {} threads...", num_parallel_polls_));
  // Until the request cycle lands, the loop only waits for the stop flag.
  while (!is_stop()) base::sleep_for(base::Seconds(0.05));
}

}  // namespace vandelor_protocol
