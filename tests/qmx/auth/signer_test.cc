// Known-answer tests of the "qmx-auth-v1" signer. Every expected
// Authorization value below was produced by tests/qmx/auth/make_vectors.sh,
// which hashes canonical requests written out by hand with
// `openssl dgst -sha256 -hmac`, independently of this library.
#include "qmx/auth/signer.h"

#include <gtest/gtest.h>

#include "qmx/util/util.h"

namespace fl::qmx::auth {
namespace {

// Signs requests at a pinned time and compares whole Authorization values, then tests the
// canonical path, query and header forms and the parser separately. Sign reads a TestRequest
// through the SignableRequest getters and writes its results back through SetSignHeader; SignWith
// returns the Authorization that ends up there. That value has six fields separated by slashes:
// version, access key id, date, lifetime in seconds, signed header names and a 64-digit signature.
// The time must be pinned because the date is part of the value.
constexpr int64_t kTime = 1704164645;  // 2024-01-02T03:04:05Z
// The last field is the session token. It stays empty here, and tests that need one set it on a
// copy.
const QmxCredentials kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

// A plain request record for the signer.
struct TestRequest final : SignableRequest {
  // Needed because the constructor below suppresses the implicit one, and some tests start from an
  // empty request.
  TestRequest() = default;
  TestRequest(std::string m, std::string p, ParamMap q, HeaderMap h)
      : method(std::move(m)), path(std::move(p)), params(std::move(q)), headers(std::move(h)) {}
  std::string method = "GET";
  std::string path;
  ParamMap params;
  HeaderMap headers;
  const std::string& SignMethod() const override { return method; }
  const std::string& SignPath() const override { return path; }
  const ParamMap& SignParams() const override { return params; }
  const HeaderMap& SignHeaders() const override { return headers; }
  // Replaces a value already stored under the same name, so a request can be signed a second time.
  void SetSignHeader(const std::string& n, const std::string& v) override { headers[n] = v; }
};

SignOptions PinnedOptions() {
  SignOptions o = DefaultSignOptions();
  o.Timestamp = kTime;
  return o;
}

// Takes the request by value: signing adds headers, and callers sign the same base request
// repeatedly and need it unchanged.
std::string SignWith(TestRequest r, const QmxCredentials& c = kCreds,
                     const SignOptions& o = PinnedOptions()) {
  QmxV1Signer().Sign(&r, &c, o);
  return r.headers["Authorization"];
}

struct Vector {
  const char* name;
  TestRequest request;
  QmxCredentials creds;
  SignOptions options;
  const char* expected;
};

TEST(QmxV1SignerTest, MatchesIndependentlyComputedVectors) {
  // The same instant as kTime, but given by hand: the signer does not add x-qmx-date itself, as
  // the rows without it list host as their only signed name.
  const std::string date = "2024-01-02T03:04:05Z";
  SignOptions no_headers = PinnedOptions();
  // With this set empty and no "x-qmx-" header in the row, the names field is empty, which shows
  // as two slashes in a row after 1800.
  no_headers.HeadersToSign.clear();
  QmxCredentials session = kCreds;
  // Contains a slash and a plus, to cover characters that escaping would alter. The row using it
  // supplies no token header, yet x-qmx-security-token is among its signed names, so the signer
  // adds that header before it collects the names.
  session.SessionToken = "tok/en+1";

  const Vector vectors[] = {
      {"put",
       {"PUT", "/b/k", {},
        {{"Host", "127.0.0.1:9000"}, {"Content-Length", "11"},
         {"Content-Md5", "XrY7u+Ae7tCTyyK7j1rNww=="}, {"Content-Type", "text/plain"},
         {"x-qmx-date", date}, {"x-qmx-acl", "private"}, {"x-qmx-storage-class", "STANDARD"},
         // Never signed under the default options:
         {"User-Agent", "flqmx/0.9.21"}, {"x-qmx-request-id", "r-1"}, {"Expect", "100-continue"},
         {"Cache-Control", "no-cache"}, {"Content-Disposition", "inline"}, {"Expires", "0"},
         {"Range", "bytes=0-1"}}},
       kCreds, PinnedOptions(),
       "qmx-auth-v1/AKIDEXAMPLE/2024-01-02T03:04:05Z/1800/"
       "content-length;content-md5;content-type;host;x-qmx-acl;x-qmx-date;x-qmx-storage-class/"
       "ff5a673d73f3169cc073d5727b35cbf3310f629713d936ce6d3dbcc57123bee3"},
      {"upload_part",
       {"PUT", "/b/dir/obj", {{"uploadId", "abc"}, {"partNumber", "3"}},
        {{"Host", "tav.example.com"}, {"Content-Length", "5"},
         {"Content-Md5", "XUFAKrxLKna5cZ2REBfFkg=="}, {"x-qmx-date", date},
         {"X-Qmx-Request-Id", "r-2"}}},
       kCreds, PinnedOptions(),
       "qmx-auth-v1/AKIDEXAMPLE/2024-01-02T03:04:05Z/1800/content-length;content-md5;host;"
       "x-qmx-date/74f88e055f4f5808b136ce7fb5809e047b06543ae6d1c5eece669a4e34dddb8f"},
      {"initiate",
       {"POST", "/b/k", {{"uploads", ""}},
        {{"Host", "tav.example.com"}, {"Content-Type", "application/octet-stream"},
         {"x-qmx-date", date}}},
       kCreds, PinnedOptions(),
       "qmx-auth-v1/AKIDEXAMPLE/2024-01-02T03:04:05Z/1800/content-type;host;x-qmx-date/"
       "058c7bfac95c71a0dbc0ed297715c9fe9d25c3558701cc1afe6f6ef893308c21"},
      {"get_acl_authorization_param_dropped",
       {"GET", "/b/k", {{"acl", ""}, {"AuThOrIzAtIoN", "x"}},
        {{"Host", "tav.example.com"}, {"x-qmx-date", date}, {"authorization", "stale"}}},
       kCreds, PinnedOptions(),
       "qmx-auth-v1/AKIDEXAMPLE/2024-01-02T03:04:05Z/1800/host;x-qmx-date/"
       "7bd2bf0b2766ab8b76e68b88fa191c8ab021fa29b7f70491565bce4e32844bce"},
      {"metadata_sorts_and_trim",
       {"PUT", "/b/k", {},
        {{"Host", "tav.example.com"}, {"x-qmx-date", date}, {"x-qmx-meta-a", "1"},
         {"x-qmx-meta-a-b", "2"},
         // No-break space and a tab around the value; the inner spaces stay.
         {"X-Qmx-Meta-Color", "\xc2\xa0 red  car\t"}}},
       kCreds, PinnedOptions(),
       "qmx-auth-v1/AKIDEXAMPLE/2024-01-02T03:04:05Z/1800/"
       "host;x-qmx-date;x-qmx-meta-a;x-qmx-meta-a-b;x-qmx-meta-color/"
       "b2a848d845920b335da8ea0972310d45a811244ec3e1fbe2650d4b332681d84a"},
      {"session_token_is_signed",
       {"GET", "/b/k", {}, {{"Host", "tav.example.com"}, {"x-qmx-date", date}}},
       session, PinnedOptions(),
       "qmx-auth-v1/AKIDEXAMPLE/2024-01-02T03:04:05Z/1800/host;x-qmx-date;x-qmx-security-token/"
       "6e33df472b6b10ce0990d068a5357072d5cb023cc6610ccab9c1599d22474c74"},
      {"path_encoded_byte_wise",
       {"DELETE", "/b/a b+c=d/\xc3\xa9/", {}, {{"Host", "tav.example.com"}}},
       kCreds, PinnedOptions(),
       "qmx-auth-v1/AKIDEXAMPLE/2024-01-02T03:04:05Z/1800/host/"
       "a5f4ed0be04464792e305a8e892a35dabb70a1f5ee858158676a4a43710f85a5"},
      {"empty_path",
       {"HEAD", "", {}, {{"Host", "tav.example.com"}}},
       kCreds, PinnedOptions(),
       "qmx-auth-v1/AKIDEXAMPLE/2024-01-02T03:04:05Z/1800/host/"
       "1343270c88d678e7e1989b1e8090f313170e6b0d0ade60128556bb4cab7eda37"},
      {"no_signed_headers",
       {"GET", "/b/k", {}, {{"Host", "tav.example.com"}, {"Content-Type", "text/plain"}}},
       kCreds, no_headers,
       "qmx-auth-v1/AKIDEXAMPLE/2024-01-02T03:04:05Z/1800//"
       "82c727001e0716311993d1a18bf9fe477f12bda3f4a10f866e5b16a74b641907"},
  };
  for (const Vector& v : vectors) {
    // Each row carries its own credentials and options. The full value is compared, so a wrong
    // name list fails as surely as a wrong signature.
    EXPECT_EQ(SignWith(v.request, v.creds, v.options), v.expected) << v.name;
  }
}

TEST(QmxV1SignerTest, SessionTokenHeaderAddedOnlyForSessionCredentials) {
  TestRequest r;
  r.headers = {{"Host", "h"}};
  QmxCredentials c = kCreds;
  QmxV1Signer().Sign(&r, &c, PinnedOptions());
  EXPECT_EQ(r.headers.count("x-qmx-security-token"), 0u);
  c.SessionToken = "t";
  // Signs the same request again; the token header can only come from this second call, since the
  // check above found none after the first.
  QmxV1Signer().Sign(&r, &c, PinnedOptions());
  EXPECT_EQ(r.headers["x-qmx-security-token"], "t");
}

TEST(QmxV1SignerTest, MissingRequestOrCredentialsChangesNothing) {
  TestRequest r;
  r.headers = {{"Host", "h"}};
  QmxV1Signer().Sign(&r, nullptr, PinnedOptions());
  // Still just Host: without credentials neither an Authorization nor a token header is written.
  EXPECT_EQ(r.headers.size(), 1u);
  QmxV1Signer().Sign(nullptr, &kCreds, PinnedOptions());  // must not crash
}

TEST(QmxV1SignerTest, SignatureCoversWhatItShouldAndNothingElse) {
  TestRequest base{"PUT", "/b/k", {{"partNumber", "1"}},
                   {{"Host", "h"}, {"x-qmx-date", "d"}, {"Content-Type", "text/plain"},
                    {"User-Agent", "ua"}, {"x-qmx-request-id", "id"}}};
  const std::string ref = SignWith(base);
  EXPECT_EQ(SignWith(base), ref);  // deterministic for a pinned time

  struct Change {
    const char* what;
    // A plain function pointer is enough because none of the lambdas below capture anything.
    void (*apply)(TestRequest&);
    bool changes_signature;
  };
  const Change changes[] = {
      {"method", [](TestRequest& r) { r.method = "POST"; }, true},
      {"path", [](TestRequest& r) { r.path = "/b/k2"; }, true},
      {"query", [](TestRequest& r) { r.params["partNumber"] = "2"; }, true},
      {"signed header", [](TestRequest& r) { r.headers["Content-Type"] = "a/b"; }, true},
      {"x-qmx header", [](TestRequest& r) { r.headers["x-qmx-date"] = "e"; }, true},
      {"user agent", [](TestRequest& r) { r.headers["User-Agent"] = "other"; }, false},
      {"request id", [](TestRequest& r) { r.headers["x-qmx-request-id"] = "other"; }, false},
      {"request id other case",
       [](TestRequest& r) { r.headers["X-QMX-REQUEST-ID"] = "other"; }, false},
  };
  for (const Change& c : changes) {
    // A new copy per row, so each change is tested alone against the unsigned base.
    TestRequest r = base;
    c.apply(r);
    // Compares "did it differ" with what is expected, so the same line catches a signed part being
    // ignored and an unsigned part, such as the user agent, getting into the signature.
    EXPECT_EQ(SignWith(r) != ref, c.changes_signature) << c.what;
  }
  SignOptions later = PinnedOptions();
  later.Timestamp += 1;
  EXPECT_NE(SignWith(base, kCreds, later), ref);
  QmxCredentials other = kCreds;
  // The secret never appears in the printed value, so a difference here can only come from the
  // signature field.
  other.SecretAccessKey = "x";
  EXPECT_NE(SignWith(base, other), ref);
}

TEST(QmxV1SignerTest, ZeroTimestampSignsWithTheCurrentTime) {
  TestRequest r{"GET", "/b/k", {}, {{"Host", "h"}}};
  SignOptions o = DefaultSignOptions();
  // The clock may move on a second while signing, for example from 05 to 06, so the date may match
  // the reading taken before or the one after.
  int64_t before = util::NowUTCSeconds();
  std::string auth = SignWith(r, kCreds, o);
  int64_t after = util::NowUTCSeconds();
  // With the current time there is no fixed text to compare with, so the value is parsed back into
  // its fields.
  Result<ParsedAuthorization> p = ParseAuthorization(auth);
  ASSERT_TRUE(p.ok()) << p.status().ToString();
  EXPECT_TRUE(p->sign_date == util::FormatISO8601Date(before) ||
              p->sign_date == util::FormatISO8601Date(after))
      << p->sign_date;
  EXPECT_EQ(p->expire_seconds, 1800);
}

TEST(CanonicalTest, UriPath) {
  // An empty path becomes "/", and a missing leading slash is added, but a double slash is kept as
  // it is. Slashes are not escaped, while a percent sign always is: "100%" gives "100%25", so a
  // path that is already escaped would be escaped twice.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/b/k", "/b/k"},
      {"/b/a b", "/b/a%20b"},
      {"/b/dir/", "/b/dir/"},
      {"b/k", "/b/k"},
      {"//b", "//b"},
      {"/b/100%", "/b/100%25"},
      {"/b/\xe4\xb8\xad", "/b/%E4%B8%AD"},
      {"/b/a:b?c#d&e", "/b/a%3Ab%3Fc%23d%26e"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetCanonicalURIPath(in), want) << in;
}

TEST(CanonicalTest, QueryString) {
  EXPECT_EQ(GetCanonicalQueryString({}), "");
  EXPECT_EQ(GetCanonicalQueryString({{"uploadId", "abc"}, {"partNumber", "3"}}),
            "partNumber=3&uploadId=abc");
  EXPECT_EQ(GetCanonicalQueryString({{"uploads", ""}}), "uploads=");
  // The Authorization parameter is dropped whatever its letter case, so the query can end up empty
  // although parameters were given.
  EXPECT_EQ(GetCanonicalQueryString({{"Authorization", "a"}, {"AUTHORIZATION", "b"}}), "");
  // Unlike in a path, a slash is escaped here, in "c/d+e" as %2F.
  EXPECT_EQ(GetCanonicalQueryString({{"a b", "c/d+e"}}), "a%20b=c%2Fd%2Be");
  // Sorting is over whole items, and "-" (0x2D) sorts below "=" (0x3D).
  EXPECT_EQ(GetCanonicalQueryString({{"a", "2"}, {"a-b", "1"}}), "a-b=1&a=2");
}

TEST(CanonicalTest, HeadersSortLinesAndNamesSeparately) {
  CanonicalHeaders ch = GetCanonicalHeaders(
      {{"x-qmx-meta-a", "1"}, {"x-qmx-meta-a-b", "2"}, {"Host", " h "}, {"Accept", "x"}},
      DEFAULT_HEADERS_TO_SIGN());
  // Lines are sorted whole, value included. After the common "x-qmx-meta-a" comes "-" (0x2D) in
  // one and ":" (0x3A) in the other, so the longer name goes first. " h " is trimmed, and Accept
  // is dropped because it is neither in the default set nor prefixed "x-qmx-".
  EXPECT_EQ(ch.block, "host:h\nx-qmx-meta-a-b:2\nx-qmx-meta-a:1");
  // Names are sorted without the colon, so here the shorter one comes first, the reverse of the
  // block. Sorting once and reusing the order for both would change the signature.
  EXPECT_EQ(ch.signed_names,
            (std::vector<std::string>{"host", "x-qmx-meta-a", "x-qmx-meta-a-b"}));
  // With no names to sign only the "x-qmx-" headers remain.
  ch = GetCanonicalHeaders({{"Host", "h"}, {"X-Qmx-Acl", "private"}}, {});
  EXPECT_EQ(ch.block, "x-qmx-acl:private");
  EXPECT_EQ(ch.signed_names, std::vector<std::string>{"x-qmx-acl"});
}

TEST(CanonicalTest, DefaultHeadersToSign) {
  // Adding or removing a name here changes what is signed by default, and with it the expected
  // values of vectors whose requests carry that header.
  EXPECT_EQ(DEFAULT_HEADERS_TO_SIGN(),
            (std::set<std::string>{"host", "content-length", "content-type", "content-md5"}));
  EXPECT_EQ(DEFAULT_EXPIRE_SECONDS, 1800);
  EXPECT_EQ(QMX_AUTH_VERSION, "qmx-auth-v1");
}

TEST(ParseAuthorizationTest, RoundTripsAndRejectsMalformed) {
  Result<ParsedAuthorization> p = ParseAuthorization(
      "qmx-auth-v1/AK/2024-01-02T03:04:05Z/1800/host;x-qmx-date/"
      "7bd2bf0b2766ab8b76e68b88fa191c8ab021fa29b7f70491565bce4e32844bce");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->access_key_id, "AK");
  EXPECT_EQ(p->sign_date, "2024-01-02T03:04:05Z");
  EXPECT_EQ(p->signed_names, (std::vector<std::string>{"host", "x-qmx-date"}));
  // An empty names field must parse to an empty list, not to a list holding one empty name. The 64
  // letters stand in for a signature of the right length; parsing does not verify it.
  p = ParseAuthorization("qmx-auth-v1/AK/2024-01-02T03:04:05Z/1800//" + std::string(64, 'a'));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->signed_names.empty());
  for (const char* bad : {"", "qmx-auth-v1/AK", "other/AK/2024-01-02T03:04:05Z/1800/host/x",
                          "qmx-auth-v1/AK/2024-01-02T03:04:05Z/18x0/host/x",
                          "qmx-auth-v1/AK/2024-01-02T03:04:05Z/1800/host/short"}) {
    // The last row has all six fields with the others well formed, so its signature field alone, 5
    // characters instead of 64, gets it refused.
    EXPECT_FALSE(ParseAuthorization(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace fl::qmx::auth
