#pragma once
// The clock the audio devices run on and the engine paces its blocks by: a
// monotonic time with a sleep to a deadline on that time. On the target
// platform it is the system's monotonic clock; the simulated hardware gives
// one that stops while the whole process is stopped (sim/pausing_clock.h).
#include <chrono>
#include <functional>

namespace melodara {

using PlatformInstant = std::chrono::nanoseconds;  // since an arbitrary epoch

// `now` runs on realtime threads: it must not block or allocate.
// `sleep_until` blocks until `now` reaches the deadline.
struct PlatformClock {
  std::function<PlatformInstant()> now;
  std::function<void(PlatformInstant deadline)> sleep_until;
};

// The system's monotonic clock. Thread: any. Allocates: yes.
PlatformClock monotonic_clock();

}  // namespace melodara
