#include "ui/services.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "daemon/role_handlers.h"
#include "transfer/safe_names.h"
#include "update/support.h"

namespace tovra::ui {

namespace {

class NoSound final : public SoundControl {
 public:
  AudioPrefs load() override { return {}; }
  Status save(const AudioPrefs&) override { return fail(std::string(kNotBuiltYet)); }
  void set_output_volume(uint32_t thousandths) override { volume_ = thousandths; }
  std::pair<std::optional<std::string>, std::optional<std::string>> activity() override {
    return {};
  }

 private:
  std::atomic<uint32_t> volume_{1000};
};

class NoUpdates final : public UpdateControl {
 public:
  std::string status_json() override { return "{\"estado\":\"nada\"}"; }
  bool automatic() override { return true; }
  Status set_automatic(bool) override { return fail(std::string(kNotBuiltYet)); }
  void check_now() override {}
  Status install() override { return fail("nenhuma versão pronta"); }
};

class NoLauncher final : public Launcher {
 public:
  void open_link(const std::string&) override {}
  void open_folder(const std::filesystem::path&) override {}
};

std::array<uint8_t, 4> bytes_of(const sockaddr_in& address) {
  std::array<uint8_t, 4> out{};
  std::memcpy(out.data(), &address.sin_addr.s_addr, 4);
  return out;
}

}  // namespace

// The folder received files are written to, so that the page shows and opens that one.
std::filesystem::path default_downloads_dir() { return downloads_dir(); }

bool is_private_ipv4(const std::array<uint8_t, 4>& a) {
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
      if (at->ifa_addr && at->ifa_addr->sa_family == AF_INET) {
        interfaces.push_back(bytes_of(*reinterpret_cast<const sockaddr_in*>(at->ifa_addr)));
      }
    }
    ::freeifaddrs(list);
  }
  return choose_local_addresses(route, interfaces);
}

void fill_missing_ui_services(UiServices& s) {
  if (!s.sound) s.sound = std::make_shared<NoSound>();
  if (!s.update) s.update = std::make_shared<NoUpdates>();
  if (!s.launcher) s.launcher = std::make_shared<NoLauncher>();
  if (!s.send_support) {
    s.send_support = [](const Pedido&) -> std::expected<SupportResult, std::string> {
      return std::unexpected("offline: " + std::string(kNotBuiltYet));
    };
  }
  if (!s.preview_support) {
    s.preview_support = [](const Pedido& p) -> std::expected<std::string, std::string> {
      return support_ticket_body(SupportRequest{p.tipo, p.email, p.mensagem, p.idioma, p.registro},
                                 std::nullopt, SupportSetup::system_description());
    };
  }
  if (!s.pick_file) s.pick_file = [](const std::string&) { return std::nullopt; };
  if (!s.autostart_enabled) s.autostart_enabled = [] { return false; };
  if (!s.set_autostart) {
    s.set_autostart = [](bool) -> Result<bool> { return fail(std::string(kNotBuiltYet)); };
  }
  if (!s.local_addresses) s.local_addresses = local_address_probe;
  if (!s.downloads_dir) s.downloads_dir = default_downloads_dir;
  if (!s.last_clip_folder) s.last_clip_folder = [] { return std::nullopt; };
  if (!s.send_mirror_control) {
    s.send_mirror_control = [](const std::string&, const Msg&) -> Status {
      return fail("a tela desse celular não está aberta");
    };
  }
  if (!s.run_task) {
    s.run_task = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
  if (!s.clock) s.clock = &SystemClock::instance();
}

UiServices ui_services_defaults() {
  UiServices services;
  fill_missing_ui_services(services);
  return services;
}

}  // namespace tovra::ui
