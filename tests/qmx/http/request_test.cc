// Request and Response records: endpoint parsing, wire query, header names.
#include <gtest/gtest.h>

#include "qmx/http/http.h"

namespace fl::qmx::http {
namespace {

TEST(RequestTest, EndpointParsing) {
  struct Case {
    std::string endpoint, protocol, host;
    int port;
  } cases[] = {
      {"store.example.com", "http", "store.example.com", 80},
      {"https://store.example.com:8443", "https", "store.example.com:8443", 8443},
      {"https://store.example.com", "https", "store.example.com", 443},
      {"http://10.0.0.1:9000", "http", "10.0.0.1:9000", 9000},
      {"store.example.com:abc", "http", "store.example.com:abc", 80},
  };
  for (const auto& c : cases) {
    Request r;
    r.SetEndpoint(c.endpoint);
    EXPECT_EQ(r.Protocol(), c.protocol) << c.endpoint;
    EXPECT_EQ(r.Host(), c.host) << c.endpoint;
    EXPECT_EQ(r.Port(), c.port) << c.endpoint;
    EXPECT_EQ(r.Endpoint(), c.protocol + "://" + c.host);
  }
  Request empty;
  EXPECT_EQ(empty.Endpoint(), "");

  // Port has to follow the current protocol and host: https alone gives 443, then a later SetHost
  // ending in ":81" takes precedence.
  Request r;
  r.SetProtocol("https");
  r.SetHost("h.example.com");
  EXPECT_EQ(r.Port(), 443);
  r.SetHost("h.example.com:81");
  EXPECT_EQ(r.Port(), 81);
}

TEST(RequestTest, QueryStringEncodesEverythingAndKeepsEmptyValues) {
  Request r;
  r.SetParam("uploads", "");
  // Both name and value are escaped, so the single '&' counted below can only be the separator
  // between the two parameters.
  r.SetParam("a b", "c/d+e=f");
  std::string q = r.QueryString();
  EXPECT_NE(q.find("uploads="), std::string::npos) << q;
  EXPECT_NE(q.find("a%20b=c%2Fd%2Be%3Df"), std::string::npos) << q;
  EXPECT_EQ(std::count(q.begin(), q.end(), '&'), 1);
  EXPECT_EQ(r.Param("missing"), "");
  EXPECT_EQ(r.Header("missing"), "");
}

TEST(RequestTest, UriEncode) {
  // The flag decides about the slash: true turns it into %2F, as a query value needs, while false
  // keeps it so that a path retains its segments.
  EXPECT_EQ(UriEncode("a b/c~-._%", true), "a%20b%2Fc~-._%25");
  EXPECT_EQ(UriEncode("a b/c", false), "a%20b/c");
  EXPECT_EQ(UriEncode("\xe4\xb8\xad", true), "%E4%B8%AD");
}

TEST(RequestTest, CanonicalHeaderKey) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-md5", "Content-Md5"},
      {"x-qmx-request-id", "X-Qmx-Request-Id"},
      {"X-QMX-META-COLOR", "X-Qmx-Meta-Color"},
      {"etag", "Etag"},
      {"-x--y", "-X--Y"},
      {"bad name", "bad name"},  // not a valid header name: unchanged
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(ResponseTest, HeaderLookupIgnoresCaseAndKeepsFirstValue) {
  Response r;
  r.AddHeader("x-qmx-request-id", "first");
  r.AddHeader("X-QMX-REQUEST-ID", "second");
  r.AddHeader("content-md5", "abc");
  EXPECT_EQ(r.GetHeader("X-Qmx-Request-Id"), "first");
  EXPECT_EQ(r.GetHeader("x-qmx-request-id"), "first");
  EXPECT_EQ(r.GetHeader("absent"), "");
  auto all = r.GetHeaders();
  // Three headers were added, but both spellings of the request id fold into one canonical key.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all["X-Qmx-Request-Id"], "first");
  EXPECT_EQ(all["Content-Md5"], "abc");
}

TEST(MemoryReaderTest, ReadsRewindsAndFailsWhenClosed) {
  MemoryReader r("hello");
  auto all = ReadAll(r);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "hello");
  char c;
  // At the end of the data a read succeeds with 0 bytes, whereas after Close it fails. Rewind
  // makes a closed reader readable again from the start.
  EXPECT_EQ(*r.Read(&c, 1), 0u);
  r.Close();
  EXPECT_FALSE(r.Read(&c, 1).ok());
  r.Rewind();
  EXPECT_EQ(*ReadAll(r), "hello");
  r.Rewind();
  EXPECT_FALSE(ReadAll(r, 3).ok());
}

// This binary never calls InitClient.
TEST(ExecuteTest, RefusesBeforeInitClient) {
  Request r;
  r.SetEndpoint("127.0.0.1:1");
  r.SetMethod("GET");
  r.SetUri("/");
  auto resp = Execute(r);
  ASSERT_FALSE(resp.ok());
  // The message is compared because a refused connection to port 1 would also give a failed
  // status.
  EXPECT_EQ(resp.status().message(), "http client used before InitClient");
}

}  // namespace
}  // namespace fl::qmx::http
