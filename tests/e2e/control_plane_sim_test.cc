// The control-plane simulator as an agent sees it: requests signed by the
// store client library's signer over real loopback HTTP, the protocol walk of
// one job over two slices (resume offsets, slice hand-over, idempotent
// next-slice answers, a refreshed URL, done), the scenario's injected
// answers and token expiry, and the refusals (signature, malformed bodies).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "e2e/control_plane_sim_testutil.h"
#include "mig_worker/credentials.h"
#include "mig_worker/rsa_testutil.h"
#include "qmx/core/body.h"
#include "qmx/core/client.h"
#include "qmx/http/http.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/client.h"

namespace fl::testing {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct Reply {
  int http = 0;      // 0: transport failure
  ojson body;        // decoded JSON (null when not JSON)
  std::string raw;
  Status error;      // the client's error for statuses of 400 and above
};

// Signed calls as the agent's control-plane client makes them: path, query,
// JSON body with Content-Type, signed by the store library's core.
class Agent {
 public:
  Agent(const CpSim& cp, const std::string& sk) {
    auto cfg = qmx::tav::NewQmxClientConfiguration({cp.ak(), sk, cp.endpoint(), false});
    EXPECT_TRUE(cfg.ok()) << cfg.status().ToString();
    cfg->Retry = qmx::NewBackOffRetryPolicy(0, 0, 0);
    qmx::http::InitClient(false);
    client_ = std::make_unique<qmx::QmxClient>(*cfg);
  }

  Reply Call(const std::string& method, std::map<std::string, std::string> params,
             const std::string& body) {
    qmx::QmxRequest req;
    req.SetMethod(method);
    req.SetUri("/v1/agent");
    req.SetParams(std::move(params));
    if (!body.empty()) {
      req.SetHeader("Content-Type", "application/json;charset=utf-8");
      auto b = qmx::NewBodyFromBytes(body);
      EXPECT_TRUE(b.ok());
      req.SetBody(*b);
    }
    qmx::QmxResponse resp;
    Reply r;
    r.error = qmx::tav::api::SendRequest(*client_, &req, &resp);
    r.http = resp.StatusCode();
    if (r.error.ok() && resp.Body()) {
      char buf[65536];
      for (;;) {
        auto n = resp.Body()->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        r.raw.append(buf, *n);
      }
      resp.CloseBody();
      r.body = ojson::parse(r.raw, nullptr, false);  // keeps the key order
    }
    return r;
  }
  Reply Init(const std::vector<std::string>& ids = {}) {
    ojson b;
    b["taskIdList"] = ids;
    return Call("POST", {{"initialization", ""}}, b.dump());
  }
  Reply List(const std::string& token) {
    return Call("GET", {{"listTask", ""}, {"agentToken", token}}, "");
  }
  Reply Update(const std::string& token, const std::vector<ojson>& items) {
    ojson b;
    b["taskUpdateInfo"] = ojson::array();
    for (const auto& i : items) b["taskUpdateInfo"].push_back(i);
    b["agentToken"] = token;
    return Call("PUT", {{"update", ""}}, b.dump());
  }

