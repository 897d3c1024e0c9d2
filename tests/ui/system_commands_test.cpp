// The system commands through the dispatcher: the page's log lines, links, folders, the pairing QR
// code read back by an independent decoder, phone control, and the native texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "kit/clock.h"
#include "state/config_dir.h"
#include "state/event_bus.h"
#include "state/log.h"
#include "transfer/safe_names.h"
#include "ui/dispatcher.h"
#include "ui/launch.h"
#include "ui/native_texts.h"
#include "ui/qr_svg.h"
#include "ui/ui_fixture.h"

namespace tovra::test {
namespace {

using ui::Dispatcher;

class UiSystem : public DaemonFixture {
 protected:
  void SetUp() override {
    state = make_state(local, 7001);
    ui::UiServices services = fake_ui_services();
    services.launcher = launcher;
    services.downloads_dir = [this] { return downloads; };
    services.last_clip_folder = [this] { return clip; };
    services.local_addresses = [this] { return addresses; };
    services.send_mirror_control = [this](const std::string& id, const Msg& message) -> Status {
      sent.push_back(id + " " + std::string(msg_variant_name(message)));
      return {};
    };
    services.clock = &clock;
    dispatcher = std::make_unique<Dispatcher>(state, std::move(services));
  }

  std::string call(std::string_view command, std::string_view args = "{}",
                   std::string_view window = "main") {
    return shown(dispatcher->call(command, window, args));
  }

  // The log lines published since `events` was made.
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    while (auto event = events.try_recv()) {
      if (auto* line = std::get_if<ui_event::Log>(&*event)) lines.push_back(line->text);
    }
    return lines;
  }

  Device local{"Escritório Principal do Andar"};
  ManualClock clock;
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::filesystem::path downloads = dir_ / "recebidos";
  std::optional<std::filesystem::path> clip;
  std::vector<std::array<uint8_t, 4>> addresses{{192, 168, 0, 10}, {10, 0, 0, 5}};
  std::vector<std::string> sent;
  std::shared_ptr<DaemonState> state;
  std::unique_ptr<Dispatcher> dispatcher;
  mpsc::Receiver<UiEvent> events = subscribe_events();
};

TEST_F(UiSystem, PageLinesAreCutEscapedAndRateLimited) {
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += i % 2 ? "é" : "a";
  call("registrar", fmt::format(R"({{"texto":"{}"}})", long_text));
  call("registrar", R"({"texto":"erro\n1700000000 forjada\u001b[31m"})");
  call("registrar", R"({"texto":""})");
  auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], long_text.substr(0, 750)) << "500 characters, none split";
  EXPECT_EQ(lines[1], "erro\\n1700000000 forjada\\x1b[31m");
  EXPECT_EQ(lines[2], "");

  // A page that floods the log gets its burst, then one line per interval, and the count of what
  // was dropped.
  for (int i = 0; i < 100; ++i) call("registrar", fmt::format(R"({{"texto":"linha {}"}})", i));
  lines = logged();
  ASSERT_EQ(lines.size(), 17u) << "20 in the burst, 3 used above";
  EXPECT_EQ(lines.back(), "linha 16");
  clock.advance(std::chrono::milliseconds(500));
  call("registrar", R"({"texto":"depois"})");
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"interface: 83 linhas da página descartadas", "depois"}));
}

TEST(UiLinks, OnlyStrictWebAndMailLinksPass) {
  const char* accepted[] = {
      "https://vantiro.io/ajuda",
      "http://192.168.0.1:8080/a?b=c#d",
      "https://[fe80::1]:443/",
      "https://exemplo.com.br/caminho%20com%20espa%C3%A7o",
      "mailto:suporte@vantiro.io",
      "mailto:suporte@vantiro.io?subject=Ol%C3%A1&body=linha%0D%0Aoutra",
      "mailto:?to=a@b.c",
  };
  const char* refused[] = {
      "file:///etc/passwd",
      "/usr/bin/xterm",
      "javascript:alert(1)",
      "HTTPS://vantiro.io",
      "https://",
      "https://user:senha@vantiro.io/",
      "https://vantiro.io/a b",
      "https://exemplo.com.br/espaço",
      "https://vantiro.io/\x01",
      "https://vantiro.io/\x7f",
      "https://vantiro.io/\"x",
      "https://-opção",
      "--help",
      "mailto:a@b.c?cc=x@y.z",
      "mailto:a@b.c?subject=oi%0Abcc:x@y.z",
      "mailto:a@b.c?body=%00",
      "mailto:a@b.c?subject=a&",
      "mailto:",
      "mailto:a@b@c",
      "vantiro://pair?v=1",
  };
  for (const char* link : accepted) EXPECT_TRUE(ui::parse_link(link)) << link;
  for (const char* link : refused) EXPECT_FALSE(ui::parse_link(link)) << link;
}

