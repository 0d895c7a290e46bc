// The control-plane client: request bodies byte for byte, the lenient but
// typed answer decoding, and real exchanges with a loopback peer.
#include "agent/agent_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/control_plane_peer_testutil.h"
#include "qmx/core/retry.h"

namespace fl::agent {
namespace {

// Checks the client at two levels. The plain tests pass literal text straight to the encoders and
// decoders, with no connection involved. The fixture tests first give the loopback peer an answer
// for a kind of call, then make that call through a real client, and finally check the result or
// the request the peer recorded. Many expectations compare whole request bodies or whole error
// messages, so a changed key order, default value or wording fails here even when the meaning
// stays the same.
TEST(AgentClientBodies, KeysInOrderEmptyArraysAndBase64) {
  EXPECT_EQ(EncodeAgentInitializationConfig({}), R"({"taskIdList":[]})");
  EXPECT_EQ(EncodeAgentInitializationConfig({"t1", "t2"}), R"({"taskIdList":["t1","t2"]})");

  // sliceDispatchDone and dispatchDone are left unset, yet the expected body holds both as false.
  // This pins the defaults of the item and the rule that false values and empty lists are written
  // out instead of being omitted.
  UpdateTaskReqItem a;
  a.name = "job";
  a.taskId = "t1";
  a.finishedCount = 3;
  a.failedCount = 1;
  a.totalBytes = 1024;
  a.offset = 77;
  a.needUpdateListUrl = true;
  EXPECT_EQ(EncodeAgentUpdateReqConfig({a}, "tok"),
            R"({"taskUpdateInfo":[{"name":"job","taskId":"t1","finishedCount":3,)"
            R"("failedCount":1,"totalBytes":1024,"offset":77,"sliceDispatchDone":false,)"
            R"("dispatchDone":false,"needUpdateListUrl":true,"failedTasks":[]}],"agentToken":"tok"})");
  a.failedTasks.push_back({"bad\xff", 5, "boom"});  // invalid UTF-8 must not throw
  // The searched text stops right after "bad", so the test requires the name to survive up to the
  // invalid byte but leaves open what the encoder writes in place of that byte.
  EXPECT_NE(EncodeAgentUpdateReqConfig({a}, "tok").find(R"("failedTasks":[{"objectName":"bad)"),
            std::string::npos);
  EXPECT_EQ(EncodeAgentUpdateReqConfig({}, ""), R"({"taskUpdateInfo":[],"agentToken":""})");
  EXPECT_EQ(EncodeAgentQuitReqConfig("tok"), R"({"agentToken":"tok"})");

  // Lengths 0 to 4 cover each remainder modulo 3, and so each amount of padding. The last value
  // needs its explicit length of 4: it starts with a zero byte, at which the plain constructor
  // would stop and give an empty string.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"),
                            std::string("foo"), std::string("\x00\xff\x10\x80", 4)}) {
    Result<std::string> back = Base64Decode(Base64Encode(bytes));
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    EXPECT_EQ(*back, bytes);
  }
  // The first three bytes fill one group, "Zm9v"; the remaining "b" gives "Yg" and two padding
  // characters.
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // In order: a length that is not a multiple of 4, a character outside the alphabet, a single
  // data character (6 bits, too few for a byte), padding before the last group, and data after
  // padding.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zg==Zg==", "Zm=v"}) {
    EXPECT_TRUE(Base64Decode(bad).status().IsCode(ErrorCode::kInvalidArgument)) << bad;
  }
}

