// getw_test.cpp - the word tokenizer: quoting, escapes, comments, variables, empty words.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/getw.hpp"

namespace {

constexpr int CFG = WORD_EXPAND_ENV | WORD_COMMENTS;
const char* const WS = " \t\n\r";

struct Case {
  const char* text;
  int n;
  int options;
  const char* delims;
  const char* skip;
  std::optional<std::string> want;
};

TEST(Getwordx2, Table) {
  setenv("KESTD_T_DIR", "/var/ftn", 1);
  setenv("KESTD_T_SP", "a b", 1);
  unsetenv("KESTD_T_UNSET");
  using namespace std::string_literals;
  const Case cases[] = {
      // words and blanks
      {"  sysname   foo\n", 1, CFG, WS, WS, "sysname"},
      {"  sysname   foo\n", 2, CFG, WS, WS, "foo"},
      {"  sysname   foo\n", 3, CFG, WS, WS, std::nullopt},
      {"", 1, CFG, WS, WS, std::nullopt},
      {"   \t\n", 1, CFG, WS, WS, std::nullopt},
      // quoting: blanks and '#' kept, the closing quote only before a delimiter or the end
      {"sysname \"My  System\"\n", 2, CFG, WS, WS, "My  System"},
      {"x \"a#b\" c", 2, CFG, WS, WS, "a#b"},
      {"x \"a#b\" c", 3, CFG, WS, WS, "c"},
      {"x \"a\"b\" c", 2, CFG, WS, WS, "a\"b"},
      {"x \"unclosed text\n", 2, CFG, WS, WS, "unclosed text"},
      {"x a\"b c", 2, CFG, WS, WS, "a\"b"},
      {"x \"\" y", 2, CFG, WS, WS, ""},
      {"x \"\" y", 3, CFG, WS, WS, "y"},
      // comments
      {"x a#b c", 2, CFG, WS, WS, "a"},
      {"x a#b c", 3, CFG, WS, WS, std::nullopt},
      {"# all comment", 1, CFG, WS, WS, std::nullopt},
      {"x a#b", 2, 0, WS, WS, "a#b"},
      {"x a\\#b", 2, CFG, WS, WS, "a#b"},
      // escapes: octal with every decimal digit, hexadecimal, letters, others
      {"\\101", 1, 0, WS, WS, "A"},
      {"\\9", 1, 0, WS, WS, "\t"},
      {"\\18z", 1, 0, WS, WS, "\x10z"},
      {"\\777", 1, 0, WS, WS, "\xff"},
      {"\\x41\\X6a", 1, 0, WS, WS, "Aj"},
      {"\\xfFg", 1, 0, WS, WS, "\xffg"},
      {"\\a\\b\\f\\n\\r\\t\\E", 1, 0, WS, WS, "\a\b\f\n\r\t\x1b"},
      {"a\\ b c", 1, 0, WS, WS, "a b"},
      {"a\\\\b", 1, 0, WS, WS, "a\\b"},
      {"\"a\\\"b\"", 1, 0, WS, WS, "a\"b"},
      {"ab\\", 1, 0, WS, WS, "ab"},
      {"ab\\\n", 2, 0, WS, WS, std::nullopt},
      {"a\\tb", 1, WORD_NO_ESCAPES, WS, WS, "a\\tb"},
      // an escaped NUL ends the word's text, not the word
      {"local0\\0junk next", 1, 0, WS, WS, "local0"},
      {"local0\\x00junk next", 2, 0, WS, WS, "next"},
      // variables: any case of the name, unset gives nothing, %% is one '%'
      {"inbound %kestd_t_dir%/in", 2, CFG, WS, WS, "/var/ftn/in"},
      {"inbound %KESTD_T_Dir%/in", 2, CFG, WS, WS, "/var/ftn/in"},
      {"x pre%KESTD_T_UNSET%post", 2, CFG, WS, WS, "prepost"},
      {"x 100%%", 2, CFG, WS, WS, "100%"},
      {"x %KESTD_T_SP% y", 2, CFG, WS, WS, "a b"},
      {"x %KESTD_T_SP% y", 3, CFG, WS, WS, "y"},
      {"x %KESTD_T_DIR z", 2, CFG, WS, WS, "/var/ftnz"}, // a blank ends the name and is eaten
      {"x %kestd_t_dir%", 2, 0, WS, WS, "%kestd_t_dir%"},
      // host-list form: no skip set, so adjacent separators enclose an empty word
      {"a,,b", 1, 0, ",;", "", "a"},
      {"a,,b", 2, 0, ",;", "", ""},
      {"a,,b", 3, 0, ",;", "", "b"},
      {"a,,b", 4, 0, ",;", "", std::nullopt},
      {"h1:100; h2", 2, 0, ",;", "", " h2"},
      {",x", 1, 0, ",;", "", ""},
      {"\"a,b\",c", 1, 0, ",;", "", "a,b"},
      {"\"a,b\",c", 2, 0, ",;", "", "c"},
      {"a\nb", 2, 0, ",;", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = getwordx2(c.text, c.n, c.options, c.delims, c.skip);
    EXPECT_EQ(got, c.want) << "text '" << c.text << "' word " << c.n;
    // the one-pass split gives the same words
    auto all = getwords(c.text, c.options, c.delims, c.skip);
    if (c.want)
      EXPECT_TRUE(all.size() >= static_cast<size_t>(c.n) && all[c.n - 1] == *c.want) << c.text;
    else
      EXPECT_LT(all.size(), static_cast<size_t>(c.n)) << c.text;
    for (size_t i = 0; i < all.size(); ++i)
      EXPECT_EQ(getwordx2(c.text, static_cast<int>(i) + 1, c.options, c.delims, c.skip), all[i])
          << c.text;
  }
}

TEST(Getwords, SplitsALongFrameInOnePass) {
  // A frame of 32 KiB holds some 16,000 words; reading them by number would rescan the
  // text once per word.
  std::string text = "OPT";
  while (text.size() < 32760) text += " NR";
  auto words = getwords(text.c_str(), 0, " \t\n\r", " \t\n\r");
  ASSERT_EQ(words.size(), (text.size() + 1) / 3);
  EXPECT_EQ(words.front(), "OPT");
  EXPECT_EQ(words.back(), "NR");
  EXPECT_TRUE(getwords(nullptr, 0, ",", "").empty());
  EXPECT_EQ(getwords("a,,b", 0, ",;", ""), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Getwordx2, WordGrowsBeyondTheTextWithLongValues) {
  std::string value(5000, 'v');
  setenv("KESTD_T_LONG", value.c_str(), 1);
  auto got = getword("x %KESTD_T_LONG%!", 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, value + "!");
  auto again = getword("x %%KESTD_T_LONG%%", 2); // values are not scanned again
  EXPECT_EQ(again, std::optional<std::string>("%KESTD_T_LONG%"));
}

} // namespace
