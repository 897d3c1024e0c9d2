/*
 * Serves page assets over HTTP on a loopback port and upgrades "/ws" requests that carry the token
 * to WebSockets. The constructor already listens, so port and token can be read before start()
 * runs the accept loop. That loop gives each connection a thread, which runs serve() and then
 * closes the descriptor. After an upgrade the same thread reads frames and calls the handlers,
 * while other threads may send through the shared WsConnection, whose mutex keeps frames whole.
 */
#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ui_assets.h"

namespace tovra::test {

namespace {

// send() may take only part of the data, so it loops until all is out. MSG_NOSIGNAL turns a peer
// that has hung up into a false result instead of a SIGPIPE that would end the process.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// False also when the peer closes midway, as recv() then returns 0; the buffer may be partly
// filled.
bool read_exact(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string base64(const unsigned char* bytes, size_t size) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, which the resize drops. A
  // 20-byte digest needs 4 * 7 + 1 = 29 bytes and keeps 28.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Starts after the first line break, so the request line is never matched. Names compare without
// regard to case, and the colon must follow at once, so a longer name with the same beginning
// doesn't match. Gives an empty string when the header is absent.
std::string header_value(const std::string& request, std::string_view name) {
  size_t pos = 0;
  while ((pos = request.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (request.size() - pos < name.size() + 1) break;
    if (strncasecmp(request.c_str() + pos, std::string(name).c_str(), name.size()) == 0 &&
        request[pos + name.size()] == ':') {
      size_t start = pos + name.size() + 1;
      size_t end = request.find("\r\n", start);
      std::string v = request.substr(start, end - start);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    }
  }
  return {};
}

// For "/ws?token=ab&window=main" and "window" it skips the token pair and returns "main". The
// first match wins, and percent escapes are left as they are.
std::string query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
      return std::string(pair.substr(eq + 1));
    }
    // Without this, amp + 1 would wrap to 0 and the last pair would be read forever.
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

// Each line in extra must bring its own line break, since the blank line that ends the head
// follows it directly.
void respond(int fd, int status, std::string_view reason, std::string_view type,
             std::string_view body, std::string_view extra = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n" + std::string(extra) +
                     "\r\n";
  write_all(fd, head.data(), head.size());
  write_all(fd, body.data(), body.size());
}

}  // namespace

WsConnection::~WsConnection() { close(); }

// Shutting the socket down makes a recv() blocked in serve() return, which ends its frame loop.
// Taking the send lock lets a frame being written finish first.
void WsConnection::close() {
  std::lock_guard lock(send_mutex_);
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
  }
}

bool WsConnection::send_frame(uint8_t opcode, std::string_view payload) {
  std::string frame;
  // The high bit marks a complete message; this side never splits one.
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    // Lengths go out high byte first: 300 becomes 126, 1, 44. The mask bit stays clear, as a
    // server's frames are unmasked.
    frame.push_back(126);
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    frame.push_back(127);
    for (int i = 7; i >= 0; --i)
      frame.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  frame.append(payload);
  // Held for the whole write, or frames sent by two threads could mix on the wire.
  std::lock_guard lock(send_mutex_);
  return fd_ >= 0 && write_all(fd_, frame.data(), frame.size());
}

bool WsConnection::send_text(std::string_view text) { return send_frame(0x1, text); }
bool WsConnection::send_binary(std::string_view bytes) { return send_frame(0x2, bytes); }

LoopbackServer::LoopbackServer(LoopbackHandlers handlers) : handlers_(std::move(handlers)) {
  unsigned char raw[24];
  RAND_bytes(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : raw) {
    token_.push_back(hex[c >> 4]);
    token_.push_back(hex[c & 15]);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname() then reads back which one it took.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  // The loop notices stop_ within one 50 ms poll. It must end before the descriptor it polls is
  // closed.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::lock_guard lock(threads_mutex_);
  for (auto& t : threads_) t.detach();
}

void LoopbackServer::start() {
  accept_thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  });
}

void LoopbackServer::serve(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // The size is tested before appending, so a head can reach 65536 + 4096 bytes.
    if (n <= 0 || request.size() > 65536) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  auto line_end = request.find("\r\n");
  std::string line = request.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string method = line.substr(0, sp1);
  // In "GET /a.html HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters from
  // 4.
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string path = target.substr(0, target.find('?'));

  if (path == "/ws") {
    if (query_value(target, "token") != token_) {
      respond(fd, 403, "Forbidden", "text/plain", "token");
      return;
    }
    std::string key = header_value(request, "Sec-WebSocket-Key");
    // The WebSocket handshake's fixed suffix: the browser refuses the upgrade unless it gets back
    // the base64 SHA-1 of its key plus this text.
    std::string accept_src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(accept_src.data()), accept_src.size(), digest);
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        base64(digest, sizeof digest) + "\r\n\r\n";
    if (!write_all(fd, head.data(), head.size())) return;
    auto conn = std::make_shared<WsConnection>(fd, query_value(target, "window"));
    if (handlers_.on_open) handlers_.on_open(conn);
    // Outlives one pass of the loop, because a message may arrive in several frames.
    std::string message;
    for (;;) {
      unsigned char h[2];
      if (!read_exact(fd, reinterpret_cast<char*>(h), 2)) break;
      uint8_t opcode = h[0] & 0x0f;
      // Up to 125 this is the length itself; 126 and 127 mean that it follows in two or eight
      // bytes, high byte first.
      uint64_t size = h[1] & 0x7f;
      if (size == 126) {
        unsigned char e[2];
        if (!read_exact(fd, reinterpret_cast<char*>(e), 2)) break;
        size = (uint64_t{e[0]} << 8) | e[1];
      } else if (size == 127) {
        unsigned char e[8];
        if (!read_exact(fd, reinterpret_cast<char*>(e), 8)) break;
        size = 0;
        for (unsigned char b : e) size = (size << 8) | b;
      }
      // Refuses a frame over 16 MiB before memory is set aside for the length the peer claims.
      if (size > (16u << 20)) break;
      // Stays zero for an unmasked frame, so the XOR below leaves its payload unchanged.
      unsigned char mask[4] = {0, 0, 0, 0};
      if ((h[1] & 0x80) && !read_exact(fd, reinterpret_cast<char*>(mask), 4)) break;
      std::string payload(size, '\0');
      if (size > 0 && !read_exact(fd, payload.data(), size)) break;
      for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      if (opcode == 0x8) break;
      if (opcode == 0x9) continue;
      message += payload;
      // Without the final bit more frames follow: "Hel" and then "lo" reach on_text once, as
      // "Hello".
      if (!(h[0] & 0x80)) continue;
      if (handlers_.on_text) handlers_.on_text(conn, message);
      message.clear();
    }
    // Each break above ends up here, so a connection announced by on_open is also reported closed.
    if (handlers_.on_close) handlers_.on_close(conn);
    conn->close();
    return;
  }

  if (method != "GET") {
    respond(fd, 405, "Method Not Allowed", "text/plain", "");
    return;
  }
  auto bytes = ui::load_asset(path);
  if (!bytes) {
    respond(fd, 404, "Not Found", "text/plain", "");
    return;
  }
  std::string extra;
  if (path.ends_with(".html")) {
    // The program's own policy, with the test transport's socket added to the connections.
    std::string policy = ui::content_security_policy() + " ws://127.0.0.1:" + std::to_string(port_);
    extra = "Content-Security-Policy: " + policy + "\r\n";
  }
  respond(fd, 200, "OK", *ui::asset_mime(path), *bytes, extra);
}

}  // namespace tovra::test
