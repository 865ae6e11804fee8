// server: the listener and its connections. One thread per connection, keep-alive, bounded
// request heads and bodies (limits.h). A handler that throws ends only its connection.
// Threads: Listen then Serve from one thread; Shutdown from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/limits.h"
#include "platform/result.h"

namespace http {

class Server {
 public:
  // At most `maxConnections` are served at once; later clients wait in the listen backlog.
  explicit Server(Handler handler, int maxConnections = kMaxConnections);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `address` (":4000", "127.0.0.1:0", "[::1]:8080"); returns the bound port.
  Result<int> Listen(std::string_view address);
  // Accepts until the listener fails or Shutdown is called; the error says why.
  Status Serve();
  // Closes the listener; open connections finish on their own.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Listen and Serve in one call, as the server's main does.
Status ListenAndServe(std::string_view address, Handler handler);

}  // namespace http
