/*
 * Checks the small text decisions of the desktop shell: how untrusted names are encoded for a page
 * address or a notification, and how labels and arguments choose what opens. The encoders work on
 * bytes and have to cope with invalid UTF-8. The start-up rules are exact matches with a fixed
 * precedence, so most tables pair an accepted form with near misses. Arguments go through small
 * lambdas that put a program name in front, as a real argument list has.
 */
#include "logic/shell_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovra::shell {
namespace {

TEST(DragChipPage, CountAndPercentEncodedName) {
  // Each UTF-8 byte outside letters, digits and "-._~" is encoded by itself, so "ó" becomes
  // %C3%B3. A "|" in the name turns into %7C, which leaves the first plain "|" as the separator
  // after the count.
  EXPECT_EQ(drag_chip_page(3, "relatório final.pdf"), "arrasto.html#3|relat%C3%B3rio%20final.pdf");
  EXPECT_EQ(drag_chip_page(1, "Az09-._~"), "arrasto.html#1|Az09-._~");
  // What could end the fragment or start a script stays encoded.
  EXPECT_EQ(drag_chip_page(2, "a#b|c<d>'\"&%"), "arrasto.html#2|a%23b%7Cc%3Cd%3E%27%22%26%25");
  EXPECT_EQ(drag_chip_page(0, ""), "arrasto.html#0|");
}

TEST(NotificationText, PeerTextsCannotCarryMarkup) {
  struct Case {
    std::string in, out;
  };
  // Escaping is not idempotent: "&amp;" is escaped again, so text must go through it once only.
  // Each invalid byte becomes its own U+FFFD, written EF BF BD. C0 BC is an overlong "<", and it
  // must not come out as a real one.
  for (const Case& c :
       {Case{"relatório.pdf", "relatório.pdf"}, Case{"<b>grande</b>", "&lt;b&gt;grande&lt;/b&gt;"},
        Case{"a&b 'c' \"d\"", "a&amp;b &apos;c&apos; &quot;d&quot;"},
        Case{"<a href=\"https://x\">x</a>", "&lt;a href=&quot;https://x&quot;&gt;x&lt;/a&gt;"},
        Case{"&amp;", "&amp;amp;"},
        Case{std::string("bad\xff\xfe", 5), "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Overlong and surrogate forms are not valid UTF-8 either.
        Case{"\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}) {
    EXPECT_EQ(notification_text(c.in), c.out) << c.in;
  }
}

// A trailing slash is skipped, so "/pasta/" gives "pasta". A path that is empty, the root or ends
// in ".." has no name and gives an empty string, which callers must expect.
TEST(FileNameOf, FinalComponent) {
  EXPECT_EQ(file_name_of("/home/ana/Vantiro/relatório.pdf"), "relatório.pdf");
  EXPECT_EQ(file_name_of("nome"), "nome");
  EXPECT_EQ(file_name_of("/pasta/"), "pasta");
  EXPECT_EQ(file_name_of("/"), "");
  EXPECT_EQ(file_name_of(""), "");
  EXPECT_EQ(file_name_of("/a/.."), "");
  EXPECT_EQ(file_name_of(std::string("/a/x\xff", 5)), "x\xEF\xBF\xBD");
}

TEST(Labels, OnlyTheProgramsWindowsOpen) {
  for (const char* label : {"main", "painel", "parear", "boas-vindas"}) {
    EXPECT_TRUE(openable_label(label)) << label;
  }
  // Labels match whole and in case. Those of the drag chip, identify and phone windows are refused
  // too, although the program uses such names.
  for (const char* label :
       {"xyz", "Main", "", "arrasto", "identificar-1", "celular-abc", "main#x", "../main"}) {
    EXPECT_FALSE(openable_label(label)) << label;
  }
  EXPECT_EQ(identify_label(2), "identificar-2");
}

TEST(FirstWindow, TheRuleOfTheFirstStart) {
  struct Case {
    std::optional<std::string> abrir;
    bool welcomed, background;
    std::optional<std::string> window;
  };
  // A valid `abrir` wins over everything. Otherwise a user not yet welcomed gets "boas-vindas",
  // even on a background start; after that a background start opens nothing and a normal one opens
  // "main".
  for (const Case& c :
       {Case{"parear", true, true, "parear"}, Case{"parear", false, false, "parear"},
        Case{std::nullopt, true, false, "main"}, Case{std::nullopt, true, true, std::nullopt},
        Case{std::nullopt, false, true, "boas-vindas"},
        Case{std::nullopt, false, false, "boas-vindas"},
        // A label that is no window of the program counts as unset.
        Case{"xyz", true, false, "main"}, Case{"xyz", true, true, std::nullopt}}) {
    EXPECT_EQ(first_window(c.abrir, c.welcomed, c.background), c.window)
        << c.abrir.value_or("-") << c.welcomed << c.background;
  }
}

TEST(BackgroundStart, OnlyTheExactArgument) {
  auto run = [](std::initializer_list<const char*> args) {
    std::vector<const char*> argv{"vantiro"};
    argv.insert(argv.end(), args);
    return background_start_argument(static_cast<int>(argv.size()), argv.data());
  };
  // The argument counts at any position after the program name, but only when spelled in full, in
  // lower case and without a value.
  EXPECT_TRUE(run({"--fundo"}));
  EXPECT_TRUE(run({"x", "--fundo", "y"}));
  EXPECT_FALSE(run({}));
  EXPECT_FALSE(run({"--fundo=1"}));
  EXPECT_FALSE(run({"--FUNDO"}));
  EXPECT_FALSE(run({"--fund"}));
}

TEST(CommandLineAnswer, HelpAndVersionAnswerEverythingElseStarts) {
  auto run = [](std::initializer_list<const char*> args) {
    std::vector<const char*> argv{"vantiro"};
    argv.insert(argv.end(), args);
    return command_line_answer(static_cast<int>(argv.size()), argv.data(), "0.4.1");
  };
  const std::string version = "Vantiro 0.4.1\n";
  // Arguments that ask for no answer are passed over, so "-V" after "--fundo" still prints the
  // version.
  for (auto args : {std::initializer_list<const char*>{"--version"}, {"-V"}, {"--fundo", "-V"}}) {
    EXPECT_EQ(run(args), version);
  }
  for (auto args :
       {std::initializer_list<const char*>{"--help"}, {"-h"}, {"--help", "--version"}}) {
    auto usage = run(args);
    // Ends the test before the dereferences below if there is no usage text.
    ASSERT_TRUE(usage.has_value());
    EXPECT_TRUE(usage->starts_with("Uso: vantiro [--fundo]\n")) << *usage;
    EXPECT_NE(usage->find("--version"), std::string::npos);
    EXPECT_TRUE(usage->ends_with("\n"));
  }
  // The first of the two decides.
  EXPECT_EQ(run({"--version", "--help"}), version);
  // No answer means the program goes on to start, so a mistyped option is not reported as an error
  // here.
  for (auto args : {std::initializer_list<const char*>{},
                    {"--fundo"},
                    {"--versao"},
                    {"-v"},
                    {"--help=1"},
                    {"help"}}) {
    EXPECT_EQ(run(args), std::nullopt);
  }
}

}  // namespace
}  // namespace tovra::shell
