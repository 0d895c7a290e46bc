// The HTTP source against real servers on loopback: the http-source-sim
// program (faults on demand) and nginx (a real file server).
#include "mig_worker/http_data_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "mig_worker/process_globals.h"
#include "mig_worker/source_servers_testutil.h"
#include "qmx/util/util.h"
#include "utils/buffer_pool.h"

namespace fl::mig_worker {
namespace {

using fl::testing::HttpSourceSim;

// The worker's plain client policy, with a short connect time-out.
qmx::http::Client& PlainClient() {
  // Built on the first call and never deleted, so the reference stays valid until the process
  // exits and no static destructor can run while a source still uses the client.
  static qmx::http::Client* client = new qmx::http::Client(PlainClientOptions(2000));
  return *client;
}

common::TaskInfo UrlTask(const std::string& url, const std::string& name = "dir/obj.bin") {
  common::TaskInfo t;
  // With this value newDataSource returns an HttpDataSource in the registry test at the end. The
  // other tests call NewHttpDataSource directly.
  t.SrcType = 9;
  t.SrcObjectUrl = url;
  t.SrcObjectName = name;
  t.DstAcl = "SAME_AS_SOURCE";  // ignored by this source
  // A marker rather than a real size: a successful probe overwrites it (300000 in the first test,
  // -1 when no length is declared), while a refused probe must leave 12345 in place.
  t.ObjectSize = 12345;
  return t;
}

// Rewinds first, so the result does not depend on how far the stream was read before; afterwards
// the stream stands at its end. A failed read yields a marker text, which makes the caller's
// comparison fail instead of dereferencing an error.
std::string BodyBytes(const qmx::Body& body) {
  body.Stream()->Rewind();
  Result<std::string> all = qmx::http::ReadAll(*body.Stream());
  return all.ok() ? *all : "<read failed>";
}

class HttpDataSourceTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body. The fixture is built anew for each test,
  // so the request counts below cover one test's own traffic.
  void SetUp() override { ASSERT_TRUE(sim_.ok()) << sim_.error(); }
  // Takes the task by non-const reference because building the source probes the URL and writes
  // the length found back to ObjectSize.
  Result<std::unique_ptr<DataSource>> Make(common::TaskInfo& task) {
    return NewHttpDataSource(task, 42, &PlainClient());
  }
  HttpSourceSim sim_;
};

TEST_F(HttpDataSourceTest, ProbeFillsArgumentsAndWholeReadReturnsTheObject) {
  const int64_t size = 300000;
  common::TaskInfo task = UrlTask(sim_.Url(size, "a.bin", "md5=1"));
  auto ds = Make(task);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  const std::string want = HttpSourceSim::Content(size, "a.bin");
  SourceMeta meta = (*ds)->getMeta();
  EXPECT_EQ(meta.storageClass, "unknown");
  EXPECT_EQ(meta.args.ContentLength, size);
  EXPECT_EQ(meta.args.ContentMD5, qmx::util::ContentMD5OfBytes(want));
  EXPECT_TRUE(meta.args.UserMeta.empty());
  EXPECT_EQ(meta.args.StorageClass, "");
  EXPECT_EQ(meta.args.CannedAcl, "");
  EXPECT_EQ(task.ObjectSize, size);
  EXPECT_EQ((*ds)->getLastModified(), "Sat, 01 Jan 2022 00:00:00 GMT");

  // The fields are upload id, part number, first byte, last byte (inclusive) and length. An empty
  // id with part 0 asks for the whole object, so the start and end of 0 do not mean a one-byte
  // range.
  Result<qmx::Body> body = (*ds)->getBodyStream({"", 0, 0, 0, size});
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  EXPECT_EQ(body->Size(), size);
  EXPECT_EQ(body->ContentMD5(), meta.args.ContentMD5);
  EXPECT_EQ(BodyBytes(*body), want);

  // Probe and read are plain GETs without Range on connections that are
  // not kept alive.
  nlohmann::json reqs = sim_.Requests();
  // One request for the probe and one for the read. A hidden retry or an additional HEAD would
  // change the count.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["range"], "");
    EXPECT_EQ(r["connection"], "close");
  }
}

