// The built service paused from outside, as a machine that pauses stops it: a
// tone on the simulated microphone reaches the simulated speakers with no
// dropout and at one latency throughout, since its simulated hardware's clock
// stops with the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "pauses.h"
#include "platform/sim/wav_io.h"
#include "service_process.h"
#include "temp_files.h"

namespace melodara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceProcess;

constexpr std::size_t kLoop = 48000;     // the microphone's loop: 1 s
constexpr std::size_t kToneEnd = 24000;  // a tone for its first half, silence after

// Frames a 2-channel 32-bit sink file holds so far.
std::size_t sink_frames(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec || size < 44 ? 0 : std::size_t((size - 44) / 8);
}

bool wait_for_frames(const fs::path& file, std::size_t frames) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (sink_frames(file) < frames && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  return sink_frames(file) >= frames;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t n) {
  double s = 0;
  for (std::size_t i = from; i < from + n; ++i) s += double(x[i]) * double(x[i]);
  return std::sqrt(s / double(n));
}

TEST(PausedService, AToneReachesTheSpeakersWithoutDropoutAtOneLatency) {
  test::TempDir dir;
  {
    sim::WavSinkFile mic;
    ASSERT_TRUE(mic.open((dir / "tone.wav").string(), 48000, 1));
    std::vector<float> loop(kLoop, 0.0f);
    for (std::size_t i = 0; i < kToneEnd; ++i)
      loop[i] = 0.1f * float(std::sin(2.0 * std::numbers::pi * 220.0 * double(i) / 48000.0));
    mic.append(loop);
  }
  test::write_text(dir / "devices.json", R"({"devices": [
      {"name": "MacBook Pro Microphone", "inputChannels": 1, "transport": "builtin",
       "source": {"type": "wav", "path": "tone.wav", "level": 1}},
      {"name": "MacBook Pro Speakers", "outputChannels": 2, "transport": "builtin"}]})");
  fs::create_directories(dir / "sinks");
  const fs::path speakers = dir / "sinks" / "MacBook Pro Speakers.wav";

  std::size_t paused_from = 0;
  std::vector<test::PauseRecord> pauses;
  {
    // The pauses are what is tested, not a busy machine starving one of the
    // simulated devices' threads: the service runs at a raised priority where
    // it may (nice runs it as it is where it may not).
    ServiceProcess service({.env = {{"MELODARA_SIM_DEVICES", (dir / "devices.json").string()},
                                    {"MELODARA_SIM_SINK_DIR", (dir / "sinks").string()}},
                            .path_dirs = {},
                            .wrapper = {"/usr/bin/nice", "-n", "-10"}});
    ASSERT_TRUE(wait_for_frames(speakers, 3 * kLoop));
    paused_from = sink_frames(speakers);
    {
      test::Pauser pauser(
          [pid = service.pid()] { return std::vector<pid_t>{pid}; },
          {.gap_min = 200ms, .gap_max = 700ms, .hold_min = 20ms, .hold_max = 150ms, .seed = 7});
      ASSERT_TRUE(wait_for_frames(speakers, paused_from + 6 * kLoop));
      pauses = pauser.pauses();
    }
    ASSERT_TRUE(wait_for_frames(speakers, paused_from + 7 * kLoop));
    service.close_stdin();
    ASSERT_TRUE(service.wait_exit());
  }
  ASSERT_GE(pauses.size(), 4u);

  const auto wav = sim::read_wav(speakers.string());
  ASSERT_TRUE(wav.has_value()) << wav.error();
  ASSERT_EQ(wav->channels, 2);
  std::vector<float> left(wav->samples.size() / 2);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = wav->samples[2 * i];

  // Onsets: the first 2.5 ms window of each tone loud enough after a quiet
  // stretch; the steady level is the loudest window's.
  constexpr std::size_t kWindow = 120;
  const std::size_t from = kLoop;  // past the start-up
  double steady = 0;
  for (std::size_t i = from; i + kWindow <= left.size(); i += kWindow)
    steady = std::max(steady, rms(left, i, kWindow));
  ASSERT_GT(steady, 0.01);
  std::vector<std::size_t> onsets;
  std::size_t quiet = 0;
  for (std::size_t i = from; i + kWindow <= left.size(); i += kWindow) {
    if (rms(left, i, kWindow) < 0.2 * steady) {
      ++quiet;
      continue;
    }
    if (quiet * kWindow >= 4800) onsets.push_back(i);
    quiet = 0;
  }
  ASSERT_GE(onsets.size(), 7u);

  // No frame lost or put in: every tone starts exactly one loop after the last
  // (to the window), so the latency never changed, before, during and after
  // the pauses.
  for (std::size_t k = 1; k < onsets.size(); ++k)
    EXPECT_EQ(onsets[k] - onsets[k - 1], kLoop) << "tone " << k << " of " << onsets.size() << ", frame "
                                                << onsets[k] << " (pauses from frame " << paused_from << ")";
  // No dropout inside a tone.
  for (std::size_t onset : onsets) {
    const std::size_t end = std::min(onset + kToneEnd - 2 * kWindow, left.size() - kWindow);
    for (std::size_t i = onset + 4 * kWindow; i < end; i += kWindow)
      ASSERT_GT(rms(left, i, kWindow), 0.5 * steady)
          << "dropout at frame " << i << " (tone from " << onset << ")";
  }
}

}  // namespace
}  // namespace melodara
