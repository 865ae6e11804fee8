/*
 * Runs a server binary as a child process for integration tests, in a temporary directory of its
 * own, and talks to it over HTTP, signals and one-off command runs. Starting forks and execs the
 * binary, then polls /proc until the child has a listening port that takes connections; requests
 * build their URLs from that port. The process id is the shared state: whatever reaps the child
 * resets it to -1, so that a later start can fork again. Command runs use the same working
 * directory and environment settings as the server. Destruction stops the process before its files
 * are deleted.
 */
#include "tests/integration/fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace itest {
namespace fs = std::filesystem;
namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkdtemp replaces the XXXXXX inside the string itself, so the string returned is the name of the
// directory it made.
fs::path makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "varnetto-it-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Child side of fork: working directory, input and output files, environment, exec. Never
// returns.
[[noreturn]] void execBinary(const std::string& binary, const fs::path& dir, const fs::path& in,
                             const fs::path& out, const fs::path& err,
                             const std::vector<std::string>& args, const Headers& env) {
  // The chdir comes before the exec, so a relative binary path would be looked up in the new
  // directory. Failures leave through _exit, which skips the exit handlers and stdio buffers
  // copied from the test process: 126 for a failed setup, 127 for a failed exec.
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
  const int inFd = ::open(in.c_str(), O_RDONLY);
  // Appending keeps the output of earlier starts when a test stops and restarts its server; Run,
  // which wants fresh output, removes its files first.
  const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (inFd < 0 || outFd < 0 || errFd < 0) ::_exit(126);
  ::dup2(inFd, STDIN_FILENO);
  ::dup2(outFd, STDOUT_FILENO);
  ::dup2(errFd, STDERR_FILENO);
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> argv;
  std::string bin = binary;
  argv.push_back(bin.data());
  // The pointers refer to strings in args and bin, which stay alive until the exec replaces the
  // process.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(bin.c_str(), argv.data());
  ::_exit(127);
}

// The sockets `pid` holds open, by inode ("socket:[123]" in /proc/<pid>/fd).
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // With an error code the iterator starts out at its end if the directory can't be opened, so a
  // process that is gone gives an empty set.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(fd.path(), linkError).string();
    if (linkError || target.rfind("socket:[", 0) != 0) continue;
    // For "socket:[123]", 12 characters long, this takes 12 - 9 = 3 characters from position 8:
    // "123".
    inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The TCP port that process `pid` listens on once it runs `binary`, or 0 before: its socket
// inodes looked up among the listening sockets (state 0A) of its /proc/<pid>/net/tcp and tcp6.
// Until the exec, a forked child still holds the test's own listeners (the fakes'); the exec
// closes them, as every listener here is close-on-exec.
int listeningPort(pid_t pid, const std::string& binary) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // Compares the files themselves and not their paths, so a binary reached through a symlink still
  // matches.
  if (ec || !fs::equivalent(exe, binary, ec) || ec) return 0;
  const std::set<std::string> inodes = socketInodes(pid);
  if (inodes.empty()) return 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // The queue pair and the timer pair are each joined by a colon, so they read as one word
      // apiece and the inode is the tenth word.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;
      // The port is in hexadecimal after the last colon: "0100007F:1F90" gives 0x1F90, or 8080.
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      return static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
  }
  return 0;
}

Headers baseEnv(int port, const Headers& extra) {
  Headers env = {{"VARNETTO_LISTEN", "127.0.0.1:" + std::to_string(port)},
                 {"VARNETTO_SECRET_KEY", "integration-test-key"},
                 // Outside services point nowhere unless a test gives a fake.
                 {"VARNETTO_DEBRIDLINK_SITE_URL", "http://127.0.0.1:9"},
                 {"VARNETTO_DEBRIDLINK_API_URL", "http://127.0.0.1:9/api/v2/"},
                 {"VARNETTO_TMDB_URL", "http://127.0.0.1:9"},
                 {"VARNETTO_TMDB_IMAGE_URL", "http://127.0.0.1:9/t/p"},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
  // The test's own pairs go last because execBinary sets the variables in order and overwrites, so
  // they win over the defaults above.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

// Polls about every 20 ms and checks once more after the deadline, so pred runs at least once even
// with a zero timeout. It isn't called again after returning true, which the waitpid callers need:
// a child can be reaped only once.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

std::string SetCookieValue(const client::Response& response, const std::string& name) {
  for (const auto& [k, v] : response.headers) {
    if (strcasecmp(k.c_str(), "Set-Cookie") != 0) continue;
    const std::string prefix = name + "=";
    if (v.rfind(prefix, 0) != 0) continue;
    // For "token=abc; Path=/" the prefix is 6 long and the semicolon at 9, which leaves "abc".
    // Without a semicolon the count is huge and substr stops at the end of the string.
    return v.substr(prefix.size(), v.find(';') - prefix.size());
  }
  return "";
}

namespace {

// Each copy gets its original's modification time. The server serves a precompressed copy
// ("x.css.br") only when it is at least as new as its file: copies stamped with the time of
// copying would make it stale whenever the copying crossed a second between the two.
void keepTimes(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    // The templates are copied with their symlinks kept as links, and setting a time through a
    // link would change its target instead.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    fs::last_write_time(to / fs::relative(entry.path(), from), entry.last_write_time());
  }
}

}  // namespace

Server::Server(Options options) : options_(std::move(options)) {
  base_ = makeTempDir();
  // The server works in a subdirectory, which keeps the logs and the run files out of its working
  // directory.
  dir_ = base_ / "work";
  fs::create_directories(dir_);
  if (options_.copyTemplates) {
    fs::copy(VARNETTO_TEMPLATES, dir_ / "templates",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    keepTimes(VARNETTO_TEMPLATES, dir_ / "templates");
  }
  if (options_.start) Start();
}

Server::~Server() {
  Stop();
  std::error_code ec;
  fs::remove_all(base_, ec);
}

void Server::Start() {
  if (Running()) return;
  // The server takes a port of the kernel's choosing (":0"), and the fixture reads which one
  // from the process itself. A port picked here and handed over could be taken by another
  // test's server or fake in between, and the test would then speak to that one.
  port_ = 0;
  const Headers env = baseEnv(0, options_.env);
  pid_ = ::fork();
  if (pid_ == 0) {
    execBinary(options_.binary, dir_, "/dev/null", base_ / "stdout.log", base_ / "stderr.log", {},
               env);
  }
  const bool up = Eventually(
      [&] {
        // waitpid with WNOHANG returns 0 while the child runs and its pid once it has ended.
        // Ending the wait there makes an early crash fail the assertion below at once, not after
        // 20 seconds.
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          return true;  // it died: stop waiting
        }
        port_ = listeningPort(pid_, options_.binary);
        return port_ > 0 && canConnect(port_);
      },
      std::chrono::seconds(20));
  // A fatal assertion returns only from this method, so when the constructor calls it, the
  // constructor still completes.
  ASSERT_TRUE(up && Running()) << "varnetto did not start; stderr:\n" << Stderr();
}

// Asks with SIGTERM, waits up to 5 seconds, then kills. Either way the child is reaped before pid_
// is reset, so no zombie is left.
void Server::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const bool ended = Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                std::chrono::seconds(5));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

