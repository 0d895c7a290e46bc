/*
 * Compares printf-style formatting, string quoting and URL shortening with exact expected text.
 * Sprintf takes its verbs from the format but the types from the arguments, and a mismatch in
 * their number shows up inside the result instead of failing. The quoting table runs through both
 * Quote and the %q verb, which must agree byte for byte.
 */
#include "utils/strformat.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

// Stands in for a type with its own Go-style text: %#v must call GoString and print what it
// returns.
struct Rec {
  int64_t qps;
  std::string GoString() const { return Sprintf("common.QuotaCfg{Qps:%d}", qps); }
};

// Width counts the sign, so %05d of -42 is -0042. A verb with no argument left prints a MISSING
// mark, a spare argument an EXTRA mark, and a lone percent sign at the end a NOVERB mark. An OK
// status prints as <nil>.
TEST(GofmtTest, Table) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("failed to parse %q as %v: %v", "x\"y", "int", 5), "failed to parse \"x\\\"y\" as int: 5"},
      {Sprintf("%d|%5d|%-5d|%05d", 42, 42, 42, -42), "42|   42|42   |-0042"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%s:%d", std::string("host"), uint16_t{8080}), "host:8080"},
      {Sprintf("%.2f %v %v", 3.14159, 2.5, 1e21), "3.14 2.5 1e+21"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("100%% done"), "100% done"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%#v", Rec{7}), "common.QuotaCfg{Qps:7}"},
      {Sprintf("%q", std::string("a\x01\n")), "\"a\\x01\\n\""},
      {Sprintf("%q", std::string("caf\xc3\xa9 \xff")), "\"caf\xc3\xa9 \\xff\""},
      {Sprintf("%s", Status::Error("boom")), "boom"},
      {Sprintf("%v", Status()), "<nil>"},
      {Sprintf("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(QuoteTest, EscapesEveryByteOutsideWellFormedUtf8) {
  struct Case {
    const char* what;
    // The row with ASCII controls starts with a zero byte, so its length of 6 is passed
    // explicitly.
    std::string in, want;
  } cases[] = {
      // Well-formed text of every length stays as it is.
      {"two-byte", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-byte", "\xe2\x82\xac 5", "\"\xe2\x82\xac 5\""},
      {"four-byte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"edges", "\xc2\xa0\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\"\xc2\xa0\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\""},
      // Overlong forms, among them a quote and a slash in disguise.
      {"overlong quote", "a\xe0\x80\xa2z", "\"a\\xe0\\x80\\xa2z\""},
      {"overlong two-byte", "\xc0\xa2\xc1\xbf", "\"\\xc0\\xa2\\xc1\\xbf\""},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", "\"\\xf0\\x8f\\xbf\\xbf\""},
      // UTF-16 surrogates and code points beyond U+10FFFF.
      {"surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"low surrogate", "\xed\xbf\xbf", "\"\\xed\\xbf\\xbf\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"f5 lead", "\xf5\x80\x80\x80", "\"\\xf5\\x80\\x80\\x80\""},
      // Truncated sequences, at the end and before other text.
      {"truncated at end", "ok\xe2\x82", "\"ok\\xe2\\x82\""},
      {"truncated before text", "\xf0\x9f\x98x", "\"\\xf0\\x9f\\x98x\""},
      {"truncated before valid", "\xe2\xc3\xa9", "\"\\xe2\xc3\xa9\""},
      // Lone continuation bytes and bytes that never occur.
      {"lone continuation", "\x80\xbf", "\"\\x80\\xbf\""},
      {"never used", "\xfe\xff", "\"\\xfe\\xff\""},
      // Control characters, ASCII and C1.
      {"ascii controls", std::string("\x00\x1b[0m\x7f", 6), "\"\\x00\\x1b[0m\\x7f\""},
      {"c1 controls", "\xc2\x85\xc2\x9b", "\"\\u0085\\u009b\""},
      {"named escapes", "\"\\\n\t\r\a\b\f\v", "\"\\\"\\\\\\n\\t\\r\\a\\b\\f\\v\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.what;
    EXPECT_EQ(Sprintf("%q", c.in), c.want) << c.what;
  }
}

}  // namespace
}  // namespace fl

namespace fl {
namespace {

// Log lines show URLs without the query or fragment that may sign them.
TEST(UrlForLogTest, DropsQueryAndFragment) {
  // A query leaves "?..." behind to show that there was one; a fragment goes without a mark, even
  // when it follows a query.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/a/b.list", "https://h/a/b.list"},
      {"https://h/a.list?Expires=1&Signature=abc", "https://h/a.list?..."},
      {"https://h/a.list#frag", "https://h/a.list"},
      {"https://h/a.list?x=1#frag", "https://h/a.list?..."},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UrlForLog(in), want) << in;
}

}  // namespace
}  // namespace fl
