// The commands each page calls, read from the pages the program serves, against the commands the
// window that shows the page may call: a button whose command its window refuses would only ever
// show its failure.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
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

// Each text that follows `opening` up to the next `closing`.
std::vector<std::string> between(const std::string& text, std::string_view opening, char closing) {
  std::vector<std::string> found;
  for (size_t at = text.find(opening); at != std::string::npos; at = text.find(opening, at + 1)) {
    size_t begin = at + opening.size();
    size_t end = text.find(closing, begin);
    if (end != std::string::npos) found.push_back(text.substr(begin, end - begin));
  }
  return found;
}

// The scripts a page runs: its scripts and every module they import, transitively.
std::vector<std::string> page_scripts(const std::string& page) {
  std::vector<std::string> found, queue = between(asset("/" + page), " src=\"", '"');
  std::set<std::string> seen;
  while (!queue.empty()) {
    std::string script = queue.back();
    queue.pop_back();
    if (!seen.insert(script).second) continue;
    found.push_back(script);
    std::string text = asset("/" + script);
    for (const char* form : {"from './", "from \"./", "import './", "import \"./"}) {
      std::string_view opening = form;
      char quote = opening[opening.size() - 3];
      for (std::string& module : between(text, opening, quote)) queue.push_back(module);
    }
  }
  return found;
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.';
}

// The commands a script calls through the bridge; a call whose name is not written out fails the
// test, since nothing could then check it.
std::set<std::string> bridge_calls(const std::string& script) {
  std::set<std::string> names;
  std::string text = asset("/" + script);
  const std::string_view call = "invoke(";
  for (size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
    // Another object's invoke (the transport's) is not a call of the page.
    if (at > 0 && name_char(text[at - 1])) continue;
    size_t arg = text.find_first_not_of(" \t\n", at + call.size());
    if (arg != std::string::npos && (text[arg] == '\'' || text[arg] == '"')) {
      size_t end = text.find(text[arg], arg + 1);
      if (end != std::string::npos) names.insert(text.substr(arg + 1, end - arg - 1));
      continue;
    }
    // The bridge's own definition of invoke is the one call site without a literal name.
    bool definition = at >= 9 && text.compare(at - 9, 9, "function ") == 0;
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
