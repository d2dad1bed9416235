// The program stream's rate on the wall clock: the built service on the
// simulated studio devices streams to a listener of the benchmark's own for
// 20 s, and the frames received a second of wall-clock time are reported
// beside the frames a second of the simulated devices' clock (the virtual
// bus's sink file counts it). A machine that pauses shows in the first figure
// only: the simulated clock stops while the service's process is stopped.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path service_binary() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/service/melodara-native";
}

fs::path source_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path(); }

std::uintmax_t bus_frames(const fs::path& sinks) {
  std::error_code ec;
  const auto size = fs::file_size(sinks / "Melodara_Virtual_Bus_48kHz.wav", ec);
  return ec || size < 44 ? 0 : (size - 44) / 8;
}

void BM_ProgramStreamWallClockRate(benchmark::State& bench) {
  const fs::path dir = fs::temp_directory_path() / ("melodara-bench-rate-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sinks");
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), len);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);

  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    bench.SkipWithError("pipe");
    return;
  }
  std::vector<std::string> env = {
      "HOME=" + dir.string(), "PATH=/usr/bin:/bin",
      "MELODARA_SIM_DEVICES=" + (source_dir() / "tests/platform/data/studio_devices.json").string(),
      "MELODARA_SIM_SINK_DIR=" + (dir / "sinks").string()};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = service_binary().string();
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    bench.SkipWithError("the service did not start");
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  const std::string open = R"({"protocolVersion":2,"requestId":"r","operation":"audio.program-stream.open",)"
                           R"("payload":{"host":"127.0.0.1","port":)" +
                           std::to_string(ntohs(address.sin_port)) + R"(,"token":"bench"}})" + "\n";
  (void)!::write(in[1], open.data(), open.size());
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);

  // Each packet: a 32-byte header whose frame count is at byte 12, then
  // stereo floats; the handshake before it is 8 bytes and the token.
  std::vector<char> buffer(1 << 16);
  std::string pending;
  bool handshake = false;
  std::uint64_t frames = 0;
  auto pump = [&] {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    pending.append(buffer.data(), std::size_t(n));
    for (;;) {
      if (!handshake) {
        if (pending.size() < 8) break;
        std::uint16_t token = 0;
        std::memcpy(&token, pending.data() + 6, 2);
        if (pending.size() < 8u + token) break;
        pending.erase(0, 8u + token);
        handshake = true;
      }
      if (pending.size() < 32) break;
      std::uint32_t n_frames = 0;
      std::memcpy(&n_frames, pending.data() + 12, 4);
      if (pending.size() < 32 + 8 * std::size_t(n_frames)) break;
      frames += n_frames;
      pending.erase(0, 32 + 8 * std::size_t(n_frames));
    }
    return true;
  };
  for (auto _ : bench) {
    // Three seconds for the engine to settle its rings, then 20 s measured.
    const auto settle = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < settle && pump()) {}
    const std::uint64_t frames0 = frames;
    const std::uintmax_t bus0 = bus_frames(dir / "sinks");
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(20) && pump()) {}
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double simulated = double(bus_frames(dir / "sinks") - bus0) / 48000.0;
    bench.counters["frames_per_wall_second"] = double(frames - frames0) / wall;
    bench.counters["frames_per_device_second"] = simulated > 0 ? double(frames - frames0) / simulated : 0.0;
    bench.counters["device_seconds_per_wall_second"] = simulated / wall;
  }
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (fd >= 0) ::close(fd);
  ::close(listener);
  fs::remove_all(dir);
}
BENCHMARK(BM_ProgramStreamWallClockRate)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
