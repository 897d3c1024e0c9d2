/*
 * Finds the private IPv4 addresses of this computer, checks that the interface's services are
 * filled in, and starts tasks on threads. The address probe only gathers candidates from the
 * system; filtering, order and limit are decided in choose_local_addresses, which makes no system
 * calls and can be tried with plain values.
 */
#include "ui/services.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace tovra::ui {

namespace {

std::array<uint8_t, 4> bytes_of(const sockaddr_in& address) {
  std::array<uint8_t, 4> out{};
  std::memcpy(out.data(), &address.sin_addr.s_addr, 4);
  return out;
}

}  // namespace

bool is_private_ipv4(const std::array<uint8_t, 4>& a) {
  // The masks test ranges inside the second byte: & 0xc0 accepts 64 to 127 and & 0xf0 accepts 16
  // to 31. So 172.31 passes (31 & 0xf0 is 16) and 172.32 does not.
  return a[0] == 10 || (a[0] == 100 && (a[1] & 0xc0) == 64) || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

std::vector<std::array<uint8_t, 4>> choose_local_addresses(
    const std::optional<std::array<uint8_t, 4>>& route,
    const std::vector<std::array<uint8_t, 4>>& interfaces) {
  std::vector<std::array<uint8_t, 4>> out;
  auto add = [&](const std::array<uint8_t, 4>& a) {
    if (out.size() < kLocalAddressLimit && is_private_ipv4(a) &&
        std::ranges::find(out, a) == out.end()) {
      out.push_back(a);
    }
  };
  if (route) add(*route);
  for (const auto& a : interfaces) add(a);
  return out;
}

std::vector<std::array<uint8_t, 4>> local_address_probe() {
  std::optional<std::array<uint8_t, 4>> route;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // If any step here fails, `route` stays empty and the interfaces alone supply the addresses.
  if (fd >= 0) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
      sockaddr_in local{};
      socklen_t length = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        route = bytes_of(local);
      }
    }
    ::close(fd);
  }
  std::vector<std::array<uint8_t, 4>> interfaces;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* at = list; at; at = at->ifa_next) {
      // ifa_addr can be null for an interface without an address, so it is tested before the
      // family.
      if (at->ifa_addr && at->ifa_addr->sa_family == AF_INET) {
        interfaces.push_back(bytes_of(*reinterpret_cast<const sockaddr_in*>(at->ifa_addr)));
      }
    }
    ::freeifaddrs(list);
  }
  return choose_local_addresses(route, interfaces);
}

std::vector<std::string> missing_ui_services(const UiServices& s) {
  std::vector<std::string> missing;
  auto need = [&](bool given, const char* name) {
    if (!given) missing.emplace_back(name);
  };
  need(s.sound != nullptr, "sound");
  need(s.update != nullptr, "update");
  need(s.launcher != nullptr, "launcher");
  // An empty std::function converts to false; calling one would throw.
  need(static_cast<bool>(s.send_support), "send_support");
  need(static_cast<bool>(s.preview_support), "preview_support");
  need(static_cast<bool>(s.pick_file), "pick_file");
  need(static_cast<bool>(s.autostart_enabled), "autostart_enabled");
  need(static_cast<bool>(s.set_autostart), "set_autostart");
  need(static_cast<bool>(s.local_addresses), "local_addresses");
  need(static_cast<bool>(s.downloads_dir), "downloads_dir");
  need(static_cast<bool>(s.last_clip_folder), "last_clip_folder");
  need(static_cast<bool>(s.send_mirror_control), "send_mirror_control");
  need(static_cast<bool>(s.run_task), "run_task");
  need(s.clock != nullptr, "clock");
  return missing;
}

// A detached thread cannot be joined, so the task must own or share what it uses. An exception
// that leaves the task ends the process.
void run_on_new_thread(std::function<void()> task) { std::thread(std::move(task)).detach(); }

}  // namespace tovra::ui
