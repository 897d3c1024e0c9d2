#include <gtest/gtest.h>

#include "input/x11_cursor.h"
#include "input/x11_display.h"
#include "state/event_bus.h"
#include "support/scratch.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/scrnsaver.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tovra {
namespace {

class X11Display : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_.running()) GTEST_SKIP() << "Xvfb indisponível";
  }
  test::Xvfb xvfb_;
};

TEST(X11DisplayOpen, MissingDisplayIsAnErrorNamingIt) {
  auto connection = XConnection::open(":999999");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message(), "não consegui abrir o display X \":999999\"");
}

void put16(std::string& out, uint16_t value) { out.append(reinterpret_cast<char*>(&value), 2); }
void put32(std::string& out, uint32_t value) { out.append(reinterpret_cast<char*>(&value), 4); }

// A server that accepts connections one after the other, answers each one's set-up with one
// screen of depth 24, and goes away at Xlib's first request: what a client sees of a server that
// ends while XOpenDisplay is still talking to it.
class ServerGoneAtFirstRequest {
 public:
  ServerGoneAtFirstRequest() {
    // Xlib's clients look for display N's server first at the abstract socket address
    // "/tmp/.X11-unix/XN": a free number far above those of real servers is taken there.
    for (int number = 7000 + ::getpid() % 900; number < 8000 && listener_ < 0; ++number) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 1) == 0) {
        listener_ = fd;
        display_ = ":" + std::to_string(number);
      } else {
        ::close(fd);
      }
    }
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~ServerGoneAtFirstRequest() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool ready() const { return thread_.joinable(); }
  const std::string& display_name() const { return display_; }
  // How many connections it has accepted (and answered, and closed) so far.
  int connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      answer(client);
      ::close(client);
      ++connections_;
    }
  }
  void answer(int client) {
    unsigned char prefix[12];
    if (read_all(client, prefix, sizeof prefix)) {
      // Little-endian client ('l'): the authorisation's name and data, each padded to 4.
      const size_t name = prefix[6] | (prefix[7] << 8), data = prefix[8] | (prefix[9] << 8);
      std::string skipped(((name + 3) & ~size_t{3}) + ((data + 3) & ~size_t{3}), '\0');
      if (read_all(client, skipped.data(), skipped.size())) {
        const std::string reply = setup_reply();
        (void)!::write(client, reply.data(), reply.size());
        // xcb's own first request, BIG-REQUESTS' QueryExtension, is answered (not there); the
        // server is gone at Xlib's first request after it.
        unsigned char header[4];
        if (read_all(client, header, sizeof header)) {
          std::string rest(size_t(header[2] | (header[3] << 8)) * 4 - 4, '\0');
          if (read_all(client, rest.data(), rest.size()) && header[0] == kQueryExtension) {
            std::string answer{char(1), 0};
            put16(answer, 1);  // the connection's first request
            answer.append(28, '\0');
            (void)!::write(client, answer.data(), answer.size());
            (void)read_all(client, header, sizeof header);
          }
        }
      }
    }
  }
  static bool read_all(int fd, void* buffer, size_t size) {
    auto* at = static_cast<char*>(buffer);
    while (size > 0) {
      const ssize_t got = ::read(fd, at, size);
      if (got <= 0) return false;
      at += got;
      size -= size_t(got);
    }
    return true;
  }
  static std::string setup_reply() {
    const std::string vendor = "tovr";  // 4 bytes: no padding
    std::string body;
    put32(body, 1);           // release
    put32(body, 0x00200000);  // resource id base
    put32(body, 0x001fffff);  // resource id mask
    put32(body, 0);           // motion buffer
    put16(body, uint16_t(vendor.size()));
    put16(body, 65535);  // largest request
    body += char(1);     // screens
    body += char(1);     // pixmap formats
    body += char(0);     // image byte order: LSB first
    body += char(0);     // bitmap bit order
    body += char(32);    // bitmap scanline unit
    body += char(32);    // bitmap scanline pad
    body += char(8);     // lowest keycode
    body += char(255);   // highest keycode
    put32(body, 0);
    body += vendor;
    // One pixmap format: depth 24 in 32 bits.
    body += std::string{char(24), char(32), char(32), 0, 0, 0, 0, 0};
    // One screen of 640x480 with root window 0x100, colormap 0x20 and root visual 0x21.
    for (uint32_t value : {0x100u, 0x20u, 0xffffffu, 0u, 0u}) put32(body, value);
    for (uint16_t value : {640, 480, 169, 127, 1, 1}) put16(body, value);
    put32(body, 0x21);
    // Backing stores, save-unders, root depth, one depth: 24, with one TrueColor visual.
    body += std::string{0, 0, char(24), char(1), char(24), 0};
    put16(body, 1);
    put32(body, 0);
    put32(body, 0x21);
    body += std::string{char(4), char(8)};  // TrueColor, 8 bits per component
    put16(body, 256);
    for (uint32_t value : {0xff0000u, 0x00ff00u, 0x0000ffu, 0u}) put32(body, value);
    std::string reply{char(1), 0};
    put16(reply, 11);
    put16(reply, 0);
    put16(reply, uint16_t(body.size() / 4));
    return reply + body;
  }

  static constexpr unsigned char kQueryExtension = 98;
  std::string display_;
  int listener_ = -1;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The server ends between the set-up and the connection's first answer: the opening fails and