TEST_F(HttpDataSourceTest, SignedUrlGoesOutAsWrittenAndIsNotLogged) {
  // A presigned URL: its escapes, "+", parameter order and repeats are what
  // the signature covers, so they reach the source unchanged.
  const std::string query = "md5=1&z=2&z=1&X-Sig=ab%2Bc+d%2F&e";
  // The fragment is added to check that it stays on the client: the target expected below ends
  // with the query.
  common::TaskInfo task = UrlTask(sim_.Url(100, "s%2Bt.bin", query) + "#frag");
  auto ds = Make(task);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  Result<qmx::Body> body = (*ds)->getBodyStream({"", 0, 0, 0, 100});
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  nlohmann::json reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r["target"], "/obj/100/s%2Bt.bin?" + query);

  // A URL with a bad escape is refused with a text that leaves out the
  // query (it may carry a signature).
  common::TaskInfo bad = UrlTask(sim_.Url(100, "x.bin", "sig=secret") + "&v=%zz");
  // "%zz" lacks the two hex digits an escape needs, so building the source fails although the host
  // and path are good.
  auto refused = Make(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().ToString().find("secret"), std::string::npos);
}

TEST_F(HttpDataSourceTest, ProbeWithoutDeclaredLength) {
  common::TaskInfo task = UrlTask(sim_.Url(1000, "c.bin", "chunked=1"));
  auto ds = Make(task);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  EXPECT_EQ((*ds)->getMeta().args.ContentLength, -1);
  // -1 stands for an unknown length and replaces the 12345 set by UrlTask, so later code cannot
  // mistake the old figure for a measured one.
  EXPECT_EQ(task.ObjectSize, -1);
  // A whole read of unknown length takes the body to its end.
  Result<qmx::Body> body = (*ds)->getBodyStream({"", 0, 0, 0, -1});
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  EXPECT_EQ(BodyBytes(*body), HttpSourceSim::Content(1000, "c.bin"));
  // Into a caller's buffer: bounded by it.
  std::vector<char> fits(1000), too_small(999);
  // The boundary on both sides: 1000 bytes fill a 1000-byte buffer exactly, while 999 is one too
  // few. With no length known beforehand the shortage shows up during the read, hence
  // kResourceExhausted and not the kInvalidArgument given when the requested length already
  // exceeds the buffer.
  Result<qmx::Body> bounded = (*ds)->getBodyStream({"", 0, 0, 0, -1}, fits);
  ASSERT_TRUE(bounded.ok()) << bounded.status().ToString();
  EXPECT_EQ(BodyBytes(*bounded), HttpSourceSim::Content(1000, "c.bin"));
  Result<qmx::Body> overflow = (*ds)->getBodyStream({"", 0, 0, 0, -1}, too_small);
  ASSERT_FALSE(overflow.ok());
  EXPECT_TRUE(overflow.status().IsCode(ErrorCode::kResourceExhausted));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(overflow.status().message().rfind("init bodyStream error: ", 0), 0u);
}

TEST_F(HttpDataSourceTest, ProbeRefusesEveryNonSuccessStatus) {
  struct Case {
    std::string query;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"status=404", ErrorCode::kNotFound, "source object: k/x not exits"},
      {"status=403", ErrorCode::kPermissionDenied,
       "source object: k/x answered http status 403 Forbidden, not a success"},
      {"status=500", ErrorCode::kUnavailable,
       "source object: k/x answered http status 500 Internal Server Error, not a success"},
      {"status=304", ErrorCode::kUnknown,
       "source object: k/x answered http status 304 Not Modified, not a success"},
  };
  for (const Case& c : cases) {
    // The URL path ends in "x" but the task is named "k/x". The expected messages thus prove that
    // errors quote the object name and not the URL.
    common::TaskInfo task = UrlTask(sim_.Url(10, "x", c.query), "k/x");
    auto ds = Make(task);
    ASSERT_FALSE(ds.ok()) << c.query;
    EXPECT_EQ(ds.status().message(), c.message);
    EXPECT_TRUE(ds.status().IsCode(c.code)) << c.query;
    EXPECT_EQ(task.ObjectSize, 12345);  // untouched
  }
}

TEST_F(HttpDataSourceTest, RedirectsAreFollowedUpToTen) {
  common::TaskInfo ten = UrlTask(sim_.Url(10, "r", "redirects=10"));
  EXPECT_TRUE(Make(ten).ok());
  // One hop past the limit. Only the presence of an error text is checked, not its wording.
  common::TaskInfo eleven = UrlTask(sim_.Url(10, "r", "redirects=11"));
  auto ds = Make(eleven);
  ASSERT_FALSE(ds.ok());
  EXPECT_FALSE(ds.status().message().empty());
}

