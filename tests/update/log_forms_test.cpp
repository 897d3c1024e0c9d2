// Every form of status line the program's sources write, read from the sources themselves: each
// must be a form the support excerpt knows, and a line of that form with a private value in each
// place must reach the excerpt with none of them left.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "support/scratch.h"
#include "update/support_log.h"

namespace tovra {
namespace {

namespace fs = std::filesystem;

// A rough C++ token: a string literal (its text, escapes read), a name (qualified names joined:
// "fmt::format"), or one character of punctuation.
struct Token {
  enum Kind { text, name, punct } kind;
  std::string value;
};

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::vector<Token> tokenize(std::string_view src) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < src.size()) {
    char c = src[i];
    if (src.substr(i).starts_with("//")) {
      i = src.find('\n', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    if (src.substr(i).starts_with("/*")) {
      i = src.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      i += 2;
      continue;
    }
    if (c == 'R' && src.substr(i + 1).starts_with('"') && (i == 0 || !name_byte(src[i - 1]))) {
      // A raw string: R"delim( ... )delim"
      size_t open = src.find('(', i + 2);
      if (open == std::string_view::npos) break;
      const std::string close = ")" + std::string(src.substr(i + 2, open - i - 2)) + "\"";
      size_t end = src.find(close, open);
      if (end == std::string_view::npos) break;
      out.push_back({Token::text, std::string(src.substr(open + 1, end - open - 1))});
      i = end + close.size();
      continue;
    }
    if (c == '"') {
      std::string text;
      ++i;
      while (i < src.size() && src[i] != '"') {
        if (src[i] == '\\' && i + 1 < src.size()) {
          char e = src[i + 1];
          text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          i += 2;
        } else {
          text += src[i++];
        }
      }
      ++i;
      // Adjacent literals are one text.
      if (!out.empty() && out.back().kind == Token::text) {
        out.back().value += text;
      } else {
        out.push_back({Token::text, std::move(text)});
      }
      continue;
    }
    if (c == '\'' && i > 0 && name_byte(src[i - 1])) {
      ++i;  // a digit separator: 1'000'000
      continue;
    }
    if (c == '\'') {
      size_t end = i + 1;
      while (end < src.size() && src[end] != '\'') end += src[end] == '\\' ? 2 : 1;
      out.push_back({Token::punct, "'"});
      i = end + 1;
      continue;
    }
    if (name_byte(c)) {
      size_t end = i;
      while (end < src.size() && (name_byte(src[end]) || src.substr(end).starts_with("::"))) {
        end += src.substr(end).starts_with("::") ? 2 : 1;
      }
      out.push_back({Token::name, std::string(src.substr(i, end - i))});
      i = end;
      continue;
    }
    if (src.substr(i).starts_with("::")) {
      out.push_back({Token::name, "::"});
      i += 2;
      continue;
    }
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out.push_back({Token::punct, {c}});
    ++i;
  }
  return out;
}

using Tokens = std::vector<Token>;

bool is(const Token& t, std::string_view punct) {
  return t.kind == Token::punct && t.value == punct;
}
bool opens(const Token& t) { return is(t, "(") || is(t, "[") || is(t, "{"); }
bool closes(const Token& t) { return is(t, ")") || is(t, "]") || is(t, "}"); }

// The index of the bracket closing the one at `at`.
size_t closing(const Tokens& tokens, size_t at) {
  int depth = 0;
  for (size_t i = at; i < tokens.size(); ++i) {
    if (opens(tokens[i])) ++depth;
    if (closes(tokens[i]) && --depth == 0) return i;
  }
  return tokens.size();
}

// `tokens` cut at each `separator` standing outside brackets.
std::vector<Tokens> split_top(const Tokens& tokens, std::string_view separator) {
  std::vector<Tokens> parts(1);
  int depth = 0;
  for (const Token& t : tokens) {
    if (opens(t)) ++depth;
    if (closes(t)) --depth;
    if (depth == 0 && is(t, separator)) {
      parts.emplace_back();
    } else {
      parts.back().push_back(t);
    }
  }
  return parts;
}

using Constants = std::map<std::string, std::string>;

// The texts of the constants the sources define as `kName = "..."` or `kName[] = "..."`.
void read_constants(const Tokens& tokens, Constants& constants) {
  for (size_t i = 0; i + 2 < tokens.size(); ++i) {
    if (tokens[i].kind != Token::name || !tokens[i].value.starts_with('k')) continue;
    size_t at = i + 1;
    if (is(tokens[at], "[") && at + 1 < tokens.size() && is(tokens[at + 1], "]")) at += 2;
    if (at + 1 < tokens.size() && is(tokens[at], "=") && tokens[at + 1].kind == Token::text &&
        (at + 2 >= tokens.size() || is(tokens[at + 2], ";"))) {
      constants[tokens[i].value] = tokens[at + 1].value;
    }
  }
}

// The line forms one argument can give: a format string's text, or a sum of texts and values with
// each value as "{}"; none for a line that is only passed on.
std::vector<std::string> forms_of(const Tokens& expr, const Constants& constants) {
  if (expr.empty()) return {};
  // cond ? a : b
  {
    int depth = 0;
    for (size_t i = 0; i < expr.size(); ++i) {
      if (opens(expr[i])) ++depth;
      if (closes(expr[i])) --depth;
      if (depth != 0 || !is(expr[i], "?")) continue;
      int inner = 0;
      for (size_t j = i + 1; j < expr.size(); ++j) {
        if (opens(expr[j])) ++inner;
        if (closes(expr[j])) --inner;
        if (inner == 0 && is(expr[j], ":")) {
          auto a = forms_of(
              Tokens(expr.begin() + static_cast<long>(i) + 1, expr.begin() + static_cast<long>(j)),
              constants);
          auto b = forms_of(Tokens(expr.begin() + static_cast<long>(j) + 1, expr.end()), constants);
          a.insert(a.end(), b.begin(), b.end());
          return a;
        }
      }
    }
  }
  auto text_of = [&](const Tokens& term) -> std::optional<std::string> {
    if (term.size() == 1 && term[0].kind == Token::text) return term[0].value;
    if (term.size() == 1 && term[0].kind == Token::name) {
      if (auto found = constants.find(term[0].value); found != constants.end()) {
        return found->second;
      }
    }
    // std::string("..."), std::string(kName), fmt::runtime(kName)
    if (term.size() == 4 && term[0].kind == Token::name && is(term[1], "(") && is(term[3], ")") &&
        (term[0].value == "std::string" || term[0].value == "std::string_view" ||
         term[0].value == "fmt::runtime")) {
      if (term[2].kind == Token::text) return term[2].value;
      if (auto found = constants.find(term[2].value); found != constants.end()) {
        return found->second;
      }
    }
    return std::nullopt;
  };
  if (expr[0].kind == Token::name && expr[0].value == "fmt::format" && expr.size() > 2 &&
      is(expr[1], "(") && closing(expr, 1) == expr.size() - 1) {
    auto args = split_top(Tokens(expr.begin() + 2, expr.end() - 1), ",");
    if (auto text = text_of(args.front())) return {*text};
    return {};
  }
  std::string form;
  bool literal = false;
  for (const Tokens& term : split_top(expr, "+")) {
    if (auto text = text_of(term)) {
      form += *text;
      literal = true;
    } else {
      form += "{}";
    }
  }
  if (!literal) return {};
  return {form};
}

// The calls that write a status line, directly or through a hook that hands it on.
const std::set<std::string> kEmitters = {
    "status_line", "status_line_str", "log_ui_line", "log_ui_line_str", "debug_line", "log",
    "status",      "status_",         "say",         "log_failure"};

std::string last_part(const std::string& name) {
  size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

// The line forms the calls in `tokens` write.
std::vector<std::string> line_forms(const Tokens& tokens, const Constants& constants) {
  std::vector<std::string> forms;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind != Token::name || !is(tokens[i + 1], "(")) continue;
    const std::string called = last_part(tokens[i].value);
    if (!kEmitters.contains(called)) continue;
    size_t end = closing(tokens, i + 1);
    if (end >= tokens.size()) continue;
    // The first argument that gives a form; a call with none only passes a line on.
    for (const Tokens& arg : split_top(Tokens(tokens.begin() + static_cast<long>(i) + 2,
                                              tokens.begin() + static_cast<long>(end)),
                                       ",")) {
      std::vector<std::string> found = forms_of(arg, constants);
      if (found.empty()) continue;
      for (std::string& form : found) {
        forms.push_back(called == "debug_line" ? "[debug] " + form : std::move(form));
      }
      break;
    }
  }
  return forms;
}

bool has_value(std::string_view form) { return form.find('{') != std::string_view::npos; }

// Lines that only hand on another line whose own form is read where it is written.
bool hands_on(std::string_view form) { return form == "{}" || form == "[debug] {}"; }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The end of the JavaScript expression that starts at `at`: the first "," "}" or ")" outside
// brackets, strings and template literals.
size_t js_expression_end(std::string_view src, size_t at) {
  int depth = 0;
  while (at < src.size()) {
    char c = src[at];
    if (c == '\'' || c == '"' || c == '`') {
      for (++at; at < src.size() && src[at] != c; ++at) {
        if (src[at] == '\\') ++at;
        if (c == '`' && src.substr(at).starts_with("${")) at = js_expression_end(src, at + 2);
      }
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}' || c == ',') {
      if (depth == 0) return at;
      if (c != ',') --depth;
    }
    ++at;
  }
  return at;
}