TEST_F(UiSystem, LinksReachTheLauncherOnlyWhenAccepted) {
  EXPECT_EQ(call("abrir_link", R"({"url":"https://vantiro.io/ajuda"})"), "null");
  EXPECT_EQ(call("abrir_link", R"({"url":"file:///etc/passwd"})"), "null");
  EXPECT_EQ(launcher->take(), (std::vector<std::string>{"link https://vantiro.io/ajuda"}));
}

TEST_F(UiSystem, FoldersOpenOnlyWhenPublished) {
  namespace fs = std::filesystem;
  const fs::path log_folder = log_path().parent_path();
  fs::create_directories(log_folder);
  { std::ofstream(log_folder / "vantiro.log") << "x"; }
  clip = dir_ / "conjunto";
  fs::create_directories(*clip / "sub");
  { std::ofstream(*clip / "foto.png") << "x"; }
  fs::create_directories(dir_ / "outra");
  { std::ofstream(dir_ / "outra" / "run.sh") << "x"; }
  fs::create_symlink(dir_ / "outra", downloads.parent_path() / "atalho");
  auto folder = [](const fs::path& path) { return "folder " + fs::canonical(path).string(); };
  auto selected = [](const fs::path& file) {
    fs::path canonical = fs::canonical(file);
    return "file " + canonical.string() + " in " + canonical.parent_path().string();
  };
  auto caminho = [](const fs::path& path) {
    return fmt::format(R"({{"caminho":"{}"}})", path.string());
  };

  struct Case {
    const char* scenario;
    std::string args;
    // What the launcher is asked: a folder, a file selected in its folder, or nothing.
    std::function<std::optional<std::string>()> opened;
  };
  const Case cases[] = {
      {"no path: the received-files folder, created", "{}", [&] { return folder(downloads); }},
      {"null: the same", R"({"caminho":null})", [&] { return folder(downloads); }},
      {"a missing received file", caminho(downloads / "a"), [] { return std::nullopt; }},
      {"the log file: selected in its folder", caminho(log_folder / "vantiro.log"),
       [&] { return selected(log_folder / "vantiro.log"); }},
      {"the log's folder", caminho(log_folder), [&] { return folder(log_folder); }},
      {"a file of the last set: selected in its folder", caminho(*clip / "foto.png"),
       [&] { return selected(*clip / "foto.png"); }},
      {"inside the last set", caminho(*clip / "sub"), [&] { return folder(*clip / "sub"); }},
      {"another folder", caminho(dir_ / "outra"), [] { return std::nullopt; }},
      {"a script elsewhere", caminho(dir_ / "outra" / "run.sh"), [] { return std::nullopt; }},
      {"escaping by ..", caminho(downloads / ".." / "outra"), [] { return std::nullopt; }},
      {"a file reached through a link out of a published folder",
       caminho(downloads.parent_path() / "atalho" / "run.sh"), [] { return std::nullopt; }},
      {"a link out of a published folder", caminho(downloads.parent_path() / "atalho"),
       [] { return std::nullopt; }},
      {"a missing folder is not created", caminho(dir_ / "nova"), [] { return std::nullopt; }},
      {"a relative path", R"({"caminho":"recebidos"})", [] { return std::nullopt; }},
      {"the configuration folder's identity", caminho(log_folder / "identity.json"),
       [] { return std::nullopt; }},
      {"/", R"({"caminho":"/"})", [] { return std::nullopt; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(call("abrir_pasta", c.args), "null");
    std::vector<std::string> expected;
    if (auto opened = c.opened()) expected.push_back(*opened);
    EXPECT_EQ(launcher->take(), expected);
  }
  EXPECT_FALSE(fs::exists(dir_ / "nova"));

  // The folder of the last received set, published but gone (or not made yet): made, then opened.
  clip = dir_ / "conjunto-novo" / "";
  EXPECT_EQ(call("abrir_pasta", caminho(*clip)), "null");
  ASSERT_TRUE(fs::is_directory(*clip));
  EXPECT_EQ(launcher->take(), std::vector<std::string>{folder(*clip)});
}

// What zbarimg reads from an SVG image; empty when it finds no code.
std::string decode_qr(const std::string& svg, const std::filesystem::path& folder) {
  const auto file = folder / "qr.svg";
  { std::ofstream(file) << svg; }
  std::string command = fmt::format("zbarimg -q --raw '{}' 2>/dev/null", file.string());
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The page shows and opens the folder received files are written to, also when the user's
// download folder has another name (a Portuguese desktop's "Transferências").
TEST(UiDownloads, ThePageShowsTheFolderTransfersWriteTo) {
  ScratchDir home;
  std::filesystem::create_directories(home / "config");
  write_file(home / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Transferências\"\n");
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  ScopedEnv no_override("TOVRA_DOWNLOADS", std::nullopt);
  ScopedEnv no_xdg("XDG_DOWNLOAD_DIR", std::nullopt);
  EXPECT_EQ(downloads_dir(), home / "Transferências" / "Vantiro");
}

TEST_F(UiSystem, QrCodeReadsBackAsThePairingLink) {
  std::string answer = call("codigo_qr", R"({"porta":5000})");
  ASSERT_TRUE(answer.starts_with("\"<svg")) << answer;
  auto svg = json::parse_document(answer);
  ASSERT_TRUE(svg);
  EXPECT_EQ(decode_qr(svg->text, dir_.path()),
            fmt::format("vantiro://pair?v=1&id={}&name=Escrit%C3%B3rio%20Principal&ip=192.168.0.10&"
                        "ips=192.168.0.10,10.0.0.5&port=5000",
                        local.id()));
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "identity.json"))
      << "the identity in memory is used; none is created";

  EXPECT_EQ(call("codigo_qr", R"({"porta":0})"), "error: porta de pareamento inválida");
  addresses.clear();
  EXPECT_EQ(call("codigo_qr", R"({"porta":5000})"), "error: sem_rede");
}

TEST(UiQr, LinkNamesAndImageSizes) {
  EXPECT_EQ(ui::percent_encode("PC-1_a.b~c"), "PC-1_a.b~c");
  EXPECT_EQ(ui::pairing_link("ab", "Sala \xff", {{10, 0, 0, 1}}, 1),
            "vantiro://pair?v=1&id=ab&name=Sala%20%EF%BF%BD&ip=10.0.0.1&ips=10.0.0.1&port=1");
  for (auto [modules, side] : {std::pair{21, 203}, std::pair{37, 225}}) {
    ui::QrSymbol symbol{modules, std::vector<bool>(static_cast<size_t>(modules * modules))};
    EXPECT_TRUE(ui::qr_svg(symbol).starts_with(fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\"", side)));
  }
  EXPECT_FALSE(ui::encode_qr(std::string(4000, 'x')));
}

TEST_F(UiSystem, PhoneControlPassesOnlyTheFiveControlMessages) {
  const std::string id = "0123456789abcdef";
  struct Case {
    std::string message;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"t":"MirrorTouch","action":"down","x":1,"y":0})", "null"},
      {R"({"x":0.5,"y":0.25,"action":"move","t":"MirrorTouch","z":true})", "null"},
      {R"(["MirrorKey","back"])", "null"},
      {R"({"t":"MirrorKeyframe","extra":[1]})", "null"},
      {R"({"t":"MirrorTouch","x":1,"y":0})", "error: missing field `action`"},
      {R"({"t":"MirrorTouch","action":"down","x":"0.5","y":0})",
       "error: invalid type: string \"0.5\", expected f64"},
      {R"({"t":"mirrorkey","key":"back"})",
       "error: mensagem que não é de controle da tela do celular"},
      {R"({"t":"Ping"})", "error: mensagem que não é de controle da tela do celular"},
      {R"({})", "error: missing field `t`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(call("celular_controle", fmt::format(R"({{"id":"{}","mensagem":{}}})", id, c.message),
                   ui::phone_window_label(id)),
              c.answer);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{id + " MirrorTouch", id + " MirrorTouch",
                                            id + " MirrorKey", id + " MirrorKeyframe"}));
}

