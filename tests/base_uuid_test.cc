#include "vandelor_protocol/base/uuid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "gtest/gtest.h"

namespace vandelor_protocol::base {
namespace {

TEST(Uuid4HexTest, IsAVersion4UuidInLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid4_hex();
    ASSERT_EQ(id.size(), 32u) << id;
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(id[12], '4') << "version nibble: " << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << "variant nibble: " << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u) << "random ids repeated";
}

// Random bytes are fetched in blocks: a forked child must not hand out the
// ones its parent fetched and will hand out itself.
TEST(Uuid4HexTest, AForkedChildMakesOtherIdsThanItsParent) {
  (void)uuid4_hex();  // the parent has a block in hand
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = uuid4_hex();
    const bool written = write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::string from_child(32, '\0');
  ASSERT_EQ(read(fds[0], from_child.data(), from_child.size()), 32);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_NE(from_child, uuid4_hex());
}

}  // namespace
}  // namespace vandelor_protocol::base
