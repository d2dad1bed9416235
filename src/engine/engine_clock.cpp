/*
 * Converts block counts to exact nanoseconds and paces the engine thread. Each block's deadline is
 * the pacer's base plus the duration of the blocks counted so far, with the base nudged by the
 * monitor ring's fill and re-anchored after a long stall.
 */
#include "engine/engine_clock.h"

#include <limits>

#include "core/counters.h"

namespace melodara {

std::int64_t blocks_to_ns(std::uint64_t blocks) {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  const std::uint64_t whole = blocks / kBlocksPerSecond, rest = blocks % kBlocksPerSecond;
  // The -1 leaves room for the remainder term, which is under one second, so the final sum stays
  // within int64.
  const std::uint64_t max_whole = std::uint64_t(std::numeric_limits<std::int64_t>::max()) / kSecond - 1;
  if (whole > max_whole) return std::numeric_limits<std::int64_t>::max();
  // Example: 376 blocks gives whole 1, rest 1, and 1e9 + 1e9/375 = 1,002,666,666 ns. Truncation
  // happens once here, not once per block.
  return std::int64_t(whole * kSecond + rest * kSecond / kBlocksPerSecond);
}

PaceResult pace_block(BlockPacer& pacer, std::optional<std::size_t> monitor_fill, const EngineClock& clock) {
  pacer.blocks = saturating_next(pacer.blocks);
  if (monitor_fill) {
    // Moving the base earlier moves every later deadline earlier, so blocks come faster and refill
    // a low ring.
    if (*monitor_fill < kSteerLowFill)
      pacer.base -= EngineInstant(kSteerNs);
    else if (*monitor_fill > kSteerHighFill)
      pacer.base += EngineInstant(kSteerNs);
  }
  const EngineInstant deadline = pacer.base + EngineInstant(blocks_to_ns(pacer.blocks));
  const EngineInstant now = clock.now();
  if (deadline > now) {
    clock.sleep_until(deadline);
    return PaceResult::slept;
  }
  // Lateness up to 80 ms returns without sleeping, and later blocks run back to back until their
  // deadlines are ahead again.
  if ((now - deadline).count() > kResetLatenessNs) {
    pacer.base = now;
    pacer.blocks = 0;
    return PaceResult::reset;
  }
  return PaceResult::caught_up;
}

}  // namespace melodara
