// The tav simulator as a store: signatures, Content-MD5, storage classes and
// canned ACLs, HEAD, ranged GET, ACL GET and the multipart life cycle, all
// over real loopback HTTP against the tav-sim program.
#include <gtest/gtest.h>

#include <string>

#include "qmx/sim/signed_request_testutil.h"

namespace fl::testing {
namespace {

// The simulator is a member, so each test starts with an empty store and its own process. Put and
// Get fill in a RawRequest and pass it to Send, which signs it. Put's extra headers are set before
// signing, while Get's are added afterwards and stay outside the signature.
class TavSimProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.ok()) << sim_.error(); }

  // A signed single PUT of `body` to /b/<key> with extra headers.
  SimHttpReply Put(const std::string& key, const std::string& body,
                   std::map<std::string, std::string> headers = {}) {
    RawRequest r;
    r.method = "PUT";
    r.path = "/b/" + key;
    r.body = body;
    r.headers = std::move(headers);
    return Send(sim_, r);
  }

  // Query parameters are part of what gets signed, but unsigned_headers go into after_sign. That
  // suits headers such as Range, which the simulator accepts unsigned.
  SimHttpReply Get(const std::string& key, std::map<std::string, std::string> params = {},
                   std::map<std::string, std::string> unsigned_headers = {},
                   const std::string& method = "GET") {
    RawRequest r;
    r.method = method;
    r.path = "/b/" + key;
    r.params = std::move(params);
    r.after_sign = std::move(unsigned_headers);
    return Send(sim_, r);
  }

  // Gives repeatable bytes whose position can be recognised: indexes 0, 1, 2 and 7 give 0, 131, 6
  // and 150. With i * 131 alone the bytes would repeat every 256; the i / 7 term stretches that to
  // 1792, so a range read from a wrong offset is unlikely to match.
  static std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
  }

  TavSim sim_;
};

// Every answer carries a request id, and an error record repeats it.
void ExpectError(const SimHttpReply& reply, int status, const std::string& code) {
  EXPECT_EQ(reply.status, status) << reply.body;
  // A failed ASSERT leaves only this helper, not the test that called it, so the calling test goes
  // on with its next step.
  ASSERT_TRUE(reply.headers.count("x-qmx-request-id"));
  nlohmann::json rec = ErrorRecord(reply);
  ASSERT_TRUE(rec.is_object()) << reply.body;
  EXPECT_EQ(rec.value("code", ""), code) << reply.body;
  EXPECT_FALSE(rec.value("message", "").empty());
  EXPECT_EQ(rec.value("requestId", ""), reply.headers.at("x-qmx-request-id"));
}

