// The client core over real loopback HTTP: standard headers built once per
// call, retries with recorded pauses, identical bytes on every attempt,
// transport failures, the backup endpoint and bucket-host addressing.
#include "qmx/core/client.h"

#include <gtest/gtest.h>

#include "qmx/core/loopback_testutil.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/client.h"
#include "qmx/util/util.h"
#include "utils/clock.h"

#include <atomic>
#include <nlohmann/json.hpp>

namespace fl::qmx {
namespace {

using std::chrono::milliseconds;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::ScriptedReply;

// Every retry pause in these tests goes to a fake clock, which records it. GoogleTest builds a new
// fixture object for each test, so the recorded list starts empty each time and can be compared
// whole.
class ClientCoreTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. With redirects disabled, a 307 comes back to the
  // caller as the answer itself, which RedirectWithRedirectsDisabledIsSuccess depends on.
  static void SetUpTestSuite() { http::InitClient(/*redirect_disabled=*/true); }

  // Builds a signed configuration for one endpoint. The Sleeper points at the fixture's clock, so
  // a client made from this must not be used after the test's fixture is gone.
  QmxClientConfiguration Config(const std::string& endpoint) {
    Result<QmxClientConfiguration> c = tav::NewQmxClientConfiguration({"AK", "SK", endpoint, true});
    EXPECT_TRUE(c.ok());
    c->Sleeper = &clock_;
    return *c;
  }

  // The path has the form "/bucket/key". SetBody with a Body also sets Content-Md5 and
  // Content-Length when the content is not empty, so callers need not add them.
  static QmxRequest PutRequest(const std::string& path, const std::string& content) {
    QmxRequest r;
    r.SetMethod("PUT");
    r.SetUri(path);
    r.SetBody(*NewBodyFromString(content));
    return r;
  }

  FakeClock clock_;
};

// A retryable answer. Its request id "srv" differs from the id the client generates, so the two
// cannot be confused in a check.
ScriptedReply Json503() {
  return {503, {{"x-qmx-request-id", "srv"}}, R"({"code":"SlowDown","message":"busy"})"};
}

// The server never recovers, so the call uses up its whole budget: one first send plus three
// retries, which makes four recorded requests.
TEST_F(ClientCoreTest, RetriedPutSendsIdenticalRequestsAndPausesWithBackOff) {
  LoopbackServer server([](int, const RecordedRequest&) { return Json503(); });
  QmxClient client(Config(server.endpoint()));
  QmxRequest req = PutRequest("/b/k", std::string(3000, 'x') + "end");
  QmxResponse resp;
  Status st = tav::api::SendRequest(client, &req, &resp);

  ASSERT_TRUE(st.IsServiceError()) << st.ToString();
  EXPECT_EQ(st.code(), "SlowDown");
  EXPECT_EQ(st.http_status(), 503);
  // Each pause doubles the one before: 300, 600, 1200 ms. There are three pauses for four attempts
  // because nothing is waited for after the last failure.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<milliseconds>{milliseconds(300), milliseconds(600),
                                                        milliseconds(1200)}));
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 4u);
  for (const RecordedRequest& r : got) {
    EXPECT_EQ(r.body, got[0].body);
    // 3000 times 'x' plus "end" gives 3003 bytes. The distinct tail would show a body that was cut
    // short or resent from the middle.
    EXPECT_EQ(r.body.size(), 3003u);
    // The date, request id and signature are in this list because the headers are built once per
    // call; rebuilding them for each attempt could change these values between sends.
    for (const char* h : {"Authorization", "x-qmx-date", "x-qmx-request-id", "Content-Md5",
                          "Content-Length", "Host", "User-Agent"}) {
      EXPECT_EQ(r.Header(h), got[0].Header(h)) << h;
      // RecordedRequest::Header gives "" for a missing header, so equality alone would also hold
      // if no attempt had sent it.
      EXPECT_FALSE(r.Header(h).empty()) << h;
    }
  }
  EXPECT_EQ(got[0].Header("Host"), server.host());
  // The request was given no id, so the core generated one, and the caller can read the same id
  // from the request afterwards.
  EXPECT_EQ(got[0].Header("x-qmx-request-id"), req.RequestId());
  EXPECT_EQ(got[0].Header("User-Agent"), DEFAULT_USER_AGENT());
  // The body stream the request came with is closed afterwards.
  EXPECT_TRUE(dynamic_cast<http::MemoryReader*>(req.Body().get())->closed());
  // Neither key nor signature leaks into the error.
  EXPECT_EQ(st.ToString().find("SK"), std::string::npos);
  EXPECT_EQ(st.ToString().find(got[0].Header("Authorization")), std::string::npos);
}

