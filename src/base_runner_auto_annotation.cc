// BaseRunner: the construction of auto-annotation tasks.
#include "vandelor_protocol/auto_annotation_task.h"
#include "vandelor_protocol/base_runner.h"

namespace vandelor_protocol {

// Builds the auto-annotation task for an item; the dispatch calls this under the task-table lock,
// then starts the task and stores it only if that succeeds.
std::shared_ptr<AutoAnnotationTaskBase> BaseRunner::_make_auto_annotation_task(
    const std::string& item_id, const api::AutoAnnotationRequest& request) {
  // base() is read anew for each task.
  return std::make_shared<AutoAnnotationTask>(item_id, request, *this,
                                              AutoAnnotationTaskOptions{.base_url = base()});
}

}  // namespace vandelor_protocol
