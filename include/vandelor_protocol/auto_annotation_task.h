// Video auto-annotation tasks, as the runner core sees them.
//
// The runner keeps a table of the tasks it has started. It needs only three
// things of a task: the runner item id that created it, whether its reader has
// finished, and a way to stop it. `AutoAnnotationTaskBase` is that surface; the
// video task implements it.
#ifndef VANDELOR_PROTOCOL_AUTO_ANNOTATION_TASK_H_
#define VANDELOR_PROTOCOL_AUTO_ANNOTATION_TASK_H_

#include <string>
#include <string_view>

namespace vandelor_protocol {

// One auto-annotation task. Thread-safe: `done()` is read by other threads
// while the task's own reader thread runs; `stop()` may be called from any
// thread, more than once.
class AutoAnnotationTaskBase {
 public:
  virtual ~AutoAnnotationTaskBase() = default;

  // The runner item id of the request that created the task; never changes.
  virtual const std::string& item_id() const = 0;

  // False from construction until the task's reader has finished its run, by
  // any path; then true.
  virtual bool done() const = 0;

  // Asks the task to stop. With `wait`, returns once the task's reader and its
  // subprocess have ended and its pending uploads have been sent; without, it
  // kills the subprocess and drops pending uploads without waiting. A second
  // call on a stopped task changes nothing. Failures pass to the caller.
  virtual void stop(bool wait = true) = 0;
};

// The task id carried by a task's runner item id: the text after the leading
// "task-" up to the next "-" (or to the end). Throws base::ValueError when the
// id does not begin with "task-" or carries no task id.
std::string extract_task_id_from_runner_item_id(std::string_view item_id);

}  // namespace vandelor_protocol

#endif  // VANDELOR_PROTOCOL_AUTO_ANNOTATION_TASK_H_
