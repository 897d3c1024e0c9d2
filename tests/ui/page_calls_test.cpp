// The commands each page calls, read from the pages the program serves, against the commands the
// window that shows the page may call: a button whose command its window refuses would only ever
// show its failure.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ui/dispatcher.h"
#include "ui_assets.h"

namespace tovra::ui {
namespace {

std::string asset(const std::string& path) {
  auto bytes = load_asset(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or(std::string());
}

// The scripts a page runs: its module scripts and every module they import, transitively.
std::vector<std::string> page_scripts(const std::string& page) {
  static const std::regex script_tag(R"re(<script[^>]*\ssrc="([^"]+)")re");
  static const std::regex import_from(R"re(\bimport\b[^;'"]*['"]\./([^'"]+)['"])re");
  std::vector<std::string> found, queue;
  std::string html = asset("/" + page);
  for (std::sregex_iterator it(html.begin(), html.end(), script_tag), end; it != end; ++it) {
    queue.push_back((*it)[1]);
  }
  std::set<std::string> seen;
  while (!queue.empty()) {
    std::string script = queue.back();
    queue.pop_back();
    if (!seen.insert(script).second) continue;
    found.push_back(script);
    std::string text = asset("/" + script);
    for (std::sregex_iterator it(text.begin(), text.end(), import_from), end; it != end; ++it) {
      queue.push_back((*it)[1]);
    }
  }
  return found;
}

// The commands a script calls through the bridge; a call whose name is not written out fails the
// test, since nothing could then check it.
std::set<std::string> bridge_calls(const std::string& script) {
  static const std::regex call(R"re((^|[^.\w])invoke\(\s*(['"]([^'"]*)['"])?)re");
  std::set<std::string> names;
  std::string text = asset("/" + script);
  for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
    const std::smatch& m = *it;
    if (m[2].matched) {
      names.insert(m[3]);
      continue;
    }
    // The bridge's own definition of invoke is the one call site without a literal name.
    size_t at = static_cast<size_t>(m.position(0));
    bool definition = at >= 9 && text.compare(at - 8, 9, "function ") == 0;
    EXPECT_TRUE(script == "bridge.js" && definition)
        << script << ": a bridge call whose command is not written out, at offset " << at;
  }
  return names;
}

TEST(PageCalls, EveryBridgeCallOfAPageIsAllowedInTheWindowsThatShowIt) {
  // The windows and the page each shows: the page windows by their label (the screen-number
  // windows show index.html too, but draw their number and call nothing), a phone's window by its
  // id, the incoming-drag chip.
  const std::string phone = "0123456789abcdef0123456789abcdef";
  const std::map<std::string, std::vector<std::string>> windows = {
      {"index.html", {"main", "painel", "parear", "boas-vindas"}},
      {"celular.html", {phone_window_label(phone)}},
      {"arrasto.html", {"arrasto"}},
  };
  size_t checked = 0;
  for (const auto& [page, labels] : windows) {
    for (const std::string& script : page_scripts(page)) {
      for (const std::string& command : bridge_calls(script)) {
        // The shell's own window and dialog calls are answered for any of its windows.
        if (command.starts_with("plugin:")) continue;
        for (const std::string& label : labels) {
          SCOPED_TRACE(fmt::format("{} ({}) in the window {}", command, script, label));
          EXPECT_TRUE(window_may_call(label, command));
          ++checked;
        }
      }
    }
  }
  // The pages were read: the main page alone calls some thirty commands.
  EXPECT_GT(checked, 100u);
}

TEST(PageCalls, ThePhonePageAsksItsPhoneAgainFromItsOwnWindow) {
  const std::set<std::string> calls = bridge_calls("celular.js");
  EXPECT_TRUE(calls.contains("celular_pedir"));
  EXPECT_TRUE(window_may_call(phone_window_label("abc"), "celular_pedir"));
  // What the phone page never calls stays refused there.
  for (const char* command : {"sair", "aplicar", "esquecer", "abrir_pasta", "enviar_arquivo"}) {
    SCOPED_TRACE(command);
    EXPECT_FALSE(calls.contains(command));
    EXPECT_FALSE(window_may_call(phone_window_label("abc"), command));
  }
}

}  // namespace
}  // namespace tovra::ui
