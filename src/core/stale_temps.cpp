/*
 * Builds temporary names of the form "<path>.tmp-<pid>-<n>" and parses them back to the writer's
 * pid, so a start-up sweep can remove leftovers. temp_path_beside draws n from a process-wide
 * atomic counter. temp_name_pid and temp_name_pid_of take the last mark apart.
 * remove_stale_temporaries hands each directory entry's name to the caller's TempOwner and unlinks
 * the regular, non-symlink files whose pid is ours or has no live process.
 */
#include "core/stale_temps.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace melodara {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempMark = ".tmp-";

// Empty text is rejected, so names such as ".tmp--5" or ".tmp-1-" yield no pid.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::uint64_t next_temp_number() {
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough because only the distinctness of the returned values matters, and
  // fetch_add gives that on its own.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

fs::path temp_path_beside(const fs::path& path) {
  fs::path temp = path;
  temp += std::string(kTempMark) + std::to_string(::getpid()) + "-" + std::to_string(next_temp_number());
  return temp;
}

std::optional<pid_t> pid_from_text(std::string_view text) {
  // from_chars would accept a leading '-', so digits alone are checked first. A value too large
  // for pid_t fails with an error code, and "0" fails the pid <= 0 test.
  if (!all_digits(text)) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<pid_t> temp_name_pid(std::string_view name) {
  // The last mark counts, so "a.tmp-1-2.tmp-3-4" gives pid 3.
  const std::size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(mark + kTempMark.size());
  const std::size_t dash = rest.find('-');
  // Worked example: "x.tmp-123-7" gives rest "123-7", dash 3, "7" all digits, pid 123. "123-7-8"
  // fails because "7-8" is not all digits.
  if (dash == std::string_view::npos || !all_digits(rest.substr(dash + 1))) return std::nullopt;
  return pid_from_text(rest.substr(0, dash));
}

std::optional<pid_t> temp_name_pid_of(std::string_view name, std::string_view file_name) {
  if (!name.starts_with(file_name)) return std::nullopt;
  // Exactly one suffix: its mark is the last one in the name.
  const std::string_view suffix = name.substr(file_name.size());
  // A last mark at offset 0 means the suffix holds only one mark, so "a.mp3.tmp-5-1.tmp-6-2" with
  // file_name "a.mp3" gives none.
  if (suffix.rfind(kTempMark) != 0) return std::nullopt;
  return temp_name_pid(suffix);
}

bool process_running(pid_t pid) {
  // kill with 0 or a negative pid addresses process groups, so those are answered false before the
  // call. Signal 0 only checks existence and permission.
  if (pid <= 0) return false;
  // EPERM: it exists but belongs to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::size_t remove_stale_temporaries(const fs::path& folder, const TempOwner& owner) {
  std::size_t removed = 0;
  std::error_code ec;
  // The error_code overloads let a missing or unreadable folder end the sweep instead of throwing.
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const auto pid = owner(path.filename().native());
    // Our own pid is removed although it is running, because before this process writes into the
    // folder such a file can only be a former process's.
    if (!pid || (*pid != ::getpid() && process_running(*pid))) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file passes it and is excluded by
    // is_symlink. An error in either check skips the entry.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    // A failed unlink is left in place and not counted.
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace melodara