TEST_F(HttpDataSourceTest, BadUrlsAndDeadServers) {
  // In order: a scheme other than HTTP, no scheme, an empty host, and a broken escape in the path.
  for (const char* url : {"ftp://127.0.0.1/x", "no-scheme", "http:///path", "http://h/%zz"}) {
    common::TaskInfo task = UrlTask(url);
    EXPECT_FALSE(Make(task).ok()) << url;
  }
  // The URL is well formed but nothing is expected to listen on the port, so this failure comes
  // from connecting and maps to kUnavailable.
  common::TaskInfo dead =
      UrlTask("http://127.0.0.1:" + std::to_string(fl::testing::FreePort()) + "/x");
  auto ds = Make(dead);
  ASSERT_FALSE(ds.ok());
  EXPECT_TRUE(ds.status().IsCode(ErrorCode::kUnavailable)) << ds.status().ToString();
}

TEST_F(HttpDataSourceTest, PartsReadIntoPooledBuffersFromSeveralThreads) {
  // 3158073 bytes: three full parts of 1048576 and a last one of 12345, so the short final part is
  // covered too.
  const int64_t size = (3 << 20) + 12345;
  const int64_t part = 1 << 20;
  common::TaskInfo task = UrlTask(sim_.Url(size, "big.bin"));
  auto ds = Make(task);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  const std::string want = HttpSourceSim::Content(size, "big.bin");
  auto pool = BufferPool::Create(static_cast<size_t>(part), 4 * static_cast<uint64_t>(part));
  ASSERT_TRUE(pool.ok());

  // Division rounded up: (3158073 + 1048575) / 1048576 gives 4.
  const int parts = static_cast<int>((size + part - 1) / part);
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed. Failures are collected here and checked on the main thread.
  std::vector<std::string> errors(static_cast<size_t>(parts));
  for (int i = 0; i < parts; ++i) {
    threads.emplace_back([&, i] {
      const int64_t start = i * part;
      // The end is inclusive and the last part is cut at the object's size: for i = 3 the range is
      // 3145728 to 3158072.
      const int64_t end = std::min(size, start + part) - 1;
      // Declared before the body, so it is destroyed after it. The body only borrows this memory,
      // and the reverse order would leave it pointing at a released buffer.
      Result<PooledBuffer> buf = (*pool)->Acquire();
      if (!buf.ok()) {
        errors[static_cast<size_t>(i)] = buf.status().ToString();
        return;
      }
      Result<qmx::Body> body =
          (*ds)->getBodyStream({"up", i + 1, start, end, end - start + 1}, buf->span());
      if (!body.ok()) {
        errors[static_cast<size_t>(i)] = body.status().ToString();
        return;
      }
      // A BorrowedReader whose data pointer equals the buffer's proves that the bytes were read in
      // place, not into some other memory.
      auto* borrowed = dynamic_cast<qmx::BorrowedReader*>(body->Stream().get());
      const std::string_view expect(want.data() + start, static_cast<size_t>(end - start + 1));
      if (borrowed == nullptr || borrowed->bytes().data() != buf->data() ||
          borrowed->bytes() != expect ||
          body->ContentMD5() != qmx::util::ContentMD5OfBytes(expect)) {
        errors[static_cast<size_t>(i)] = "wrong part content";
      }
    });
  }
  // The threads hold references to locals of this test, so they must finish before errors is read
  // and before the function returns.
  for (auto& t : threads) t.join();
  for (int i = 0; i < parts; ++i) EXPECT_EQ(errors[static_cast<size_t>(i)], "") << "part " << i;

  // A set, because the threads send their requests in no fixed order. The probe adds the empty
  // string.
  std::set<std::string> ranges;
  for (const auto& r : sim_.Requests()) ranges.insert(r["range"].get<std::string>());
  EXPECT_TRUE(ranges.count("bytes=1048576-2097151"));
  EXPECT_TRUE(ranges.count("bytes=3145728-3158072"));
}

