#include "vandelor_protocol/base/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace vandelor_protocol::base {
namespace {

void fill_from_os(uint8_t* out, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::getrandom(out + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (filled == size) return;
  // No getrandom (very old kernel): fall back to the library's device.
  std::random_device device;
  for (; filled < size; ++filled) out[filled] = static_cast<uint8_t>(device());
}

// Bumped in a forked child, so that it never hands out the bytes its parent
// had already fetched.
std::atomic<uint64_t> g_fork_generation{0};

// The operating system's random bytes, fetched in blocks per thread: the
// runner makes ids for every call and message, a system call for each would
// show in its cost per item.
void fill_random(uint8_t* out, size_t size) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1); });
    return true;
  }();
  (void)registered;
  struct Block {
    uint8_t bytes[512];
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Block block;
  const uint64_t generation = g_fork_generation.load();
  if (block.generation != generation) {
    block.used = sizeof block.bytes;
    block.generation = generation;
  }
  while (size > 0) {
    if (block.used == sizeof block.bytes) {
      fill_from_os(block.bytes, sizeof block.bytes);
      block.used = 0;
    }
    const size_t n = std::min(size, sizeof block.bytes - block.used);
    std::memcpy(out, block.bytes + block.used, n);
    // What was handed out is not kept.
    std::memset(block.bytes + block.used, 0, n);
    block.used += n;
    out += n;
    size -= n;
  }
}

}  // namespace

std::string uuid4_hex() {
  uint8_t bytes[16];
  fill_random(bytes, sizeof bytes);
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    text[2 * i] = kHex[bytes[i] >> 4];
    text[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace vandelor_protocol::base