 private:
  std::unique_ptr<qmx::QmxClient> client_;
};

ojson Item(const std::string& id, int64_t finished, int64_t failed, int64_t offset,
           bool slice_done, bool need_url, ojson failed_tasks = ojson::array()) {
  ojson i;
  i["name"] = id;
  i["taskId"] = id;
  i["finishedCount"] = finished;
  i["failedCount"] = failed;
  i["totalBytes"] = 0;
  i["offset"] = offset;
  i["sliceDispatchDone"] = slice_done;
  i["dispatchDone"] = false;
  i["needUpdateListUrl"] = need_url;
  i["failedTasks"] = std::move(failed_tasks);
  return i;
}

std::string Get(const std::string& url) {
  // url: http://127.0.0.1:PORT/path?query
  size_t host = url.find("//") + 2;
  size_t path = url.find('/', host);
  int port = std::atoi(url.c_str() + url.find(':', host) + 1);
  SimHttpReply r = LoopbackRequest(port, "GET", url.substr(path));
  return std::to_string(r.status) + ":" + r.body;
}

class ControlPlaneSimTest : public ::testing::Test {
 protected:
  TestRsaKey rsa_{1024};
};

TEST_F(ControlPlaneSimTest, RefusesBadSignaturesAndRecordsThem) {
  CpSim cp(json{{"tasks", {{{"taskId", "t"}, {"slices", {{{"lines", {"a STANDARD 1"}}}}}}}}},
           rsa_.Pkcs8Pem());
  ASSERT_TRUE(cp.ok()) << cp.error();
  Reply wrong = Agent(cp, "not-the-secret").Init();
  EXPECT_EQ(wrong.http, 403);
  EXPECT_EQ(wrong.error.code(), "SignatureDoesNotMatch") << wrong.error.ToString();
  SimHttpReply unsigned_call = cp.Admin("POST", "/v1/agent?initialization=", "{\"taskIdList\":[]}");
  EXPECT_EQ(unsigned_call.status, 403);
  EXPECT_NE(unsigned_call.body.find("\"code\":\"AccessDenied\""), std::string::npos);
  json calls = cp.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["httpStatus"], 403);
  EXPECT_EQ(cp.State()["calls"]["refused"], 2);
  EXPECT_EQ(cp.State()["tokens"].size(), 0u);  // nothing was registered
}