TEST_F(HttpDataSourceTest, PartsNeverTakeOtherBytesThanAsked) {
  const int64_t size = 4096;
  struct Case {
    std::string query;
    // Both ends are inclusive, so 1000 to 1999 is 1000 bytes. The "short" cases offer one byte
    // less (1000-1998) and the "long" cases one more (1001).
    int64_t start, end;
    std::string error_part;  // expected substring; "" = success
  } cases[] = {
      {"", 1000, 1999, ""},
      // A server ignoring Range: refused for a middle part...
      {"mode=ignore-range", 1000, 1999, "answered Range bytes=1000-1999 with http status 200 OK"},
      // ...and for the first part, whose length differs from the object's.
      {"mode=ignore-range", 0, 999,
       "get body stream size: 4096 not match the actual content length: 1000"},
      {"mode=ignore-range&chunked=1", 0, 999,
       "get body stream size: 4096 not match the actual content length: 1000"},
      // ...but a whole-object range answered whole is the right bytes.
      {"mode=ignore-range", 0, 4095, ""},
      {"mode=wrong-range", 1000, 1999, "Content-Range bytes 1001-2000/4096"},
      {"mode=short", 1000, 1999, "Content-Range bytes 1000-1998/4096"},
      {"mode=long", 1000, 1999, "get body stream size: 1001 not match"},
      {"mode=long&chunked=1", 1000, 1999, "get body stream size: 1001 not match"},
      {"mode=short&chunked=1", 1000, 1999, "Content-Range bytes 1000-1998/4096"},
      {"mode=truncate", 1000, 1999, "init bodyStream error:"},
  };
  for (const Case& c : cases) {
    common::TaskInfo task = UrlTask(sim_.Url(size, "f", c.query));
    auto ds = Make(task);
    // The probe has to succeed in each case, so the refusals below come from the ranged read
    // alone.
    ASSERT_TRUE(ds.ok()) << c.query << ": " << ds.status().ToString();
    // Twice the object's size, so even a whole-object answer fits and a failure cannot be blamed
    // on a small buffer.
    std::vector<char> dest(2 * 4096);
    // An empty span means that no buffer is supplied. Both ways of reading must accept and refuse
    // the same answers.
    for (bool into_buffer : {false, true}) {
      Result<qmx::Body> body =
          (*ds)->getBodyStream({"up", 2, c.start, c.end, c.end - c.start + 1},
                               into_buffer ? std::span<char>(dest) : std::span<char>());
      if (c.error_part.empty()) {
        ASSERT_TRUE(body.ok()) << c.query << ": " << body.status().ToString();
        EXPECT_EQ(BodyBytes(*body),
                  HttpSourceSim::Content(size, "f").substr(
                      static_cast<size_t>(c.start), static_cast<size_t>(c.end - c.start + 1)));
      } else {
        ASSERT_FALSE(body.ok()) << c.query;
        EXPECT_NE(body.status().message().find(c.error_part), std::string::npos)
            << c.query << ": " << body.status().message();
      }
    }
  }
}

TEST_F(HttpDataSourceTest, ReadsFailOnErrorStatusesAfterAGoodProbe) {
  // The object vanishes or access is revoked between probe and read: the
  // error page never becomes the object or a part.
  struct Case {
    // status_after=1 lets the first request, the probe, succeed and applies the status to those
    // after it.
    std::string query;
    std::string message;
  } cases[] = {
      {"status_after=1&status=404", "source object: v not exits"},
      {"status_after=1&status=403",
       "source object: v answered http status 403 Forbidden, not a success"},
      {"status_after=1&status=503",
       "source object: v answered http status 503 Service Unavailable, not a success"},
  };
  for (const Case& c : cases) {
    common::TaskInfo task = UrlTask(sim_.Url(100, "v", c.query), "v");
    auto ds = Make(task);
    ASSERT_TRUE(ds.ok()) << c.query << ": " << ds.status().ToString();
    // The whole read and the part read must both fail with the same text.
    EXPECT_EQ((*ds)->getBodyStream({"", 0, 0, 0, 100}).status().message(), c.message);
    EXPECT_EQ((*ds)->getBodyStream({"u", 1, 0, 49, 50}).status().message(), c.message);
  }
  // A destination buffer smaller than the read is refused before sending.
  common::TaskInfo task = UrlTask(sim_.Url(100, "w"), "w");
  auto ds = Make(task);
  ASSERT_TRUE(ds.ok());
  std::vector<char> small(10);
  Result<qmx::Body> too_small = (*ds)->getBodyStream({"", 0, 0, 0, 100}, small);
  ASSERT_FALSE(too_small.ok());
  EXPECT_TRUE(too_small.status().IsCode(ErrorCode::kInvalidArgument));
  // The source going away after the probe is a read failure with its prefix.
  auto own = std::make_unique<HttpSourceSim>();
  // A simulator of its own, because the test has to destroy it while a source built on it is still
  // alive.
  ASSERT_TRUE(own->ok()) << own->error();
  common::TaskInfo leaving = UrlTask(own->Url(100, "w"), "w");
  auto ds2 = Make(leaving);
  ASSERT_TRUE(ds2.ok());
  own.reset();
  Result<qmx::Body> gone = (*ds2)->getBodyStream({"", 0, 0, 0, 100});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.status().message().rfind("http GET privateAccessURL error: ", 0), 0u)
      << gone.status().message();
}

