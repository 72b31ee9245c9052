#include "vandelor_protocol/base/clock.h"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace vandelor_protocol::base {
namespace {
std::atomic<double> g_time_scale{1.0};
}  // namespace

void set_time_scale(double scale) {
  if (!(scale > 0)) throw std::invalid_argument("time scale must be > 0");
  g_time_scale.store(scale, std::memory_order_relaxed);
}

double time_scale() { return g_time_scale.load(std::memory_order_relaxed); }

SteadyClock::duration scaled(Seconds d) {
  return std::chrono::duration_cast<SteadyClock::duration>(d * time_scale());
}

SteadyClock::time_point deadline_after(Seconds d) { return SteadyClock::now() + scaled(d); }

void sleep_for(Seconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(scaled(d));
}

double wall_time() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vandelor_protocol::base
