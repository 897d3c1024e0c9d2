// The pages' test transport: one loopback HTTP port that serves the compiled-in page assets with
// their security policy, and a WebSocket ("/ws?token=…&window=…") for the page-side shim. Only
// connections that present the random token are upgraded. One thread per connection; the callbacks
// run on those threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovra::test {

// One open WebSocket. Sends are safe from any thread.
class WsConnection {
 public:
  explicit WsConnection(int fd, std::string window) : fd_(fd), window_(std::move(window)) {}
  ~WsConnection();
  const std::string& window() const { return window_; }
  bool send_text(std::string_view text);
  bool send_binary(std::string_view bytes);
  void close();

 private:
  bool send_frame(uint8_t opcode, std::string_view payload);
  int fd_;
  std::string window_;
  std::mutex send_mutex_;
};

struct LoopbackHandlers {
  std::function<void(const std::shared_ptr<WsConnection>&)> on_open;
  std::function<void(const std::shared_ptr<WsConnection>&, std::string_view text)> on_text;
  std::function<void(const std::shared_ptr<WsConnection>&)> on_close;
};

class LoopbackServer {
 public:
  // Binds 127.0.0.1 on a port the system chooses and makes a random token.
  explicit LoopbackServer(LoopbackHandlers handlers);
  ~LoopbackServer();
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  // Accepts until destroyed.
  void start();

 private:
  void serve(int fd);
  LoopbackHandlers handlers_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string token_;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace tovra::test
