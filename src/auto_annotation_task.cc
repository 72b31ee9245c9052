#include "vandelor_protocol/auto_annotation_task.h"

#include <fmt/format.h>

#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol {

std::string extract_task_id_from_runner_item_id(std::string_view item_id) {
  constexpr std::string_view kPrefix = "task-";
  if (item_id.substr(0, kPrefix.size()) != kPrefix) {
    throw base::ValueError("item_id for auto annotation task must start with 'task-'.");
  }
  std::string_view rest = item_id.substr(kPrefix.size());
  std::string_view task_id = rest.substr(0, rest.find('-'));
  if (task_id.empty()) {
    throw base::ValueError(
        fmt::format("Invalid format for auto annotation task item id '{}'; missing task ID.", item_id));
  }
  return std::string(task_id);
}

}  // namespace vandelor_protocol