TEST_F(ControlPlaneSimTest, WalksOneJobOverTwoSlices) {
  json scenario = {
      {"tasks",
       {{{"taskId", "job/1"},
         {"name", "job one"},
         {"srcProvider", "HTTP"},
         {"dstBucket", "dst"},
         {"dstAk", "dst-ak"},
         {"dstSk", "dst-secret"},
         {"dailyStartTime", -120},
         {"dailyEndTime", 360},
         {"slices",
          {{{"lines", {"a STANDARD 10", "b STANDARD 20", "short line", ""}},
            {"failDownloads", 1},
            {"failStatus", 404}},
           {{"generate", {{"count", 3}, {"sizes", {5, 7}}}}}}}}}}};
  CpSim cp(scenario, rsa_.Pkcs8Pem());
  ASSERT_TRUE(cp.ok()) << cp.error();
  Agent agent(cp, cp.sk());

  Reply init = agent.Init();
  ASSERT_EQ(init.http, 200) << init.error.ToString();
  EXPECT_EQ(init.body["statusCode"], 1);
  const std::string token = init.body["agentToken"];
  ASSERT_EQ(init.body["result"].size(), 1u);
  const ojson& item = init.body["result"][0];
  std::vector<std::string> keys;
  for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "name", "taskId", "runningStatus", "migrationDone", "strategy",
                      "SrcAkEncrypt", "SrcSkEncrypt", "srcProvider", "srcBucket", "srcPrefix",
                      "srcEndpoint", "srcRegion", "urlList", "DstAkEncrypt", "DstSkEncrypt",
                      "dstBucket", "dstPrefix", "dstEndpoint", "dstRegion", "dstAcl",
                      "dstStorageClass", "dstBucketStorageClass", "totalCount", "totalBytes",
                      "finishedCount", "failedCount", "listFileSliceUrl", "listFileSliceName",
                      "listFileSliceIndex", "offset", "dispatchDone", "dailyStartTime",
                      "dailyEndTime"}));
  EXPECT_EQ(item["totalCount"], 5);  // 2 + 3 objects; the short and empty lines list none
  EXPECT_EQ(item["totalBytes"], 47);
  EXPECT_EQ(item["runningStatus"], 2);
  EXPECT_EQ(item["dailyStartTime"], -120);
  EXPECT_EQ(item["listFileSliceName"], "");
  // The keys decrypt with the worker's private key.
  auto key = mig_worker::TransferKey::FromPem(rsa_.Pkcs8Pem());
  auto dst_sk = key->RsaDecrypt(Unbase64(item["DstSkEncrypt"]));
  ASSERT_TRUE(dst_sk.ok()) << dst_sk.status().ToString();
  EXPECT_EQ(*dst_sk, "dst-secret");
  auto src_ak = key->RsaDecrypt(Unbase64(item["SrcAkEncrypt"]));
  ASSERT_TRUE(src_ak.ok());
  EXPECT_EQ(*src_ak, "");

  // The slice URL has one path segment and a query; it fails once.
  const std::string url0 = item["listFileSliceUrl"];
  EXPECT_EQ(std::count(url0.begin(), url0.end(), '/'), 3) << url0;
  EXPECT_EQ(Get(url0).substr(0, 4), "404:");
  EXPECT_EQ(Get(url0), "200:a STANDARD 10\nb STANDARD 20\nshort line\n\n");

  // A failed download asks for a fresh URL: same slice, new name and URL.
  Reply r = agent.Update(token, {Item("job/1", 0, 0, 0, false, true)});
  ASSERT_EQ(r.http, 200);
  EXPECT_EQ(r.body["result"][0]["nextUrlValid"], true);
  EXPECT_EQ(r.body["result"][0]["nextSliceFileName"], "job_1-0-v2.list");
  EXPECT_NE(r.body["result"][0]["nextSliceFileUrl"], url0);

  // Progress: the offset is what a re-registration resumes from.
  ASSERT_EQ(agent.Update(token, {Item("job/1", 1, 0, 14, false, false)}).http, 200);
  Reply again = agent.Init({"job/1"});
  EXPECT_EQ(again.body["result"][0]["offset"], 14);
  EXPECT_EQ(again.body["result"][0]["finishedCount"], 1);
  EXPECT_NE(again.body["agentToken"], token);

  // Slice done: the next slice is answered, and again (not a third) when the
  // report repeats before the agent moved on.
  ojson failed = ojson::array({{{"objectName", "b"}, {"size", 20}, {"errInfo", "404 Not Found"}}});
  r = agent.Update(token, {Item("job/1", 1, 1, 40, true, true, failed)});
  ASSERT_EQ(r.http, 200);
  const ojson next = r.body["result"][0];
  EXPECT_EQ(next["nextUrlValid"], true);
  EXPECT_EQ(next["nextSliceFileName"], "job_1-1.list");
  EXPECT_EQ(next["dispatchDone"], false);
  r = agent.Update(token, {Item("job/1", 1, 1, 40, true, true)});
  EXPECT_EQ(r.body["result"][0]["nextSliceFileUrl"], next["nextSliceFileUrl"]);
  EXPECT_EQ(Get(next["nextSliceFileUrl"]),
            "200:obj-1-0 STANDARD 5\nobj-1-1 STANDARD 7\nobj-1-2 STANDARD 5\n");
  json st = cp.Task("job/1");
  EXPECT_EQ(st["slice"], 1);
  EXPECT_EQ(st["offset"], 0);  // the old slice's end offset is not the new one's
  ASSERT_EQ(st["failedTasks"].size(), 1u);
  EXPECT_EQ(st["failedTasks"][0]["errInfo"], "404 Not Found");

  // On the new slice; then every object counted: done, listed once more
  // with dispatchDone, then no longer.
  ASSERT_EQ(agent.Update(token, {Item("job/1", 2, 1, 19, false, false)}).http, 200);
  EXPECT_EQ(cp.Task("job/1")["offset"], 19);
  r = agent.Update(token, {Item("job/1", 4, 1, 57, false, false)});
  EXPECT_EQ(r.body["result"][0]["dispatchDone"], true);
  EXPECT_TRUE(cp.State()["allDone"]);
  Reply l1 = agent.List(token);
  EXPECT_EQ(l1.body["statusCode"], 1);
  EXPECT_EQ(l1.body["result"][0]["dispatchDone"], true);
  EXPECT_EQ(l1.body["result"][0]["runningStatus"], 6);  // done with failures
  EXPECT_EQ(agent.List(token).body["statusCode"], 3);
  EXPECT_TRUE(cp.State()["problems"].empty()) << cp.State()["problems"];
}

