// The retry policy's decisions and delays, and how error answers become
// service errors.
#include <gtest/gtest.h>

#include "qmx/core/request.h"
#include "qmx/core/retry.h"

#include <nlohmann/json.hpp>

namespace fl::qmx {
namespace {

// The status, the error code and the number of attempts made decide together. Three attempts
// exhaust the policy whatever the error, so even an OK status gives false at 3. Below that, a
// failure without a service answer is retried, and so are 500, 502 and 503, but not 504. A 400 or
// a 403 is retried for one particular code each.
TEST(BackOffRetryPolicyTest, Decisions) {
  const auto& policy = *DEFAULT_RETRY_POLICY();
  struct Case {
    const char* what;
    Status error;
    int attempts;
    bool retry;
  };
  // The expectations come in pairs that differ in one input. RequestExpired is retried under 403
  // but not under 400, and Http400 the other way round, so a policy that looked at the code alone
  // or the status alone would fail one row of each pair. The 503 rows at 0 and 3 attempts show the
  // attempt limit overriding a retryable answer.
  const Case cases[] = {
      {"no error", Status::OK(), 0, true},
      {"transport failure", Status::Error("Connection refused"), 0, true},
      {"transport failure, retries used up", Status::Error("Connection refused"), 3, false},
      {"no error, retries used up", Status::OK(), 3, false},
      {"500", Status::ServiceError("InternalError", "m", "r", 500), 2, true},
      {"502", Status::ServiceError("BadGateway", "m", "r", 502), 0, true},
      {"503", Status::ServiceError("SlowDown", "m", "r", 503), 0, true},
      {"503 retries used up", Status::ServiceError("SlowDown", "m", "r", 503), 3, false},
      {"504", Status::ServiceError("GatewayTimeout", "m", "r", 504), 0, false},
      {"400 Http400", Status::ServiceError("Http400", "m", "r", 400), 0, true},
      {"400 other code", Status::ServiceError("InvalidArgument", "m", "r", 400), 0, false},
      {"400 RequestExpired", Status::ServiceError("RequestExpired", "m", "r", 400), 0, false},
      {"403 RequestExpired", Status::ServiceError("RequestExpired", "m", "r", 403), 0, true},
      {"403 AccessDenied", Status::ServiceError("AccessDenied", "m", "r", 403), 0, false},
      {"404", Status::ServiceError("NotFound", "404 Not Found", "", 404), 0, false},
      {"Http400 under 403", Status::ServiceError("Http400", "m", "r", 403), 0, false},
      {"client error", Status::ClientError("PutObject body should not be emtpy"), 0, false},
  };
  // Each failure prints the row's label, because the compared values are two booleans that would
  // not tell which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(policy.ShouldRetry(c.error, c.attempts), c.retry) << c.what;
  }
}

// The pause doubles with each attempt from 300 ms and is capped at 20000 ms. Attempt 6 gives 300 *
// 64 = 19200, while attempt 7 would give 38400 and is cut to 20000.
TEST(BackOffRetryPolicyTest, Delays) {
  using std::chrono::milliseconds;
  const auto& policy = *DEFAULT_RETRY_POLICY();
  // The rows from 40 up guard the arithmetic: 300 doubled 63 times does not fit in 64 bits, yet 63
  // attempts must still give the cap and not a wrapped number. Counts outside 0 to 63 give no
  // pause at all, as -1, 64 and 1000 show.
  const std::pair<int, int64_t> cases[] = {{-1, 0},    {0, 300},     {1, 600},     {2, 1200},
                                           {6, 19200}, {7, 20000},   {40, 20000},  {63, 20000},
                                           {64, 0},    {1000, 0}};
  for (const auto& [attempts, want] : cases) {
    EXPECT_EQ(policy.GetDelayBeforeNextRetryInMillis(Status::OK(), attempts), milliseconds(want))
        << attempts;
  }
  // A maximum below the base caps the very first pause.
  BackOffRetryPolicy small(3, 100, 300);
  // Here the first pause would be 300 * 2^0 = 300, and the maximum of 100 wins.
  EXPECT_EQ(small.GetDelayBeforeNextRetryInMillis(Status::OK(), 0), milliseconds(100));
}

// An http::Response as the transport would hand it over.
http::Response Answer(int status, const std::string& text, const std::string& body,
                      const std::string& request_id = "rid-1") {
  http::Response r;
  r.SetStatus(status, text, "HTTP/1.1");
  // An empty id leaves the header out altogether, so a test can see what RequestId() gives when
  // the peer sent none.
  if (!request_id.empty()) r.AddHeader("X-Qmx-Request-Id", request_id);
  // The name is written in lower case here and looked up in upper case in a later test, which
  // shows that the lookup ignores case.
  r.AddHeader("x-qmx-debug-id", "dbg-1");
  // A MemoryReader records whether it was closed, so the tests can cast the response's body back
  // to it and ask.
  r.SetBody(std::make_shared<http::MemoryReader>(body));
  return r;
}

// An error starts from defaults: the message is the status text, the request id comes from the
// header and the status from the HTTP answer. Members of a JSON error object then replace them one
// by one. A body that cannot be decoded gives a fixed MalformedJSON error that keeps the header's
// id and the HTTP status, and an empty body takes its code from the status.
TEST(ParseResponseTest, ErrorRules) {
  struct Case {
    const char* what;
    int status;
    const char* text;
    std::string body;
    Status want;
  };
  // The 409 row shows the merge. Its body supplies the code Busy and the status 499, so those two
  // win, while the message stays "409 Conflict" and the id stays rid-1. In the row with three
  // spellings of one member, "second" replaces "first" and the null after it leaves "second" in
  // place.
  const Case cases[] = {
      {"json body", 503, "503 Service Unavailable",
       R"({"code":"SlowDown","message":"reduce your rate","requestId":"srv-1"})",
       Status::ServiceError("SlowDown", "reduce your rate", "srv-1", 503)},
      {"members matched without regard to case; missing ones keep defaults", 409,
       "409 Conflict", R"({"CODE":"Busy","StatusCode":499})",
       Status::ServiceError("Busy", "409 Conflict", "rid-1", 499)},
      {"null members change nothing", 403, "403 Forbidden", R"({"code":null,"message":"m"})",
       Status::ServiceError("", "m", "rid-1", 403)},
      {"html page", 500, "500 Internal Server Error", "<html>oops</html>",
       Status::ServiceError("MalformedJSON", "Service json error message decode failed", "rid-1",
                            500)},
      {"member of the wrong type", 500, "500 Internal Server Error", R"({"code":5})",
       Status::ServiceError("MalformedJSON", "Service json error message decode failed", "rid-1",
                            500)},
      {"a JSON array is no error object", 502, "502 Bad Gateway", "[1]",
       Status::ServiceError("MalformedJSON", "Service json error message decode failed", "rid-1",
                            502)},
      {"later member wins in document order, whatever its case", 500,
       "500 Internal Server Error", R"({"code":"first","Code":"second","CODE":null})",
       Status::ServiceError("second", "500 Internal Server Error", "rid-1", 500)},
      {"unread members of any shape are skipped", 503, "503 Service Unavailable",
       R"({"detail":{"code":7,"list":[1,{"message":true}]},"x":2.5,"code":"SlowDown"})",
       Status::ServiceError("SlowDown", "503 Service Unavailable", "rid-1", 503)},
      {"what follows the object is not looked at", 503, "503 Service Unavailable",
       R"({"code":"SlowDown"} trailing [garbage)",
       Status::ServiceError("SlowDown", "503 Service Unavailable", "rid-1", 503)},
      {"a null body keeps every default", 409, "409 Conflict", "null",
       Status::ServiceError("", "409 Conflict", "rid-1", 409)},
      {"an object where text is read", 500, "500 Internal Server Error",
       R"({"message":{"text":"m"}})",
       Status::ServiceError("MalformedJSON", "Service json error message decode failed", "rid-1",
                            500)},
      {"a fractional status", 500, "500 Internal Server Error", R"({"statusCode":500.5})",
       Status::ServiceError("MalformedJSON", "Service json error message decode failed", "rid-1",
                            500)},
      {"a status out of range", 500, "500 Internal Server Error",
       R"({"statusCode":4294967296})",
       Status::ServiceError("MalformedJSON", "Service json error message decode failed", "rid-1",
                            500)},
      {"a bare string", 500, "500 Internal Server Error", R"("oops")",
       Status::ServiceError("MalformedJSON", "Service json error message decode failed", "rid-1",
                            500)},
      {"an object cut short", 500, "500 Internal Server Error", R"({"code":"SlowDown")",
       Status::ServiceError("MalformedJSON", "Service json error message decode failed", "rid-1",
                            500)},
      {"empty 400", 400, "400 Bad Request", "",
       Status::ServiceError("InvalidHTTPRequest", "400 Bad Request", "rid-1", 400)},
      {"empty 403", 403, "403 Forbidden", "",
       Status::ServiceError("AccessDenied", "403 Forbidden", "rid-1", 403)},
      {"empty 412", 412, "412 Precondition Failed", "",
       Status::ServiceError("PreconditionFailed", "412 Precondition Failed", "rid-1", 412)},
      {"empty 500", 500, "500 Internal Server Error", "",
       Status::ServiceError("InternalError", "500 Internal Server Error", "rid-1", 500)},
      {"empty 404", 404, "404 Not Found", "",
       Status::ServiceError("NotFound", "404 Not Found", "rid-1", 404)},
      {"empty 503", 503, "503 Service Unavailable", "",
       Status::ServiceError("ServiceUnavailable", "503 Service Unavailable", "rid-1", 503)},
  };
  // A new response per row keeps an error or header of one case from leaking into the next.
  for (const Case& c : cases) {
    QmxResponse resp;
    resp.SetHttpResponse(Answer(c.status, c.text, c.body));
    resp.ParseResponse();
    EXPECT_TRUE(resp.IsFail()) << c.what;
    // The response keeps the status of the HTTP answer even where the body names another one: in
    // the 409 row this is 409 while the service error carries 499.
    EXPECT_EQ(resp.StatusCode(), c.status);
    EXPECT_EQ(resp.StatusText(), c.text);
    EXPECT_EQ(resp.DebugId(), "dbg-1");
    // The printed text holds code, message and request id but has no field for the HTTP status, so
    // two texts that look alike here point to a difference in the status.
    EXPECT_EQ(resp.ServiceError(), c.want) << c.what << ": " << resp.ServiceError().ToString();
    // The error body has been read and closed.
    auto* mem = dynamic_cast<http::MemoryReader*>(resp.Body().get());
    // The cast gives null for any other reader type, so the test has to stop here before it
    // dereferences the pointer.
    ASSERT_NE(mem, nullptr);
    EXPECT_TRUE(mem->closed()) << c.what;
  }
}

// A 307 is not a failure for ParseResponse. The body is then left unread and open for the caller,
// unlike in the error cases, where parsing consumes and closes it.
TEST(ParseResponseTest, SuccessLeavesBodyOpenAndNoError) {
  QmxResponse resp;
  resp.SetHttpResponse(Answer(307, "307 Temporary Redirect", "moved", ""));
  resp.ParseResponse();
  EXPECT_FALSE(resp.IsFail());
  EXPECT_TRUE(resp.ServiceError().ok());
  EXPECT_EQ(resp.RequestId(), "");
  EXPECT_FALSE(dynamic_cast<http::MemoryReader*>(resp.Body().get())->closed());
  EXPECT_EQ(resp.Header("X-QMX-DEBUG-ID"), "dbg-1");
}

// The text carries three fields, and the 404 in it comes from the message, not from the numeric
// status passed last.
TEST(ParseResponseTest, ServiceErrorText) {
  Status s = Status::ServiceError("NotFound", "404 Not Found", "r-9", 404);
  EXPECT_EQ(s.ToString(), "[Code: NotFound; Message: 404 Not Found; RequestId: r-9]");
}

// Many distinct keys decode in one linear pass, with the members read
// found among them (the time is measured by bench/answer_parse_bench).
TEST(ParseResponseTest, ManyKeyErrorBodyKeepsTheMembersRead) {
  std::string body = "{";
  // Each of the 20000 members ends with a comma, so the body reads {"k0":0,"k1":1, and so on, and
  // the two members that matter can be appended directly after the last one.
  for (int i = 0; i < 20000; ++i) body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  body += R"("code":"SlowDown","statusCode":503})";
  QmxResponse resp;
  resp.SetHttpResponse(Answer(503, "503 Service Unavailable", body));
  resp.ParseResponse();
  // The code comes from the very end of the body, while the message and the id fall back to the
  // status text and the header because no member names them.
  EXPECT_EQ(resp.ServiceError(),
            Status::ServiceError("SlowDown", "503 Service Unavailable", "rid-1", 503));
}

// ParseJsonBody closes the body whether or not decoding succeeds, so the caller has nothing left
// to release on either path.
TEST(ParseJsonBodyTest, DecodesAndCloses) {
  QmxResponse ok;
  ok.SetHttpResponse(Answer(200, "200 OK", R"({"uploadId":"u-1"})"));
  nlohmann::json j;
  ASSERT_TRUE(ok.ParseJsonBody(&j).ok());
  EXPECT_EQ(j["uploadId"], "u-1");
  EXPECT_TRUE(dynamic_cast<http::MemoryReader*>(ok.Body().get())->closed());

  // The failed decode reuses j, and its content is not looked at afterwards: the returned status
  // alone says whether the value can be used.
  QmxResponse bad;
  bad.SetHttpResponse(Answer(200, "200 OK", "not json"));
  EXPECT_FALSE(bad.ParseJsonBody(&j).ok());
  EXPECT_TRUE(dynamic_cast<http::MemoryReader*>(bad.Body().get())->closed());
}

}  // namespace
}  // namespace fl::qmx
