/*
 * Runs the service binary as a child process inside a fresh temporary root that holds a home and a
 * work folder, and gives tests a line protocol over its standard input and output. The constructor
 * builds the folders, the environment and the argument list, spawns the child, may lower its file
 * size limit, and keeps only the parent's ends of the three pipes. read_line keeps unread output
 * in buffered_, so a line split across reads survives between calls; ask, call, exchange and
 * await_answers are built on write_raw and read_line. wait_exit caches the status in status_, and
 * the destructor uses it to decide whether the child must still be killed.
 */
#include "service_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace melodara::testing {
namespace {

// mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer; the
// folder it creates is returned.
std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "melodara-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

ServiceProcess::ServiceProcess(ServiceOptions options, const std::map<std::string, std::string>& files) {
  root_ = make_temp_dir();
  // A given home is outside root_, so the destructor's remove_all leaves it in place.
  home_ = options.home.empty() ? root_ + "/home" : options.home;
  workdir_ = root_ + "/work";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(workdir_);
  // Names are relative to root_, so "work/recordings/x.json" lands in the working folder.
  for (const auto& [name, content] : files) {
    const std::filesystem::path file = std::filesystem::path(root_) / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
  }

  // A map gives one value per key, and a later assignment replaces an earlier one, so options.env,
  // applied last, can override HOME, PATH or any sanitizer setting.
  std::map<std::string, std::string> env = {
      {"HOME", home_},
      {"LANG", "C.UTF-8"},
      {"TMPDIR", root_},
  };
  std::string path;
  // For example, path_dirs {"/a", "/b"} gives "/a:/b:/usr/bin:/bin".
  for (const auto& d : options.path_dirs) path += d + ":";
  env["PATH"] = path + "/usr/bin:/bin";
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env[keep] = v;
  for (const auto& [k, v] : options.env) env[k] = v;
  // envp and argv point into these strings, so the strings must stay alive until posix_spawn
  // returns.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the child except the three that dup2 puts on 0, 1 and 2.
  // A child that held the write end of its own stdin would never see end of input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, workdir_.c_str());
  std::vector<std::string> words = options.wrapper;
  // The binary goes after the wrapper's words, so argv[0] is the wrapper when there is one.
  // posix_spawn does not search PATH, so argv[0] must be a path.
  words.push_back(MELODARA_SERVICE_BINARY);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The service starts with the signals of a failing write at their defaults,
  // as a host starts it, whatever this test process ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // envp is passed explicitly, so the child sees only the map built above, not this process's
  // environ.
  const int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0 && options.file_size_limit) {
    // Set before the first request is written, so before any export.
    rlimit limit{};
    // This reads the hard limit so that prlimit can write it back unchanged.
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = *options.file_size_limit;  // the hard limit stays, so a test can lift it
    if (prlimit(pid_, RLIMIT_FSIZE, &limit, nullptr) != 0) throw std::runtime_error("prlimit failed");
  }
  // The parent drops the child's ends, so that reading stdout returns end of input once the child
  // and its descendants have closed their copies.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  err_ = err_pipe[0];
  // posix_spawn returns its error code directly and does not set errno.
  if (rc != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(rc)));
  // Our own writes to a service that is gone must fail, not kill the test.
  signal(SIGPIPE, SIG_IGN);
}

// Closing stdin first lets the service end on its own. SIGKILL is sent only if it is still running
// after 5 s. The error_code overload keeps remove_all from throwing in the destructor.
ServiceProcess::~ServiceProcess() {
  close_stdin();
  if (!status_ && !wait_exit(std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  close_stdout();
  if (err_ >= 0) close(err_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// Loops over partial writes and retries EINTR. After close_stdin, or once the service is gone
// (SIGPIPE is ignored), the write fails and false is returned. A write of zero bytes also counts
// as failure, so the loop cannot spin.
bool ServiceProcess::write_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ServiceProcess::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void ServiceProcess::close_stdout() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

// The deadline is fixed once, so a poll interrupted or woken with nothing to read just goes round
// again with less time left. For example, a chunk "a\nb" returns "a" and keeps "b" in buffered_
// for the next call. After close_stdout, only lines already buffered come out.
std::optional<std::string> ServiceProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> ServiceProcess::ask(const std::string& line) {
  if (!write_line(line)) return std::nullopt;
  return read_line();
}

// Request ids run "r1", "r2", and so on. A payload left at its default is sent as JSON null. A
// line that is not JSON makes parse throw.
nlohmann::json ServiceProcess::call(const std::string& operation, const nlohmann::json& payload) {
  const nlohmann::json request = {{"protocolVersion", 2},
                                  {"requestId", "r" + std::to_string(++next_id_)},
                                  {"operation", operation},
                                  {"payload", payload}};
  const auto line = ask(request.dump());
  if (!line) {
    ADD_FAILURE() << operation << ": no answer";
    return nlohmann::json::object();
  }
  const nlohmann::json answer = nlohmann::json::parse(*line);
  EXPECT_TRUE(answer["ok"].get<bool>()) << *line;
  return answer.value("result", nlohmann::json::object());
}

// All requests go out in a single write_raw. A request without "requestId" makes at() throw before
// anything is written.
std::map<std::string, nlohmann::json> ServiceProcess::exchange(const std::vector<nlohmann::json>& requests,
                                                               std::chrono::milliseconds timeout) {
  std::string lines;
  std::vector<std::string> ids;
  for (const nlohmann::json& request : requests) {
    lines += request.dump() + "\n";
    ids.push_back(request.at("requestId").get<std::string>());
  }
  if (!write_raw(lines)) {
    ADD_FAILURE() << "the service takes no input";
    return {};
  }
  return await_answers(ids, timeout);
}

// One deadline covers every answer. The set drops duplicate ids, and the failure names the
// smallest id still waiting. An answer without "requestId" gets the id "", which counts as an
// answer to no request unless "" was among the ids.
std::map<std::string, nlohmann::json> ServiceProcess::await_answers(const std::vector<std::string>& ids,
                                                                    std::chrono::milliseconds timeout) {
  std::set<std::string> waiting(ids.begin(), ids.end());
  std::map<std::string, nlohmann::json> answers;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!waiting.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto line = left.count() > 0 ? read_line(left) : std::nullopt;
    if (!line) {
      ADD_FAILURE() << waiting.size() << " requests unanswered, the first " << *waiting.begin();
      break;
    }
    nlohmann::json answer = nlohmann::json::parse(*line);
    const std::string id = answer.value("requestId", "");
    if (waiting.erase(id) == 0) {
      ADD_FAILURE() << (answers.contains(id) ? "answered twice: " : "an answer to no request: ") << *line;
      continue;
    }
    answers[id] = std::move(answer);
  }
  return answers;
}

// Polls with WNOHANG every 5 ms. A child ended by a signal is reported as its negative, for
// example -9 for SIGKILL.
std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// poll with a zero timeout makes this return only what is already in the pipe, stopping when
// nothing more is ready or at end of input.
std::string ServiceProcess::stderr_text() {
  std::string text;
  char chunk[4096];
  while (true) {
    pollfd p{err_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    const ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace melodara::testing