TEST_F(ControlPlaneSimTest, InjectedAnswersTokenExpiryAndRemoval) {
  json scenario = {
      {"tokenExpireAfterCalls", 2},
      {"inject",
       {{{"call", "update"}, {"statusCode", 2}, {"message", "no tasks today"}},
        {{"call", "update"}, {"httpStatus", 502}, {"body", "<html>bad gateway</html>"}}}},
      {"tasks",
       {{{"taskId", "keep"}, {"slices", {{{"lines", {"a STANDARD 1"}}}}}},
        {{"taskId", "gone"}, {"removeAfterListCalls", 1}, {"slices", {{{"lines", {"b S 2"}}}}}}}}};
  CpSim cp(scenario, rsa_.Pkcs8Pem());
  ASSERT_TRUE(cp.ok()) << cp.error();
  Agent agent(cp, cp.sk());
  const std::string t1 = agent.Init().body["agentToken"];

  Reply u = agent.Update(t1, {Item("keep", 0, 0, 0, false, false)});
  EXPECT_EQ(u.http, 200);
  EXPECT_EQ(u.body["statusCode"], 2);
  EXPECT_EQ(u.body["message"], "no tasks today");
  u = agent.Update(t1, {Item("keep", 0, 0, 0, false, false)});
  EXPECT_EQ(u.http, 502);
  EXPECT_EQ(u.error.http_status(), 502);

  // The token works for two calls; the third answers 4.
  Reply l = agent.List(t1);
  EXPECT_EQ(l.body["statusCode"], 1);
  EXPECT_EQ(l.body["result"].size(), 2u);  // "gone" is listed this once
  l = agent.List(t1);
  EXPECT_EQ(l.body["result"].size(), 1u);
  EXPECT_EQ(l.body["result"][0]["taskId"], "keep");
  EXPECT_EQ(agent.List(t1).body["statusCode"], 4);
  // A new registration gets a token that keeps working (one expiry asked for).
  const std::string t2 = agent.Init().body["agentToken"];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.List(t2).body["statusCode"], 1);
  EXPECT_EQ(agent.List("no-such-token").body["statusCode"], 4);

  json gone = cp.Task("gone");
  EXPECT_TRUE(gone["removed"]);
  EXPECT_FALSE(cp.State()["allDone"]);  // "keep" is not done; "gone" does not count
  // Injections are recorded as such; the injected updates changed nothing.
  json updates = cp.Calls("update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(updates[0]["injected"]);
  EXPECT_EQ(cp.Task("keep")["updates"], 0);
}

TEST_F(ControlPlaneSimTest, MalformedBodiesAreRefusedAndOrderIsNoted) {
  CpSim cp(json{{"tasks", {{{"taskId", "t"}, {"slices", {{{"lines", {"a STANDARD 1"}}}}}}}}},
           rsa_.Pkcs8Pem());
  ASSERT_TRUE(cp.ok()) << cp.error();
  Agent agent(cp, cp.sk());
  const std::string token = agent.Init().body["agentToken"];
  struct Case {
    const char* what;
    std::string body;
    int http;
  };
  ojson null_failed = Item("t", 0, 0, 0, false, false);
  null_failed["failedTasks"] = nullptr;
  ojson string_count = Item("t", 0, 0, 0, false, false);
  string_count["finishedCount"] = "1";
  const Case cases[] = {
      {"not JSON", "<html>", 400},
      {"null failedTasks",
       ojson{{"taskUpdateInfo", {null_failed}}, {"agentToken", token}}.dump(), 400},
      {"count as a string",
       ojson{{"taskUpdateInfo", {string_count}}, {"agentToken", token}}.dump(), 400},
      {"no token", ojson{{"taskUpdateInfo", ojson::array()}}.dump(), 400},
      // Accepted, but the key order is noted as a problem.
      {"keys swapped",
       "{\"agentToken\":\"" + token + "\",\"taskUpdateInfo\":[]}", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent.Call("PUT", {{"update", ""}}, c.body).http, c.http) << c.what;
  }
  json problems = cp.State()["problems"];
  ASSERT_EQ(problems.size(), 1u) << problems;
  EXPECT_NE(problems[0].get<std::string>().find("protocol order"), std::string::npos);
  // A call with the wrong method, and two call parameters at once.
  EXPECT_EQ(agent.Call("POST", {{"listTask", ""}, {"agentToken", token}}, "").http, 405);
  EXPECT_EQ(agent.Call("PUT", {{"update", ""}, {"quit", ""}}, "{}").http, 400);
}

}  // namespace
}  // namespace fl::testing
