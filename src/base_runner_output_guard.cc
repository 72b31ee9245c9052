// BaseRunner: the output size guard.
#include "src/output_size_guard.h"
#include "vandelor_protocol/base_runner.h"

namespace vandelor_protocol {

std::pair<api::RunnerItemOutput*, bool> BaseRunner::_truncate_runner_item_output(
    api::RunnerItemOutput* result) {
  return detail::truncate_runner_item_output(result);
}

}  // namespace vandelor_protocol
