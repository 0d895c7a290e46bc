// Redirects followed: this process's first InitClient enables them, and a
// later call asking to disable them changes nothing.
#include <gtest/gtest.h>

#include <atomic>

#include "qmx/http/http.h"
#include "qmx/http/script_server.h"

namespace fl::qmx::http {
namespace {

using testpeer::Answer;
using testpeer::KeepAlive;
using testpeer::RawRequest;
using testpeer::ScriptServer;

// Runs requests against local servers that answer with redirects, then checks the final response
// and what the servers received. Handlers record requests in a log, or count them, and the tests
// read that record after Execute returns. Each log is declared before the servers whose handlers
// use it, so it is destroyed after them. SetUp runs before every test, but the first InitClient
// call in the process decides, so no client setup may come ahead of it.
class RedirectFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitClient(false);
    InitClient(true);  // ignored
  }
  static Request Make(const ScriptServer& s, const std::string& method, const std::string& uri) {
    Request r;
    r.SetEndpoint(s.host());
    r.SetMethod(method);
    r.SetUri(uri);
    r.SetTimeout(10);
    return r;
  }
};

using Log = testpeer::RequestLog;

TEST_F(RedirectFollowTest, FollowsToTheFinalAnswer) {
  Log log;
  // Declared before the redirecting server because that server's handler calls target.host().
  ScriptServer target(KeepAlive([&](const RawRequest& r) {
    log.Add(r);
    return Answer(200, "OK", "moved here");
  }));
  // Both servers add to one log, so its order is the order of the hops: /start here gets a 302,
  // /relative?x=1 here gets a 301, and /final arrives at the target.
  ScriptServer s(KeepAlive([&](const RawRequest& r) {
    log.Add(r);
    if (r.target == "/start") return Answer(302, "Found", "", "Location: /relative?x=1\r\n");
    return Answer(301, "Moved Permanently", "", "Location: http://" + target.host() + "/final\r\n");
  }));
  Request r = Make(s, "GET", "/start");
  r.SetHeader("Authorization", "secret-signature");
  r.SetHeader("x-qmx-date", "d");
  auto resp = Execute(r);
  ASSERT_TRUE(resp.ok()) << resp.status().ToString();
  EXPECT_EQ(resp->StatusCode(), 200);
  EXPECT_EQ(*ReadAll(*resp->Body()), "moved here");
  auto seen = log.All();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/relative?x=1");
  EXPECT_EQ(*seen[1].Header("Host"), s.host());
  EXPECT_EQ(*seen[1].Header("Authorization"), "secret-signature");  // same host
  EXPECT_EQ(seen[2].target, "/final");
  EXPECT_EQ(*seen[2].Header("Host"), target.host());
  // A custom header is still present after both hops, on the request to the second server.
  EXPECT_EQ(*seen[2].Header("x-qmx-date"), "d");
}

TEST_F(RedirectFollowTest, BodiesAreNotResent) {
  Log log;
  ScriptServer s(KeepAlive([&](const RawRequest& r) {
    log.Add(r);
    if (r.target == "/post") return Answer(303, "See Other", "", "Location: /result\r\n");
    if (r.target == "/put") return Answer(307, "Temporary Redirect", "", "Location: /again\r\n");
    // The body echoes the request method, so the client's result shows which method the last hop
    // used.
    return Answer(200, "OK", r.method);
  }));
  {
    // 303 after a POST: the result is fetched with a GET and no body.
    Request r = Make(s, "POST", "/post");
    r.SetBody(std::make_shared<MemoryReader>("form"));
    r.SetLength(4);
    // Expect announces a body, so it must be gone from the follow-up GET, which has none.
    r.SetHeader("Expect", "100-continue");
    auto resp = Execute(r);
    ASSERT_TRUE(resp.ok()) << resp.status().ToString();
    EXPECT_EQ(resp->StatusCode(), 200);
    EXPECT_EQ(*ReadAll(*resp->Body()), "GET");
    auto seen = log.All();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "form");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_FALSE(seen[1].Header("Expect").has_value());
  }
  {
    // 307 would need the body again, which a stream cannot give: the
    // answer itself is the result.
    Request r = Make(s, "PUT", "/put");
    r.SetBody(std::make_shared<MemoryReader>("data"));
    r.SetLength(4);
    auto resp = Execute(r);
    ASSERT_TRUE(resp.ok()) << resp.status().ToString();
    EXPECT_EQ(resp->StatusCode(), 307);
    // The log still holds the two requests of the POST case, so three means the PUT was sent once
    // and /again was never requested.
    EXPECT_EQ(log.All().size(), 3u);
  }
}

TEST_F(RedirectFollowTest, CredentialsStayWithTheirHost) {
  Log log;
  ScriptServer other(KeepAlive([&](const RawRequest& r) {
    log.Add(r);
    return Answer(200, "OK", "");
  }));
  ScriptServer s(KeepAlive([&](const RawRequest&) {
    // The target differs from the first server at least in its port, so it counts as another host
    // and Authorization must not be passed on.
    return Answer(302, "Found", "",
                  "Location: http://localhost:" + std::to_string(other.port()) + "/x\r\n");
  }));
  Request r = Make(s, "GET", "/a");
  r.SetHeader("Authorization", "secret-signature");
  auto resp = Execute(r);
  ASSERT_TRUE(resp.ok()) << resp.status().ToString();
  // Checked with ASSERT because the next line indexes the first entry.
  ASSERT_EQ(log.All().size(), 1u);
  EXPECT_FALSE(log.All()[0].Header("Authorization").has_value());
}

TEST_F(RedirectFollowTest, LoopsAndBadLocationsEndWithAnError) {
  // Atomic because the handler increments it while serving and the test body reads it.
  std::atomic<int> hits{0};
  ScriptServer loop(KeepAlive([&](const RawRequest&) {
    hits++;
    return Answer(302, "Found", "", "Location: /again\r\n");
  }));
  auto resp = Execute(Make(loop, "GET", "/a"));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.status().message(), "stopped after 10 redirects");
  // The first request plus ten followed redirects make 11; the 302 answering the eleventh request
  // is the one that ends in the error.
  EXPECT_EQ(hits.load(), 11);

  ScriptServer bad(KeepAlive([&](const RawRequest&) {
    return Answer(302, "Found", "", "Location: file:///etc/passwd\r\n");
  }));
  auto resp2 = Execute(Make(bad, "GET", "/a"));
  // A Location with a scheme other than HTTP must give an error, not the 302 itself; the message
  // is left open.
  ASSERT_FALSE(resp2.ok());

  // A 3xx without a Location is an answer like any other.
  ScriptServer bare(KeepAlive([&](const RawRequest&) { return Answer(304, "Not Modified", ""); }));
  auto resp3 = Execute(Make(bare, "GET", "/a"));
  ASSERT_TRUE(resp3.ok()) << resp3.status().ToString();
  EXPECT_EQ(resp3->StatusCode(), 304);
}

}  // namespace
}  // namespace fl::qmx::http
