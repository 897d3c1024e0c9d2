// The pages' test back end: a daemon state in a scratch configuration folder, the interface's real
// command dispatcher and event pump over it, served to a browser through the loopback transport.
// The shell's own operations (windows, the phone window's channel) are played by recording
// commands, as the desktop application adds them.
//
//   page_server SCENARIO [--language=CODE] [--fixture=FILE.h264] [--rotation=DEG] [--bare-build]
//               [--open-program-folder]
//
// --bare-build plays a build without an update host, key or support address, through the
// program's own update bridge and support requests; otherwise updates say "nada" and a support
// service is there that cannot be reached. --open-program-folder plays a program whose folder
// others can write, with a release ready: the update bridge names the folder and the install is
// refused.
//
// Prints "PORT TOKEN" on one line once it serves, then runs until its standard input closes.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_fixture.h"
#include "daemon/ui_ops.h"
#include "fakes/fake_ui_services.h"
#include "kit/json_write.h"
#include "loopback_server.h"
#include "pair/pairing.h"
#include "state/event_bus.h"
#include "state/settings.h"
#include "ui/dispatcher.h"
#include "ui/event_hub.h"
#include "ui/support_bridge.h"
#include "ui/ui_fixture.h"
#include "ui/update_bridge.h"
#include "wire/msg.h"

namespace tovra::test {
namespace {

std::string json_string(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// The access units of an Annex B stream with access-unit delimiters.
std::vector<std::string> access_units(const std::string& stream) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 0 && stream[i + 3] == 1 &&
        (stream[i + 4] & 0x1f) == 9) {
      starts.push_back(i);
    }
  }
  std::vector<std::string> out;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    out.push_back(stream.substr(starts[k], end - starts[k]));
  }
  return out;
}

bool has_idr(const std::string& unit) {
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1f) == 5) {
      return true;
    }
  }
  return false;
}

// Discovery for pairing runs inside this process: each run's announcement is handed the records of
// the others, on loopback, so nothing reaches the machine's network.
class Lobby {
 public:
  PairAnnouncer announcer() {
    return [this](const Identity& identity, uint16_t port) -> Result<PairAnnouncement> {
      auto [sender, receiver] = mpsc::channel<Found>();
      std::lock_guard lock(mutex_);
      Found me{identity.public_key, identity.name, {{127, 0, 0, 1}}, port, true, "linux"};
      for (auto& [other, to_other] : members_) {
        (void)to_other.send(me);
        (void)sender.send(other);
      }
      members_.emplace_back(me, sender);
      return PairAnnouncement{std::move(receiver), [] {}};
    };
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<Found, mpsc::Sender<Found>>> members_;
};

PairingOptions loopback_pairing(Lobby& lobby) {
  PairingOptions options;
  options.listen_address = SocketAddress::loopback(0);
  options.announce = lobby.announcer();
  options.wait_step = std::chrono::milliseconds(50);
  options.race.poll = std::chrono::milliseconds(20);
  return options;
}

struct Options {
  std::string scenario = "main";
  std::optional<std::string> language;
  std::string fixture;
  int rotation = 0;
  bool bare_build = false;
  bool open_program_folder = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--language=")) {
      o.language = a.substr(11);
    } else if (a.starts_with("--fixture=")) {
      o.fixture = a.substr(10);
    } else if (a.starts_with("--rotation=")) {
      o.rotation = std::stoi(a.substr(11));
    } else if (a == "--bare-build") {
      o.bare_build = true;
    } else if (a == "--open-program-folder") {
      o.open_program_folder = true;
    } else {
      o.scenario = a;
    }
  }
  return o;
}

