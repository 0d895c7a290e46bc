// Tests of the client library's encoding helpers. The digests below were
// produced with the openssl command line (tests/qmx/auth/make_vectors.sh):
// `printf ... | openssl dgst -md5 -binary | base64` and
// `printf ... | openssl dgst -sha256 -hmac KEY`.
#include "qmx/util/util.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace fl::qmx::util {
namespace {

// A reader over a text that hands out at most `chunk` bytes per call and can
// fail after `fail_after` bytes.
class TextReader final {
 public:
  explicit TextReader(std::string text, size_t chunk = 3, size_t fail_after = SIZE_MAX)
      : text_(std::move(text)), chunk_(chunk), fail_after_(fail_after) {}
  Result<size_t> Read(char* buf, size_t n) {
    if (pos_ >= fail_after_) return Status::Error("disk on fire");
    size_t k = std::min({n, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  size_t pos() const { return pos_; }

 private:
  std::string text_;
  size_t chunk_;
  size_t fail_after_;
  size_t pos_ = 0;
};

TEST(HmacSha256HexTest, KnownAnswers) {
  // RFC 4231 test case 2.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The signing key of the signer's vectors.
  EXPECT_EQ(HmacSha256Hex("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                          "qmx-auth-v1/AKIDEXAMPLE/2024-01-02T03:04:05Z/1800"),
            "e4f91f23d5582e5a8f36b25e533eeb515f70bd59e2242187407984ee5c43b00c");
  EXPECT_EQ(HmacSha256Hex("", "").size(), 64u);
}

TEST(ContentMD5Test, StreamAndBytesAgree) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"hello", "XUFAKrxLKna5cZ2REBfFkg=="},
      {"hello world", "XrY7u+Ae7tCTyyK7j1rNww=="},
  };
  for (const auto& [text, want] : cases) {
    TextReader r(text);
    Result<std::string> got = CalculateContentMD5(r, static_cast<int64_t>(text.size()));
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_EQ(*got, want) << text;
    EXPECT_EQ(ContentMD5OfBytes(text), want) << text;
  }
  // Only `size` bytes are consumed.
  TextReader r("hello world");
  ASSERT_EQ(*CalculateContentMD5(r, 5), "XUFAKrxLKna5cZ2REBfFkg==");
  EXPECT_EQ(r.pos(), 5u);
}

TEST(ContentMD5Test, Errors) {
  TextReader short_reader("hello");
  Result<std::string> got = CalculateContentMD5(short_reader, 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().ToString(), "calculate content-md5 occurs error: EOF");

  TextReader failing("hello world", 3, 3);
  got = CalculateContentMD5(failing, 11);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().ToString(), "calculate content-md5 occurs error: disk on fire");
}

TEST(UriEncodeTest, ByteWise) {
  struct Case {
    std::string in;
    bool slash;
    std::string want;
  };
  const Case cases[] = {
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"a b", false, "a%20b"},
      {"a:b=c+d", false, "a%3Ab%3Dc%2Bd"},
      {"a/b", false, "a/b"},
      {"a/b", true, "a%2Fb"},
      {"100%", true, "100%25"},
      {"%2F", true, "%252F"},
      {"\xc3\xa9", true, "%C3%A9"},
      {std::string("\0\xff", 2), true, "%00%FF"},
      {"", true, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UriEncode(c.in, c.slash), c.want) << c.in;
}

TEST(TrimSpaceTest, AsciiAndUnicodeSpaces) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\xc2\xa0x\xc2\xa0", "x"},                   // U+00A0 no-break space
      {"\xe3\x80\x80x\xe2\x80\x83", "x"},           // U+3000, U+2003
      {"\xc2\x85x", "x"},                           // U+0085 next line
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},           // U+200B is not a space
      {"\xffx ", "\xffx"},                          // invalid byte stops the trim
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

TEST(NewUUIDTest, VersionFourTextForm) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(FormatISO8601DateTest, UtcText) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1704164645, "2024-01-02T03:04:05Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(FormatISO8601Date(secs), want) << secs;
  int64_t now = NowUTCSeconds();
  EXPECT_GT(now, 1700000000);
  EXPECT_EQ(FormatISO8601Date(now).size(), 20u);
}

}  // namespace
}  // namespace fl::qmx::util
