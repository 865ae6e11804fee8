// loopback: the server under every fake of an outside service. It listens on a free loopback
// port and serves from a thread of its own until Stop (or destruction).
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/server.h"

namespace fakes {

class LoopbackServer {
 public:
  // Listens on 127.0.0.1:0; a fake that cannot listen ends the test binary, naming `name`.
  LoopbackServer(const std::string& name, http::Handler handler);
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Closes the listener and waits for the serving thread; safe to call again.
  void Stop();
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

}  // namespace fakes
