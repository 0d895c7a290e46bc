// The tav simulator's injected faults and its admin interface: counted and
// fractional error answers in each body shape, connection resets, delays,
// failing part numbers, the request log, and refusal of bad configurations.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qmx/sim/signed_request_testutil.h"

namespace fl::testing {
namespace {

// gtest builds a new fixture object for each test, so each one runs against its own simulator,
// with no faults, log entries or objects left over from another test. The assertion in SetUp keeps
// the test body from running when the simulator did not start, and reports its error text.
class TavSimFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.ok()) << sim_.error(); }

  // Send signs the request and adds Content-Length and Content-Md5 for a non-empty body. The
  // default body "data" has 4 bytes, which is the size the first test expects to find stored.
  SimHttpReply PutK(const std::string& body = "data") {
    RawRequest r;
    r.method = "PUT";
    r.path = "/b/k";
    r.body = body;
    return Send(sim_, r);
  }

  TavSim sim_;
};

TEST_F(TavSimFaultsTest, NextRequestsAnswerErrorsThenServe) {
  // The count goes down with each refused request: with 2 configured, the two PUTs in the loop get
  // 503 and the third is served.
  ASSERT_TRUE(sim_.SetFaults({{"error_next", 2}}));
  for (int i = 0; i < 2; ++i) {
    SimHttpReply r = PutK();
    EXPECT_EQ(r.status, 503);
    nlohmann::json rec = ErrorRecord(r);
    EXPECT_EQ(rec.value("code", ""), "ServiceUnavailable");
    EXPECT_EQ(rec.value("requestId", ""), r.headers["x-qmx-request-id"]);
  }
  EXPECT_EQ(PutK().status, 200);
  EXPECT_EQ(sim_.Faults()["injected"]["errors"], 2);
  // Refused attempts stored nothing, the served one did.
  EXPECT_EQ(sim_.Object("b", "k")["size"], 4);
}

TEST_F(TavSimFaultsTest, ErrorBodyShapes) {
  struct Case {
    const char* body;
    int status;
    bool json;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"json", 500, true, "application/json"},
      {"malformed", 503, false, "application/json"},
      {"text", 500, false, "text/html"},
      {"empty", 400, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The single PUT of each round uses up error_next, so no pending error is carried into the
    // next case.
    ASSERT_TRUE(sim_.SetFaults({{"error_next", 1}, {"error_status", c.status},
                                {"error_body", c.body}}));
    SimHttpReply r = PutK();
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.headers.count("x-qmx-request-id"));
    // With the last argument false, parse returns a discarded value instead of throwing. This lets
    // the "malformed" case be labelled application/json, have a non-empty body and still count as
    // not being JSON.
    nlohmann::json parsed = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(!parsed.is_discarded(), c.json) << r.body;
    if (c.content_type.empty()) {
      EXPECT_TRUE(r.body.empty()) << r.body;
    } else {
      EXPECT_FALSE(r.body.empty());
      EXPECT_EQ(r.headers["content-type"], c.content_type);
    }
  }
  // A configured code replaces the one derived from the status.
  ASSERT_TRUE(sim_.SetFaults({{"error_next", 1}, {"error_status", 400}, {"error_code", "Http400"}}));
  EXPECT_EQ(ErrorRecord(PutK()).value("code", ""), "Http400");
}

TEST_F(TavSimFaultsTest, FractionsFollowTheSeedAndTheMethodFilter) {
  // A fraction of 1.0 hits every request that passes the method filter, so the result does not
  // depend on the seed. The HEAD below gets 404 and not 503: the filter spares it, and the refused
  // PUT stored no object for it to find.
  ASSERT_TRUE(sim_.SetFaults({{"error_fraction", 1.0}, {"methods", {"PUT"}}}));
  EXPECT_EQ(PutK().status, 503);
  RawRequest head;
  head.method = "HEAD";
  head.path = "/b/k";
  EXPECT_EQ(Send(sim_, head).status, 404);  // HEAD is not affected

  // Setting the faults again with the same seed has to restart the random sequence, otherwise the
  // second run of 24 PUTs would continue where the first one stopped and give a different string.
  auto pattern = [&] {
    std::string seen;
    EXPECT_TRUE(sim_.SetFaults({{"error_fraction", 0.5}, {"seed", 7}}));
    for (int i = 0; i < 24; ++i) seen += PutK().status == 503 ? 'E' : '.';
    return seen;
  };
  std::string first = pattern();
  EXPECT_EQ(pattern(), first) << "the same seed gives the same sequence";
  // Both outcomes must occur, which shows that 0.5 means neither "none" nor "all". With the seed
  // fixed, this check cannot pass in one run and fail in the next.
  EXPECT_NE(first.find('E'), std::string::npos);
  EXPECT_NE(first.find('.'), std::string::npos);
}

TEST_F(TavSimFaultsTest, ConnectionResetAnswersNothing) {
  ASSERT_TRUE(sim_.SetFaults({{"reset_next", 1}}));
  SimHttpReply r = PutK(std::string(200000, 'r'));
  EXPECT_EQ(r.status, 0) << "a reset connection gives no HTTP answer";
  EXPECT_TRUE(sim_.Object("b", "k").is_null());
  EXPECT_EQ(PutK().status, 200);
  nlohmann::json log = sim_.Requests();
  ASSERT_GE(log.size(), 2u);
  // A request that got no answer is still logged, in order of arrival: entry 0 is the reset PUT
  // and entry 1 the served one.
  EXPECT_TRUE(log[0]["reset"].get<bool>());
  EXPECT_EQ(log[1]["status"], 200);
}

