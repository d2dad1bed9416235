#pragma once
// The simulated hardware's clock: the monotonic clock less the time in which
// the whole process was stopped (a paused virtual machine, SIGSTOP, a
// debugger). Real devices run on while a process is stopped; the simulated
// ones are part of the process, so for them such time never passed, and after
// it the capture, the speakers and the engine resume where they stopped
// instead of bursting, draining and catching up.
//
// "Stopped" is read as: no thread read the clock for longer than kPauseGapNs.
// A ticker thread reads it every kTickNs, so while any thread of the process
// runs the gaps stay short; a thread that alone is starved (a stalled engine)
// takes nothing out, and the devices go on without it as they would.
#include <cstdint>

#include "platform/platform_clock.h"

namespace melodara::sim {

inline constexpr std::int64_t kTickNs = 1'000'000;
inline constexpr std::int64_t kPauseGapNs = 10'000'000;

// The latest raw reading any thread made and the time taken out so far; one
// 16-byte word, changed by a single compare-and-swap so that no reader sees
// the one without the other.
struct alignas(16) PausingClockState {
  std::int64_t last_raw = 0;
  std::int64_t paused = 0;
};

// Reads `raw` (a monotonic clock in ns) after a snapshot of the state, takes
// out a gap longer than kPauseGapNs since the last reading (but for one tick,
// the time the process may have run before it stopped) and returns raw time
// less all time taken out. Readings ordered by their updates never go back.
// Thread: any, realtime too. Allocates: no. Blocks: no (a compare-and-swap loop).
std::int64_t pausing_clock_read(PausingClockState& state, std::int64_t (*raw)() noexcept) noexcept;

// The process's pausing clock: the first call starts its state and its ticker
// ("melodara-clock", detached, for the life of the process).
// Thread: any but realtime. Allocates: yes (the first call). Blocks: no.
PlatformClock pausing_clock();

// The process's pausing clock, read directly (pausing_clock() must have been
// called once). Thread: any, realtime too. Allocates: no. Blocks: no.
PlatformInstant pausing_now() noexcept;

// Sleeps until pausing_now() reaches `deadline`: a pause during the sleep
// moves the wake-up later by as much. Thread: any but realtime. Blocks: yes.
void pausing_sleep_until(PlatformInstant deadline);

}  // namespace melodara::sim
