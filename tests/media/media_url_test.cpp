// Resolution of a page address to a direct media address with yt-dlp -g.
#include <gtest/gtest.h>

#include "media/fetch_texts.h"
#include "media/media_url.h"
#include "media_test_support.h"

namespace melodara {
namespace {

using test::FakeYtdlp;
using test::ScopedEnv;

// A page address on a site host. The fake yt-dlp answers by mode and not by address, so this value
// matters only to is_page_address and to the argument list checked below.
const std::string kPage = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

// Surrounding spaces are trimmed before the check. A CDN host, a local path that merely contains a
// site name, and a non-web scheme all fail, so a site name in the path is not enough.
TEST(PageAddress, NeedsWebSchemeAndASiteHost) {
  EXPECT_TRUE(is_page_address(kPage));
  EXPECT_TRUE(is_page_address(" http://youtu.be/dQw4w9WgXcQ "));
  EXPECT_TRUE(is_page_address("https://www.bilibili.com/video/BV1xx411c7mD"));
  EXPECT_FALSE(is_page_address("https://cdn.example.com/a.mp3"));
  EXPECT_FALSE(is_page_address("/music/youtube.com/a.mp3"));
  EXPECT_FALSE(is_page_address("ftp://youtube.com/x"));
}

TEST(ResolveMediaUrl, RefusesAMissingUrl) {
  // Each payload lacks a usable string url: null, an array, a number, only whitespace, or another
  // key. All of them give the same InvalidRequest error and message.
  for (const Json& payload :
       {Json(nullptr), Json::array({"url"}), Json{{"url", 5}}, Json{{"url", " \t"}}, Json{{"link", kPage}}}) {
    const auto r = resolve_media_url(payload, kDirectSelector);
    ASSERT_FALSE(r.has_value()) << payload;
    EXPECT_EQ(r.error().code, ErrorCode::InvalidRequest);
    EXPECT_EQ(r.error().message, "Thiếu URL nguồn phát.");
  }
}

// Direct links and local paths come back trimmed with no yt-dlp run. The empty log at the end
// proves that no run happened.
TEST(ResolveMediaUrl, DirectLinksAndPathsAnswerThemselves) {
  FakeYtdlp ytdlp;
  for (const char* url : {"https://cdn.example.com/a.mp3", "/home/u/song.mp3"}) {
    const auto r = resolve_media_url(Json{{"url", std::string("  ") + url}}, kDirectSelector);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (Json{{"url", url}}));
  }
  EXPECT_TRUE(ytdlp.runs().empty());
}

TEST(ResolveMediaUrl, PageAddressThroughYtdlp) {
  FakeYtdlp ytdlp;
  // The -g output has leading spaces, a CR LF and a second line. The result is only the first
  // line, trimmed on both sides.
  ytdlp.put("g.txt", "  https://media.example.com/a.m4a?x=1 \r\nhttps://second\n");
  const auto r = resolve_media_url(Json{{"url", kPage}}, "best[x]");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Json{{"url", "https://media.example.com/a.m4a?x=1"}}));
  const auto runs = ytdlp.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The selector given ("best[x]") goes right after -f, and the page address is always the last
  // argument.
  const std::vector<std::string> expected{
      "-4", "--socket-timeout", "10", "--no-config", "--no-playlist", "-g", "-f", "best[x]", kPage};
  EXPECT_EQ(runs[0].args, expected);
}

TEST(ResolveMediaUrl, WithoutYtdlpIsUnavailable) {
  // The set-up installs one in /usr/bin, which no variable hides.
  if (!test::hide_system_ytdlp()) GTEST_SKIP() << "a yt-dlp is installed in a fixed folder";
  // With no override, and with HOME and PATH pointing nowhere, neither the home folder candidates
  // nor the PATH probe can find a tool.
  ScopedEnv no_tool("MELODARA_YTDLP_PATH", std::nullopt);
  ScopedEnv home("HOME", "/nonexistent");
  ScopedEnv path("PATH", "/nonexistent");
  const auto r = resolve_media_url(Json{{"url", kPage}}, kDirectSelector);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::EngineUnavailable);
  EXPECT_EQ(r.error().message, "Chưa cài yt-dlp để phân giải luồng phát.");
}

TEST(ResolveMediaUrl, Failures) {
  FakeYtdlp ytdlp;
  ytdlp.put("g.txt", "https://x\n");
  // The run exits with 1 even though it printed a link, so it counts as failed whatever its
  // output.
  ytdlp.put("exit.g", "1");
  auto r = resolve_media_url(Json{{"url", kPage}}, kDirectSelector);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::InternalError);
  EXPECT_EQ(r.error().message, "Không lấy được luồng phát trực tiếp.");

  ytdlp.put("exit.g", "0");
  // The first line is blank. The resolution takes only that line and reports an empty address,
  // even though a later line has one.
  ytdlp.put("g.txt", " \r\nhttps://x\n");
  r = resolve_media_url(Json{{"url", kPage}}, kDirectSelector);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "URL media trực tiếp trống.");

  // The fake sleeps 30 s. With a 300 ms resolve limit, the call gives up and reports a timeout
  // instead of waiting.
  ytdlp.put("sleep.g", "30");
  MediaLimits limits;
  limits.resolve_limit = std::chrono::milliseconds(300);
  r = resolve_media_url(Json{{"url", kPage}}, kDirectSelector, limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::InternalError);
  EXPECT_EQ(r.error().message, "Không phân giải được URL media: timeout");
}

}  // namespace
}  // namespace melodara