TEST_F(TavSimProtocolTest, SignedPutIsStoredWithItsHeaders) {
  std::string body = Pattern(5000);
  // The key mixes a slash, a space, a plus, an equals sign and a two-byte UTF-8 character. Send
  // signs the unescaped path but sends it escaped, so the PUT succeeds only if the simulator
  // decodes the path to the same text before checking the signature.
  SimHttpReply put = Put("dir/a b+c=d\xC3\xA9", body,
                         {{"x-qmx-storage-class", "STANDARD_IA"},
                          {"x-qmx-acl", "public-read"},
                          {"x-qmx-meta-color", "blue"},
                          {"content-type", "text/plain"},
                          {"x-qmx-request-id", "client-chosen-id"}});
  ASSERT_EQ(put.status, 200) << put.body;
  // The ETag is the hexadecimal MD5 inside double quotes, and the quotes are part of the header
  // value. Content-Md5 carries the same digest in base64.
  EXPECT_EQ(put.headers["etag"], "\"" + Md5Hex(body) + "\"");
  // The client's request id is echoed so both sides log the same one.
  EXPECT_EQ(put.headers["x-qmx-request-id"], "client-chosen-id");

  nlohmann::json o = sim_.Object("b", "dir/a b+c=d\xC3\xA9");
  ASSERT_TRUE(o.is_object());
  EXPECT_EQ(o["size"], 5000);
  EXPECT_EQ(o["md5"], Md5Hex(body));
  EXPECT_EQ(o["contentMd5"], Md5Base64(body));
  EXPECT_EQ(o["headers"]["storageClass"], "STANDARD_IA");
  EXPECT_EQ(o["headers"]["acl"], "public-read");
  EXPECT_EQ(o["headers"]["userMeta"]["color"], "blue");
  EXPECT_EQ(sim_.ObjectBody("b", "dir/a b+c=d\xC3\xA9").value_or(""), body);

  SimHttpReply head = Get("dir/a b+c=d\xC3\xA9", {}, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length a GET would deliver, 5000, although its own body is empty.
  EXPECT_EQ(head.headers["content-length"], "5000");
  EXPECT_EQ(head.headers["etag"], "\"" + Md5Hex(body) + "\"");
  EXPECT_EQ(head.headers["content-md5"], Md5Base64(body));
  EXPECT_EQ(head.headers["content-type"], "text/plain");
  EXPECT_EQ(head.headers["x-qmx-storage-class"], "STANDARD_IA");
  EXPECT_EQ(head.headers["x-qmx-meta-color"], "blue");
  EXPECT_TRUE(head.headers.count("last-modified"));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(TavSimProtocolTest, RejectsBadSignaturesAndStoresNothing) {
  struct Case {
    const char* name;
    RawRequest req;
    int status;
    const char* code;
  };
  // The base request is acceptable as it stands, which the last step of the test confirms. Each
  // case changes one thing in a copy, so the expected code can be put down to that change.
  auto base = [] {
    RawRequest r;
    r.method = "PUT";
    r.path = "/b/k";
    r.body = "payload";
    r.headers = {{"x-qmx-acl", "private"}};
    return r;
  };
  std::vector<Case> cases;
  {
    Case c{"wrong secret", base(), 403, "SignatureDoesNotMatch"};
    c.req.sk = "not-the-secret";
    cases.push_back(c);
  }
  {
    Case c{"unknown access key", base(), 403, "InvalidAccessKeyId"};
    c.req.ak = "someone-else";
    cases.push_back(c);
  }
  {
    Case c{"signed header changed", base(), 403, "SignatureDoesNotMatch"};
    // after_sign overwrites the header once the signature has been computed, so the simulator sees
    // "public-read" where "private" was signed.
    c.req.after_sign = {{"x-qmx-acl", "public-read"}};
    cases.push_back(c);
  }
  {
    Case c{"unsigned x-qmx header added", base(), 403, "SignatureDoesNotMatch"};
    // COLD is an accepted storage class, so only the signature can be the reason for the refusal.
    // An x-qmx header that was not signed must be rejected, not ignored.
    c.req.after_sign = {{"x-qmx-storage-class", "COLD"}};
    cases.push_back(c);
  }
  {
    Case c{"body replaced after signing", base(), 403, "SignatureDoesNotMatch"};
    // The body stays "payload" and only its Content-Md5 header changes after signing. The answer
    // is 403 and not 400 BadDigest, so the signature is checked before the digest.
    c.req.after_sign = {{"content-md5", Md5Base64("another")}};
    cases.push_back(c);
  }
  {
    Case c{"no signature", base(), 403, "AccessDenied"};
    c.req.sign = false;
    cases.push_back(c);
  }
  {
    Case c{"garbage authorization", base(), 403, "AccessDenied"};
    c.req.after_sign = {{"authorization", "qmx-auth-v1/x"}};
    cases.push_back(c);
  }
  {
    Case c{"expired", base(), 403, "RequestExpired"};
    // Send uses sign_time for both the x-qmx-date header and the signature, so the two agree and
    // only the age of the request, one hour, is wrong. The case dated two hours ahead works the
    // same way and has its own code.
    c.req.sign_time = qmx::util::NowUTCSeconds() - 3600;
    cases.push_back(c);
  }
  {
    Case c{"dated far ahead", base(), 403, "RequestTimeTooSkewed"};
    c.req.sign_time = qmx::util::NowUTCSeconds() + 7200;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Send(sim_, c.req), c.status, c.code);
  }
  EXPECT_TRUE(sim_.State()["objects"].empty());

  // Headers outside the signature may change freely.
  RawRequest ok = base();
  // Although its name starts with x-qmx-, the request id is exempt from the rule that refuses
  // unsigned or changed x-qmx headers.
  ok.after_sign = {{"user-agent", "changed"}, {"x-qmx-request-id", "changed-too"}};
  EXPECT_EQ(Send(sim_, ok).status, 200);
}

TEST_F(TavSimProtocolTest, ContentMd5IsVerified) {
  RawRequest r;
  r.method = "PUT";
  r.path = "/b/k";
  r.body = "the body";
  // Send keeps a content-md5 that is already present and signs it, so the signature is valid and
  // only the digest is wrong. A well-formed digest of other data gives BadDigest, while text that
  // is no digest at all gives InvalidDigest.
  r.headers = {{"content-md5", Md5Base64("another body")}};
  ExpectError(Send(sim_, r), 400, "BadDigest");
  r.headers = {{"content-md5", "not-base64"}};
  ExpectError(Send(sim_, r), 400, "InvalidDigest");
  EXPECT_TRUE(sim_.State()["objects"].empty());

  // Without Content-Md5 the body is taken as it comes; an empty body too.
  r.headers.clear();
  // Clearing the headers is not enough, because Send would compute a correct Content-Md5 for the
  // non-empty body.
  r.content_md5 = false;
  EXPECT_EQ(Send(sim_, r).status, 200);
  EXPECT_EQ(Put("empty", "").status, 200);
  EXPECT_EQ(sim_.Object("b", "empty")["size"], 0);
  for (const char* target : {"/__sim/object?bucket=b&key=empty", "/b/empty"}) {
    SCOPED_TRACE(target);
    RawRequest get;
    get.path = "/b/empty";
    // The second character of the target picks the route: '_' in "/__sim/..." means a plain admin
    // call, and 'b' in "/b/empty" means a signed GET. Both routes must state a length of 0.
    SimHttpReply r = std::string(target)[1] == '_' ? sim_.Admin("GET", target) : Send(sim_, get);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], "0") << "an empty body still has its length";
  }
  // The connection survives a refused body: the next request on a new
  // connection and the store are fine.
  EXPECT_EQ(sim_.ObjectBody("b", "k").value_or(""), "the body");
}

