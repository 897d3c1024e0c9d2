// The dispatcher through its calls: argument errors, the commands each window may use, the
// settings a page reads and sends back, sound, the page's log lines, links and folders.
#include "ui/dispatcher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/ui_ops.h"
#include "kit/clock.h"
#include "state/log.h"
#include "ui/ui_fixture.h"

namespace tovra::test {
namespace {

using ui::Dispatcher;

// Builds a dispatcher over a real daemon state and fake services for each test. The fixture keeps
// its own pointers to the fakes, so a test can see what a command did to them or make them fail.
class UiDispatcher : public DaemonFixture {
 protected:
  void SetUp() override {
    pair_with({&sala});
    DaemonServices daemon_services;
    daemon_services.refresh_input_layout = [this](const std::shared_ptr<DaemonState>&) {
      ++refreshes;
    };
    state = make_state(local, 7001, std::move(daemon_services));
    ui::UiServices services = fake_ui_services();
    services.sound = sound;
    services.launcher = launcher;
    services.downloads_dir = [this] { return dir_ / "recebidos"; };
    services.local_addresses = [] {
      return std::vector<std::array<uint8_t, 4>>{{192, 168, 0, 10}, {10, 0, 0, 5}};
    };
    // A plain pointer to the fixture's clock, so a test that advances the clock moves the time the
    // dispatcher sees.
    services.clock = &clock;
    dispatcher = std::make_unique<Dispatcher>(state, std::move(services));
    // The sink captures the fixture and writes into `events`, which therefore has to outlive the
    // dispatcher.
    dispatcher->events().add_sink(
        [this](std::string_view event, std::string_view payload) { events.add(event, payload); });
  }

  // Runs one command as the given window would and returns its answer as text: the JSON of a
  // success, or "error: " and the message.
  std::string call(std::string_view command, std::string_view args = "{}",
                   std::string_view window = "main") {
    return shown(dispatcher->call(command, window, args));
  }

  Device local{"Escritório"};
  Device sala{"Sala"};
  std::atomic<int> refreshes{0};
  ManualClock clock;
  std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<DaemonState> state;
  EventLog events;
  // Declared last so that it is destroyed first, while the clock and the event log it refers to
  // still exist.
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(UiDispatcher, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // A port must fit 16 bits, so 70000, above 65535, and -1 are invalid values, while 5000.5 is an
  // invalid type. A missing key and an explicit null give different reasons. Only one bad argument
  // is reported: with "sim" for `ligado` and no `silenciar` at all, the message names `ligado`.
  const Case cases[] = {
      {"codigo_qr", R"({"porta":70000})",
       "invalid args `porta` for command `codigo_qr`: invalid value: integer `70000`, expected "
       "u16"},
      {"codigo_qr", R"({"porta":-1})",
       "invalid args `porta` for command `codigo_qr`: invalid value: integer `-1`, expected u16"},
      {"codigo_qr", R"({"porta":5000.5})",
       "invalid args `porta` for command `codigo_qr`: invalid type: floating point `5000.5`, "
       "expected u16"},
      {"codigo_qr", "{}",
       "invalid args `porta` for command `codigo_qr`: command codigo_qr missing required key "
       "porta"},
      {"som_ajustar", R"({"ligado":true,"silenciar":false})",
       "invalid args `volume` for command `som_ajustar`: command som_ajustar missing required key "
       "volume"},
      {"som_ajustar", R"({"ligado":"sim","volume":1})",
       "invalid args `ligado` for command `som_ajustar`: invalid type: string \"sim\", expected a "
       "boolean"},
      {"aplicar", "{}",
       "invalid args `ajustes` for command `aplicar`: command aplicar missing required key "
       "ajustes"},
      {"aplicar", R"({"ajustes":null})",
       "invalid args `ajustes` for command `aplicar`: invalid type: null, expected struct "
       "Settings"},
      {"parear_responder", R"({"sim":"true"})",
       "invalid args `sim` for command `parear_responder`: invalid type: string \"true\", "
       "expected a boolean"},
      {"esquecer", R"({"dispositivo":7})",
       "invalid args `dispositivo` for command `esquecer`: invalid type: integer `7`, expected a "
       "string"},
      {"abrir_pasta", R"({"caminho":false})",
       "invalid args `caminho` for command `abrir_pasta`: invalid type: boolean `false`, expected "
       "a string"},
      {"registrar", R"({"texto":["a"]})",
       "invalid args `texto` for command `registrar`: invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.args));
    EXPECT_EQ(call(c.command, c.args), std::string("error: ") + c.error);
  }
  // The body never ran: nothing was saved and the volume was never set.
  EXPECT_EQ(sound->saves, 0);
  EXPECT_FALSE(sound->volume.has_value());
  // A name differing in case is no command; unread members are ignored.
  EXPECT_EQ(call("Estado"), "error: Command Estado not found");
  EXPECT_EQ(call("som", R"({"x":1})"), call("som"));
}

TEST_F(UiDispatcher, IsNeverBuiltWithAServiceMissing) {
  // Each member left empty in turn: the dispatcher refuses, naming it, so that no action of the
  // pages can silently do nothing.
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*clear)(ui::UiServices&);
  } cases[] = {
      {"sound", [](ui::UiServices& s) { s.sound = nullptr; }},
      {"update", [](ui::UiServices& s) { s.update = nullptr; }},
      {"launcher", [](ui::UiServices& s) { s.launcher = nullptr; }},
      {"send_support", [](ui::UiServices& s) { s.send_support = nullptr; }},
      {"preview_support", [](ui::UiServices& s) { s.preview_support = nullptr; }},
      {"pick_file", [](ui::UiServices& s) { s.pick_file = nullptr; }},
      {"autostart_enabled", [](ui::UiServices& s) { s.autostart_enabled = nullptr; }},
      {"set_autostart", [](ui::UiServices& s) { s.set_autostart = nullptr; }},
      {"local_addresses", [](ui::UiServices& s) { s.local_addresses = nullptr; }},
      {"downloads_dir", [](ui::UiServices& s) { s.downloads_dir = nullptr; }},
      {"last_clip_folder", [](ui::UiServices& s) { s.last_clip_folder = nullptr; }},
      {"send_mirror_control", [](ui::UiServices& s) { s.send_mirror_control = nullptr; }},
      {"run_task", [](ui::UiServices& s) { s.run_task = nullptr; }},
      {"clock", [](ui::UiServices& s) { s.clock = nullptr; }},
  };
  // The full set of fakes reports nothing missing, so each name reported below comes from the one
  // member cleared.
  EXPECT_TRUE(ui::missing_ui_services(fake_ui_services()).empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::UiServices services = fake_ui_services();
    c.clear(services);
    EXPECT_EQ(ui::missing_ui_services(services), std::vector<std::string>{c.name});
    try {
      // Comes after the check above because the services are moved away here. An exception of
      // another type is not caught below and fails the test.
      Dispatcher refused(state, std::move(services));
      ADD_FAILURE() << "built without " << c.name;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), std::string("faltam serviços da interface: ") + c.name);
    }
  }
  // The table clears fourteen members, but a default UiServices already has a clock, which leaves
  // thirteen.
  EXPECT_EQ(ui::missing_ui_services(ui::UiServices{}).size(), 13u) << "all but the clock";
}

