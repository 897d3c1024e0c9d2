// The records the interface writes for the pages and reads from them, the file and support
// commands that answer from a task, and the event pump that carries the bus to the pages.
#include "ui/records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "state/event_bus.h"
#include "ui/dispatcher.h"
#include "ui/event_hub.h"
#include "ui/pairing_bridge.h"
#include "ui/ui_fixture.h"

namespace tovra::test {
namespace {

TEST(UiRecords, WrittenCompactInOrder) {
  ui::AppInfo info;
  info.log = "/home/ana/.config/tovra/vantiro.log";
  info.version = "0.4.1";
  info.os = "linux";
  info.downloads = "/home/ana/Downloads/Vantiro";
  EXPECT_EQ(
      ui::serialize_app_info(info),
      R"({"log":"/home/ana/.config/tovra/vantiro.log","version":"0.4.1","os":"linux",)"
      R"("language":"en","network":true,"downloads":"/home/ana/Downloads/Vantiro","accessibility":true,"autostart":false,)"
      R"("vibrancy":false,"update":{"estado":"nada"},"update_auto":true,"loja":false,"suporte":false})");
  EXPECT_EQ(ui::serialize_sound_state({true, false, 0.25f, "Sala, Cozinha", std::nullopt}),
            R"({"ligado":true,"silenciar":false,"volume":0.25,"tocando":"Sala, Cozinha",)"
            R"("mandando":null})");
  EXPECT_EQ(ui::serialize_support_result({std::nullopt, true}),
            R"({"numero":null,"confirmacao":true})");
  EXPECT_EQ(ui::serialize_support_result({42, false}), R"({"numero":42,"confirmacao":false})");
  EXPECT_EQ(ui::pairing_event_json(pair_step::Searching{53011}, 3),
            R"({"step":"searching","port":53011,"run":3})");
  EXPECT_EQ(ui::pairing_event_json(pair_step::Failed{"a \"b\"\n"}, 1),
            R"({"step":"failed","reason":"a \"b\"\n","run":1})");
  EXPECT_EQ(lossy_utf8("ok\xff\xc3"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UiRecords, ScreenTagsAndSupportRequestsAreReadStrictly) {
  struct Case {
    const char* args;
    const char* answer;
  };
  // Read through a command of the application, as the identification command will be.
  const Case cases[] = {
      {R"({"telas":[{"x":0,"y":-1080.5,"w":1920,"h":1080,"n":2,"extra":true},[1,2,3,4,5]]})",
       "2 5"},
      {R"({"telas":[{"x":0,"y":0,"w":1,"h":1}]})",
       "error: invalid args `telas` for command `identificar`: missing field `n`"},
      {R"({"telas":[{"x":0,"y":0,"w":1,"h":1,"n":1.5}]})",
       "error: invalid args `telas` for command `identificar`: invalid type: floating point "
       "`1.5`, expected u32"},
      {R"({"telas":[{"x":0,"y":0,"w":1,"h":1,"n":4294967296}]})",
       "error: invalid args `telas` for command `identificar`: invalid value: integer "
       "`4294967296`, expected u32"},
      {R"({"telas":[[1,2,3,4]]})",
       "error: invalid args `telas` for command `identificar`: invalid length 4, expected struct "
       "ScreenTag with 5 elements"},
      {R"({"telas":["x"]})",
       "error: invalid args `telas` for command `identificar`: invalid type: string \"x\", "
       "expected struct ScreenTag"},
  };
  DaemonFixtureHome home;
  Device local{"Aqui"};
  auto state = make_state(local);
  ui::Dispatcher dispatcher(state, fake_ui_services());
  dispatcher.add_command("identificar", ui::CommandKind::async,
                         [](const ui::Call& call) -> ui::Reply {
                           auto tags = call.screen_tags("telas");
                           if (!tags) return std::unexpected(tags.error());
                           std::string out;
                           // Appended piece by piece: GCC 12 at -O2 reports a false overlap
                           // (-Wrestrict) for "text" + a temporary string.
                           for (const ui::ScreenTag& tag : *tags) {
                             out += out.empty() ? "" : " ";
                             out += std::to_string(tag.n);
                           }
                           return out;
                         });
  for (const Case& c : cases) {
    EXPECT_EQ(shown(dispatcher.call("identificar", "main", c.args)), c.answer) << c.args;
  }
}

TEST(UiRecords, FilesAndSupportAnswerFromATask) {
  DaemonFixtureHome home;
  Device local{"Aqui"};
  auto state = make_state(local);
  ui::UiServices services = fake_ui_services();
  ui::PickedFile chosen;
  std::string title;
  services.pick_file = [&](const std::string& t) {
    title = t;
    return chosen;
  };
  services.send_support =
      [](const ui::Pedido& pedido) -> std::expected<ui::SupportResult, std::string> {
    if (pedido.email.find('@') == std::string::npos)
      return std::unexpected("invalid_email: e-mail inválido");
    return ui::SupportResult{7, true};
  };
  ui::Dispatcher dispatcher(state, std::move(services));
  auto call = [&](std::string_view command, std::string_view args) {
    return shown(dispatcher.call(command, "main", args));
  };
  EXPECT_EQ(call("enviar_arquivo", R"({"dispositivo":"abc"})"), "null") << "dialog cancelled";
  chosen = std::unexpected(std::string("o arquivo escolhido não é um arquivo local"));
  EXPECT_EQ(call("enviar_arquivo", R"({"dispositivo":"abc"})"),
            "error: o arquivo escolhido não é um arquivo local")
      << "the dialog's failure is the command's";
  chosen = std::filesystem::path("/tmp/relat\xf3rio.pdf");
  EXPECT_EQ(call("enviar_arquivo", R"({"dispositivo":"abc"})"),
            "error: o dispositivo não está na rede agora");
  EXPECT_FALSE(title.empty());
  const char* pedido = R"({"pedido":{"tipo":"bug","email":"%s","mensagem":"m","idioma":"pt"%s}})";
  auto request = [&](const char* email, const char* tail) {
    std::string text = pedido;
    text.replace(text.find("%s"), 2, email);
    text.replace(text.find("%s"), 2, tail);
    return call("enviar_suporte", text);
  };
  EXPECT_EQ(request("a@b.c", R"(,"registro":true)"), R"({"numero":7,"confirmacao":true})");
  EXPECT_EQ(request("ab.c", R"(,"registro":false)"), "error: invalid_email: e-mail inválido");
  EXPECT_EQ(request("a@b.c", ""),
            "error: invalid args `pedido` for command `enviar_suporte`: missing field `registro`");
  EXPECT_EQ(request("a@b.c", R"(,"registro":"sim")"),
            "error: invalid args `pedido` for command `enviar_suporte`: invalid type: string "
            "\"sim\", expected a boolean");
  EXPECT_EQ(call("mover_para_aplicativos", "{}"), "error: só no Mac");
}

TEST(UiEvents, PumpCarriesTheBusToEverySinkAndReplacesInvalidText) {
  ui::EventHub hub;
  EventLog first, second;
  hub.add_sink([&](std::string_view e, std::string_view p) { first.add(e, p); });
  auto token = hub.add_sink([&](std::string_view e, std::string_view p) { second.add(e, p); });
  auto [to_pump, from_bus] = mpsc::channel<UiEvent>();
  {
    ui::EventPump pump(hub, std::move(from_bus));
    to_pump.send(ui_event::FileReceived{"Sala\xff", "/tmp/a\xc3.txt"});
    to_pump.send(ui_event::Changed{});
    ASSERT_TRUE(first.wait_for("tovra {\"kind\":\"changed\"}"));
    hub.remove_sink(token);
    to_pump.send(ui_event::DragIncoming{"Sala", 2, "x"});
    ASSERT_TRUE(first.wait_for("dragIncoming"));
  }
  EXPECT_EQ(
      first.all(),
      (std::vector<std::string>{
          "tovra {\"kind\":\"fileReceived\",\"from\":\"Sala\xEF\xBF\xBD\",\"path\":\"/tmp/"
          "a\xEF\xBF\xBD.txt\"}",
          "tovra {\"kind\":\"changed\"}",
          "tovra {\"kind\":\"dragIncoming\",\"from\":\"Sala\",\"count\":2,\"first\":\"x\"}"}));
  EXPECT_EQ(second.all().size(), 2u) << "a removed sink gets nothing more";
}

TEST(UiEvents, AnIdentityThatCannotBeUsedEndsThePairingRunAtOnce) {
  ui::EventHub hub;
  EventLog events;
  hub.add_sink([&](std::string_view e, std::string_view p) { events.add(e, p); });
  Identity broken{"Aqui", "zz", "", std::nullopt};
  ui::PairingBridge bridge(broken, hub, PairingOptions{}, std::chrono::seconds(1));
  bridge.start();
  ASSERT_TRUE(events.wait_for("\"step\":\"failed\""));
  EXPECT_EQ(
      events.all(),
      std::vector<std::string>{
          R"(pareamento {"step":"failed","reason":"identidade deste computador indisponível","run":1})"});
  // The run has ended, so showing the page again starts a new one.
  bridge.start();
  ASSERT_TRUE(events.wait_for("\"run\":2}"));
}

}  // namespace
}  // namespace tovra::test
