// Randomly damaged answers: every exchange ends, with a result or an error,
// within the time-outs, and never crashes. The seed is fixed so a failure
// repeats.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "qmx/http/http.h"
#include "qmx/http/script_server.h"
#include "qmx/http/transport_options.h"

namespace fl::qmx::http {
namespace {

using std::chrono::milliseconds;
using testpeer::Conn;
using testpeer::ScriptServer;

// Sends 150 requests, one at a time, to a server whose answer is one of five well-formed responses
// put through a random mutation. Damage picks one of five outcomes with equal chance, one being no
// change. The test stores the result in a string guarded by a mutex, and the server's handler
// copies it for each connection, so it must be set before the request starts.
std::string Damage(std::mt19937& rng, std::string answer) {
  std::uniform_int_distribution<int> kind(0, 4);
  // The upper bound is inclusive. An index therefore needs size() - 1, which would wrap around on
  // an empty string; hence the empty() checks below.
  auto pos = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng); };
  switch (kind(rng)) {
    case 0:  // cut short anywhere
      answer.resize(pos(answer.size()));
      break;
    case 1:  // flip a few bytes
      for (int i = 0; i < 3 && !answer.empty(); ++i) {
        answer[pos(answer.size() - 1)] = static_cast<char>(rng() & 0xff);
      }
      break;
    case 2: {  // insert junk
      std::string junk(pos(64), '\0');
      for (char& c : junk) c = static_cast<char>(rng() & 0xff);
      answer.insert(pos(answer.size()), junk);
      break;
    }
    case 3:  // drop a piece
      if (!answer.empty()) {
        size_t at = pos(answer.size() - 1);
        // With 10 bytes and at = 4, this removes 0 to 6 bytes, so never past the end.
        answer.erase(at, pos(answer.size() - at));
      }
      break;
    default:  // left intact
      break;
  }
  return answer;
}

TEST(RandomPeerTest, DamagedAnswersEndCleanly) {
  InitClient(true);
  TransportLimits limits;
  // Both limits lie well under the two seconds allowed per exchange below.
  limits.response_header_timeout = milliseconds(200);
  limits.stall_timeout = milliseconds(200);
  SetTransportLimitsForTesting(limits);

  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Qmx-Request-Id: r\r\n\r\nhello world",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 27\r\n\r\n{\"code\":\"NoSuchKey\",\"m\":1}\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
  };
  std::mt19937 rng(20240611);
  std::mutex mu;
  std::string next;  // the answer for the next connection
  ScriptServer s([&](Conn& c) {
    if (!c.ReadRequest(milliseconds(2000))) return;
    std::string a;
    {
      std::lock_guard<std::mutex> l(mu);
      a = next;
    }
    c.Write(a);
  });

  int ok = 0, failed = 0;
  for (int i = 0; i < 150; ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Answers cycle by 5 and methods by 3, so 15 rounds cover every pairing: i = 7 is a GET
      // given the 404.
      next = Damage(rng, answers[i % std::size(answers)]);
    }
    Request r;
    r.SetEndpoint(s.host());
    r.SetMethod(i % 3 == 0 ? "PUT" : "GET");
    r.SetUri("/b/k");
    r.SetTimeout(5);
    if (i % 3 == 0) {
      r.SetBody(std::make_shared<MemoryReader>("payload"));
      r.SetLength(7);
    }
    auto start = std::chrono::steady_clock::now();
    auto resp = Execute(r);
    if (resp.ok()) {
      auto body = ReadAll(*resp->Body(), 1 << 20);
      // Success means only that the body was read without error; neither status nor content is
      // compared, so a flipped body byte can still count as ok.
      body.ok() ? ++ok : ++failed;
    } else {
      EXPECT_FALSE(resp.status().message().empty());
      ++failed;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "case " << i;
  }
  // Both outcomes occur; intact answers succeed.
  EXPECT_GT(ok, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace fl::qmx::http