TEST_F(ClientCoreTest, SucceedsOnALaterAttempt) {
  // n counts from 0, so requests 0 and 1 get a 503 and request 2 gets the 200: three requests with
  // two pauses between them.
  LoopbackServer server([](int n, const RecordedRequest&) {
    return n < 2 ? Json503() : ScriptedReply{200, {{"Etag", "\"e\""}}, ""};
  });
  QmxClient client(Config(server.endpoint()));
  QmxRequest req = PutRequest("/b/k", "hello");
  QmxResponse resp;
  ASSERT_TRUE(tav::api::SendRequest(client, &req, &resp).ok());
  EXPECT_EQ(resp.StatusCode(), 200);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(clock_.Sleeps(), (std::vector<milliseconds>{milliseconds(300), milliseconds(600)}));
  // The third attempt must carry the full body again, although two earlier attempts have already
  // read the stream.
  EXPECT_EQ(server.requests()[2].body, "hello");
}

// The status alone does not decide: a 400 is retried with code "Http400" but not with
// "InvalidArgument". A 500 is retried even when its body is not JSON. An attempts value of 4 means
// the retry budget was used up, 1 means no retry.
TEST_F(ClientCoreTest, RetriesOnlyTheRetryableAnswers) {
  struct Case {
    int status;
    std::string body;
    size_t attempts;
  };
  const Case cases[] = {
      {400, R"({"code":"Http400"})", 4},
      {400, R"({"code":"InvalidArgument"})", 1},
      {404, "", 1},
      {500, "<html>down</html>", 4},
      {403, R"({"code":"RequestExpired"})", 4},
  };
  for (const Case& c : cases) {
    // Each case gets its own server, so the request count starts from zero. The script holds c by
    // reference, which works because the server is destroyed before the loop moves on.
    LoopbackServer server([&c](int, const RecordedRequest&) {
      return ScriptedReply{c.status, {}, c.body};
    });
    QmxClient client(Config(server.endpoint()));
    QmxRequest req;
    req.SetMethod("GET");
    req.SetUri("/b/k");
    QmxResponse resp;
    Status st = tav::api::SendRequest(client, &req, &resp);
    EXPECT_EQ(st.http_status(), c.status);
    EXPECT_EQ(server.requests().size(), c.attempts) << c.status << " " << c.body;
  }
}

