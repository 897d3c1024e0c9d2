/*
 * Builds a complete set of interface services that need no sound device, updater or desktop. Small
 * classes stand for sound, updates and the launcher, and lambdas fill the remaining members.
 * Requests that would change something mostly answer with an error text, while queries give a
 * fixed or empty answer. A few members run the program's own code instead: the support preview,
 * the address probe, the downloads folder and the task runner.
 */
#include "fakes/fake_ui_services.h"

#include <atomic>
#include <thread>

#include "transfer/safe_names.h"
#include "update/support.h"

namespace tovra::test {

namespace {

constexpr const char* kNotHere = "não existe nesta montagem de teste";

class NoSound final : public ui::SoundControl {
 public:
  ui::AudioPrefs load() override { return {}; }
  Status save(const ui::AudioPrefs&) override { return fail(kNotHere); }
  void set_output_volume(uint32_t thousandths) override { volume_ = thousandths; }
  std::pair<std::optional<std::string>, std::optional<std::string>> activity() override {
    return {};
  }

 private:
  // Atomic, so setting the volume from several threads at once is no data race.
  std::atomic<uint32_t> volume_{1000};
};

class NoUpdates final : public ui::UpdateControl {
 public:
  std::string status_json() override { return "{\"estado\":\"nada\"}"; }
  bool automatic() override { return true; }
  Status set_automatic(bool) override { return fail(kNotHere); }
  void check_now() override {}
  Status install() override { return fail("nenhuma versão pronta"); }
};

class NoLauncher final : public ui::Launcher {
 public:
  void open_link(const std::string&) override {}
  void open_folder(const std::filesystem::path&) override {}
  void show_file(const std::filesystem::path&, const std::filesystem::path&) override {}
};

}  // namespace

ui::UiServices fake_ui_services() {
  ui::UiServices s;
  s.sound = std::make_shared<NoSound>();
  s.update = std::make_shared<NoUpdates>();
  s.launcher = std::make_shared<NoLauncher>();
  s.send_support = [](const ui::Pedido&) -> std::expected<ui::SupportResult, std::string> {
    return std::unexpected(std::string("offline: ") + kNotHere);
  };
  s.preview_support = [](const ui::Pedido& p) -> std::expected<std::string, std::string> {
    // The preview formats the request with the real support_ticket_body, so a test sees the real
    // text although sending fails.
    return support_ticket_body(SupportRequest{p.tipo, p.email, p.mensagem, p.idioma, p.registro},
                               std::nullopt, SupportSetup::system_description());
  };
  s.pick_file = [](const std::string&) -> ui::PickedFile { return std::nullopt; };
  s.autostart_enabled = [] { return false; };
  s.set_autostart = [](bool) -> Result<bool> { return fail(kNotHere); };
  s.local_addresses = ui::local_address_probe;
  // Forwards to the program's own function on each call, unlike the fixed answers around it.
  s.downloads_dir = [] { return downloads_dir(); };
  s.last_clip_folder = [] { return std::optional<std::filesystem::path>(); };
  s.send_mirror_control = [](const std::string&, const Msg&) -> Status {
    return fail("a tela desse celular não está aberta");
  };
  s.run_task = ui::run_on_new_thread;
  return s;
}

}  // namespace tovra::test