TEST(UiNativeTexts, LanguagesAndLookups) {
  struct Case {
    const char* tag;
    ui::Language language;
  };
  const Case cases[] = {{"pt-BR", 0}, {"PT", 0}, {"es", 2}, {"es_ES.UTF-8", 2}, {"en", 1},
                        {"fr", 1},    {"", 1},   {"p", 1},  {"de-DE", 1},       {"pt_BR.UTF-8", 0}};
  for (const Case& c : cases) EXPECT_EQ(ui::language_of(c.tag), c.language) << c.tag;
  EXPECT_EQ(ui::i18n_text_in(0, "arrived_from", "Ana"), "Chegou de Ana");
  EXPECT_EQ(ui::i18n_text_in(1, "arrived_from", "Ana"), "Received from Ana");
  EXPECT_EQ(ui::i18n_text_in(2, "tray_quit"), "Salir de Vantiro");
  EXPECT_EQ(ui::i18n_text_in(0, "Tray_quit"), "Tray_quit");
  EXPECT_EQ(ui::i18n_text_in(1, "sem {d} chave", "x"), "sem x chave");
}

TEST_F(UiSystem, NativeLanguageFollowsTheSettingsThenTheSystem) {
  ScopedEnv language("LANGUAGE", "es_ES:en");
  EXPECT_EQ(ui::native_language(), 2);
  Settings settings;
  settings.language = "pt-BR";
  ASSERT_TRUE(save_settings(settings));
  EXPECT_EQ(ui::native_language(), 0);
  EXPECT_EQ(ui::i18n_text("send_file"), "Enviar arquivo");
}