TEST(AgentClientAnswers, KeysMatchWithoutCaseUnknownIgnoredMissingZero) {
  // The offset is 2^53 + 1, which a double would round to 9007199254740992, so the number has to
  // be read as an integer throughout. SrcAkEncrypt travels as base64: "YWs=" arrives in the struct
  // as "ak".
  Result<AgentInitResBody> r = DecodeAgentInitResBody(
      R"({"STATUSCODE":1,"agenttoken":"tok","extra":{"x":[1,2]},"Result":[)"
      R"({"TASKID":"t1","srcprovider":"s3","SrcAkEncrypt":"YWs=","dailyStartTime":-120,)"
      R"("dailyEndTime":360,"dispatchDone":true,"offset":9007199254740993,"unknown":null},)"
      R"({"taskId":"t2","TaskId":"t2b"}]})");
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->StatusCode, 1);
  EXPECT_EQ(r->AgentToken, "tok");
  EXPECT_EQ(r->Message, "");
  ASSERT_EQ(r->Result.size(), 2u);
  EXPECT_EQ(r->Result[0].TaskId, "t1");
  EXPECT_EQ(r->Result[0].SrcProvider, "s3");
  EXPECT_EQ(r->Result[0].SrcAkEncrypt, "ak");
  EXPECT_EQ(r->Result[0].DailyStartTime, -120);
  EXPECT_TRUE(r->Result[0].DispatchDone);
  EXPECT_EQ(r->Result[0].Offset, 9007199254740993);  // exact beyond double precision
  EXPECT_EQ(r->Result[0].TotalCount, 0);
  EXPECT_EQ(r->Result[1].TaskId, "t2b");  // later key wins, as read in order

  Result<AgentUpdateResBody> u = DecodeAgentUpdateResBody(
      R"({"statusCode":1,"result":[{"TASKID":"t1","NEXTURLVALID":true,"nextslicefilename":"n"}]})");
  ASSERT_TRUE(u.ok()) << u.status().ToString();
  EXPECT_TRUE(u->Result[0].NextUrlValid);
  EXPECT_EQ(u->Result[0].NextSliceFileName, "n");

  // An explicit null is accepted for a number, a list and a text alike, and a null list comes out
  // empty.
  Result<AgentListTaskResBody> nulls =
      DecodeAgentListTaskResBody(R"({"statusCode":null,"result":null,"message":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_TRUE(nulls->Result.empty());
}