TEST_F(TavSimFaultsTest, DelaysHoldTheAnswer) {
  ASSERT_TRUE(sim_.SetFaults({{"delay_ms", 300}, {"delay_next", 1}}));
  // The clock starts after SetFaults has returned, so the configuration call does not count
  // towards the 300 ms. Only a lower bound is checked, so a slow machine cannot make the test
  // fail.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PutK().status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(sim_.Faults()["remaining"]["delay_next"], 0);
  EXPECT_EQ(sim_.Faults()["injected"]["delays"], 1);
}

TEST_F(TavSimFaultsTest, ChosenPartsFailTheConfiguredNumberOfTimes) {
  ASSERT_TRUE(sim_.SetFaults({{"fail_parts", {2}}, {"fail_parts_times", 2}}));
  RawRequest init;
  init.method = "POST";
  init.path = "/b/mp";
  init.params = {{"uploads", ""}};
  SimHttpReply ir = Send(sim_, init);
  ASSERT_EQ(ir.status, 200);
  std::string id = nlohmann::json::parse(ir.body)["uploadId"];
  auto upload = [&](int n) {
    RawRequest up;
    up.method = "PUT";
    up.path = "/b/mp";
    up.params = {{"uploadId", id}, {"partNumber", std::to_string(n)}};
    up.body = "part" + std::to_string(n);
    return Send(sim_, up).status;
  };
  EXPECT_EQ(upload(1), 200);
  EXPECT_EQ(upload(2), 500);
  EXPECT_EQ(upload(2), 500);
  EXPECT_EQ(upload(2), 200);
  EXPECT_EQ(upload(3), 200);
  // The key is the text "2" because JSON object keys are strings. The two refused attempts add no
  // entries of their own, so three parts are listed after five uploads.
  EXPECT_EQ(sim_.Faults()["injected"]["part_failures"]["2"], 2);
  EXPECT_EQ(sim_.State()["uploads"][0]["parts"].size(), 3u);
}

TEST_F(TavSimFaultsTest, RequestLogKeepsHeadersButNoSignature) {
  RawRequest r;
  r.method = "PUT";
  r.path = "/b/k";
  r.body = "logged";
  r.headers = {{"x-qmx-acl", "private"}, {"expect", "100-continue"}};
  ASSERT_EQ(Send(sim_, r).status, 200);
  nlohmann::json log = sim_.Requests();
  ASSERT_EQ(log.size(), 1u);
  const nlohmann::json& rec = log[0];
  EXPECT_EQ(rec["method"], "PUT");
  EXPECT_EQ(rec["path"], "/b/k");
  EXPECT_EQ(rec["bodyMd5"], Md5Hex("logged"));
  EXPECT_EQ(rec["headers"]["content-md5"], Md5Base64("logged"));
  EXPECT_EQ(rec["headers"]["expect"], "100-continue");
  EXPECT_FALSE(rec["headers"].contains("authorization"));
  EXPECT_TRUE(rec["signed"].get<bool>());
  // The comparison depends on order, and the names are expected alphabetically. Send supplies all
  // of them but x-qmx-acl. The "expect" header is logged above but missing here, since it was sent
  // without being covered by the signature.
  EXPECT_EQ(rec["signedHeaders"],
            nlohmann::json::array({"content-length", "content-md5", "host", "x-qmx-acl",
                                   "x-qmx-date"}));
  EXPECT_TRUE(sim_.ClearRequests());
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(TavSimFaultsTest, AdminRefusesBadConfigurationsAndResets) {
  // The cases are, in turn, a syntax error, a value that is not an object, a wrong type, an
  // unknown body shape, a success status used as an error and a fraction above 1.
  const std::vector<std::string> bad = {
      "not json", "[1]", R"({"error_next":"two"})", R"({"error_body":"xml"})",
      R"({"error_status":200})", R"({"error_fraction":1.5})",
  };
  // One pending error is set beforehand, so that a refused update which still altered the state
  // would show up in the remaining count.
  ASSERT_TRUE(sim_.SetFaults({{"error_next", 1}}));
  for (const std::string& body : bad) {
    SCOPED_TRACE(body);
    SimHttpReply r = sim_.Admin("POST", "/__sim/faults", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(ErrorRecord(r).value("code", "").empty());
  }
  EXPECT_EQ(sim_.Faults()["remaining"]["error_next"], 1) << "a refused update changes nothing";
  // The first PUT uses up the pending error and the second stores an object, which gives Reset
  // something to clear.
  ASSERT_EQ(PutK().status, 503);
  ASSERT_EQ(PutK().status, 200);
  EXPECT_TRUE(sim_.Reset());
  nlohmann::json st = sim_.State();
  EXPECT_TRUE(st["objects"].empty());
  EXPECT_EQ(st["requests"], 0);
  EXPECT_EQ(sim_.Admin("GET", "/__sim/nothing").status, 404);
}

}  // namespace
}  // namespace fl::testing
