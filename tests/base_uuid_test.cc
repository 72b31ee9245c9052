#include "vandelor_protocol/base/uuid.h"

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

}  // namespace
}  // namespace vandelor_protocol::base