void Server::Signal(int signo) const {
  if (Running()) ::kill(pid_, signo);
}

// Gives nullopt both when nothing runs and when time runs out; in the second case the server is
// still held and can be waited for again. Death by a signal follows the shell's convention:
// SIGKILL, 9, gives 137.
std::optional<int> Server::WaitForExit(std::chrono::milliseconds within) {
  if (!Running()) return std::nullopt;
  int status = 0;
  if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, within)) {
    return std::nullopt;
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Server::Kill() {
  if (!Running()) return;
  ::kill(pid_, SIGKILL);
  // Waiting without a limit is fine here, as SIGKILL can't be caught or ignored.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Server::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Server::Stdout() const { return readFile(base_ / "stdout.log"); }
std::string Server::Stderr() const { return readFile(base_ / "stderr.log"); }

client::Response Server::Do(const std::string& method, const std::string& target,
                            const std::string& body, const Headers& headers) {
  client::Request request;
  request.method = method;
  request.url = BaseURL() + target;
  request.headers = headers;
  // A POST or PUT sets its body even when it is empty; other methods leave it unset unless there
  // is something to send.
  if (!body.empty() || method == "POST" || method == "PUT") request.body = body;
  request.timeout = std::chrono::seconds(30);
  auto response = client::Do(request);
  if (!response) {
    // A failed request marks the test as failed but doesn't end it: the caller goes on with a
    // default response.
    ADD_FAILURE() << method << " " << target << ": " << response.error().message;
    return {};
  }
  return std::move(response).value();
}

client::Response Server::Get(const std::string& target, const Headers& headers) {
  return Do("GET", target, "", headers);
}

client::Response Server::Post(const std::string& target, const std::string& body,
                              const std::string& contentType, const Headers& headers) {
  Headers all = headers;
  if (!contentType.empty()) all.emplace_back("Content-Type", contentType);
  return Do("POST", target, body, all);
}

// Runs the binary once to its end, with no time limit. The file names are fixed, so two runs on
// one fixture must not overlap. An exit code of -1 means a signal ended it.
RunResult Server::Run(const std::vector<std::string>& args, const std::string& input) const {
  const fs::path in = base_ / "run.in";
  const fs::path out = base_ / "run.out";
  const fs::path err = base_ / "run.err";
  // The temporary stream closes at the end of this statement, so the input is on file before the
  // child opens it.
  std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
  fs::remove(out);
  fs::remove(err);
  const pid_t pid = ::fork();
  if (pid == 0) execBinary(options_.binary, dir_, in, out, err, args, baseEnv(port_, options_.env));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
}

int Server::CreateUser(const std::string& email, const std::string& password,
                       const std::string& username, const std::string& name) const {
  std::vector<std::string> args = {"create-user", "--email", email, "--password", password};
  if (!username.empty()) args.insert(args.end(), {"--username", username});
  if (!name.empty()) args.insert(args.end(), {"--name", name});
  return Run(args).exitCode;
}

std::string Server::LoginCookie(const std::string& email, const std::string& password,
                                const std::string& username) {
  // The first login is kept, so later calls return the same cookie whatever arguments they pass.
  if (!cookie_.empty()) return cookie_;
  CreateUser(email, password, username);  // may already exist
  // The values go into the JSON unescaped, so they must hold no quotes or backslashes.
  const std::string body = R"({"email":")" + email + R"(","password":")" + password + R"("})";
  const auto response = Post("/api/login", body, "application/json");
  const std::string token = SetCookieValue(response, "token");
  EXPECT_FALSE(token.empty()) << "login failed: " << response.status << " " << response.body;
  cookie_ = "token=" + token;
  return cookie_;
}

Headers Server::Authed() { return {{"Cookie", LoginCookie()}}; }

}  // namespace itest
