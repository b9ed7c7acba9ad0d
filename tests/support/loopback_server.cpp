/*
 * Runs an HTTP server on its own thread from construction until destruction, which stops and joins
 * it.
 */
#include "support/loopback_server.h"

#include "support/wait.h"

namespace test_support {

LoopbackServer::LoopbackServer() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  wait_until("the loopback server to listen", [&] { return server_.is_running(); });
}

LoopbackServer::~LoopbackServer() {
  {
    // Release waiting handlers before stopping, or the join could last until their waits time out.
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
  server_.stop();
  thread_.join();
}

void LoopbackServer::wait_released(std::chrono::milliseconds most) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, most, [&] { return released_; });
}

}  // namespace test_support
