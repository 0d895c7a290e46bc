// Exchanges against scripted loopback peers, with redirects disabled (the
// worker's set-up): what goes on the wire, what comes back, the shared pool,
// and how bad peers and slow peers end.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "qmx/http/http.h"
#include "qmx/http/script_server.h"
#include "qmx/http/transport_options.h"

namespace fl::qmx::http {
namespace {

using std::chrono::milliseconds;
using testpeer::Answer;
using testpeer::Conn;
using testpeer::KeepAlive;
using testpeer::RawRequest;
using testpeer::ScriptServer;

// The tests share one process-wide client, so its settings outlive a single test. Limits are
// therefore put back to their defaults both before and after each test, and a test that shortens
// them cannot affect the next one.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first call in the process fixes the redirect policy, so repeating it for each test
    // changes nothing, and a test behaves the same when it runs alone.
    InitClient(true);
    SetTransportLimitsForTesting(TransportLimits{});
  }
  void TearDown() override { SetTransportLimitsForTesting(TransportLimits{}); }

  // The timeout of 30 is in seconds and covers the whole exchange. It is long enough that the
  // shorter limits set by individual tests are the ones that end an exchange.
  static Request Make(const ScriptServer& s, const std::string& method, const std::string& uri) {
    Request r;
    r.SetEndpoint(s.host());
    r.SetMethod(method);
    r.SetUri(uri);
    r.SetTimeout(30);
    return r;
  }

  // Call this before Execute. Waiting for headers and waiting for progress are both cut to 300 ms,
  // so tests of stuck peers finish well inside the few seconds they allow.
  static void ShortTimeouts() {
    TransportLimits l;
    l.connect_timeout = milliseconds(2000);
    l.response_header_timeout = milliseconds(300);
    l.stall_timeout = milliseconds(300);
    SetTransportLimitsForTesting(l);
  }
};