int run(const Options& options) {
  ScratchDir dir;
  ScopedEnv home("TOVRA_HOME", (dir / "tovra").string());
  ScopedEnv downloads("TOVRA_DOWNLOADS", (dir / "recebidos").string());

  Device local("Escritório");
  std::vector<std::unique_ptr<Device>> peers;
  std::vector<std::pair<std::string, std::string>> os_of;
  std::vector<std::string> online;
  std::map<std::string, std::vector<Rect>> screens;
  auto add = [&](std::string name, std::string os, bool connected, std::vector<Rect> mons = {}) {
    peers.push_back(std::make_unique<Device>(std::move(name)));
    const auto& id = peers.back()->id();
    os_of.emplace_back(id, os);
    if (connected) online.push_back(id);
    if (!mons.empty()) screens[id] = std::move(mons);
  };
  if (options.scenario == "main") {
    add("Sala", "linux", true, {Rect{0, 0, 2560, 1440}});
    add("Cozinha", "macos", false);
    add("Celular", "android", true);
  } else if (options.scenario == "hostile") {
    add("<img src=x onerror=window.__xss=1>", "linux", true, {Rect{0, 0, 1920, 1080}});
    add("\"><svg onload=window.__xss=2>", "linux", true, {Rect{0, 0, 1920, 1080}});
    add("{n}", "android", true);
  } else if (options.scenario == "desks") {
    add("Sala", "linux", true, {Rect{0, 0, 1920, 1080}});
  } else if (options.scenario == "windows") {
    add("Estúdio", "windows", true, {Rect{0, 0, 1920, 1080}});
    add("Celular", "android", true);
  } else if (options.scenario == "mac") {
    add("Estúdio", "windows", true, {Rect{0, 0, 1920, 1080}});
    add("MacBook", "macos", false);
  } else if (options.scenario == "linux") {
    add("Sala", "linux", false);
  } else if (options.scenario == "twins") {
    add("Sala", "linux", true, {Rect{0, 0, 1920, 1080}});
    add("Sala", "linux", true, {Rect{0, 0, 1920, 1080}});
    add("Sala", "linux", true, {Rect{0, 0, 1920, 1080}});
  }
  for (const auto& p : peers) {
    if (!remember_peer(Peer{p->id(), p->identity.name, std::nullopt})) return 1;
  }
  Settings settings;
  settings.language = options.language;
  settings.welcomed = true;
  // Deroz Uzer on, and the one desk of Sala closed by the user.
  if (options.scenario == "desks") settings.super_host = true;
  if (!save_settings(settings)) return 1;

  DaemonServices daemon_services;
  daemon_services.input_monitors = [] {
    return std::optional<std::vector<Rect>>{{Rect{0, 0, 1920, 1080}, Rect{1920, 0, 1280, 1024}}};
  };
  if (options.scenario == "desks") {
    daemon_services.superhost_closed = [] {
      return std::vector<std::pair<std::string, uint32_t>>{{"Sala", 1}};
    };
  }
  DaemonOptions daemon_options = test_options();
  daemon_options.housekeeping_interval = std::chrono::hours(1);
  daemon_options.session_timeout = std::chrono::hours(1);
  auto state = make_state(local, 0, std::move(daemon_services), daemon_options);
  state->settings.with_lock([&](Settings& s) { s = settings; });
  state->peer_os.with_lock([&](auto& m) {
    for (auto& [id, os] : os_of) m[id] = os;
  });
  state->peer_screens.with_lock([&](auto& m) { m = screens; });
  if (options.scenario == "main") {
    // A file list from Sala two and a half minutes ago, with its folder.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    state->last_clip.with_lock([&](auto& clip) {
      clip = ClipSummary{"Sala", "files", "relatorio-final.pdf", (dir / "recebidos").string(),
                         static_cast<uint64_t>(now - 150)};
    });
  }
  if (options.scenario == "twins") {
    // Of three computers of one name, the second controls this one and this one controls the third.
    state->control_source.with_lock([&](auto& source) {
      source = ControlSource{peers[1]->id(), peers[1]->identity.name};
    });
    state->control_target.with_lock([&](auto& target) {
      target = ControlSource{peers[2]->id(), peers[2]->identity.name};
    });
  }
  // The connected peers' ends of their daemon sessions, also by name (the last of a name).
  std::vector<std::shared_ptr<SecureChannel>> far_ends;
  std::map<std::string, std::shared_ptr<SecureChannel>> far_by_name;
  for (const auto& p : peers) {
    if (std::find(online.begin(), online.end(), p->id()) == online.end()) continue;
    auto pair = connect_devices(local, *p, NoiseRole::responder);
    far_ends.push_back(pair.remote);
    far_by_name[p->identity.name] = pair.remote;
    state->connections.with_lock([&](auto& m) { m[p->id()] = pair.local; });
  }

  // What the page asked of the shell, for the tests to read back.
  std::mutex shell_mutex;
  std::vector<std::string> shell_calls;
  // The shell's commands are noted with their argument text as the socket receives them.
  const std::set<std::string> noted = {"abrir",
                                       "ajustar_painel",
                                       "ajustar_janela",
                                       "identificar",
                                       "sair",
                                       "plugin:window|hide",
                                       "plugin:window|start_dragging",
                                       "plugin:window|toggle_maximize",
                                       "plugin:dialog|message",
                                       "celular_fechar",
                                       "celular_fixar",
                                       "celular_conectar"};

  Lobby lobby;
  ui::UiServices services = test::fake_ui_services();
  services.support_service = true;
  // The sound section's switches stay as the page sets them.
  services.sound = std::make_shared<FakeSound>();
  if (options.bare_build) {
    services.update = std::make_shared<ui::UpdateBridge>(
        ui::program_bridge_hooks([](ui::InstallStart) { return fail("não instala aqui"); }),
        ui::UpdateSetup::not_configured);
    SupportSetup no_service;
    no_service.endpoint.clear();
    ui::use_support_requests(services, state, no_service);
  }
  if (options.open_program_folder) {
    const std::string folder = "/opt/comum/vantiro";
    services.update = std::make_shared<ui::UpdateBridge>(
        ui::UpdateBridgeHooks{[] {
                                return UpdateStatus::pronta("0.5.0", {{"pt", "Novidades"}});
                              },
                              [] { return true; }, [](bool) -> Status { return {}; },
                              [folder](ui::InstallStart) -> Status {
                                return fail("a pasta " + folder +
                                            " pode ser alterada por outros usuários");
                              },
                              [folder] { return std::optional<std::string>(folder); }},
        ui::UpdateSetup::configured);
  }
  services.pairing = loopback_pairing(lobby);
  services.local_addresses = [] { return std::vector<std::array<uint8_t, 4>>{{192, 168, 0, 10}}; };
  services.send_mirror_control = [&](const std::string& phone, const Msg& message) -> Status {
    std::lock_guard lock(shell_mutex);
    std::string text;
    (void)serialize_msg(message, text);
    shell_calls.push_back("controle " + phone.substr(0, 8) + " " + text);
    return {};
  };
  ui::Dispatcher dispatcher(state, services);
  ui::EventPump pump(dispatcher.events());

  std::mutex conns_mutex;
  std::vector<std::shared_ptr<WsConnection>> conns;
  auto sink = dispatcher.events().add_sink([&](std::string_view event, std::string_view payload) {
    std::string text = fmt::format("{{\"event\":{},\"payload\":{}}}", json_string(event), payload);
    std::lock_guard lock(conns_mutex);
    for (auto& c : conns) c->send_text(text);
  });

  const std::vector<std::string> index_windows = {"main", "painel", "parear", "boas-vindas"};
  auto shell_command = [&](const char* name, std::vector<std::string> windows,
                           std::string answer = "null") {
    dispatcher.add_command(
        name, ui::CommandKind::sync, [answer](const ui::Call&) -> ui::Reply { return answer; },
        windows);
  };
  std::vector<std::string> every = index_windows;
  std::vector<std::string> phone_windows;
  for (const auto& p : peers) phone_windows.push_back(ui::phone_window_label(p->id()));
  every.insert(every.end(), phone_windows.begin(), phone_windows.end());
  for (const char* name :
       {"abrir", "ajustar_painel", "ajustar_janela", "identificar", "sair", "plugin:window|hide",
        "plugin:window|start_dragging", "plugin:window|toggle_maximize"}) {
    shell_command(name, every);
  }
  shell_command("plugin:dialog|message", index_windows, "true");
  shell_command("celular_fechar", phone_windows);
  shell_command("celular_fixar", phone_windows);

  // The phone window's channel: the calling socket receives the fixture's frames.
  std::string stream;
  if (!options.fixture.empty()) {
    std::ifstream in(options.fixture, std::ios::binary);
    std::ostringstream b;
    b << in.rdbuf();
    stream = b.str();
  }
  std::atomic<WsConnection*> channel{nullptr};
  std::shared_ptr<WsConnection> channel_owner;
  std::thread streamer;
  dispatcher.add_command(
      "celular_conectar", ui::CommandKind::sync,
      [&](const ui::Call& call) -> ui::Reply {
        auto id = call.string("id");
        if (!id) return std::unexpected(id.error());
        std::shared_ptr<WsConnection> conn;
        {
          std::lock_guard lock(conns_mutex);
          for (auto& c : conns) {
            if (c->window() == call.window()) conn = c;
          }
        }
        if (!conn || stream.empty()) return std::string("null");
        const Device* phone = nullptr;
        for (const auto& p : peers) {
          if (p->id() == *id) phone = p.get();
        }
        if (!phone) return std::string("null");
        if (!streamer.joinable()) {
          streamer = std::thread([conn, units = access_units(stream)] {
            for (int round = 0; round < 40; ++round) {
              for (const auto& unit : units) {
                std::string frame(9, '\0');
                frame[0] = has_idr(unit) ? 1 : 0;
                frame += unit;
                if (!conn->send_binary(frame)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(33));
              }
            }
          });
        }
        return fmt::format(
            "{{\"phone_id\":{},\"name\":{},\"width\":64,\"height\":128,\"control\":true,"
            "\"rotation\":{},\"monitor\":1}}",
            json_string(phone->id()), json_string(phone->identity.name), options.rotation);
      },
      phone_windows);

  // Test hooks: what the shell was asked, and an event published on the daemon's bus.
  dispatcher.add_command(
      "teste_shell", ui::CommandKind::sync,
      [&](const ui::Call&) -> ui::Reply {
        std::lock_guard lock(shell_mutex);
        std::string out = "[";
        // Appended piece by piece: GCC 12 at -O2 reports a false overlap (-Wrestrict) for "text"
        // + a temporary string.
        for (size_t i = 0; i < shell_calls.size(); ++i) {
          out += i ? "," : "";
          out += json_string(shell_calls[i]);
        }
        return out + "]";
      },
      every);
  dispatcher.add_command(
      "teste_ids", ui::CommandKind::sync,
      [&](const ui::Call&) -> ui::Reply {
        std::string out = "{\"me\":" + json_string(local.id());
        for (const auto& p : peers) {
          out += ",";
          out += json_string(p->identity.name);
          out += ":";
          out += json_string(p->id());
        }
        return out + "}";
      },
      every);
  dispatcher.add_command(
      "teste_controle_fora", ui::CommandKind::sync,
      [&](const ui::Call& call) -> ui::Reply {
        auto to = call.string("para");
        if (!to) return std::unexpected(to.error());
        publish_event(ui_event::ControlAway{*to});
        return std::string("null");
      },
      every);

  // What the peer named "nome" heard on its daemon session: the names of the control messages
  // that came within a second and a half of each other, up to its first MirrorAsk.
  dispatcher.add_command(
      "teste_ouviu", ui::CommandKind::sync,
      [&](const ui::Call& call) -> ui::Reply {
        auto name = call.string("nome");
        if (!name) return std::unexpected(name.error());
        auto far = far_by_name.find(*name);
        if (far == far_by_name.end()) return std::string("[]");
        set_recv_timeout(*far->second, std::chrono::milliseconds(1500));
        std::string out = "[";
        while (auto heard = recv_control(*far->second)) {
          out += out.size() > 1 ? "," : "";
          out += json_string(msg_variant_name(*heard));
          if (std::holds_alternative<msg::MirrorAsk>(*heard)) break;
        }
        return out + "]";
      },
      every);
  // The peer named "nome" leaves: its daemon session is gone, and nobody is told.
  dispatcher.add_command(
      "teste_sumiu", ui::CommandKind::sync,
      [&](const ui::Call& call) -> ui::Reply {
        auto name = call.string("nome");
        if (!name) return std::unexpected(name.error());
        for (const auto& p : peers) {
          if (p->identity.name == *name)
            state->connections.with_lock([&](auto& m) { m.erase(p->id()); });
        }
        return std::string("null");
      },
      every);

  // A window shown by the shell: "abriu" with its label, to every window.
  dispatcher.add_command(
      "teste_abriu", ui::CommandKind::sync,
      [&](const ui::Call& call) -> ui::Reply {
        auto label = call.string("janela");
        if (!label) return std::unexpected(label.error());
        dispatcher.events().emit("abriu", json_string(*label));
        return std::string("null");
      },
      every);

  // A second computer in pairing mode, answering yes to its own question.
  Device partner("Notebook");
  std::atomic<bool> partner_cancel{false};
  std::thread partner_thread;
  dispatcher.add_command(
      "teste_parceiro", ui::CommandKind::sync,
      [&](const ui::Call&) -> ui::Reply {
        if (!partner_thread.joinable()) {
          partner_thread = std::thread([&] {
            PairingOptions o = loopback_pairing(lobby);
            o.remember = [](Peer) -> Status { return {}; };
            (void)run_pairing(
                partner.identity, [](const PairStep&) {}, [](const PairQuestion&) { return true; },
                partner_cancel, o);
          });
        }
        return std::string("null");
      },
      every);

  auto server = std::make_unique<LoopbackServer>(LoopbackHandlers{
      .on_open =
          [&](const std::shared_ptr<WsConnection>& c) {
            std::lock_guard lock(conns_mutex);
            conns.push_back(c);
          },
      .on_text =
          [&](const std::shared_ptr<WsConnection>& c, std::string_view text) {
            auto request = nlohmann::json::parse(text, nullptr, false);
            if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
              return;
            }
            std::string id_text = request.value("id", nlohmann::json()).dump();
            std::string command = request["cmd"].get<std::string>();
            std::string args_text = request.contains("args") ? request["args"].dump() : "{}";
            if (noted.contains(command)) {
              std::lock_guard lock(shell_mutex);
              shell_calls.push_back(command + " " + args_text);
            }
            auto answer = [c, id_text](ui::Reply reply) {
              c->send_text(reply ? fmt::format("{{\"id\":{},\"ok\":{}}}", id_text, *reply)
                                 : fmt::format("{{\"id\":{},\"err\":{}}}", id_text,
                                               json_string(reply.error())));
            };
            if (!dispatcher.invoke(command, c->window(), args_text, answer)) {
              answer(std::unexpected(ui::not_found_text(command)));
            }
          },
      .on_close =
          [&](const std::shared_ptr<WsConnection>& c) {
            std::lock_guard lock(conns_mutex);
            std::erase(conns, c);
          },
  });
  server->start();
  std::cout << server->port() << " " << server->token() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Nothing reaches the sockets or the page handlers once these return.
  dispatcher.events().remove_sink(sink);
  server.reset();
  if (streamer.joinable()) streamer.join();
  partner_cancel = true;
  if (partner_thread.joinable()) partner_thread.join();
  return 0;
}

}  // namespace
}  // namespace tovra::test

int main(int argc, char** argv) { return tovra::test::run(tovra::test::parse(argc, argv)); }