TEST(AgentClientAnswers, BadAnswersAreClearErrors) {
  // The number rows guard against silent conversion. 4294967297 is 2^32 + 1 and would become a
  // plausible 1 if cut to 32 bits; 18446744073709551615 is 2^64 - 1 and would wrap to -1 as a
  // signed offset. 1e3 is a whole number, but its exponent form is refused just as 1.5 is.
  struct Case {
    const char* body;
    ErrorCode code;
  } cases[] = {
      {R"({"statusCode":"1"})", ErrorCode::kInvalidArgument},
      {R"({"statusCode":1.5})", ErrorCode::kInvalidArgument},
      {R"({"statusCode":1e3})", ErrorCode::kInvalidArgument},
      {R"({"statusCode":4294967297})", ErrorCode::kInvalidArgument},  // beyond int32
      {R"({"statusCode":1,"result":{}})", ErrorCode::kInvalidArgument},
      {R"({"statusCode":1,"result":[1]})", ErrorCode::kInvalidArgument},
      {R"({"statusCode":1,"result":[{"offset":18446744073709551615}]})",
       ErrorCode::kInvalidArgument},
      {R"({"statusCode":1,"result":[{"dispatchDone":"true"}]})", ErrorCode::kInvalidArgument},
      {R"({"statusCode":1,"result":[{"SrcAkEncrypt":"not base64"}]})",
       ErrorCode::kInvalidArgument},
      {R"({"statusCode":1,"result":[{"taskId":7}]})", ErrorCode::kInvalidArgument},
      {R"([1,2])", ErrorCode::kInvalidArgument},
      {R"("text")", ErrorCode::kInvalidArgument},
      {"", ErrorCode::kInvalidArgument},
      {"{\"statusCode\":1", ErrorCode::kInvalidArgument},
      {"<html><body>502 Bad Gateway</body></html>", ErrorCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    Result<AgentListTaskResBody> r = DecodeAgentListTaskResBody(c.body);
    EXPECT_TRUE(r.status().IsCode(c.code)) << c.body << " -> " << r.status().ToString();
  }
  std::string huge = R"({"statusCode":1,"result":[)";
  // The bound is inclusive, so the list holds kMaxAnswerItems + 1 items, one more than accepted.
  // The error code differs from that of a malformed answer, which lets a caller tell the two
  // apart.
  for (size_t i = 0; i <= kMaxAnswerItems; ++i) huge += i ? ",{}" : "{}";
  huge += "]}";
  EXPECT_TRUE(DecodeAgentUpdateResBody(huge).status().IsCode(ErrorCode::kResourceExhausted));
}

TEST(AgentClientAnswers, RepeatedKeysReadAsAnOrderKeepingMapShowsThem) {
  // Each spelling keeps the place of its first appearance and takes the
  // value of its last; the values a later one replaced are never decoded.
  struct Case {
    // Two spellings of one field are two separate keys, applied in order of place. In the second
    // row TASKID holds the first place with its last value "c", then taskId sets "a", so "a"
    // stays. In the last row "result" ends as the "y" list in first place and "Result" then
    // replaces it with "x"; the [1], which would be an error, is gone before decoding.
    const char* body;
    const char* task_id;  // of the one listed task
    // Null behaves differently in the two rows that use it. Under the same spelling it replaces
    // the 1 before decoding, which leaves 0; under another spelling the 1 is applied first and the
    // null that follows does not reset it.
    int32_t status;
  } cases[] = {
      {R"({"result":[{"taskId":"a","taskId":"b"}]})", "b", 0},
      {R"({"result":[{"TASKID":"b","taskId":"a","TASKID":"c"}]})", "a", 0},
      {R"({"result":[{"taskId":7,"taskId":"ok"}]})", "ok", 0},
      {R"({"statusCode":"x","statusCode":2,"result":[{}]})", "", 2},
      {R"({"statusCode":1,"statusCode":null,"result":[{}]})", "", 0},
      {R"({"STATUSCODE":1,"statusCode":null,"result":[{}]})", "", 1},
      {R"({"result":[1],"Result":[{"taskId":"x"}],"result":[{"taskId":"y"}]})", "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<AgentListTaskResBody> r = DecodeAgentListTaskResBody(c.body);
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    ASSERT_EQ(r->Result.size(), 1u);
    EXPECT_EQ(r->Result[0].TaskId, c.task_id);
    EXPECT_EQ(r->StatusCode, c.status);
  }
}

TEST(AgentClientAnswers, ManyDistinctNamesAndTheErrorTexts) {
  // 100,000 unknown names around the known ones, in the envelope and in a
  // task, nested values among them.
  std::string body = R"({"statusCode":1,)";
  // With this many names, a decoder that compared each one with all earlier ones would make about
  // 1.25 billion comparisons per object (50,000 squared, halved).
  for (int i = 0; i < 50000; ++i)
    body += "\"k" + std::to_string(i) + "\":[{\"x\":" + std::to_string(i) + "}],";
  body += R"("result":[{"taskId":"t1",)";
  // taskId stands before the unknown names and OFFSET after them, so the checks below show that
  // known fields are found at both ends of a large object.
  for (int i = 0; i < 50000; ++i) body += "\"K" + std::to_string(i) + "\":\"v\",";
  body += R"("OFFSET":12}],"totalCount":1})";
  Result<AgentListTaskResBody> many = DecodeAgentListTaskResBody(body);
  ASSERT_TRUE(many.ok()) << many.status().ToString();
  EXPECT_EQ(many->StatusCode, 1);
  ASSERT_EQ(many->Result.size(), 1u);
  EXPECT_EQ(many->Result[0].TaskId, "t1");
  EXPECT_EQ(many->Result[0].Offset, 12);

  struct Case {
    // A body that is null as a whole is an error, unlike a null field, which reads as zero or
    // empty. Errors inside a task name TaskInfoItem and not the enclosing answer type.
    std::string body;
    std::string error;  // whole text, or its start when it ends with "*"
  } cases[] = {
      {R"({"statusCode":1.5})",
       "json: cannot unmarshal number 1.5 into field AgentListTaskResBody.statusCode of type "
       "int32"},
      {R"({"result":{"a":1}})",
       "json: cannot unmarshal object into field AgentListTaskResBody.result of type array"},
      {R"({"result":[{"offset":"9"}]})",
       "json: cannot unmarshal string into field TaskInfoItem.offset of type int64"},
      {R"({"result":[{"dispatchDone":{"deep":[1]}}]})",
       "json: cannot unmarshal object into field TaskInfoItem.dispatchDone of type bool"},
      {R"({"result":[[]]})", "json: cannot unmarshal array into TaskInfoItem (an object)"},
      {R"({"result":[{"SrcAkEncrypt":"Zm9"}]})",
       "json: field TaskInfoItem.SrcAkEncrypt: illegal base64 data: length is not a multiple of 4"},
      {"[1,2]", "json: cannot unmarshal array into AgentListTaskResBody (an object)"},
      {"null", "json: cannot unmarshal null into AgentListTaskResBody (an object)"},
      {"{} x", "control-plane answer is not JSON: [json.exception.parse_error.101] *"},
      {"<html>", "control-plane answer is not JSON: [json.exception.parse_error.101] *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<AgentListTaskResBody> r = DecodeAgentListTaskResBody(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().IsCode(ErrorCode::kInvalidArgument));
    // The star marks texts whose tail is the JSON library's own wording. Only the part before it
    // is compared, so the test does not depend on how the library phrases its details.
    if (c.error.back() == '*') {
      EXPECT_EQ(r.status().message().substr(0, c.error.size() - 1),
                c.error.substr(0, c.error.size() - 1));
    } else {
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  std::string huge = R"({"statusCode":1,"result":[)";
  // Null items count towards the limit like any others. The expected message spells out 100001 and
  // 100000, so it has to change together with kMaxAnswerItems.
  for (size_t i = 0; i <= kMaxAnswerItems; ++i) huge += i ? ",null" : "null";
  huge += "]}";
  EXPECT_EQ(DecodeAgentUpdateResBody(huge).status().message(),
            "json: field AgentUpdateResBody.result holds 100001 items, more than the 100000 "
            "accepted");
}

TEST(AgentClientSetUp, EmptyKeysAreRefused) {
  // The refusal comes from creating the client, before any request can be made, and the message
  // names the argument that is empty.
  EXPECT_EQ(NewClientWithConfig("", "sk", "127.0.0.1:1", false).status().message(),
            "accessKeyId should not be empty");
  EXPECT_EQ(NewClientWithConfig("ak", "", "127.0.0.1:1", false).status().message(),
            "secretKey should not be empty");
}

// The test framework builds a new fixture object for each test, so every test starts with its own
// peer and its own client.
class AgentClientExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentClientOptions o;
    o.path = peer_.Path();
    // A retry could turn one client call into several recorded ones, while the tests below expect
    // exactly one per kind.
    o.retry = qmx::NewBackOffRetryPolicy(0, 0, 0);  // one attempt
    Result<std::shared_ptr<AgentClient>> c =
        NewClientWithConfig("AKID", "SECRET", peer_.Endpoint(), false, o);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    client_ = *c;
  }
  // Declared before client_ so that it is destroyed after it: the fixture's hold on the client is
  // released while the peer still exists.
  testing::ControlPlanePeer peer_;
  std::shared_ptr<AgentClient> client_;
};

TEST_F(AgentClientExchange, FourCallsCarryTheirMethodQueryBodyAndSignature) {
  peer_.Answer("initialization", 200,
               R"({"statusCode":1,"agentToken":"tok","totalCount":1,"result":[{"taskId":"t1"}]})");
  // The call still counts as successful with statusCode 3 in the body. The client reports
  // transport and decoding errors and leaves the meaning of this value to its caller.
  peer_.Answer("listTask", 200, R"({"statusCode":3,"message":"none"})");
  peer_.Answer("update", 200, R"({"statusCode":1,"result":[]})");
  peer_.Answer("quit", 200, "not even JSON");

  Result<AgentInitResBody> init = client_->agentInitialization(EncodeAgentInitializationConfig({}));
  ASSERT_TRUE(init.ok()) << init.status().ToString();
  EXPECT_EQ(init->AgentToken, "tok");
  ASSERT_TRUE(client_->agentListTask("tok").ok());
  ASSERT_TRUE(client_->agentUpdataTask(EncodeAgentUpdateReqConfig({}, "tok")).ok());
  EXPECT_TRUE(client_->agentQuitTask(EncodeAgentQuitReqConfig("tok")).ok());  // body unread

  // The count is checked with EXPECT because ASSERT returns without a value and cannot be used in
  // a lambda that returns one. The empty Call covers the case of no recorded request, where
  // calls[0] would be out of range.
  auto one = [&](const char* kind) {
    std::vector<testing::ControlPlanePeer::Call> calls = peer_.Calls(kind);
    EXPECT_EQ(calls.size(), 1u) << kind;
    return calls.empty() ? testing::ControlPlanePeer::Call{} : calls[0];
  };
  auto c = one("initialization");
  EXPECT_EQ(c.method, "POST");
  EXPECT_EQ(c.body, R"({"taskIdList":[]})");
  EXPECT_EQ(c.headers["Content-Type"], "application/json;charset=utf-8");
  EXPECT_NE(c.headers["Authorization"].find("AKID"), std::string::npos);
  // The access key id must appear in the header, the secret never: it may only go into computing
  // the signature.
  EXPECT_EQ(c.headers["Authorization"].find("SECRET"), std::string::npos);
  // Fails only when both spellings are empty, so either form of the header name will do.
  EXPECT_FALSE(c.headers["Content-MD5"].empty() && c.headers["Content-Md5"].empty());
  c = one("listTask");
  EXPECT_EQ(c.method, "GET");
  EXPECT_EQ(c.params["agentToken"], "tok");
  EXPECT_EQ(c.params["listTask"], "");
  EXPECT_TRUE(c.body.empty());
  EXPECT_EQ(one("update").method, "PUT");
  c = one("quit");
  EXPECT_EQ(c.method, "PUT");
  EXPECT_EQ(c.body, R"({"agentToken":"tok"})");
}

TEST_F(AgentClientExchange, ErrorStatusIsTheServiceErrorAndBadBodiesAreDecodeErrors) {
  // Apart from its code, this body would decode as a successful, empty task list. The 403 has to
  // decide first, or the refusal would look like "no tasks".
  peer_.Answer("listTask", 403,
               R"({"code":"AccessDenied","message":"denied","statusCode":1,"result":[]})");
  Result<AgentListTaskResBody> denied = client_->agentListTask("tok");
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(denied.status().IsServiceError());
  EXPECT_EQ(denied.status().code(), "AccessDenied");

  peer_.SetAnswer("listTask", 200, "<html><body>maintenance</body></html>");
  Result<AgentListTaskResBody> html = client_->agentListTask("tok");
  EXPECT_TRUE(html.status().IsCode(ErrorCode::kInvalidArgument)) << html.status().ToString();

  peer_.SetAnswer("update", 200, R"({"statusCode":"ok"})");
  EXPECT_TRUE(client_->agentUpdataTask("{}").status().IsCode(ErrorCode::kInvalidArgument));
}

TEST_F(AgentClientExchange, AnswersThatAreNotJsonCarryTheirHttpStatus) {
  const std::string page =
      "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not "
      "Found</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  // The form in which a body is quoted in errors: each line break (two characters) becomes one
  // space, and the text is cut after 100 characters, here right behind the hr tag. The dots stand
  // outside the closing quote, so they cannot be taken for part of the body.
  const std::string head =
      "\"<html> <head><title>404 Not Found</title></head> <body> <center><h1>404 Not "
      "Found</h1></center> <hr>\"...";
  peer_.Answer("initialization", 404, page, "text/html");
  Result<AgentInitResBody> missing = client_->agentInitialization("{}");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().IsServiceError());
  // With an HTTP error status, an unreadable body still gives a service error that keeps the 404.
  // The same page sent with status 200 is a kInvalidArgument error in the loop below.
  EXPECT_EQ(missing.status().code(), "MalformedJSON");
  EXPECT_EQ(missing.status().http_status(), 404);
  EXPECT_EQ(missing.status().message(),
            "control plane answered HTTP 404 with a body that is not JSON: " + head);

  struct Case {
    std::string body;
    // An empty body shows as a pair of quotes, blanks at either end are dropped, and quotes and
    // unprintable bytes are escaped, so the message stays on one line.
    std::string shown;
  } cases[] = {
      {page, head},
      {"", "\"\""},
      {"  {\"statusCode\":1", "\"{\\\"statusCode\\\":1\""},
      {std::string("\x01\xff ok\n", 6), "\"\\x01\\xff ok\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    peer_.SetAnswer("listTask", 200, c.body);
    Result<AgentListTaskResBody> r = client_->agentListTask("tok");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().IsCode(ErrorCode::kInvalidArgument));
    EXPECT_EQ(r.status().ToString(),
              "control plane answered HTTP 200 with a body that is not JSON: " + c.shown);
  }
  // Well-formed JSON of the wrong shape keeps its decoding error.
  peer_.SetAnswer("listTask", 200, "[]");
  // The text equals what the decoder returns when called directly: the HTTP status is added only
  // when the body cannot be parsed at all.
  EXPECT_EQ(client_->agentListTask("tok").status().ToString(),
            "json: cannot unmarshal array into AgentListTaskResBody (an object)");
}

}  // namespace
}  // namespace fl::agent