// A reader that hands out a fixed text in small pieces, like a network
// source would.
class TrickleReader final : public ReadCloser {
 public:
  // With the default status the reader ends normally. Any other status is returned once the text
  // has been handed out, which imitates a source that breaks part way through.
  explicit TrickleReader(std::string data, Status fail_at_end = Status::OK())
      : data_(std::move(data)), fail_(std::move(fail_at_end)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Zero bytes mean the end of the body. Neither outcome changes any state, so further reads
    // repeat the same end or the same error.
    if (pos_ == data_.size()) {
      if (!fail_.ok()) return fail_;
      return size_t{0};
    }
    // At most seven bytes go out per call, whatever the buffer holds. A text of 36 bytes takes six
    // reads, five of seven bytes and one of a single byte, so the sender has to cope with short
    // reads.
    size_t k = std::min({n, size_t{7}, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override {}

 private:
  std::string data_;
  // It stays between 0 and the size of data_, because each read adds no more than what is left.
  size_t pos_ = 0;
  Status fail_;
};

using Log = testpeer::RequestLog;

// The declared length selects the framing: zero or more gives Content-Length, and -1 with a body
// attached gives chunked encoding. Without a body, POST still announces length 0, while GET and
// DELETE send no length at all.
TEST_F(ExchangeTest, RequestBodiesAsReceived) {
  Log got;
  ScriptServer s(KeepAlive([&](const RawRequest& r) {
    got.Add(r);
    return Answer(200, "OK", "");
  }));
  const std::string payload = "0123456789abcdefghijklmnopqrstuvwxyz";

  struct Case {
    const char* name;
    const char* method;
    // -1 stands for an unknown length. A length below the reader's size sends just that prefix:
    // with 10, the peer gets "0123456789" out of the 36 bytes.
    int64_t length;
    bool attach;
    const char* want_content_length;  // nullptr: header must be absent
    bool want_chunked;
    std::string want_body;
  } cases[] = {
      {"known length", "PUT", static_cast<int64_t>(payload.size()), true, "36", false, payload},
      {"prefix of a longer stream", "PUT", 10, true, "10", false, payload.substr(0, 10)},
      {"chunked", "PUT", -1, true, nullptr, true, payload},
      {"chunked POST", "POST", -1, true, nullptr, true, payload},
      {"length 0 with a stream", "PUT", 0, true, "0", false, ""},
      {"POST without body", "POST", 0, false, "0", false, ""},
      {"GET without body", "GET", 0, false, nullptr, false, ""},
      {"DELETE without body", "DELETE", 0, false, nullptr, false, ""},
  };
  // Requests run one after another and each is logged once, so this index ties a case to the
  // request the peer saw for it.
  size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = Make(s, c.method, "/b/k");
    if (c.attach) r.SetBody(std::make_shared<TrickleReader>(payload));
    r.SetLength(c.length);
    // A stale length header from the caller must not reach the wire.
    r.SetHeader("Content-Length", "999");
    auto resp = Execute(r);
    ASSERT_TRUE(resp.ok()) << resp.status().ToString();
    EXPECT_EQ(resp->StatusCode(), 200);
    // Reading to the end also lets the connection return to the pool, which the single accepted
    // connection checked at the end of the test depends on.
    EXPECT_EQ(*ReadAll(*resp->Body()), "");
    RawRequest seen = got.At(i++);
    EXPECT_EQ(seen.method, c.method);
    auto cl = seen.Header("Content-Length");
    if (c.want_content_length) {
      ASSERT_TRUE(cl.has_value());
      EXPECT_EQ(*cl, c.want_content_length);
    } else {
      // The text after << is evaluated only when the check fails, so the value is dereferenced
      // only when there is one.
      EXPECT_FALSE(cl.has_value()) << *cl;
    }
    EXPECT_EQ(seen.chunked, c.want_chunked);
    EXPECT_EQ(seen.body, c.want_body);
    // The raw head is searched as well, since a second Content-Length line could be hidden by a
    // lookup that returns one value.
    EXPECT_EQ(seen.head.find("Content-Length: 999"), std::string::npos);
    // Nothing the caller did not ask for.
    EXPECT_FALSE(seen.Header("Accept").has_value());
    EXPECT_FALSE(seen.Header("Expect").has_value());
    EXPECT_FALSE(seen.Header("Content-Type").has_value());
  }
  // Everything above went over one connection.
  EXPECT_EQ(s.accepted(), 1);
}

// The path and the parameters are escaped by different rules. In the path a space, "?", "#" and
// "%" are encoded, while slashes and ".." go out unchanged. In a parameter value the slash is
// encoded too, so "dir/sub dir" becomes "dir%2Fsub%20dir".
TEST_F(ExchangeTest, WireTargetHostAndHeadersAsWritten) {
  Log got;
  ScriptServer s(KeepAlive([&](const RawRequest& r) {
    got.Add(r);
    return Answer(200, "OK", "");
  }));
  Request r = Make(s, "GET", "/b/a b/x?y#z%/../c");
  r.SetParam("prefix", "dir/sub dir");
  r.SetParam("uploads", "");
  r.SetHeader("x-qmx-date", "20240101T000000Z");
  r.SetHeader("X-Mixed-CASE", "v");
  r.SetHeader("x-empty", "");
  // The Host sent must come from the endpoint, so this value is expected to be dropped, not added
  // as a second line.
  r.SetHeader("Host", "spoofed.example.com");
  auto resp = Execute(r);
  ASSERT_TRUE(resp.ok()) << resp.status().ToString();
  resp->Body()->Close();
  RawRequest seen = got.At(0);
  // Splitting at the first "?" works because the one inside the path arrives as %3F.
  std::string path = seen.target.substr(0, seen.target.find('?'));
  EXPECT_EQ(path, "/b/a%20b/x%3Fy%23z%25/../c");
  std::string query = seen.target.substr(seen.target.find('?') + 1);
  // Each parameter is searched for separately, so the test does not depend on their order.
  EXPECT_NE(query.find("prefix=dir%2Fsub%20dir"), std::string::npos) << query;
  EXPECT_NE(query.find("uploads="), std::string::npos) << query;
  EXPECT_EQ(*seen.Header("Host"), s.host());
  // Matching the raw line between its line breaks checks the spelling of the name, which a lookup
  // ignoring case would not show.
  EXPECT_NE(seen.head.find("\r\nx-qmx-date: 20240101T000000Z\r\n"), std::string::npos) << seen.head;
  EXPECT_NE(seen.head.find("\r\nX-Mixed-CASE: v\r\n"), std::string::npos) << seen.head;
  // libcurl drops a header given as a name and colon with nothing after it, so a header with an
  // empty value needs its own form to reach the peer.
  EXPECT_TRUE(seen.Header("x-empty").has_value());
  EXPECT_EQ(seen.head.find("spoofed"), std::string::npos);
}

// A raw target replaces both the path and the parameters. It is meant for URLs whose exact bytes
// matter, such as signed ones, where even encoding "+" or reordering parameters would change what
// was signed.
TEST_F(ExchangeTest, RawTargetGoesOutAsWritten) {
  Log got;
  ScriptServer s(KeepAlive([&](const RawRequest& r) {
    got.Add(r);
    return Answer(200, "OK", "");
  }));
  struct Case {
    const char* raw;
    const char* wire;
  } cases[] = {
      // Escapes, "+" and parameter order and repeats of a signed URL stay.
      {"/a%2Fb/c+d?x=2&x=1&sig=ab%2Bc+d&e", "/a%2Fb/c+d?x=2&x=1&sig=ab%2Bc+d&e"},
      {"/?", "/?"},
      {"/../x/./y", "/../x/./y"},
      // Only bytes a request line cannot hold are encoded.
      {"/a b/\xc3\xa9?q=\"v\"|#", "/a%20b/%C3%A9?q=%22v%22%7C%23"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The path and the parameter set here must not show up on the wire; the comparison with the
    // whole target below would catch them.
    Request r = Make(s, "GET", "/ignored");
    r.SetParam("ignored", "1");
    r.SetRawTarget(cases[i].raw);
    auto resp = Execute(r);
    ASSERT_TRUE(resp.ok()) << cases[i].raw << ": " << resp.status().ToString();
    resp->Body()->Close();
    EXPECT_EQ(got.At(i).target, cases[i].wire) << cases[i].raw;
  }
}

// Each of these requests has to fail before anything is sent. The peer would answer 200 to
// whatever reached it, so its count tells a refusal on the client's side from a failure later on.
TEST_F(ExchangeTest, RefusesRequestsThatCannotBeSentSafely) {
  std::atomic<int> requests{0};
  ScriptServer s(KeepAlive([&](const RawRequest&) {
    requests++;
    return Answer(200, "OK", "");
  }));
  struct Case {
    const char* name;
    // Changes one thing in an otherwise valid PUT, so the refusal can be put down to that change.
    std::function<void(Request&)> spoil;
  } cases[] = {
      {"CRLF in a header value", [](Request& r) { r.SetHeader("x-a", "v\r\nEvil: 1"); }},
      {"bad header name", [](Request& r) { r.SetHeader("bad name", "v"); }},
      {"bad method", [](Request& r) { r.SetMethod("GET /x HTTP/1.1\r\n"); }},
      {"unknown protocol", [](Request& r) { r.SetProtocol("file"); }},
      {"host with a path", [](Request& r) { r.SetHost("127.0.0.1/evil"); }},
      {"length without a body", [](Request& r) { r.SetLength(10); }},
      {"raw target without a leading slash", [](Request& r) { r.SetRawTarget("x?y"); }},
  };
  for (const auto& c : cases) {
    Request r = Make(s, "PUT", "/b/k");
    c.spoil(r);
    auto resp = Execute(r);
    EXPECT_FALSE(resp.ok()) << c.name;
  }
  // A failed result alone would not prove that nothing was sent; the peer's own count does.
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(ExchangeTest, RequestBodyFaultsFailTheExchange) {
  ScriptServer s(KeepAlive([](const RawRequest&) { return Answer(200, "OK", ""); }));
  ShortTimeouts();
  Request r = Make(s, "PUT", "/b/k");
  // The reader ends after 5 bytes although 100 are announced. The peer would go on waiting for the
  // other 95, so the client must end the exchange itself, and its message names both numbers.
  r.SetBody(std::make_shared<TrickleReader>("short"));
  r.SetLength(100);
  auto resp = Execute(r);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.status().message(), "http: ContentLength=100 with Body length 5");

  Request r2 = Make(s, "PUT", "/b/k");
  // The reader's own error has to come back word for word, so the caller learns why the upload
  // stopped and does not get a general transport error.
  r2.SetBody(std::make_shared<TrickleReader>("abc", Status::Error("source read failed")));
  // With an unknown length there is no mismatch to report, which leaves the reader's error as the
  // only cause.
  r2.SetLength(-1);
  auto resp2 = Execute(r2);
  ASSERT_FALSE(resp2.ok());
  EXPECT_EQ(resp2.status().message(), "source read failed");
}

TEST_F(ExchangeTest, ExpectContinueIsSentButNotWaitedFor) {
  // The peer never sends "100 Continue"; it only answers after the body.
  Log got;
  // The answer is written after the complete request has been read, so a client that held its body
  // back for an interim answer would get nothing.
  ScriptServer s([&](Conn& c) {
    auto req = c.ReadRequest(milliseconds(3000));
    if (!req) return;
    got.Add(*req);
    c.Write(Answer(200, "OK", ""));
  });
  // Far below libcurl's usual one-second wait: a wait would fail the exchange.
  TransportLimits l;
  l.response_header_timeout = milliseconds(500);
  l.stall_timeout = milliseconds(500);
  SetTransportLimitsForTesting(l);
  // The body is large enough to take many reads and writes, so the test covers a whole upload and
  // not just one packet.
  const std::string payload(300000, 'x');
  Request r = Make(s, "PUT", "/b/k");
  r.SetHeader("Expect", "100-continue");
  r.SetBody(std::make_shared<MemoryReader>(payload));
  r.SetLength(static_cast<int64_t>(payload.size()));
  auto resp = Execute(r);
  ASSERT_TRUE(resp.ok()) << resp.status().ToString();
  EXPECT_EQ(resp->StatusCode(), 200);
  // The bound lies under one second, so an exchange that sat out libcurl's usual wait could not
  // pass.
  EXPECT_LT(resp->ElapsedTime(), std::chrono::milliseconds(900));
  RawRequest seen = got.At(0);
  EXPECT_EQ(*seen.Header("Expect"), "100-continue");
  EXPECT_EQ(seen.body.size(), payload.size());
}

// The 100 answer must be skipped and not taken for the result. The peer reads the head first,
// sends the interim answer and only then reads the body, and it echoes the body in a header to
// prove that it arrived.
TEST_F(ExchangeTest, InterimContinueBeforeTheFinalAnswer) {
  ScriptServer s([&](Conn& c) {
    auto head = c.ReadHead();
    if (!head) return;
    c.Write("HTTP/1.1 100 Continue\r\n\r\n");
    std::string body;
    // The five bytes match the length announced for "hello".
    c.ReadExactly(5, &body);
    c.Write(Answer(201, "Created", "", "X-Got: " + body + "\r\n"));
  });
  Request r = Make(s, "PUT", "/b/k");
  r.SetHeader("Expect", "100-continue");
  r.SetBody(std::make_shared<MemoryReader>("hello"));
  r.SetLength(5);
  auto resp = Execute(r);
  ASSERT_TRUE(resp.ok()) << resp.status().ToString();
  EXPECT_EQ(resp->StatusCode(), 201);
  EXPECT_EQ(resp->StatusText(), "201 Created");
  EXPECT_EQ(resp->GetHeader("x-got"), "hello");
}

// Header lookups ignore case, and when a name is repeated with different case the first value
// wins, here "red" over "blue".
TEST_F(ExchangeTest, ResponseStatusAndHeaders) {
  ScriptServer s(KeepAlive([](const RawRequest&) {
    return std::string(
        "HTTP/1.1 404 Not Found\r\n"
        "content-md5: abc==\r\n"
        "x-qmx-request-id: rid-1\r\n"
        "X-QMX-META-COLOR: red\r\n"
        "x-qmx-meta-color: blue\r\n"
        "Content-Length: 11\r\n\r\n"
        "{\"code\":1}\n");
  }));
  auto resp = Execute(Make(s, "GET", "/b/k"));
  ASSERT_TRUE(resp.ok()) << resp.status().ToString();
  EXPECT_EQ(resp->StatusCode(), 404);
  EXPECT_EQ(resp->StatusText(), "404 Not Found");
  EXPECT_EQ(resp->Protocol(), "HTTP/1.1");
  // The body is ten characters of JSON and a line break, which makes the 11 bytes announced.
  EXPECT_EQ(resp->ContentLength(), 11);
  EXPECT_GT(resp->ElapsedTime().count(), 0);
  EXPECT_EQ(resp->GetHeader("X-Qmx-Request-Id"), "rid-1");
  EXPECT_EQ(resp->GetHeader("X-QMX-REQUEST-ID"), "rid-1");
  EXPECT_EQ(resp->GetHeader("x-qmx-meta-color"), "red");
  // The collected headers use one spelling, with a capital at the start of each part between
  // dashes, so "content-md5" is stored as "Content-Md5".
  auto all = resp->GetHeaders();
  EXPECT_EQ(all["Content-Md5"], "abc==");
  EXPECT_EQ(all["X-Qmx-Request-Id"], "rid-1");
  EXPECT_EQ(all["X-Qmx-Meta-Color"], "red");
  EXPECT_EQ(*ReadAll(*resp->Body()), "{\"code\":1}\n");

  // HEAD: the length of what a GET would give, and no body.
  auto head = Execute(Make(s, "HEAD", "/b/k"));
  ASSERT_TRUE(head.ok()) << head.status().ToString();
  // The length describes what a GET would return, so it must not be used to decide how many bytes
  // to read from a HEAD answer.
  EXPECT_EQ(head->ContentLength(), 11);
  EXPECT_EQ(*ReadAll(*head->Body()), "");
}

TEST_F(ExchangeTest, RedirectIsTheResultWhenDisabledWhateverLaterCallsSay) {
  InitClient(false);  // too late: the first call fixed the policy
  std::atomic<int> requests{0};
  ScriptServer s(KeepAlive([&](const RawRequest&) {
    requests++;
    return Answer(307, "Temporary Redirect", "", "Location: /elsewhere\r\n");
  }));
  auto resp = Execute(Make(s, "GET", "/b/k"));
  ASSERT_TRUE(resp.ok()) << resp.status().ToString();
  EXPECT_EQ(resp->StatusCode(), 307);
  EXPECT_EQ(resp->GetHeader("Location"), "/elsewhere");
  // A client that followed the Location header would have come back to this peer a second time,
  // since the location is on the same host.
  EXPECT_EQ(requests.load(), 1);
}

// A body made on the fly: byte i is i % 251. Pieces are cut from one
// precomputed run so making and checking them costs little.
const std::string& PatternRun() {
  // Built once on first use. Both the peer's thread and the test's thread read it, and C++ makes
  // the initialization of a local static safe between threads. It lives until the process ends, so
  // views into it stay valid.
  static const std::string run = [] {
    // The extra 251 bytes leave room for a full 1 MiB piece from any starting point between 0 and
    // 250.
    std::string r((1 << 20) + 251, '\0');
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>(i % 251);
    return r;
  }();
  return run;
}
// The run repeats every 251 bytes, so a piece of the body at any offset equals the piece at the
// offset's remainder. For offset 262144 the remainder is 100, and the view starts at byte 100.
std::string_view PatternChunk(uint64_t offset, size_t n) {
  return std::string_view(PatternRun()).substr(offset % 251, n);  // n <= 1 MiB
}

// Gives the highest resident size the process has reached so far, in kB, or -1 when the line
// cannot be found.
long PeakRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The label takes six characters. stol skips the blanks after it and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Shows that Execute returns once the headers are in, and that the body is then pulled by the
// reader. The peer's counter shows how far it got while nobody read, and the growth in peak memory
// shows whether the body was held whole.
TEST_F(ExchangeTest, LargeBodyIsStreamedWithBoundedMemory) {
  constexpr uint64_t kSize = 1ull << 30;
  // Written by the peer's thread and read by the test while the transfer is still going on, hence
  // atomic.
  std::atomic<uint64_t> sent{0};
  ScriptServer s([&](Conn& c) {
    if (!c.ReadRequest()) return;
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"))
      return;
    // 1 GiB divides evenly into 4096 steps of this size, so the peer sends exactly the announced
    // length.
    const size_t step = 256 * 1024;
    for (uint64_t off = 0; off < kSize; off += step) {
      if (!c.Write(PatternChunk(off, step))) return;
      sent += step;
    }
  });
  // A peak never falls, so it has to be taken before the exchange; the difference afterwards is
  // the growth.
  long rss_before = PeakRssKb();
  auto resp = Execute(Make(s, "GET", "/b/big"));
  ASSERT_TRUE(resp.ok()) << resp.status().ToString();
  EXPECT_EQ(resp->ContentLength(), static_cast<int64_t>(kSize));
  // The headers are in before the body is read, and while nobody reads the
  // peer is held back by the pause plus the socket buffers only.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_LT(sent.load(), 48ull << 20);

  // The buffer is 1 MiB because a comparison piece cannot be longer than that.
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  bool pattern_ok = true;
  for (;;) {
    auto n = resp->Body()->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.ok()) << n.status().ToString();
    if (*n == 0) break;
    // After the first mismatch the comparing stops but the reading goes on, so the total length is
    // still checked.
    if (pattern_ok && PatternChunk(total, *n) != std::string_view(buf.data(), *n))
      pattern_ok = false;
    total += *n;
  }
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(pattern_ok);
  resp->Body()->Close();
  long rss_after = PeakRssKb();
  // Rules out the -1 of a failed lookup, which would make the difference meaningless.
  ASSERT_GT(rss_before, 0);
  // Holding the body whole would add a gigabyte; the allowance covers the
  // pause buffer, libcurl's buffers and allocator slack (sanitizer builds
  // keep freed blocks around for a while).
  EXPECT_LT(rss_after - rss_before, 128 * 1024)
      << "peak RSS grew by " << (rss_after - rss_before) << " kB";
}

TEST_F(ExchangeTest, ConnectionsAreReusedAcrossThreads) {
  // The peer answers with the target it was asked for, so an answer delivered to the wrong thread
  // would show up as a wrong body.
  ScriptServer s(KeepAlive([](const RawRequest& r) { return Answer(200, "OK", r.target); }));
  auto before = GetTransportCounters();
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  // All threads of a wave are joined before it returns, so the second wave starts with no exchange
  // in progress.
  auto run = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string uri = "/b/" + std::to_string(t) + "-" + std::to_string(i);
          auto resp = Execute(Make(s, "GET", uri));
          // Reading the body to its end matters beyond the comparison: a connection with an unread
          // answer could not be reused.
          if (!resp.ok() || *ReadAll(*resp->Body()) != uri) failures++;
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  run();
  run();
  EXPECT_EQ(failures.load(), 0);
  // 400 exchanges from 16 threads in two waves; the second wave finds the
  // first wave's connections in the pool.
  EXPECT_LE(s.accepted(), kThreads);
  auto after = GetTransportCounters();
  // The counters belong to the shared client and include earlier tests, so differences are
  // compared: 2 * 8 * 25 = 400 exchanges.
  EXPECT_EQ(after.exchanges - before.exchanges, 2u * kThreads * kEach);
  EXPECT_EQ(after.new_connections - before.new_connections, static_cast<uint64_t>(s.accepted()));
}

// The good peer is used before and after a failure at another peer. Its connection has to survive,
// both by its count of accepted connections and by not having seen a close.
TEST_F(ExchangeTest, TransportErrorKeepsOtherIdleConnections) {
  std::atomic<bool> first_closed{false};
  std::atomic<int> conn_no{0};
  ScriptServer good([&](Conn& c) {
    int me = conn_no++;
    while (auto req = c.ReadRequest()) {
      if (!c.Write(Answer(200, "OK", "fine"))) break;
    }
    // Only the first connection is of interest, and only if the client was the side that closed
    // it.
    if (me == 0 && c.peer_closed()) first_closed = true;
  });
  ScriptServer junk([](Conn& c) {
    if (c.ReadRequest()) c.Write("this is not http\r\n\r\n");
  });
  ASSERT_EQ(*ReadAll(*Execute(Make(good, "GET", "/a"))->Body()), "fine");
  ASSERT_EQ(*ReadAll(*Execute(Make(good, "GET", "/a"))->Body()), "fine");
  EXPECT_EQ(good.accepted(), 1);

  auto bad = Execute(Make(junk, "GET", "/a"));
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.status().message().empty());

  // The failure costs only its own connection: the other host's idle one is
  // reused.
  ASSERT_EQ(*ReadAll(*Execute(Make(good, "GET", "/a"))->Body()), "fine");
  EXPECT_EQ(good.accepted(), 1);
  EXPECT_FALSE(first_closed.load());
}

// An error status on a GET leaves the connection in the pool, but a refused PUT gives it up even
// after its answer has been read completely. The next GET therefore opens a second connection.
TEST_F(ExchangeTest, RefusedWriteDropsOnlyItsOwnConnection) {
  ScriptServer s(KeepAlive([](const RawRequest& r) {
    if (r.method == "PUT") return Answer(403, "Forbidden", "{\"code\":\"AccessDenied\"}");
    if (r.target == "/missing") return Answer(404, "Not Found", "");
    return Answer(200, "OK", "ok");
  }));
  auto get = [&](const std::string& uri) {
    auto resp = Execute(Make(s, "GET", uri));
    // A fatal check returns from the lambda and not from the test, and it compiles here because
    // the lambda returns nothing.
    ASSERT_TRUE(resp.ok());
    ReadAll(*resp->Body()).status().IgnoreError();
  };
  get("/a");
  get("/missing");  // a failed GET keeps the pool
  EXPECT_EQ(s.accepted(), 1);

  Request put = Make(s, "PUT", "/b/k");
  put.SetBody(std::make_shared<MemoryReader>("data"));
  put.SetLength(4);
  auto resp = Execute(put);
  ASSERT_TRUE(resp.ok()) << resp.status().ToString();
  EXPECT_EQ(resp->StatusCode(), 403);
  EXPECT_EQ(*ReadAll(*resp->Body()), "{\"code\":\"AccessDenied\"}");
  get("/a");
  // One connection served both GETs and the PUT; the second one is for the GET after the refusal.
  EXPECT_EQ(s.accepted(), 2);
}

// Faults in the status line or the headers fail Execute. Faults in the body appear after Execute
// has already succeeded, so a caller must check the reads too.
TEST_F(ExchangeTest, BadPeersEndWithAnError) {
  ShortTimeouts();
  struct Case {
    const char* name;
    std::string answer;     // written after the request, then the connection closes
    bool execute_fails;     // else the body read fails
    std::string body = "";  // when neither fails: the body expected
  } cases[] = {
      {"junk instead of HTTP", "garbage garbage garbage\r\n\r\n", true},
      {"closed without an answer", "", true},
      {"half a status line", "HTTP/1.1 20", true},
      {"broken chunking",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n", false},
      {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       false},
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", false},
      {"absurd Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nx", true},
      {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nx", true},
      {"headers past 1 MiB",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             // Each of the 1100 lines carries 1000 bytes of padding, which makes 1,100,000 bytes
             // before names are counted, more than the 1,048,576 of 1 MiB.
             std::string h;
             for (int i = 0; i < 1100; ++i)
               h += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
             return h;
           }() +
           "Content-Length: 0\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own peer, which answers one request and then lets the connection close,
    // so a short answer really ends there.
    ScriptServer s([&](Conn& conn) {
      if (conn.ReadRequest()) conn.Write(c.answer);
    });
    auto start = std::chrono::steady_clock::now();
    auto resp = Execute(Make(s, "GET", "/b/k"));
    if (c.execute_fails) {
      EXPECT_FALSE(resp.ok());
      if (!resp.ok()) {
        EXPECT_FALSE(resp.status().message().empty());
      }
    } else {
      ASSERT_TRUE(resp.ok()) << resp.status().ToString();
      auto body = ReadAll(*resp->Body());
      EXPECT_FALSE(body.ok());
      // The error stays.
      char b[4];
      EXPECT_FALSE(resp->Body()->Read(b, sizeof(b)).ok());
    }
    // Far above the 300 ms limits, so this catches a client that hangs and not one that is a
    // little slow.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

// With no length and no chunking, the close of the connection marks the end of the body. The
// length is then reported as -1 and the close is no error.
TEST_F(ExchangeTest, BodyWithoutLengthReadsToClose) {
  ScriptServer s([](Conn& c) {
    if (c.ReadRequest()) c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end");
  });
  auto resp = Execute(Make(s, "GET", "/b/k"));
  ASSERT_TRUE(resp.ok()) << resp.status().ToString();
  EXPECT_EQ(resp->ContentLength(), -1);
  EXPECT_EQ(*ReadAll(*resp->Body()), "until the end");
}

// Each block isolates one limit: waiting for headers, a stall in the body, the limit on the whole
// exchange and a refused connection. The slow reader is the counterexample that must not time out.
TEST_F(ExchangeTest, TimeOuts) {
  ShortTimeouts();
  using Clock = std::chrono::steady_clock;

  {
    SCOPED_TRACE("no response headers");
    ScriptServer s([](Conn& c) {
      if (c.ReadRequest()) c.Hold();
    });
    auto start = Clock::now();
    auto resp = Execute(Make(s, "GET", "/b/k"));
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(resp.status().message().find("response headers"), std::string::npos)
        << resp.status().message();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
  {
    SCOPED_TRACE("peer stops in the middle of the body");
    ScriptServer s([](Conn& c) {
      if (!c.ReadRequest()) return;
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst part");
      c.Hold();
    });
    auto resp = Execute(Make(s, "GET", "/b/k"));
    ASSERT_TRUE(resp.ok()) << resp.status().ToString();
    auto start = Clock::now();
    char buf[100];
    // The read returns the ten bytes that have arrived and does not wait to fill the buffer, so
    // data received before the stall is not lost.
    auto n = resp->Body()->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "first part");
    // Nothing more is coming, so this read waits for the stall limit and then reports it.
    auto again = resp->Body()->Read(buf, sizeof(buf));
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.status().message().find("no data transferred"), std::string::npos)
        << again.status().message();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
  {
    SCOPED_TRACE("a slow reader is not a stalled peer");
    ScriptServer s([](Conn& c) {
      // The body is 3 MiB, so a good part of it can still be under way when the reader pauses.
      if (c.ReadRequest()) c.Write(Answer(200, "OK", std::string(3 << 20, 'z')));
    });
    auto resp = Execute(Make(s, "GET", "/b/k"));
    ASSERT_TRUE(resp.ok()) << resp.status().ToString();
    std::this_thread::sleep_for(milliseconds(600));  // twice the stall limit
    // The pause came from the reading side, so that time must not count towards the stall limit,
    // and the complete body has to arrive.
    auto body = ReadAll(*resp->Body());
    ASSERT_TRUE(body.ok()) << body.status().ToString();
    EXPECT_EQ(body->size(), 3u << 20);
  }
  {
    SCOPED_TRACE("whole-exchange limit while the peer trickles");
    ScriptServer s([](Conn& c) {
      if (!c.ReadRequest()) return;
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      // The full body would take about 50 seconds. A byte every 50 ms stays well under the 300 ms
      // stall limit, which leaves the limit on the whole exchange as the one to end it.
      for (int i = 0; i < 1000; ++i) {
        if (!c.Write("x")) return;
        std::this_thread::sleep_for(milliseconds(50));
      }
    });
    Request r = Make(s, "GET", "/b/k");
    r.SetTimeout(1);
    // Timed from before Execute, because the limit covers the exchange from its beginning and not
    // just the reading of the body.
    auto start = Clock::now();
    auto resp = Execute(r);
    ASSERT_TRUE(resp.ok()) << resp.status().ToString();
    auto body = ReadAll(*resp->Body());
    ASSERT_FALSE(body.ok());
    EXPECT_NE(body.status().message().find("timed out"), std::string::npos)
        << body.status().message();
    auto took = Clock::now() - start;
    // The lower bound shows that the exchange ran up to its limit of one second, with 50 ms of
    // tolerance, and was not ended early by another one.
    EXPECT_GE(took, milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  {
    SCOPED_TRACE("connection refused");
    int port;
    {
      // The peer lives just long enough to be given a port. Once it is gone nobody listens there,
      // so a connection to that port is refused.
      ScriptServer gone([](Conn&) {});
      port = gone.port();
    }
    Request r;
    r.SetEndpoint("127.0.0.1:" + std::to_string(port));
    r.SetMethod("GET");
    r.SetUri("/");
    auto resp = Execute(r);
    ASSERT_FALSE(resp.ok());
    EXPECT_FALSE(resp.status().message().empty());
  }
}

TEST_F(ExchangeTest, StalledUploadFails) {
  ShortTimeouts();
  // The peer reads the request head and then nothing: once the socket
  // buffers are full no byte moves.
  ScriptServer s([](Conn& c) {
    // The connection stays open but is no longer read, so the client sees neither an error nor a
    // close, only a lack of progress.
    if (c.ReadHead()) c.Freeze();
  });
  Request r = Make(s, "PUT", "/b/k");
  // 64 MiB is meant to exceed what the socket buffers on both sides take in, because a body that
  // fitted into them would look as if it had been sent.
  const size_t size = 64u << 20;
  r.SetBody(std::make_shared<MemoryReader>(std::string(size, 'u')));
  r.SetLength(static_cast<int64_t>(size));
  auto start = std::chrono::steady_clock::now();
  auto resp = Execute(r);
  ASSERT_FALSE(resp.ok());
  // An upload without progress ends under the same rule, and with the same words, as a download
  // that stalls.
  EXPECT_NE(resp.status().message().find("no data transferred"), std::string::npos)
      << resp.status().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Both exchanges name the same origin, and only the first names a proxy. The second must go out
// directly, so neither the proxy setting nor the proxied connection may carry over through the
// pool.
TEST_F(ExchangeTest, ProxyBelongsToItsRequest) {
  Log proxied, direct;
  ScriptServer proxy(KeepAlive([&](const RawRequest& r) {
    proxied.Add(r);
    return Answer(200, "OK", "via proxy");
  }));
  ScriptServer origin(KeepAlive([&](const RawRequest& r) {
    direct.Add(r);
    return Answer(200, "OK", "direct");
  }));
  Request r = Make(origin, "GET", "/b/k");
  r.SetProxyUrl("http://" + proxy.host());
  auto via = Execute(r);
  ASSERT_TRUE(via.ok()) << via.status().ToString();
  EXPECT_EQ(*ReadAll(*via->Body()), "via proxy");
  ASSERT_EQ(proxied.All().size(), 1u);
  // A request through an HTTP proxy carries the full URL as its target, while the Host header
  // still names the origin.
  EXPECT_EQ(proxied.All()[0].target, "http://" + origin.host() + "/b/k");
  EXPECT_EQ(*proxied.All()[0].Header("Host"), origin.host());

  auto plain = Execute(Make(origin, "GET", "/b/k"));
  ASSERT_TRUE(plain.ok()) << plain.status().ToString();
  EXPECT_EQ(*ReadAll(*plain->Body()), "direct");
  // The proxy's count is unchanged and the origin has seen one request, so the first exchange did
  // not reach the origin and the second did not touch the proxy.
  EXPECT_EQ(proxied.All().size(), 1u);
  EXPECT_EQ(direct.All().size(), 1u);
}

TEST_F(ExchangeTest, ClosingABodyEarlyIsSafe) {
  ScriptServer s(
      KeepAlive([](const RawRequest&) { return Answer(200, "OK", std::string(4 << 20, 'q')); }));
  auto resp = Execute(Make(s, "GET", "/b/k"));
  ASSERT_TRUE(resp.ok());
  char buf[10];
  // Takes at most ten bytes of a 4 MiB answer, so the body is closed with nearly all of it
  // outstanding.
  ASSERT_TRUE(resp->Body()->Read(buf, sizeof(buf)).ok());
  resp->Body()->Close();
  // A second close must do no harm, and reading afterwards gives an error, not the zero bytes that
  // would pass for a normal end.
  resp->Body()->Close();
  EXPECT_FALSE(resp->Body()->Read(buf, sizeof(buf)).ok());
  // The unfinished connection is not handed to the next exchange.
  auto next = Execute(Make(s, "GET", "/b/k"));
  ASSERT_TRUE(next.ok()) << next.status().ToString();
  auto body = ReadAll(*next->Body());
  ASSERT_TRUE(body.ok());
  // Bytes left over from the abandoned answer would change the size or break the parsing, so the
  // full 4 MiB shows that the new exchange started clean.
  EXPECT_EQ(body->size(), 4u << 20);
  EXPECT_EQ(s.accepted(), 2);
}

}  // namespace
}  // namespace fl::qmx::http
