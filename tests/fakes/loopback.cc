/*
 * Binds an HTTP server to a free loopback port in the constructor, then serves on a thread until
 * Stop.
 */
#include "tests/fakes/loopback.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace fakes {

LoopbackServer::LoopbackServer(const std::string& name, http::Handler handler)
    : server_(std::make_unique<http::Server>(std::move(handler))) {
  auto port = server_->Listen("127.0.0.1:0");
  if (!port) {
    std::fprintf(stderr, "%s cannot listen: %s\n", name.c_str(), port.error().message.c_str());
    std::abort();
  }
  port_ = *port;
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

void LoopbackServer::Stop() {
  // Shutdown comes first: the join waits for Serve to return.
  server_->Shutdown();
  if (serving_.joinable()) serving_.join();
}

}  // namespace fakes
