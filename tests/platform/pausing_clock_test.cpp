// The simulated hardware's clock: gaps in which no thread read it are taken
// out (but for one tick), shorter ones count, and a process stopped from
// outside finds its clock where it stopped.
#include "platform/sim/pausing_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pauses.h"

namespace melodara::sim {
namespace {

using namespace std::chrono_literals;

// A raw clock the test sets.
std::int64_t g_raw = 0;
std::int64_t scripted_raw() noexcept { return g_raw; }

TEST(PausingClock, TakesOutOnlyGapsNoThreadReadThrough) {
  struct Step {
    std::int64_t raw;       // the next reading's raw time
    std::int64_t expected;  // what it returns
  };
  constexpr std::int64_t ms = 1'000'000;
  // Starts at raw 1000 ms: readings 1 ms apart count fully, a gap of exactly
  // the threshold counts, a longer one counts one tick, a reading that is not
  // later than the last changes nothing.
  const std::vector<Step> steps = {
      {1001 * ms, 1001 * ms},      // a tick
      {1011 * ms, 1011 * ms},      // 10 ms: the longest gap that counts
      {1021 * ms + 1, 1012 * ms},  // just over: a pause, of which one tick counts
      {1026 * ms + 1, 1017 * ms},  // later readings keep the offset
      {1500 * ms, 1018 * ms},      // a second pause adds up
      {1500 * ms, 1018 * ms},      // the same raw time again changes nothing
      {1499 * ms, 1017 * ms},      // an earlier raw time (read before the last) too
  };
  PausingClockState state{1000 * ms, 0};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    g_raw = steps[i].raw;
    EXPECT_EQ(pausing_clock_read(state, scripted_raw), steps[i].expected) << "step " << i;
  }
}

TEST(PausingClock, AThreadThatAloneSleepsTakesNothingOut) {
  // Other threads (the ticker, the devices) read every tick while one thread
  // is starved for 200 ms: that thread's next reading is the whole 200 ms on.
  constexpr std::int64_t ms = 1'000'000;
  PausingClockState state{0, 0};
  g_raw = 0;
  const std::int64_t before = pausing_clock_read(state, scripted_raw);
  for (std::int64_t t = 1; t <= 200; ++t) {
    g_raw = t * ms;
    (void)pausing_clock_read(state, scripted_raw);
  }
  g_raw = 200 * ms + 500'000;
  EXPECT_EQ(pausing_clock_read(state, scripted_raw) - before, 200 * ms + 500'000);
}

TEST(PausingClock, AStoppedProcessResumesWhereItStoppedAndEveryThreadSeesTimeGoOn) {
  const PlatformClock clock = pausing_clock();
  // Readers on several threads throughout: none may ever see the clock go back.
  std::atomic<bool> done{false};
  std::atomic<int> went_back{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      PlatformInstant last = clock.now();
      while (!done.load()) {
        const PlatformInstant now = clock.now();
        if (now < last) went_back.fetch_add(1);
        last = now;
      }
    });

  const auto steady0 = std::chrono::steady_clock::now();
  const PlatformInstant clock0 = clock.now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::stop_this_process_for(120ms));
  const auto steady_elapsed = std::chrono::steady_clock::now() - steady0;
  const auto clock_elapsed = clock.now() - clock0;
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(went_back.load(), 0);
  // Each stop lasted about 120 ms (less the time the stop signal takes to
  // reach every thread) and counts one tick. Other pauses of the machine are
  // taken out too, so only the lower bound is sure.
  EXPECT_GE(steady_elapsed - clock_elapsed, 3 * (120ms - 10ms));
  EXPECT_GT(clock_elapsed.count(), 0);
}

TEST(PausingClock, SleepUntilWakesAtTheDeadlineOfItsOwnTime) {
  const PlatformClock clock = pausing_clock();
  const PlatformInstant deadline = clock.now() + 30ms;
  clock.sleep_until(deadline);
  EXPECT_GE(clock.now(), deadline);
}

}  // namespace
}  // namespace melodara::sim