// The line form of a JavaScript text expression: quoted texts and template literals as they read,
// every other term (and every ${...}) a value; none without a text.
std::optional<std::string> js_form(std::string_view expr) {
  std::string form;
  bool literal = false;
  size_t at = 0;
  while (at < expr.size()) {
    char c = expr[at];
    if (c == '\'' || c == '"' || c == '`') {
      literal = true;
      for (++at; at < expr.size() && expr[at] != c; ++at) {
        if (c == '`' && expr.substr(at).starts_with("${")) {
          at = js_expression_end(expr, at + 2);
          form += "{}";
        } else {
          form += expr[at] == '\\' ? expr[++at] : expr[at];
        }
      }
      ++at;
    } else if (c == '+' || c == ' ') {
      ++at;
    } else {
      // Any other term runs to the next "+" outside brackets.
      int depth = 0;
      while (at < expr.size() && (depth > 0 || expr[at] != '+')) {
        if (expr[at] == '(' || expr[at] == '[') ++depth;
        if (expr[at] == ')' || expr[at] == ']') --depth;
        ++at;
      }
      form += "{}";
    }
  }
  if (!literal) return std::nullopt;
  return form;
}

// The line forms the pages hand to the "registrar" command, directly or through a `log(text)`
// of their own.
std::vector<std::string> page_line_forms(std::string_view src) {
  std::vector<std::string> forms;
  for (std::string_view call :
       {std::string_view("invoke('registrar', {texto: "), std::string_view("log(")}) {
    for (size_t at = src.find(call); at != std::string_view::npos; at = src.find(call, at + 1)) {
      if (call == "log(" && at > 0 && (name_byte(src[at - 1]) || src[at - 1] == '.')) continue;
      const size_t start = at + call.size();
      if (auto form = js_form(src.substr(start, js_expression_end(src, start) - start))) {
        forms.push_back(*form);
      }
    }
  }
  return forms;
}

