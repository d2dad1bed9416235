#include "platform/sim/pausing_clock.h"

#include <time.h>

#include <mutex>
#include <thread>

#include "core/threads.h"

namespace melodara::sim {
namespace {

__extension__ typedef unsigned __int128 u128;

u128 as_word(PausingClockState s) noexcept { return __builtin_bit_cast(u128, s); }

// One lock-free 16-byte compare-and-swap (cmpxchg16b: the library is built
// with -mcx16). On failure `expected` holds the state that was there.
bool compare_exchange(PausingClockState& target, PausingClockState& expected,
                      PausingClockState desired) noexcept {
  const u128 want = as_word(expected);
  const u128 seen = __sync_val_compare_and_swap(reinterpret_cast<u128*>(&target), want, as_word(desired));
  expected = __builtin_bit_cast(PausingClockState, seen);
  return seen == want;
}

std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

PausingClockState g_state;
std::once_flag g_started;

}  // namespace

std::int64_t pausing_clock_read(PausingClockState& state, std::int64_t (*raw)() noexcept) noexcept {
  // A torn first guess only costs one failed exchange, which returns the real state.
  PausingClockState seen{__atomic_load_n(&state.last_raw, __ATOMIC_RELAXED),
                         __atomic_load_n(&state.paused, __ATOMIC_RELAXED)};
  for (;;) {
    // Read after the snapshot: an exchange that succeeds then proves the raw
    // time is no earlier than any reading the state holds.
    const std::int64_t now = raw();
    PausingClockState next = seen;
    if (now > seen.last_raw) {
      if (now - seen.last_raw > kPauseGapNs) next.paused += now - seen.last_raw - kTickNs;
      next.last_raw = now;
    }
    if (compare_exchange(state, seen, next)) return now - next.paused;
  }
}

PlatformClock pausing_clock() {
  std::call_once(g_started, [] {
    g_state.last_raw = monotonic_ns();
    spawn_detached("melodara-clock", [] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(kTickNs));
        (void)pausing_now();
      }
    });
  });
  return PlatformClock{[] { return pausing_now(); },
                       [](PlatformInstant deadline) { pausing_sleep_until(deadline); }};
}

PlatformInstant pausing_now() noexcept { return PlatformInstant(pausing_clock_read(g_state, monotonic_ns)); }

void pausing_sleep_until(PlatformInstant deadline) {
  for (PlatformInstant now = pausing_now(); now < deadline; now = pausing_now())
    std::this_thread::sleep_for(deadline - now);
}

}  // namespace melodara::sim