TEST_F(TavSimProtocolTest, StorageClassesAndCannedAcls) {
  struct Case {
    std::string header;
    std::string value;
    int status;
    std::string code;
  };
  // Values are matched exactly, including case: "STANDARD" is accepted but "standard" is not, and
  // the same holds for "private" and "Private".
  const std::vector<Case> cases = {
      {"x-qmx-storage-class", "STANDARD", 200, ""},
      {"x-qmx-storage-class", "STANDARD_IA", 200, ""},
      {"x-qmx-storage-class", "COLD", 200, ""},
      {"x-qmx-storage-class", "ARCHIVE", 200, ""},
      {"x-qmx-storage-class", "MAZ_STANDARD", 200, ""},
      {"x-qmx-storage-class", "MAZ_STANDARD_IA", 200, ""},
      {"x-qmx-storage-class", "standard", 400, "InvalidStorageClass"},
      {"x-qmx-storage-class", "GLACIER", 400, "InvalidStorageClass"},
      {"x-qmx-acl", "private", 200, ""},
      {"x-qmx-acl", "public-read", 200, ""},
      {"x-qmx-acl", "public-read-write", 200, ""},
      {"x-qmx-acl", "authenticated-read", 400, "InvalidArgument"},
      {"x-qmx-acl", "Private", 400, "InvalidArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + "=" + c.value);
    // Each request carries only the header under test, so a refusal cannot come from another one.
    // The accepted cases simply overwrite the same key.
    SimHttpReply reply = Put("k", "x", {{c.header, c.value}});
    if (c.status == 200) {
      EXPECT_EQ(reply.status, 200) << reply.body;
    } else {
      ExpectError(reply, c.status, c.code);
    }
    // Initiating an upload applies the same rules.
    RawRequest init;
    init.method = "POST";
    init.path = "/b/mp";
    init.params = {{"uploads", ""}};
    init.headers = {{c.header, c.value}};
    EXPECT_EQ(Send(sim_, init).status, c.status);
  }
  ExpectError(Put("k", "x", {{"x-qmx-acl", "authenticated-read"}}), 400, "InvalidArgument");
  EXPECT_NE(ErrorRecord(Put("k", "x", {{"x-qmx-acl", "authenticated-read"}}))["message"]
                .get<std::string>()
                .find("invalid canned acl value: authenticated-read"),
            std::string::npos);
}

TEST_F(TavSimProtocolTest, RangedGet) {
  std::string body = Pattern(1000);
  ASSERT_EQ(Put("r", body).status, 200);
  struct Case {
    std::string range;
    int status;
    size_t from;
    size_t len;
  };
  // The columns from and len locate the expected slice in the 1000-byte body. A suffix range
  // counts from the end, so "bytes=-10" starts at 1000 - 10 = 990. An end past the body is cut to
  // the last byte, so "bytes=990-5000" gives bytes 990 to 999, ten in all.
  const std::vector<Case> cases = {
      {"", 200, 0, 1000},           {"bytes=0-99", 206, 0, 100},
      {"bytes=100-", 206, 100, 900}, {"bytes=-10", 206, 990, 10},
      {"bytes=990-5000", 206, 990, 10}, {"bytes=999-999", 206, 999, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    std::map<std::string, std::string> h;
    if (!c.range.empty()) h["range"] = c.range;
    SimHttpReply reply = Get("r", {}, h);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, body.substr(c.from, c.len));
    if (c.status == 206) {
      // Content-Range names the last byte inclusively, hence the - 1: from 100 with length 900 is
      // written as "bytes 100-999/1000".
      EXPECT_EQ(reply.headers["content-range"],
                "bytes " + std::to_string(c.from) + "-" + std::to_string(c.from + c.len - 1) +
                    "/1000");
    }
  }
  // A backwards range is refused by the HTTP layer, still as an error record.
  ExpectError(Get("r", {}, {{"range", "bytes=5-2"}}), 416, "InvalidRange");
  SimHttpReply beyond = Get("r", {}, {{"range", "bytes=1000-"}});
  ExpectError(beyond, 416, "InvalidRange");
  EXPECT_EQ(beyond.headers["content-range"], "bytes */1000");

  ExpectError(Get("missing"), 404, "NoSuchKey");
  // ExpectError cannot be used for this answer because it needs a JSON body, which a HEAD answer
  // does not have. The status and the request id header are all there is to check.
  SimHttpReply head = Get("missing", {}, {}, "HEAD");
  EXPECT_EQ(head.status, 404);
  EXPECT_TRUE(head.body.empty());
  EXPECT_TRUE(head.headers.count("x-qmx-request-id"));
}

TEST_F(TavSimProtocolTest, ObjectAcl) {
  ASSERT_EQ(Put("pub", "x", {{"x-qmx-acl", "public-read"}}).status, 200);
  ASSERT_EQ(Put("none", "x").status, 200);
  SimHttpReply acl = Get("pub", {{"acl", ""}});
  ASSERT_EQ(acl.status, 200) << acl.body;
  nlohmann::json j = nlohmann::json::parse(acl.body);
  bool public_read = false;
  // Other grants may be in the list, so it is searched for one whose sole grantee is "*" and whose
  // permissions are exactly READ.
  for (const auto& g : j["accessControlList"]) {
    if (g["grantee"].size() == 1 && g["grantee"][0]["id"] == "*" &&
        g["permission"] == nlohmann::json::array({"READ"})) {
      public_read = true;
    }
  }
  EXPECT_TRUE(public_read) << acl.body;
  // An object stored without an ACL header has no ACL to return, and asking for it is an error,
  // not an empty list.
  ExpectError(Get("none", {{"acl", ""}}), 404, "ObjectAclNotExists");
}

TEST_F(TavSimProtocolTest, MultipartLifeCycle) {
  RawRequest init;
  init.method = "POST";
  init.path = "/b/big";
  init.params = {{"uploads", ""}};
  init.headers = {{"x-qmx-storage-class", "COLD"}, {"content-type", "video/mp4"}};
  SimHttpReply ir = Send(sim_, init);
  ASSERT_EQ(ir.status, 200) << ir.body;
  nlohmann::json ij = nlohmann::json::parse(ir.body);
  EXPECT_EQ(ij["bucket"], "b");
  EXPECT_EQ(ij["key"], "big");
  std::string id = ij["uploadId"];
  ASSERT_FALSE(id.empty());

  // The parts have 70000, 50000 and 4 bytes. The first border therefore lies at offset 70000,
  // which the ranged read further down relies on.
  const std::string parts[3] = {Pattern(70000), std::string(50000, 'b'), "tail"};
  std::string etags[3];
  for (int n : {3, 1, 2}) {  // any order
    RawRequest up;
    up.method = "PUT";
    up.path = "/b/big";
    up.params = {{"uploadId", id}, {"partNumber", std::to_string(n)}};
    // Part numbers start at 1 and the arrays at 0, hence n - 1 here and for the ETags.
    up.body = parts[n - 1];
    SimHttpReply r = Send(sim_, up);
    ASSERT_EQ(r.status, 200) << r.body;
    etags[n - 1] = r.headers["etag"];
    EXPECT_EQ(etags[n - 1], "\"" + Md5Hex(parts[n - 1]) + "\"");
  }
  nlohmann::json st = sim_.State();
  ASSERT_EQ(st["uploads"].size(), 1u);
  EXPECT_EQ(st["uploads"][0]["uploadId"], id);
  EXPECT_EQ(st["uploads"][0]["parts"].size(), 3u);
  // Part 3 was uploaded first, yet entry 0 is the 70000-byte part 1, so the list is ordered by
  // part number and not by arrival.
  EXPECT_EQ(st["uploads"][0]["parts"][0]["size"], 70000);

  // Posts the part list as {"parts": ...} for the upload in id. A null list gives {"parts": null},
  // the malformed case below. The metadata header is sent with the completion, while storage class
  // and content type came with the initiation; the finished object must carry all three.
  auto complete = [&](const nlohmann::json& list) {
    RawRequest c;
    c.method = "POST";
    c.path = "/b/big";
    c.params = {{"uploadId", id}};
    c.headers = {{"x-qmx-meta-origin", "src"}};
    c.body = nlohmann::json{{"parts", list}}.dump();
    return Send(sim_, c);
  };
  // The refused completions must leave the upload and its parts in place, because the valid
  // completion further down uses the same upload id.
  ExpectError(complete({{{"partNumber", 2}, {"eTag", etags[1]}},
                        {{"partNumber", 1}, {"eTag", etags[0]}}}),
              400, "InvalidPartOrder");
  ExpectError(complete({{{"partNumber", 1}, {"eTag", "\"0123\""}}}), 400, "InvalidPart");
  ExpectError(complete({{{"partNumber", 4}, {"eTag", etags[0]}}}), 400, "InvalidPart");
  ExpectError(complete(nullptr), 400, "MalformedBody");

  SimHttpReply done = complete({{{"partNumber", 1}, {"eTag", etags[0]}},
                                {{"partNumber", 2}, {"eTag", etags[1]}},
                                {{"partNumber", 3}, {"eTag", etags[2]}}});
  ASSERT_EQ(done.status, 200) << done.body;
  nlohmann::json dj = nlohmann::json::parse(done.body);
  EXPECT_EQ(dj["bucket"], "b");
  EXPECT_EQ(dj["key"], "big");
  // Skipping 32 characters, the length of a hexadecimal MD5, leaves the suffix with the number of
  // parts. substr throws if the tag is shorter than that.
  EXPECT_EQ(dj["eTag"].get<std::string>().substr(32), "-3");

  std::string whole = parts[0] + parts[1] + parts[2];
  EXPECT_EQ(sim_.ObjectBody("b", "big").value_or(""), whole);
  nlohmann::json o = sim_.Object("b", "big");
  EXPECT_EQ(o["size"], whole.size());
  // The stored md5 covers the joined bytes, so unlike the ETag it does not depend on how the body
  // was split.
  EXPECT_EQ(o["md5"], Md5Hex(whole));
  EXPECT_EQ(o["parts"], 3);
  EXPECT_EQ(o["headers"]["storageClass"], "COLD");
  EXPECT_EQ(o["headers"]["contentType"], "video/mp4");
  EXPECT_EQ(o["headers"]["userMeta"]["origin"], "src");
  EXPECT_TRUE(sim_.State()["uploads"].empty());

  // A range across part borders reads the joined body.
  SimHttpReply range = Get("big", {}, {{"range", "bytes=69990-70009"}});
  // Both ends are inclusive, so 69990 to 70009 is 20 bytes: the last ten of part 1 and the first
  // ten of part 2.
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, whole.substr(69990, 20));

  // The completed upload is gone; abort of an open one removes it.
  ExpectError(complete({{{"partNumber", 1}, {"eTag", etags[0]}}}), 404, "NoSuchUpload");
  SimHttpReply ir2 = Send(sim_, init);
  std::string id2 = nlohmann::json::parse(ir2.body)["uploadId"];
  RawRequest abort;
  abort.method = "DELETE";
  abort.path = "/b/big";
  abort.params = {{"uploadId", id2}};
  EXPECT_EQ(Send(sim_, abort).status, 204);
  EXPECT_TRUE(sim_.State()["uploads"].empty());
  // Aborting is not repeatable: the first call removes the upload, so the second no longer finds
  // it.
  ExpectError(Send(sim_, abort), 404, "NoSuchUpload");
  RawRequest late;
  late.method = "PUT";
  late.path = "/b/big";
  late.params = {{"uploadId", id2}, {"partNumber", "1"}};
  late.body = "x";
  ExpectError(Send(sim_, late), 404, "NoSuchUpload");
  // The upload is already gone, yet part number 0 gives 400 and not 404, so the number is checked
  // before the upload is looked up.
  late.params = {{"uploadId", id2}, {"partNumber", "0"}};
  ExpectError(Send(sim_, late), 400, "InvalidArgument");
}

