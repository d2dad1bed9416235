#pragma once
// Pauses processes on purpose, as a machine that pauses does: each pause stops
// every target with SIGSTOP, holds, and continues them with SIGCONT, at seeded
// random moments. No process is ever left stopped: every stop is undone before
// the next step and when the pauser ends, and a guardian process (forked
// first) continues whatever is still marked stopped once its pauser is gone,
// even when that was killed by SIGKILL.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace melodara::test {

struct PauseTiming {
  std::chrono::milliseconds gap_min{300}, gap_max{1500};  // between pauses
  std::chrono::milliseconds hold_min{20}, hold_max{150};  // each pause
  std::uint64_t seed = 1;
};

// What a pauser did: one entry a pause.
struct PauseRecord {
  std::vector<pid_t> pids;
  std::chrono::microseconds held{};
};

class Pauser {
 public:
  // Pauses what `targets` names (asked anew before each pause) on a thread of
  // its own until destroyed.
  Pauser(std::function<std::vector<pid_t>()> targets, PauseTiming timing);
  // Ends the pausing and continues what is stopped.
  ~Pauser();
  Pauser(const Pauser&) = delete;
  Pauser& operator=(const Pauser&) = delete;

  // The pauses so far. Thread: any.
  std::vector<PauseRecord> pauses() const;

 private:
  void run();
  void tell(char what, pid_t pid);

  std::function<std::vector<pid_t>()> targets_;
  PauseTiming timing_;
  std::mt19937_64 random_;
  int guardian_fd_ = -1;  // write end of the guardian's pipe
  pid_t guardian_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<PauseRecord> pauses_;
  std::thread thread_;
};

// Stops this whole process from a forked child for `hold`, as a paused machine
// or a debugger does, and returns once the child has continued it. False when
// there was no child to do it.
bool stop_this_process_for(std::chrono::milliseconds hold);

// The processes below `root` (and `root` itself) whose name (/proc/PID/comm)
// is one of `names`.
std::vector<pid_t> descendants_named(pid_t root, const std::vector<std::string>& names);

}  // namespace melodara::test