TEST_F(UiDispatcher, EachWindowCallsOnlyTheCommandsOfItsPage) {
  const std::string phone = "0123456789abcdef0123";
  // The label holds the whole id, not a shortened one; two phones whose ids differ only at the end
  // would otherwise share a window and its rights.
  const std::string own = ui::phone_window_label(phone);
  EXPECT_EQ(own, "celular-0123456789abcdef0123");
  // Another phone whose id begins alike has a window of its own.
  EXPECT_NE(ui::phone_window_label("0123456789abcdef9999"), own);
  struct Case {
    std::string window;
    const char* command;
    std::string args;
    bool allowed;
  };
  const std::string quit_like[] = {"sair",   "esquecer",  "aplicar",        "abrir_pasta",
                                   "estado", "codigo_qr", "parear_iniciar", "abrir_link"};
  // A command the application adds follows the same lists.
  dispatcher->add_command("sair", ui::CommandKind::async,
                          [](const ui::Call&) -> ui::Reply { return std::string("null"); });
  std::vector<Case> cases;
  for (const std::string& window :
       {std::string("arrasto"), std::string("identificar-1"), own, std::string("xyz")}) {
    // Taken by reference because the case keeps only the c_str() pointer: it has to point into
    // `quit_like`, which outlives the cases, and not into a copy that dies each turn.
    for (const std::string& command : quit_like) {
      // The phone page reads the snapshot for its language and the phone's system.
      cases.push_back({window, command.c_str(), "{}", window == own && command == "estado"});
    }
    // Logging is open even to "xyz", a label that belongs to no page.
    cases.push_back({window, "registrar", R"({"texto":"ok"})", true});
  }
  cases.push_back({own, "celular_controle",
                   fmt::format(R"({{"id":"{}","mensagem":{{"t":"MirrorKeyframe"}}}})", phone),
                   true});
  // The command itself is allowed in a phone's window, but only for that phone: the same message
  // with another id is refused.
  cases.push_back({own, "celular_controle",
                   R"({"id":"fedcba9876543210","mensagem":{"t":"MirrorKeyframe"}})", false});
  cases.push_back({"main", "estado", "{}", true});
  cases.push_back({"painel", "sair", "{}", true});
  cases.push_back({"painel", "som", "{}", true});
  cases.push_back({"parear", "parear_cancelar", "{}", true});
  cases.push_back({"boas-vindas", "info", "{}", true});
  cases.push_back({own, "info", "{}", true});
  cases.push_back({"arrasto", "info", "{}", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {}", c.command, c.window));
    std::string answer = call(c.command, c.args, c.window);
    std::string refusal = "error: " + ui::not_allowed_text(c.command, c.window);
    // Allowed means only that the answer is not the refusal. The command may still fail for
    // another reason, such as the empty arguments many cases send.
    if (c.allowed) {
      EXPECT_NE(answer, refusal);
    } else {
      EXPECT_EQ(answer, refusal);
    }
  }
  // The refused abrir_link and abrir_pasta calls never reached the launcher.
  EXPECT_TRUE(launcher->take().empty());
}

TEST_F(UiDispatcher, SettingsReadBackUnchangedChangeNothingAndAChangeIsApplied) {
  std::string before = state->settings.copy() == Settings{} ? "" : "changed";
  EXPECT_EQ(before, "");
  std::string snapshot = call("estado");
  auto tree = json::parse_document(snapshot);
  ASSERT_TRUE(tree);
  // Points into `tree`, which has to stay alive while the settings are read.
  const json::Node* settings = nullptr;
  for (const auto& member : tree->members) {
    if (member.name == "settings") settings = &member.value;
  }
  ASSERT_NE(settings, nullptr);
  // Turns the settings part of the snapshot back into text, as a page would send it after changing
  // nothing.
  std::string page = ui::node_json(*settings);
  EXPECT_EQ(call("aplicar", fmt::format(R"({{"ajustes":{}}})", page)), "null");
  EXPECT_EQ(state->settings.copy(), Settings{});

  // Meanwhile another change lands (a peer's arrangement); the page's own change keeps it.
  ASSERT_TRUE(change_settings(*state, [&](Settings& s) {
    // Lands after the page took its copy. That copy has no placement for this device, so saving it
    // whole would erase this one.
    s.placement[sala.id()] = Placement{Edge::right, 0.25, std::nullopt, std::nullopt, 5};
    return true;
  }));
  std::string paused = page;
  // 14 is the length of "paused":false with its quotes. If the text were absent, replace would
  // throw and fail the test instead of sending an unchanged copy.
  paused.replace(paused.find("\"paused\":false"), 14, "\"paused\":true");
  EXPECT_EQ(call("aplicar", fmt::format(R"({{"ajustes":{}}})", paused)), "null");
  Settings now = state->settings.copy();
  EXPECT_TRUE(now.paused);
  // Both changes survive, so `aplicar` applies what the page altered and leaves the other current
  // settings as they are.
  ASSERT_TRUE(now.placement.contains(sala.id()));
  EXPECT_EQ(now.placement.at(sala.id()).edge, Edge::right);
}

TEST_F(UiDispatcher, SoundVolumeIsLimitedRoundedAndSaved) {
  struct Case {
    const char* volume;
    uint32_t thousandths;
    float saved;
  };
  // The volume is first limited to 0 to 1, and only the live value is rounded to thousandths:
  // 0.2514 plays at 251 and 0.2516 at 252, while the saved number keeps its four decimals. 1.7
  // becomes 1.0 and plays at 1000. The last case leaves 1.0 saved for the `som` check after the
  // loop.
  const Case cases[] = {{"1.7", 1000, 1.0f},      {"-0.2", 0, 0.0f},        {"0.5", 500, 0.5f},
                        {"0.2514", 251, 0.2514f}, {"0.2516", 252, 0.2516f}, {"0.0015", 2, 0.0015f},
                        {"1", 1000, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(call("som_ajustar",
                   fmt::format(R"({{"ligado":false,"silenciar":true,"volume":{}}})", c.volume)),
              "null");
    EXPECT_EQ(sound->volume, c.thousandths);
    EXPECT_EQ(sound->stored.volume, c.saved);
    EXPECT_TRUE(sound->stored.mute_source);
  }
  EXPECT_EQ(call("som"),
            R"({"ligado":false,"silenciar":true,"volume":1.0,"tocando":null,"mandando":null})");

  // Switching listening on stamps since once; keeping it on or off keeps the stamp.
  const auto on_at = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch())
          .count());
  // The loop left listening off, so this call is the switch from off to on that sets the stamp.
  call("som_ajustar", R"({"ligado":true,"silenciar":false,"volume":0.5})");
  EXPECT_EQ(sound->stored.since, on_at);
  // Without this step a second stamp would equal the first, and the check below could not tell
  // them apart.
  clock.advance(std::chrono::seconds(5));
  call("som_ajustar", R"({"ligado":true,"silenciar":false,"volume":0.5})");
  call("som_ajustar", R"({"ligado":false,"silenciar":false,"volume":0.5})");
  EXPECT_EQ(sound->stored.since, on_at);

  // The fake now refuses to save, which separates the live volume from the stored settings.
  sound->save_error = "sem espaço";
  sound->playing = "Sala";
  EXPECT_EQ(call("som_ajustar", R"({"ligado":true,"silenciar":false,"volume":0.3})"),
            "error: sem espaço");
  EXPECT_EQ(sound->volume, 300u) << "the volume is set before the save";
  // `som` reports the stored settings: after the failed save the volume is still 0.5 and listening
  // still off, although the sound already plays at 300 thousandths.
  EXPECT_EQ(call("som"),
            R"({"ligado":false,"silenciar":false,"volume":0.5,"tocando":"Sala","mandando":null})");
}

}  // namespace
}  // namespace tovra::test
