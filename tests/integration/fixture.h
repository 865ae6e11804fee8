// fixture: the real varnetto binary, started for one test in a fresh temporary working
// directory (templates copied in, its own database), on a loopback port the kernel chooses (read
// back from the process), spoken to over HTTP. Stdout and stderr go to files beside (not
// inside) the working directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/client/client.h"

namespace itest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  Headers env;                        // extra environment, e.g. {"VARNETTO_TMDB_URL", fake.URL()}
  bool copyTemplates = true;          // copy the repository's templates/ into the working directory
  bool start = true;                  // start at construction
  std::string binary = VARNETTO_BIN;  // the program, or an installed copy of it
};

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the process and waits until it accepts connections (fails the test if it does not).
  void Start();
  // Ends the process (SIGTERM, then SIGKILL) and waits for it; output files stay.
  void Stop();
  void Restart() {
    Stop();
    Start();
  }
  // Ends the process at once with SIGKILL, as a crash or a power cut would, and waits for it.
  void Kill();
  bool Running() const { return pid_ > 0; }
  // Sends `signo` to the running process.
  void Signal(int signo) const;
  // Waits up to `within` for the process to end; its exit status, 128 + the signal that ended
  // it, or nullopt while it still runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds within);

  int Port() const { return port_; }
  std::string BaseURL() const;  // "http://127.0.0.1:PORT"
  const std::filesystem::path& Dir() const { return dir_; }
  std::string Stdout() const;  // everything the process wrote so far
  std::string Stderr() const;

  client::Response Do(const std::string& method, const std::string& target,
                      const std::string& body = "", const Headers& headers = {});
  client::Response Get(const std::string& target, const Headers& headers = {});
  client::Response Post(const std::string& target, const std::string& body,
                        const std::string& contentType, const Headers& headers = {});

  // Runs the binary with `args` in the working directory, `input` on its standard input, and
  // waits for it.
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") const;
  // `varnetto create-user ...`; returns the exit code.
  int CreateUser(const std::string& email, const std::string& password,
                 const std::string& username = "", const std::string& name = "") const;
  // Creates the user (once) and logs in; returns the Cookie header value "token=...".
  std::string LoginCookie(const std::string& email = "admin@example.com",
                          const std::string& password = "correct horse",
                          const std::string& username = "admin");
  // {"Cookie", LoginCookie()}: the headers of a logged-in browser.
  Headers Authed();

 private:
  Options options_;
  std::filesystem::path base_;  // holds dir_ and the output files
  std::filesystem::path dir_;   // the working directory of the process
  pid_t pid_ = -1;
  int port_ = 0;
  std::string cookie_;
};

// Polls `pred` until it holds or `timeout` passes; returns its last answer.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The value of the cookie `name` in a response's Set-Cookie headers, or "".
std::string SetCookieValue(const client::Response& response, const std::string& name);

}  // namespace itest
