/*
 * Pauses target processes with SIGSTOP and resumes them with SIGCONT, on a background thread, at
 * seeded random gaps and for seeded random holds, and records each pause. A forked guardian
 * process is sent an 'S' message over a pipe before each stop and a 'C' message after each
 * continue. If the pipe's write end closes while pids are still marked stopped, for example
 * because the pausing process has died, the guardian resumes them. descendants_named supplies
 * targets from a /proc snapshot, and stop_this_process_for stops the caller itself through a
 * forked helper.
 */
#include "pauses.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

namespace melodara::test {
namespace {

// The guardian: async-signal-safe calls only, since it is forked from a
// process with threads. Reads 'S'/'C' + pid messages; at end of input it
// continues every pid still marked stopped.
[[noreturn]] void guard(int in) {
  ::prctl(PR_SET_NAME, "pause-guardian");
  // Ignoring these keeps a terminal interrupt sent to the whole process group from killing the
  // guardian before it can resume anything.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_IGN);
  // Stops beyond kMax are not recorded. Messages may arrive split, so have collects bytes until a
  // whole message is in.
  constexpr int kMax = 1024;
  pid_t stopped[kMax];
  int count = 0;
  char message[1 + sizeof(pid_t)];
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(in, message + have, sizeof message - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += std::size_t(n);
    if (have < sizeof message) continue;
    have = 0;
    pid_t pid;
    std::memcpy(&pid, message + 1, sizeof pid);
    if (message[0] == 'S' && count < kMax) {
      stopped[count++] = pid;
    } else if (message[0] == 'C') {
      // Swap-with-last removal; i-- rechecks the entry moved in. For example, with {5, 7, 5}, 'C'
      // 5 removes both 5s and leaves {7}.
      for (int i = 0; i < count; ++i)
        if (stopped[i] == pid) stopped[i--] = stopped[--count];
    }
  }
  for (int i = 0; i < count; ++i) ::kill(stopped[i], SIGCONT);
  ::_exit(0);
}

}  // namespace

// Seeding random_ from timing.seed makes a seed repeat the same gaps and holds.
Pauser::Pauser(std::function<std::vector<pid_t>()> targets, PauseTiming timing)
    : targets_(std::move(targets)), timing_(timing), random_(timing.seed) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pauser: pipe");
    std::abort();
  }
  guardian_ = ::fork();
  if (guardian_ < 0) {
    std::perror("pauser: fork");
    std::abort();
  }
  if (guardian_ == 0) {
    // Keep no other descriptor: a copy of, say, a service's standard input
    // would keep it from ever seeing end of input.
    if (fds[0] != 3) {
      ::dup2(fds[0], 3);
    }
    ::close_range(4, ~0U, 0);
    ::close(0);
    // Closing from descriptor 4 up also drops the guardian's copy of the write end; with it kept,
    // read could never return end of input.
    guard(3);
  }
  ::close(fds[0]);
  guardian_fd_ = fds[1];
  // The thread starts last because run() calls tell, which needs guardian_fd_.
  thread_ = std::thread([this] { run(); });
}

// stop_ is set under the mutex, so the thread cannot check it and then miss the notify. The join
// comes before the close because run may still be telling the guardian. Closing the write end then
// ends the guardian, and waitpid reaps it.
Pauser::~Pauser() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  ::close(guardian_fd_);
  int status;
  while (::waitpid(guardian_, &status, 0) < 0 && errno == EINTR) {}
}

std::vector<PauseRecord> Pauser::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

// The layout matches guard: one kind byte, then the pid's raw bytes.
void Pauser::tell(char what, pid_t pid) {
  char message[1 + sizeof(pid_t)];
  message[0] = what;
  std::memcpy(message + 1, &pid, sizeof pid);
  // A pipe write this small is atomic.
  while (::write(guardian_fd_, message, sizeof message) < 0 && errno == EINTR) {}
}

void Pauser::run() {
  using std::chrono::milliseconds;
  // The range is inclusive, for example 50 to 250 ms.
  auto pick = [&](milliseconds lo, milliseconds hi) {
    return milliseconds(std::uniform_int_distribution<milliseconds::rep>(lo.count(), hi.count())(random_));
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    // Both durations are drawn every round, even for rounds with no targets.
    const milliseconds gap = pick(timing_.gap_min, timing_.gap_max);
    const milliseconds hold = pick(timing_.hold_min, timing_.hold_max);
    if (wake_.wait_for(lock, gap, [&] { return stop_.load(); })) return;
    // targets_ and the signals run unlocked, so pauses() is not held up meanwhile.
    lock.unlock();
    PauseRecord record{targets_(), {}};
    const auto began = std::chrono::steady_clock::now();
    for (pid_t pid : record.pids) {
      tell('S', pid);
      ::kill(pid, SIGSTOP);
    }
    lock.lock();
    // If stop_ is set here, the hold ends early but the targets are still resumed; the next gap
    // wait then returns at once.
    wake_.wait_for(lock, hold, [&] { return stop_.load(); });
    for (pid_t pid : record.pids) {
      ::kill(pid, SIGCONT);
      tell('C', pid);
    }
    // The held time runs from just before the first stop to just after the last continue.
    record.held =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
    if (!record.pids.empty()) pauses_.push_back(std::move(record));
  }
}

// A stopped process cannot resume itself, so a forked child stops this whole process, sleeps, and
// continues it. For example, a hold of 1500 ms gives t = {1, 500000000}. Returns false if fork or
// waitpid fails.
bool stop_this_process_for(std::chrono::milliseconds hold) {
  const pid_t self = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::kill(self, SIGSTOP);
    const timespec t{hold.count() / 1000, (hold.count() % 1000) * 1'000'000};
    ::nanosleep(&t, nullptr);
    ::kill(self, SIGCONT);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::vector<pid_t> descendants_named(pid_t root, const std::vector<std::string>& names) {
  namespace fs = std::filesystem;
  std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> parent, name
  std::error_code ec;
  // If /proc cannot be read, ec is set and the result is empty.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string dir = entry.path().filename().string();
    if (dir.empty() || dir.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) continue;
    // The text after the last ')' is " S 17 ...", so the space after the state letter comes just
    // before the parent pid, 17 here.
    const pid_t parent = std::atoi(line.c_str() + line.find(' ', close + 2) + 1);
    procs[std::atoi(dir.c_str())] = {parent, line.substr(open + 1, close - open - 1)};
  }
  std::vector<pid_t> out;
  for (const auto& [pid, info] : procs) {
    if (std::find(names.begin(), names.end(), info.second) == names.end()) continue;
    // Walks up the parent chain from the process itself, so the root counts when its own name
    // matches. The walk stops at pid 0 or at a parent missing from the snapshot.
    for (pid_t p = pid; p > 0;) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
      const auto it = procs.find(p);
      if (it == procs.end()) break;
      p = it->second.first;
    }
  }
  return out;
}

}  // namespace melodara::test