// The pages learn the system's language from "info", by the rule of the program's own texts, so a
// locale the web view cannot load (not generated here) still gives Spanish pages under LANG=es_ES.
TEST_F(UiSystem, InfoCarriesTheSystemLanguageAndTheNetwork) {
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "es_ES.UTF-8", "es"},
      {std::nullopt, std::nullopt, std::nullopt, "pt_BR.UTF-8", "pt-BR"},
      {"es_MX:en", std::nullopt, std::nullopt, "pt_BR.UTF-8", "es"},
      {std::nullopt, "pt_PT.UTF-8", "es_ES", "en_US", "pt-BR"},
      {std::nullopt, std::nullopt, "es_AR", "en_US", "es"},
      {std::nullopt, std::nullopt, std::nullopt, "C", "en"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "en"},
      {std::nullopt, std::nullopt, std::nullopt, "fr_FR.UTF-8", "en"},
  };
  // The user's choice is the page's to apply; "info" keeps saying what the system asks for.
  Settings settings;
  settings.language = "en";
  ASSERT_TRUE(save_settings(settings));
  for (const Case& c : cases) {
    ScopedEnv language("LANGUAGE", c.language);
    ScopedEnv lc_all("LC_ALL", c.lc_all);
    ScopedEnv lc_messages("LC_MESSAGES", c.lc_messages);
    ScopedEnv lang("LANG", c.lang);
    std::string info = call("info");
    EXPECT_NE(info.find(fmt::format(R"("language":"{}")", c.want)), std::string::npos)
        << c.lang.value_or("-") << " " << info;
  }
  // The first-run window shows the network as the program finds it.
  EXPECT_NE(call("info").find(R"("network":true)"), std::string::npos);
  addresses.clear();
  EXPECT_NE(call("info").find(R"("network":false)"), std::string::npos);
}

}  // namespace
}  // namespace tovra::test
