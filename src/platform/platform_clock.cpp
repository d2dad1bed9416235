/*
 * Wraps std::chrono::steady_clock: now returns its time since epoch in nanoseconds, and
 * sleep_until converts such a deadline back to a steady time point.
 */
#include "platform/platform_clock.h"

#include <thread>

namespace melodara {

PlatformClock monotonic_clock() {
  using Steady = std::chrono::steady_clock;
  PlatformClock c;
  c.now = [] { return std::chrono::duration_cast<PlatformInstant>(Steady::now().time_since_epoch()); };
  // sleep_until resumes after an interruption by itself.
  c.sleep_until = [](PlatformInstant deadline) {
    std::this_thread::sleep_until(Steady::time_point(std::chrono::duration_cast<Steady::duration>(deadline)));
  };
  return c;
}

}  // namespace melodara