TEST(TavSimStorageTest, DataDirectoryAndDiscardModes) {
  // mkdtemp replaces the X characters in place, so it needs a writable array.
  char tmpl[] = "/tmp/tav-sim-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    // The inner scope matters: the simulator is destroyed at its end, and only then can the test
    // check that the body directory was removed.
    TavSim sim({"--data-dir", dir});
    ASSERT_TRUE(sim.ok()) << sim.error();
    RawRequest r;
    r.method = "PUT";
    r.path = "/b/k";
    r.body = std::string(300000, 'z');
    ASSERT_EQ(Send(sim, r).status, 200);
    EXPECT_EQ(sim.ObjectBody("b", "k").value_or(""), r.body);
    struct stat st{};
    // The first stored body is expected in the file numbered 0.
    EXPECT_EQ(::stat((dir + "/tav-sim-bodies/0.body").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 300000);
  }
  struct stat st{};
  // Here stat has to fail, which shows that the directory is gone. The rmdir below removes the
  // outer directory and works only when nothing is left in it.
  EXPECT_NE(::stat((dir + "/tav-sim-bodies").c_str(), &st), 0) << "bodies left behind";
  ::rmdir(dir.c_str());

  TavSim discard({"--discard-bodies"});
  ASSERT_TRUE(discard.ok()) << discard.error();
  RawRequest r;
  r.method = "PUT";
  r.path = "/b/k";
  r.body = "abc";
  ASSERT_EQ(Send(discard, r).status, 200);
  // Even with bodies discarded, the digest is computed from the received data, so an upload can
  // still be verified although a later GET answers 501.
  EXPECT_EQ(discard.Object("b", "k")["md5"], Md5Hex("abc"));
  r.method = "GET";
  // The request is reused as a GET. With the body emptied, Send adds neither Content-Length nor
  // Content-Md5.
  r.body.clear();
  ExpectError(Send(discard, r), 501, "NotImplemented");
}

}  // namespace
}  // namespace fl::testing