// An answer to HEAD has no body, so there is no JSON error code to read. The expected code
// "NotFound" and the text "404 Not Found" have to come from the status instead.
TEST_F(ClientCoreTest, HeadOfMissingObjectIsNotFoundAfterOneAttempt) {
  LoopbackServer server([](int, const RecordedRequest&) { return ScriptedReply{404, {}, ""}; });
  QmxClient client(Config(server.endpoint()));
  QmxRequest req;
  req.SetMethod("HEAD");
  req.SetUri("/b/missing");
  QmxResponse resp;
  Status st = tav::api::SendRequest(client, &req, &resp);
  EXPECT_EQ(st, Status::ServiceError("NotFound", "404 Not Found", "", 404));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

// No HTTP answer ever arrives, so this ends as a client error and not a service error. Transport
// failures share the retry budget: four attempts with three pauses, reported as "Retried 3 times".
TEST_F(ClientCoreTest, ConnectionRefusedEndsAfterFourAttempts) {
  const std::string endpoint = "127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
  QmxClient client(Config(endpoint));
  QmxRequest req = PutRequest("/b/k", "x");
  QmxResponse resp;
  Status st = client.SendRequest(&req, &resp);
  ASSERT_TRUE(st.IsClientError()) << st.ToString();
  const std::string prefix = "execute http request failed! Retried 3 times, error: ";
  // Only the start of the message is compared, because the text after it depends on the operating
  // system. substr cuts at the message's end, so a shorter message fails the check without
  // throwing.
  EXPECT_EQ(st.message().substr(0, prefix.size()), prefix) << st.message();
  EXPECT_GT(st.message().size(), prefix.size());  // the platform's own text follows
  EXPECT_EQ(clock_.Sleeps().size(), 3u);
}

// An error stored on the request while it was being prepared comes back unchanged, and the server
// sees no request at all.
TEST_F(ClientCoreTest, ClientErrorOnRequestIsReturnedWithoutSending) {
  LoopbackServer server([](int, const RecordedRequest&) { return ScriptedReply{}; });
  QmxClient client(Config(server.endpoint()));
  QmxRequest req = PutRequest("/b/k", "x");
  req.SetClientError(Status::ClientError("refused before sending"));
  QmxResponse resp;
  EXPECT_EQ(client.SendRequest(&req, &resp), Status::ClientError("refused before sending"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ClientCoreTest, UnsignedClientSendsNoAuthorization) {
  LoopbackServer server([](int, const RecordedRequest&) { return ScriptedReply{}; });
  // The configuration is made here and not through Config(), which always fills in keys. The fake
  // clock is not needed, since the first answer is a 200 and nothing pauses.
  Result<QmxClientConfiguration> c = tav::NewQmxClientConfiguration({"", "", server.endpoint()});
  ASSERT_TRUE(c.ok());
  QmxClient client(*c);
  QmxRequest req;
  req.SetMethod("GET");
  req.SetUri("/b/k");
  QmxResponse resp;
  ASSERT_TRUE(client.SendRequest(&req, &resp).ok());
  // Header() returns "" both for a missing and for an empty header. The date header is still sent,
  // so leaving out the keys drops the signature but not the other standard headers.
  EXPECT_EQ(server.requests().at(0).Header("Authorization"), "");
  EXPECT_FALSE(server.requests().at(0).Header("x-qmx-date").empty());
}

TEST_F(ClientCoreTest, RedirectWithRedirectsDisabledIsSuccess) {
  LoopbackServer server([](int, const RecordedRequest&) {
    // The Location points at a port the test does not serve. The 307 must reach the caller as a
    // success and the target must not be requested.
    return ScriptedReply{307, {{"Location", "http://127.0.0.1:1/elsewhere"}}, ""};
  });
  QmxClient client(Config(server.endpoint()));
  QmxRequest req;
  req.SetMethod("GET");
  req.SetUri("/b/k");
  QmxResponse resp;
  ASSERT_TRUE(client.SendRequest(&req, &resp).ok());
  EXPECT_EQ(resp.StatusCode(), 307);
}

// A stream that is not in memory: the core buffers it once so that every
// attempt sends the same bytes.
class OneShotStream final : public http::ReadCloser {
 public:
  // Rewind is not overridden here, unlike in RewindableStream below, so the core cannot go back to
  // the first byte and has to keep the content itself.
  explicit OneShotStream(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap around. At the end k becomes 0,
    // which is how the stream reports that it is finished.
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST_F(ClientCoreTest, StreamedBodyIsReplayedAndClosedOnce) {
  LoopbackServer server([](int n, const RecordedRequest&) {
    return n == 0 ? Json503() : ScriptedReply{};
  });
  QmxClient client(Config(server.endpoint()));
  QmxRequest req;
  req.SetMethod("PUT");
  req.SetUri("/b/k");
  // The test keeps its own shared pointer so that it can still look at the stream after the
  // request has used it.
  auto stream = std::make_shared<OneShotStream>("streamed-content");
  req.SetBody(stream);
  // A bare stream does not tell its size, so the length is set by hand: "streamed-content" has 16
  // bytes.
  req.SetLength(16);
  QmxResponse resp;
  ASSERT_TRUE(client.SendRequest(&req, &resp).ok());
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "streamed-content");
  EXPECT_EQ(got[1].body, "streamed-content");
  // Buffering the content does not release the core from closing the stream it was given.
  EXPECT_TRUE(stream->closed);
}

// The bytes are passed next to the request and not set as its body. The first attempt gets a 503,
// so the second one must start again from the first byte.
TEST_F(ClientCoreTest, SendRequestFromBytesSendsAFreshStreamEachAttempt) {
  LoopbackServer server([](int n, const RecordedRequest&) {
    return n == 0 ? Json503() : ScriptedReply{};
  });
  QmxClient client(Config(server.endpoint()));
  QmxRequest req;
  req.SetMethod("POST");
  req.SetUri("/api/v1/update");
  QmxResponse resp;
  ASSERT_TRUE(client.SendRequestFromBytes(&req, &resp, R"({"a":1})").ok());
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[1].body, R"({"a":1})");
}

TEST_F(ClientCoreTest, SendRequestFromBytesLeavesNoStreamOverTheCallersBytes) {
  LoopbackServer server([](int, const RecordedRequest&) { return ScriptedReply{}; });
  QmxClient client(Config(server.endpoint()));
  QmxRequest req;
  req.SetMethod("POST");
  req.SetUri("/api/v1/update");
  QmxResponse resp;
  {
    // The string lives only in this inner block. The checks after it run when the bytes are
    // already gone, so a stream left on the request would point at freed memory.
    std::string bytes = R"({"b":2})";
    ASSERT_TRUE(client.SendRequestFromBytes(&req, &resp, bytes).ok());
  }
  // The attempts borrowed the bytes; the request keeps none of them.
  EXPECT_EQ(req.Body(), nullptr);
  EXPECT_EQ(req.Length(), 0);
  EXPECT_EQ(server.requests().at(0).body, R"({"b":2})");
}

// A stream of the caller's own type that can go back to its first byte: the
// core rewinds it for each attempt instead of copying it.
class RewindableStream final : public http::ReadCloser {
 public:
  explicit RewindableStream(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    reads++;
    return k;
  }
  void Close() override { closed = true; }
  // Returning true tells the core that the next Read starts at the first byte. The count lets the
  // test see that the core rewound the stream; closed stays as it is.
  bool Rewind() override {
    pos_ = 0;
    rewinds++;
    return true;
  }
  bool closed = false;
  int rewinds = 0;
  int reads = 0;

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST_F(ClientCoreTest, RewindableAndBorrowedBodiesAreResentWithoutACopy) {
  LoopbackServer server([](int n, const RecordedRequest&) {
    // The server is shared by both sends below, and n keeps counting across them. Each send gets
    // 503, 503, 200: requests 0 to 2 belong to the first and 3 to 5 to the second.
    return n % 3 < 2 ? Json503() : ScriptedReply{};
  });
  QmxClient client(Config(server.endpoint()));
  {
    QmxRequest req;
    req.SetMethod("PUT");
    req.SetUri("/b/own");
    auto stream = std::make_shared<RewindableStream>("rewound-content");
    req.SetBody(stream);
    req.SetLength(15);
    QmxResponse resp;
    ASSERT_TRUE(client.SendRequest(&req, &resp).ok());
    // The request still sends the caller's stream: no copy was made.
    EXPECT_EQ(req.Body(), stream);
    // Three attempts need at least three rewinds, one before each send. The check is a lower
    // bound, so further rewinds are allowed.
    EXPECT_GE(stream->rewinds, 3);
    EXPECT_TRUE(stream->closed);
  }
  {
    // 3 MiB, or 3145728 bytes, of one letter. Replacing the first five with "start" keeps the size
    // and marks the beginning, so a resend from the wrong offset shows. The string must outlive
    // the body, which only borrows it.
    std::string part(3 << 20, 'p');
    part.replace(0, 5, "start");
    Result<Body> body = NewBodyFromBorrowedBytes(part);
    ASSERT_TRUE(body.ok());
    QmxRequest req;
    req.SetMethod("PUT");
    req.SetUri("/b/borrowed");
    req.SetBody(*body);
    QmxResponse resp;
    ASSERT_TRUE(client.SendRequest(&req, &resp).ok());
    EXPECT_EQ(req.Body(), body->Stream());
  }
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].body, "rewound-content");
  for (int i = 3; i < 6; ++i) {
    EXPECT_EQ(got[i].body.size(), size_t{3} << 20);
    EXPECT_EQ(got[i].body.substr(0, 5), "start");
    // The digest is computed again from the bytes that arrived, so it proves the large body came
    // through whole on each attempt and still matches its header.
    EXPECT_EQ(got[i].Header("Content-Md5"), util::ContentMD5OfBytes(got[i].body));
  }
}

// A peer answering every request with `head` and then an endless chunked
// body, until the client goes away.
class EndlessBodyPeer {
 public:
  explicit EndlessBodyPeer(std::string head)
      : server_([head = std::move(head), this](http::testpeer::Conn& c) {
          if (!c.ReadRequest()) return;
          // The head comes without its last line break. This write ends that line, adds the
          // transfer encoding and closes the header block with an empty line.
          if (!c.Write(head + "\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
          // Chunk sizes are hexadecimal: "10000" means 65536 bytes. No zero-size chunk is ever
          // sent, so the body has no end. JSON allows blanks before a value, so a parser finds
          // nothing to reject early and only the size limit can stop the read.
          const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
          while (c.Write(chunk)) sent_ += chunk.size();
        }) {}
  std::string endpoint() const { return "http://" + server_.host(); }
  size_t sent() const { return sent_.load(); }

 private:
  // Declared before server_, so the counter exists before the server can run the script and is
  // destroyed only after the server has stopped.
  std::atomic<size_t> sent_{0};
  http::testpeer::ScriptServer server_;
};

TEST_F(ClientCoreTest, EndlessAnswerBodiesAreCutOffWithAClearError) {
  QmxClientConfiguration cfg;
  {  // an error answer: at most 1 MiB is read, and it is still a 500
    EndlessBodyPeer peer("HTTP/1.1 500 Internal Server Error\r\nx-qmx-request-id: rid-e");
    cfg = Config(peer.endpoint());
    // A 500 is normally retried, so the default policy is replaced for this single error answer.
    cfg.Retry = NewBackOffRetryPolicy(0, 0, 0);
    QmxClient client(cfg);
    QmxRequest req;
    req.SetMethod("GET");
    req.SetUri("/b/k");
    QmxResponse resp;
    Status st = client.SendRequest(&req, &resp);
    ASSERT_TRUE(st.IsServiceError()) << st.ToString();
    EXPECT_EQ(st.http_status(), 500);
    // The cut-off body cannot be parsed, so the code says so, while the status and the request id
    // still come from the status line and the headers.
    EXPECT_EQ(st.code(), "MalformedJSON");
    EXPECT_EQ(st.request_id(), "rid-e");
    EXPECT_EQ(st.message(), "error body larger than 1048576 bytes");
  }
  {  // a result read whole: refused past its limit
    EndlessBodyPeer peer("HTTP/1.1 200 OK");
    cfg = Config(peer.endpoint());
    QmxClient client(cfg);
    QmxRequest req;
    req.SetMethod("POST");
    req.SetUri("/b/k");
    req.SetParam("uploads", "");
    QmxResponse resp;
    // This succeeds although the body never ends, so a successful answer is returned before its
    // body is read. The limit applies only when ParseJsonBody reads it.
    ASSERT_TRUE(client.SendRequest(&req, &resp).ok());
    nlohmann::json j;
    // 4 << 20 is 4194304, the number that appears in the error message.
    Status st = resp.ParseJsonBody(&j, 4 << 20);
    EXPECT_TRUE(st.IsCode(ErrorCode::kResourceExhausted)) << st.ToString();
    EXPECT_EQ(st.message(), "response body larger than 4194304 bytes");
  }
}

// The primary endpoint first gets its full four attempts. Only then does a single send go to the
// backup, and its success becomes the result of the whole call.
TEST_F(ClientCoreTest, BackupEndpointGetsOneMoreSendAfterTransientFailure) {
  LoopbackServer primary([](int, const RecordedRequest&) { return Json503(); });
  LoopbackServer backup([](int, const RecordedRequest&) {
    return ScriptedReply{200, {{"Etag", "\"b\""}}, ""};
  });
  QmxClientConfiguration cfg = Config(primary.endpoint());
  cfg.BackupEndpoint = backup.endpoint();
  QmxClient client(cfg);
  QmxRequest req = PutRequest("/b/k", "payload");
  QmxResponse resp;
  ASSERT_TRUE(tav::api::SendRequest(client, &req, &resp).ok());
  ASSERT_EQ(primary.requests().size(), 4u);
  ASSERT_EQ(backup.requests().size(), 1u);
  const RecordedRequest b = backup.requests()[0];
  EXPECT_EQ(b.path, "/b/k");
  EXPECT_EQ(b.body, "payload");
  EXPECT_EQ(b.Header("Host"), backup.host());
  // Same request id, headers rebuilt and signed again for the new host.
  EXPECT_EQ(b.Header("x-qmx-request-id"), primary.requests()[0].Header("x-qmx-request-id"));
  EXPECT_NE(b.Header("Authorization"), primary.requests()[0].Header("Authorization"));

  // A refused connection also moves to the backup.
  QmxClientConfiguration refused =
      Config("127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort()));
  refused.BackupEndpoint = backup.endpoint();
  QmxClient client2(refused);
  QmxRequest req2 = PutRequest("/b/k2", "x");
  ASSERT_TRUE(tav::api::SendRequest(client2, &req2, &resp).ok());
  // The count includes the request from the first half, so the second client added exactly one.
  EXPECT_EQ(backup.requests().size(), 2u);
}

// AccessDenied is a definite answer and not a transient failure, so another endpoint is not asked
// and the error is returned as it is.
TEST_F(ClientCoreTest, BackupEndpointUnusedForOtherErrors) {
  LoopbackServer primary([](int, const RecordedRequest&) {
    return ScriptedReply{403, {}, R"({"code":"AccessDenied"})"};
  });
  LoopbackServer backup([](int, const RecordedRequest&) { return ScriptedReply{}; });
  QmxClientConfiguration cfg = Config(primary.endpoint());
  cfg.BackupEndpoint = backup.endpoint();
  QmxClient client(cfg);
  QmxRequest req = PutRequest("/b/k", "x");
  QmxResponse resp;
  EXPECT_EQ(tav::api::SendRequest(client, &req, &resp).code(), "AccessDenied");
  EXPECT_TRUE(backup.requests().empty());
}

// With the option on, "/b/dir/k" goes out as "/dir/k" even though the host is a plain loopback
// address.
TEST_F(ClientCoreTest, CnameEnabledDropsTheBucketSegment) {
  LoopbackServer server([](int, const RecordedRequest&) { return ScriptedReply{}; });
  QmxClientConfiguration cfg = Config(server.endpoint());
  cfg.CnameEnabled = true;
  QmxClient client(cfg);
  QmxRequest req = PutRequest("/b/dir/k", "x");
  QmxResponse resp;
  ASSERT_TRUE(tav::api::SendRequest(client, &req, &resp).ok());
  EXPECT_EQ(server.requests().at(0).path, "/dir/k");
}

TEST_F(ClientCoreTest, BucketHostEndpointSendsPathWithoutBucket) {
  // The bucket host is reached through a loopback proxy, which sees the
  // absolute request target.
  LoopbackServer proxy([](int, const RecordedRequest&) { return ScriptedReply{}; });
  // CnameEnabled is not set here. The form of the host name alone makes the core leave the bucket
  // out of the path.
  QmxClientConfiguration cfg = Config("http://photos.cdn.tavcloud.com");
  cfg.ProxyUrl = proxy.endpoint();
  QmxClient client(cfg);
  QmxRequest req = PutRequest("/photos/2019/a.jpg", "x");
  QmxResponse resp;
  ASSERT_TRUE(tav::api::SendRequest(client, &req, &resp).ok());
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://photos.cdn.tavcloud.com/2019/a.jpg");
  // The Host header names the bucket host and not the proxy that receives the connection.
  EXPECT_EQ(proxy.requests()[0].Header("Host"), "photos.cdn.tavcloud.com");
}

// GetCnameUri removes the first path segment. An empty URI stays empty, while a path with nothing
// after the bucket becomes "/", with or without a trailing slash.
TEST(DispatchTest, CnameRules) {
  EXPECT_EQ(tav::api::GetCnameUri(""), "");
  EXPECT_EQ(tav::api::GetCnameUri("/photos/2019/a.jpg"), "/2019/a.jpg");
  EXPECT_EQ(tav::api::GetCnameUri("/photos"), "/");
  EXPECT_EQ(tav::api::GetCnameUri("/b/"), "/");
  EXPECT_TRUE(tav::api::IsCnameLikeHost("b.cdn.tavcloud.com"));
  // Scheme, port and letter case do not matter for the match.
  EXPECT_TRUE(tav::api::IsCnameLikeHost("https://B.CDN.TavCloud.com:8443"));
  EXPECT_FALSE(tav::api::IsCnameLikeHost("tav-bj.tavcloud.com"));
  // The domain must end the host name; finding it at the start or in the middle is not enough.
  EXPECT_FALSE(tav::api::IsCnameLikeHost("cdn.tavcloud.com.evil.example"));
  EXPECT_FALSE(tav::api::IsCnameLikeHost("127.0.0.1:9000"));
}

TEST(DefaultsTest, UserAgentAndRetryPolicy) {
  const std::string& ua = DEFAULT_USER_AGENT();
  // rfind with position 0 can match only at the start, so this is a prefix check that does not
  // scan the rest of the string.
  EXPECT_EQ(ua.rfind("qmx-sdk-cpp/0.9.21/", 0), 0u) << ua;
  EXPECT_NE(ua.find("/linux/"), std::string::npos) << ua;
  // The cast gives null if the default policy is of another type, and the assertion stops the test
  // before p is used. Three retries match the four attempts seen in the tests above.
  auto* p = dynamic_cast<const BackOffRetryPolicy*>(DEFAULT_RETRY_POLICY().get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->MaxErrorRetry(), 3);
}

}  // namespace
}  // namespace fl::qmx