// Every line form with a value that the program's sources and pages write.
std::set<std::string> source_line_forms() {
  std::vector<Tokens> files;
  Constants constants;
  for (const char* tree : {"core/src", "desktop/src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(TOVRA_SOURCE_DIR) / tree)) {
      const auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      files.push_back(tokenize(read_all(entry.path())));
      read_constants(files.back(), constants);
    }
  }
  std::set<std::string> forms;
  for (const Tokens& tokens : files) {
    for (std::string& form : line_forms(tokens, constants)) {
      if (has_value(form) && !hands_on(form)) forms.insert(std::move(form));
    }
  }
  for (const auto& entry : fs::directory_iterator(fs::path(TOVRA_SOURCE_DIR) / "desktop" / "ui")) {
    if (entry.path().extension() != ".js") continue;
    for (std::string& form : page_line_forms(read_all(entry.path()))) {
      if (has_value(form)) forms.insert(std::move(form));
    }
  }
  return forms;
}

// The reader itself, on each shape of call the sources use.
TEST(LogLineForms, ReadFromEachShapeOfCall) {
  struct Case {
    const char* source;
    std::vector<std::string> forms;
  };
  const Case cases[] = {
      {R"src(status_line(fmt::format("conectado a {}", name));)src", {"conectado a {}"}},
      {R"src(x = 1'000; y = '('; status_line(fmt::format("{} MB", n / 1'000'000.0));)src",
       {"{} MB"}},
      {R"src(a = R"x(status_line("não é chamada {}");)x"; say(R"(linha crua {})");)src",
       {"linha crua {}"}},
      {R"src(status_line(fmt::format("a {} "
                                  "b {:.1f}", x, y));)src",
       {"a {} b {:.1f}"}},
      {R"src(status_line("mesa: " + peer + " saiu: " + error.chain());)src", {"mesa: {} saiu: {}"}},
      {R"src(status_line(std::string("evento: ") + failure.what());)src", {"evento: {}"}},
      {R"src(status_line(on ? fmt::format("aberta em {}", n + 1) : std::string("aberta"));)src",
       {"aberta em {}", "aberta"}},
      {R"src(debug_line(state, fmt::format("cursor em ({}, {})", x, y));)src",
       {"[debug] cursor em ({}, {})"}},
      {R"src(constexpr char kLine[] = "arrasto recusado: {}";
          say(fmt::format(fmt::runtime(kLine), why));)src",
       {"arrasto recusado: {}"}},
      {R"src(log_failure("o som com {} parou: {}", name, result, true);)src",
       {"o som com {} parou: {}"}},
      {R"src(if (hooks.log) hooks.log(fmt::format("atualizado para {}", v)); // log("x {}")
          status_line(std::move(line)); status_line_str(line);)src",
       {"atualizado para {}"}},
  };
  for (const Case& c : cases) {
    Tokens tokens = tokenize(c.source);
    Constants constants;
    read_constants(tokens, constants);
    EXPECT_EQ(line_forms(tokens, constants), c.forms) << c.source;
  }
}

