// What a host gets from the package entry.
#include "vandelor_protocol/vandelor_protocol.h"

#include <optional>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "vandelor_protocol/base/errors.h"

#ifdef VANDELOR_PROTOCOL_UTILS_GRPC_SERVER_H_
#error "the package entry must not pull in the gRPC server class"
#endif

namespace {

// The assignments to typed function pointers are the real check: a changed parameter or return
// type stops the build. The null comparisons merely use the pointers.
TEST(PackageEntry, OffersTheFourPublicNames) {
  static_assert(std::is_abstract_v<vandelor_protocol::BaseRunner>);
  std::optional<std::string> (*get_item_id)() = &vandelor_protocol::get_item_id;
  void (*register_callback)(vandelor_protocol::ItemAbortCallback) =
      &vandelor_protocol::register_item_abort_callback;
  void (*shutdown)() = &vandelor_protocol::shutdown_abort_executor;
  EXPECT_NE(get_item_id, nullptr);
  EXPECT_NE(register_callback, nullptr);
  EXPECT_NE(shutdown, nullptr);
  // Outside a request cycle no thread has an item.
  EXPECT_EQ(vandelor_protocol::get_item_id(), std::nullopt);
}

// The task ID is what stands between the "task-" prefix and the next dash or the end, so
// "task-abc-def-ghi" gives "abc". An empty ID is refused, as in "task--x", and so is a prefix in
// another case, as in "Task-abc".
TEST(ExtractTaskId, Table) {
  struct Case {
    const char* item_id;
    const char* task_id;  // null: a ValueError with `error`
    const char* error;
  } cases[] = {
      {"task-abc-1", "abc", nullptr},
      {"task-abc", "abc", nullptr},
      {"task-abc-def-ghi", "abc", nullptr},
      {"task-", nullptr, "Invalid format for auto annotation task item id 'task-'; missing task ID."},
      {"task--x", nullptr, "Invalid format for auto annotation task item id 'task--x'; missing task ID."},
      {"item-1", nullptr, "item_id for auto annotation task must start with 'task-'."},
      {"Task-abc", nullptr, "item_id for auto annotation task must start with 'task-'."},
      {"", nullptr, "item_id for auto annotation task must start with 'task-'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item_id);
    // A null task_id marks a row that must throw.
    if (c.task_id) {
      EXPECT_EQ(vandelor_protocol::extract_task_id_from_runner_item_id(c.item_id), c.task_id);
    } else {
      // Caught by hand because the message is compared as well as the type; an exception of
      // another type escapes and fails the test.
      try {
        vandelor_protocol::extract_task_id_from_runner_item_id(c.item_id);
        // Reached when nothing was thrown; the remaining rows still run.
        ADD_FAILURE() << "no error";
      } catch (const vandelor_protocol::base::ValueError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

}  // namespace
