// pause-processes: runs a command and, while it runs, pauses its descendants of
// the given names now and then, as a machine that pauses does.
//
//   pause-processes [--seed N] [--name COMM]... [--every LO_MS HI_MS]
//                   [--hold LO_MS HI_MS] -- command [args...]
//
// Defaults: the service processes ("melodara-native"), a pause every 300-1500
// ms held 20-150 ms, seed 1. A signal that ends the pauser (INT, TERM, HUP) is
// passed on to the command; whatever ends it, no process is left stopped (see
// pauses.h). The exit status is the command's (128 + signal when a signal
// ended it); a summary of the pauses goes to standard error.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pauses.h"

extern char** environ;

namespace {

volatile sig_atomic_t g_child = 0;

void pass_on(int signal) {
  if (g_child > 0) ::kill(g_child, signal);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: pause-processes [--seed N] [--name COMM]... [--every LO_MS HI_MS] "
               "[--hold LO_MS HI_MS] -- command [args...]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using std::chrono::milliseconds;
  melodara::test::PauseTiming timing;
  std::vector<std::string> names;
  int i = 1;
  auto number = [&](int at) {
    if (at >= argc) usage();
    char* end = nullptr;
    const long long v = std::strtoll(argv[at], &end, 10);
    if (*end != '\0' || v < 0) usage();
    return v;
  };
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string a = argv[i];
    if (a == "--seed") {
      timing.seed = std::uint64_t(number(++i));
    } else if (a == "--name" && i + 1 < argc) {
      names.emplace_back(argv[++i]);
    } else if (a == "--every") {
      timing.gap_min = milliseconds(number(++i));
      timing.gap_max = milliseconds(number(++i));
    } else if (a == "--hold") {
      timing.hold_min = milliseconds(number(++i));
      timing.hold_max = milliseconds(number(++i));
    } else {
      usage();
    }
  }
  if (i + 1 >= argc || timing.gap_min > timing.gap_max || timing.hold_min > timing.hold_max) usage();
  if (names.empty()) names.emplace_back("melodara-native");

  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, pass_on);
  pid_t child = -1;
  if (int e = ::posix_spawnp(&child, argv[i + 1], nullptr, nullptr, argv + i + 1, environ); e != 0) {
    std::fprintf(stderr, "pause-processes: %s: %s\n", argv[i + 1], std::strerror(e));
    return 127;
  }
  g_child = child;
  int status = 0;
  std::vector<melodara::test::PauseRecord> pauses;
  {
    melodara::test::Pauser pauser([child, names] { return melodara::test::descendants_named(child, names); },
                                  timing);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    pauses = pauser.pauses();
  }
  double held_ms = 0;
  for (const auto& p : pauses) held_ms += double(p.held.count()) / 1000.0;
  std::fprintf(stderr, "pause-processes: seed %llu, %zu pauses, %.0f ms held\n",
               static_cast<unsigned long long>(timing.seed), pauses.size(), held_ms);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