TEST(LogLineForms, ReadFromThePages) {
  const std::string page = R"src(
    invoke('registrar', {texto: 'ajuste não salvo: ' + String(e && e.message || e)}).catch(() => {});
    invoke('registrar', {texto: `erro (${VIEW}): ${e.message} em ${e.filename}:${e.lineno}`});
    invoke('registrar', {texto: `falha: ${r && r.message ? r.message : String(r)}`});
    function log(text) { invoke('registrar', {texto: text}).catch(() => {}); }
    console.log('não é do log: ' + x);
    log('decodificador: ' + m.message, 1);
  )src";
  EXPECT_EQ(page_line_forms(page),
            (std::vector<std::string>{"ajuste não salvo: {}", "erro ({}): {} em {}:{}", "falha: {}",
                                      "decodificador: {}"}));
}

// A line of every form, its values private: a device's, a person's, a file's and a folder's
// name, and error texts that name them. None of it may reach the excerpt.
TEST(LogLineForms, TheExcerptHidesEveryValueOfEveryFormTheProgramWrites) {
  const std::set<std::string> forms = source_line_forms();
  ASSERT_GT(forms.size(), 50u) << "the sources were not read";
  const std::set<std::string_view> known(log_line_forms().begin(), log_line_forms().end());
  const std::string values[] = {"Notebook da Zulmira",
                                "Zulmira (2).jpg: 12 bytes",
                                "/srv/zulmira/fotos",
                                "zulmira.pdf: sem espaço no disco",
                                "Zulmira encerrou o envio do som",
                                "Celular da Zulmira: fim"};
  std::vector<std::string> lines;
  for (const std::string& form : forms) {
    EXPECT_TRUE(known.contains(form))
        << "a line form the excerpt does not know: \"" << form << "\"";
    std::string line;
    size_t hole = 0;
    for (size_t at = 0; at < form.size();) {
      if (form[at] == '{') {
        line += values[hole++ % std::size(values)];
        at = form.find('}', at) + 1;
      } else {
        line += form[at++];
      }
    }
    lines.push_back(line);
  }
  test::ScratchDir dir;
  // Through the excerpt of a log file, in pieces within its 200 lines.
  for (size_t first = 0; first < lines.size(); first += 150) {
    std::string log;
    for (size_t i = first; i < std::min(lines.size(), first + 150); ++i) {
      log += fmt::format("1765990000 {}\n", lines[i]);
    }
    test::write_file(dir / "vantiro.log", log);
    auto excerpt = redact_log(dir / "vantiro.log", LogPrivacy{});
    ASSERT_TRUE(excerpt);
    std::istringstream shown(*excerpt);
    for (std::string line; std::getline(shown, line);) {
      std::string lower = line;
      std::ranges::transform(lower, lower.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      EXPECT_EQ(lower.find("zulmira"), std::string::npos) << "a private value shown: " << line;
    }
  }
}

}  // namespace
}  // namespace tovra
