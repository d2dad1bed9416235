// Clip video downloads: one download per target, a second request waits for
// it; only a usable MP4 reaches the target, by rename; nothing else is left.
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/clip_video.h"
#include "media/fetch_texts.h"
#include "media/player_cache.h"
#include "media_test_support.h"

namespace melodara {
namespace {

using test::FakeYtdlp;
using test::TempDir;
namespace fs = std::filesystem;

// clip_id_from_url maps this page to clip-yt-dQw4w9WgXcQ, the name the target uses.
const std::string kPage = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

// Sorted, so comparisons do not depend on directory order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a real 2-second MP4 built in fixtures, a FakeYtdlp that serves files put into it
// and records every run, and a cache folder whose target is the name a download of kPage must
// fill.
class ClipVideoTest : public ::testing::Test {
 protected:
  // An empty result means the fixture could not be made, and the test stops there.
  void SetUp() override { ASSERT_FALSE(test::make_clip_video(fixtures / "video.mp4", 2.0, 0.3).empty()); }
  TempDir fixtures;
  TempDir cache;
  FakeYtdlp ytdlp;
  fs::path target = cache / "clip-yt-dQw4w9WgXcQ.mp4";
};

TEST_F(ClipVideoTest, DownloadsIntoATemporaryNameThenRenames) {
  ytdlp.put_file("video.mp4", fixtures / "video.mp4");
  EXPECT_TRUE(download_clip_video(kPage, target));
  EXPECT_EQ(test::read_bytes(target), test::read_bytes(fixtures / "video.mp4"));
  EXPECT_EQ(entries(cache.path()), std::vector<std::string>{"clip-yt-dQw4w9WgXcQ.mp4"});
  const auto runs = ytdlp.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The partial's name is "<id>.part.<pid>.", then a per-download number, then ".mp4", all in the
  // target's folder.
  const std::string temp = (cache / "clip-yt-dQw4w9WgXcQ.part.").string() + std::to_string(::getpid()) + ".";
  // Eleven fixed options, then the output name, then the page address.
  ASSERT_EQ(runs[0].args.size(), 13u);
  const std::vector<std::string> head{
      "-4",        "--socket-timeout",       "10", "--no-config", "--no-playlist",
      "--no-part", "--concurrent-fragments", "4",  "-f",          std::string(kVideoSelector),
      "-o"};
  EXPECT_EQ(std::vector<std::string>(runs[0].args.begin(), runs[0].args.begin() + 11), head);
  EXPECT_TRUE(runs[0].args[11].starts_with(temp) && runs[0].args[11].ends_with(".mp4")) << runs[0].args[11];
  // The start-up sweep reads the partial's name back.
  EXPECT_EQ(clip_video_part_pid(fs::path(runs[0].args[11]).filename().native()), ::getpid());
  EXPECT_EQ(runs[0].args[12], kPage);

  // A usable target is not downloaded again.
  EXPECT_TRUE(download_clip_video(kPage, target));
  EXPECT_EQ(ytdlp.runs().size(), 1u);

  // A later download of the same target writes under a name of its own.
  fs::remove(target);
  EXPECT_TRUE(download_clip_video(kPage, target));
  const auto again = ytdlp.runs();
  ASSERT_EQ(again.size(), 2u);
  // After the target is removed, a new download uses a new partial name, still carrying this pid.
  EXPECT_NE(again[1].args.at(11), runs[0].args[11]);
  EXPECT_EQ(clip_video_part_pid(fs::path(again[1].args[11]).filename().native()), ::getpid());
}

// Only "<id>.part.<pid>.<digits>.mp4" is read. A non-zero pid is required, the counter may be any
// run of digits even past any pid's range, and nothing may follow ".mp4". A missing or empty
// counter, a non-digit, a ".dl" name, an empty id or a missing pid gives nullopt.
TEST(ClipVideoPartName, ReadsThePidOfPartialsOnly) {
  struct Case {
    std::string_view name;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {"clip-yt-aaaaaaaaaaa.part.4242.139872.mp4", 4242},
      {"clip-0123456789abcdef.part.7.18446744073709551615.mp4", 7},  // a number past any pid
      {"clip-yt-aaaaaaaaaaa.mp4", std::nullopt},
      {"clip-yt-aaaaaaaaaaa.part.4242.mp4", std::nullopt},
      {"clip-yt-aaaaaaaaaaa.part.4242..mp4", std::nullopt},
      {"clip-yt-aaaaaaaaaaa.part.4242.1x.mp4", std::nullopt},
      {"clip-yt-aaaaaaaaaaa.part.0.1.mp4", std::nullopt},
      {"clip-yt-aaaaaaaaaaa.part.4242.1.mp4.tmp-4242-0", std::nullopt},
      {"clip-yt-aaaaaaaaaaa.dl4242.part.4242.1.mp4", std::nullopt},
      {".part.4242.1.mp4", std::nullopt},
      {"a.part.mp4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(clip_video_part_pid(c.name), c.pid) << c.name;
}

// sleep.video holds the fake run for a second, so the second call arrives while the first is still
// downloading; it waits for that run instead of starting its own.
TEST_F(ClipVideoTest, TwoRequestsForOneTargetDownloadOnce) {
  ytdlp.put_file("video.mp4", fixtures / "video.mp4");
  ytdlp.put("sleep.video", "1");
  auto first = std::async(std::launch::async, [&] { return download_clip_video(kPage, target); });
  // Waits until the first run has started, so the second call finds a download already in
  // progress.
  ASSERT_TRUE(test::wait_until([&] { return !ytdlp.runs().empty(); }, std::chrono::seconds(10)));
  const bool second = download_clip_video(kPage, target);  // waits for the first
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second);
  EXPECT_EQ(ytdlp.runs().size(), 1u);
  EXPECT_TRUE(is_mp4_file(target));
}

// Three failures in turn: a file with a refused brand, a non-zero exit, and a run killed at its
// time limit. After each, the cache folder is empty. The three recorded runs confirm that each
// case reached the tool.
TEST_F(ClipVideoTest, FailuresLeaveNeitherTargetNorTemporary) {
  // AV1 video: not an MP4 we take.
  std::vector<std::uint8_t> av1(20000, 0);
  const std::string head = std::string("\0\0\0\x18", 4) + "ftypisomav01mp41";
  std::copy(head.begin(), head.end(), av1.begin());
  test::write_file(fixtures / "av1.mp4", av1);
  ytdlp.put_file("video.mp4", fixtures / "av1.mp4");
  EXPECT_FALSE(download_clip_video(kPage, target));
  EXPECT_TRUE(entries(cache.path()).empty());

  // A usable file but a failed run.
  ytdlp.put_file("video.mp4", fixtures / "video.mp4");
  ytdlp.put("exit.video", "1");
  EXPECT_FALSE(download_clip_video(kPage, target));
  EXPECT_TRUE(entries(cache.path()).empty());

  // Killed at its limit.
  ytdlp.put("exit.video", "0");
  ytdlp.put("sleep.video", "30");
  MediaLimits limits;
  // The fake run sleeps 30 s, so it is killed at the 500 ms limit.
  limits.video_download_limit = std::chrono::milliseconds(500);
  EXPECT_FALSE(download_clip_video(kPage, target, limits));
  EXPECT_TRUE(entries(cache.path()).empty());
  EXPECT_EQ(ytdlp.runs().size(), 3u);
}

// With no override variable and no tool on PATH, the call fails without running anything and
// creates no target.
TEST_F(ClipVideoTest, WithoutYtdlpGivesUpAtOnce) {
  test::ScopedEnv no_tool("MELODARA_YTDLP_PATH", std::nullopt);
  test::ScopedEnv path("PATH", "/nonexistent");
  test::ScopedEnv home("HOME", cache.path().string());
  EXPECT_FALSE(download_clip_video(kPage, target));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace melodara