// the process goes on (Xlib's default would end it with status 1).
TEST(X11DisplayOpen, AServerThatEndsWhileItIsOpenedIsAnErrorNotTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ServerGoneAtFirstRequest server;
  ASSERT_TRUE(server.ready());
  EXPECT_EXIT(
      {
        auto connection = XConnection::open(server.display_name());
        std::fprintf(stderr, "%s\n", connection ? "aberto" : connection.error().message().c_str());
        std::_Exit(connection ? 3 : 0);
      },
      ::testing::ExitedWithCode(0), "não consegui abrir o display X");
}

// How many entries a folder of /proc/self has: the process's threads or descriptors.
size_t entries_of(const char* folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// Each opening that a server cuts short parks a thread for good. Against a server that cuts every
// opening short, openings pause after one, for longer with every one in a row, so many tries
// cost a few parked threads and no descriptor; a real server opens once the pause is over; and
// past the most no opening is tried any more, which a status line tells. In a process of its own:
// the limits are the process's.
TEST(X11DisplayOpen, OpeningsCutShortLeaveFewThreadsAndNoDescriptors) {
  using namespace std::chrono_literals;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::Xvfb real;
  if (!real.running()) GTEST_SKIP() << "Xvfb indisponível";
  ServerGoneAtFirstRequest server;
  ASSERT_TRUE(server.ready());
  test::ScratchDir home;
  test::ScopedEnv home_env("TOVRA_HOME", home.path().string());
  EXPECT_EXIT(
      {
        // This process's own server goes first: it would hold the parent's pipe open.
        auto failed = [&real](const std::string& what) {
          real.kill();
          std::fprintf(stderr, "falhou: %s\n", what.c_str());
          std::_Exit(1);
        };
        auto within = [](auto condition, std::chrono::milliseconds limit) {
          for (auto end = std::chrono::steady_clock::now() + limit;
               std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
            if (condition()) return true;
          }
          return condition();
        };
        auto events = subscribe_events();
        set_cut_opening_limits({300ms, 600ms, 3});
        const size_t threads = entries_of("/proc/self/task");
        const size_t descriptors = entries_of("/proc/self/fd");
        // Tries every 10 ms until two openings were cut short.
        int tries = 0;
        bool two = within(
            [&] {
              if (XConnection::open(server.display_name())) failed("o falso abriu");
              ++tries;
              return x_openings_cut() == 2;
            },
            5s);
        if (!two) failed(fmt::format("{} aberturas cortadas", x_openings_cut()));
        if (server.connections() != 2 || tries < 4) {
          failed(fmt::format("{} conexões em {} tentativas", server.connections(), tries));
        }
        if (entries_of("/proc/self/task") > threads + 2) failed("threads demais");
        if (!within([&] { return entries_of("/proc/self/fd") <= descriptors; }, 3s)) {
          failed(fmt::format("{} descritores, antes {}", entries_of("/proc/self/fd"), descriptors));
        }
        // The real server opens once the pause is over.
        if (!within([&] { return XConnection::open(real.name()).has_value(); }, 5s)) {
          failed("o servidor de verdade não abriu");
        }
        // Cut short once more (the row starts again), the most is reached: no display opens any
        // more, not even the real one, and the status line says so, once.
        if (!within(
                [&] {
                  (void)XConnection::open(server.display_name());
                  return x_openings_cut() == 3;
                },
                5s)) {
          failed("a terceira não foi cortada");
        }
        const std::string told =
            "o servidor X fechou 3 aberturas do display no meio: o display não será mais aberto "
            "até o Vantiro ser reiniciado";
        if (!within(
                [&] {
                  auto event = events.try_recv();
                  auto* log = event ? std::get_if<ui_event::Log>(&*event) : nullptr;
                  return log && log->text == told;
                },
                5s)) {
          failed("sem a linha de estado");
        }
        if (within([&] { return XConnection::open(real.name()).has_value(); }, 1s)) {
          failed("abriu depois de desistir");
        }
        if (server.connections() != 3) failed("o falso foi tentado de novo");
        // The parked threads, and the log writer's.
        if (entries_of("/proc/self/task") > threads + 4) failed("threads demais no fim");
        real.kill();
        std::fprintf(stderr, "ok\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "ok");
}

// An X error is recorded for the request that caused it, and the process goes on.
TEST_F(X11Display, ErrorsAreTrappedNotFatal) {
  auto connection = XConnection::open(xvfb_.name());
  ASSERT_TRUE(connection.has_value()) << connection.error().chain();
  {
    XErrorTrap clean(connection->display());
    EXPECT_EQ(clean.failed(), std::nullopt);
  }
  const uint64_t before = x_error_count();
  XErrorTrap trap(connection->display());
  test::send_bad_window_request(connection->display());
  const auto error = trap.failed();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_code, 3);    // BadWindow
  EXPECT_EQ(error->request_code, 4);  // DestroyWindow
  EXPECT_EQ(x_error_count(), before + 1);
  // The error belongs to the trap that saw it; the connection goes on working.
  XErrorTrap after(connection->display());
  EXPECT_EQ(after.failed(), std::nullopt);
}

// Threads that open connections, use extensions on them and close them, all at once, as the
// program's parts do when the server comes back: Xlib's extension tables stay whole (they ended
// the process in a list walk when a first use or a close met another thread's).
TEST_F(X11Display, ConnectionsComeAndGoOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> used(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 120; ++i) {
        auto connection = XConnection::open(xvfb_.name());
        if (!connection) continue;  // a server busy with connections may refuse one
        Display* display = connection->display();
        int major = 2, minor = 2;
        bool ok = false;
        if (t % 3 == 0) {
          ok = XIQueryVersion(display, &major, &minor) == Success;
        } else if (t % 3 == 1) {
          ok = XFixesQueryVersion(display, &major, &minor) != 0;
        } else {
          ok = XScreenSaverQueryVersion(display, &major, &minor) != 0;
        }
        if (ok) ++used[size_t(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : used) EXPECT_GT(count, 60);
}

// Shows follow hides one for one (an unbalanced show is a BadMatch), and the hook that lets go
// of the grabs runs before every show.
TEST_F(X11Display, CursorHidesAndShowsBalanced) {
  int before_show = 0;
  auto mover = X11CursorMover::create([&] { ++before_show; }, xvfb_.name());
  ASSERT_TRUE(mover.has_value()) << mover.error().chain();
  const uint64_t errors = x_error_count();
  (*mover)->set_visible(true);  // nothing hidden: no show sent
  (*mover)->set_visible(false);
  EXPECT_TRUE((*mover)->hidden());
  (*mover)->set_visible(false);  // already hidden: no second hide
  (*mover)->set_visible(true);
  EXPECT_FALSE((*mover)->hidden());
  (*mover)->set_visible(true);
  EXPECT_EQ(before_show, 3);
  (*mover)->warp(Point{100, 200});
  test::XClient outsider(xvfb_.name());
  EXPECT_EQ(outsider.pointer(), (std::pair{100, 200}));
  EXPECT_EQ(x_error_count(), errors);
}

}  // namespace
}  // namespace tovra