TEST(HttpDataSourceNginx, WholeAndRangedReadsOfARealFile) {
  const std::string root = ::testing::TempDir() + "/fl-url-source-nginx-root";
  std::filesystem::create_directories(root);
  const std::string content = HttpSourceSim::Content(1 << 20, "nginx-file");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // nginx starts.
  std::ofstream(root + "/file.bin", std::ios::binary) << content;
  fl::testing::Nginx nginx(root);
  ASSERT_TRUE(nginx.ok()) << nginx.error();

  common::TaskInfo task = UrlTask(nginx.Url("/file.bin"));
  auto ds = NewHttpDataSource(task, 1, &PlainClient());
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  EXPECT_EQ(task.ObjectSize, 1 << 20);
  // The date is the file's own modification time, which differs from run to run, so only its
  // format is checked.
  EXPECT_TRUE(ParseRfc1123Gmt((*ds)->getLastModified()).ok()) << (*ds)->getLastModified();

  Result<qmx::Body> whole = (*ds)->getBodyStream({"", 0, 0, 0, 1 << 20});
  ASSERT_TRUE(whole.ok()) << whole.status().ToString();
  EXPECT_EQ(whole->ContentMD5(), qmx::util::ContentMD5OfBytes(content));

  std::vector<char> dest(300000);
  // Bytes 500000 to 799999 make 300000, which fills dest exactly.
  Result<qmx::Body> part = (*ds)->getBodyStream({"u", 3, 500000, 799999, 300000}, dest);
  ASSERT_TRUE(part.ok()) << part.status().ToString();
  EXPECT_EQ(part->ContentMD5(), qmx::util::ContentMD5OfBytes(content.substr(500000, 300000)));

  // With ranges switched off nginx answers 200 with the whole file: the
  // part fails instead of taking the wrong bytes.
  common::TaskInfo no_ranges = UrlTask(nginx.UrlNoRanges("/file.bin"));
  auto nr = NewHttpDataSource(no_ranges, 1, &PlainClient());
  ASSERT_TRUE(nr.ok()) << nr.status().ToString();
  EXPECT_FALSE((*nr)->getBodyStream({"u", 3, 500000, 799999, 300000}, dest).ok());
  // The first part starts at the right byte, but the answer is 1048576 bytes long instead of
  // 300000, so it must fail as well.
  EXPECT_FALSE((*nr)->getBodyStream({"u", 1, 0, 299999, 300000}, dest).ok());

  common::TaskInfo missing = UrlTask(nginx.Url("/nope.bin"), "nope.bin");
  EXPECT_EQ(NewHttpDataSource(missing, 1, &PlainClient()).status().message(),
            "source object: nope.bin not exits");
  std::filesystem::remove_all(root);
}

TEST(HttpDataSourceRegistry, SelectedByKindThroughTheWorkersClient) {
  HttpSourceSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  common::TaskInfo task = UrlTask(sim.Url(77, "reg"));
  task.Type = common::MIGRATION_TASK_TYPE;
  // Before the worker's globals exist the adapter refuses cleanly.
  if (HttpClient() == nullptr) {
    auto early = newDataSource(task, 5);
    ASSERT_FALSE(early.ok());
    EXPECT_TRUE(early.status().IsCode(ErrorCode::kInternal));
    Configure cfg;
    cfg.Worker.MaxConcurrency = 1;
    cfg.Migration.MultiMaxConcurrency = 1;
    cfg.Migration.BlockSize = 1 << 20;
    cfg.Http.ConnectTimeout = 2000;
    // Sets up process-wide state, which is why it sits behind the null check: if another test in
    // the same process has already done it, the early refusal cannot be observed and this block is
    // skipped.
    StaticVarInit(cfg);
  }
  auto ds = newDataSource(task, 5);
  ASSERT_TRUE(ds.ok()) << ds.status().ToString();
  // Checks the concrete type, since a different kind of source could also satisfy the ok() check.
  EXPECT_NE(dynamic_cast<HttpDataSource*>(ds->get()), nullptr);
  EXPECT_EQ(task.ObjectSize, 77);
}

}  // namespace
}  // namespace fl::mig_worker
