// The data path of a multipart copy end to end over real loopback HTTP:
// parts read by Range GET from a source peer straight into blocks of a
// BufferPool (MD5 in the same pass), uploaded to the store simulator with
// the block borrowed as the body, by several threads sharing a pool smaller
// than the object. The simulator checks every part's Content-MD5 and the
// completed object must equal the source byte for byte. A source that ends
// a part early fails that part only, with nothing uploaded for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "qmx/core/body.h"
#include "qmx/http/script_server.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/client.h"
#include "qmx/tav_sim_testutil.h"
#include "utils/buffer_pool.h"

namespace fl::qmx::tav {
namespace {

namespace tp = http::testpeer;

constexpr int64_t kPart = 1 << 20;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Serves `content` to Range GETs ("bytes=a-b") on kept-alive connections.
// With `short_from` set, a range starting there gets its full
// Content-Length announced but only half the bytes before the connection
// closes.
tp::ScriptServer::Handler RangeSource(const std::string& content, int64_t short_from) {
  return [&content, short_from](tp::Conn& c) {
    while (auto req = c.ReadRequest()) {
      std::optional<std::string> range = req->Header("Range");
      long long a = 0, b = 0;
      if (!range || std::sscanf(range->c_str(), "bytes=%lld-%lld", &a, &b) != 2) {
        c.Write(tp::Answer(400, "Bad Request", ""));
        return;
      }
      b = std::min<long long>(b, static_cast<long long>(content.size()) - 1);
      std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                         std::to_string(b - a + 1) + "\r\nContent-Range: bytes " +
                         std::to_string(a) + "-" + std::to_string(b) + "/" +
                         std::to_string(content.size()) + "\r\n\r\n";
      if (a == short_from) {
        c.Write(head + content.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1) / 2));
        return;
      }
      if (!c.Write(head + content.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)))) {
        return;
      }
    }
  };
}

class PartDataPathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http::InitClient(/*redirect_disabled=*/true);
    sim_ = new fl::testing::TavSim();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ASSERT_TRUE(sim_->Reset());
    auto c = NewClientWithConfig({sim_->ak(), sim_->sk(), sim_->endpoint(), true});
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    client_ = *c;
    auto p = BufferPool::Create(kPart, 2 * kPart);
    ASSERT_TRUE(p.ok());
    pool_ = std::move(p).value();
  }

  // Reads part `n` (from 1) of an object of `size` bytes from the source
  // into a pooled block and uploads it to upload `id` of `key`; the ETag or
  // the error.
  Result<std::string> CopyPart(const std::string& source, int64_t size, const std::string& key,
                               const std::string& id, int n) {
    FL_ASSIGN_OR_RETURN(PooledBuffer block, pool_->Acquire());
    const int64_t first = (n - 1) * kPart;
    const int64_t len = std::min(kPart, size - first);
    http::Request get;
    get.SetEndpoint(source);
    get.SetMethod("GET");
    get.SetUri("/object");
    get.SetHeader("Host", get.Host());
    get.SetHeader("Range",
                  "bytes=" + std::to_string(first) + "-" + std::to_string(first + len - 1));
    get.SetTimeout(30);
    FL_ASSIGN_OR_RETURN(http::Response resp, http::Execute(get));
    Result<Body> body = NewBodyReadInto(*resp.Body(), block.span(), len);
    resp.Body()->Close();
    if (!body.ok()) return body.status();
    return api::UploadPart(*client_, "bkt", key, id, n, &*body, nullptr);
  }

  static fl::testing::TavSim* sim_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<BufferPool> pool_;
};

fl::testing::TavSim* PartDataPathTest::sim_ = nullptr;

TEST_F(PartDataPathTest, PartsFromPooledBlocksMakeTheSameObject) {
  const std::string content = Pattern(static_cast<size_t>(5 * kPart + 12345));
  const int64_t size = static_cast<int64_t>(content.size());
  tp::ScriptServer source(RangeSource(content, -1));
  auto init = api::InitiateMultipartUpload(*client_, "bkt", "obj", "", nullptr);
  ASSERT_TRUE(init.ok()) << init.status().ToString();

  const int parts = static_cast<int>((size + kPart - 1) / kPart);
  std::vector<api::UploadInfoType> done(static_cast<size_t>(parts));
  std::atomic<int> next{1};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int n = next++; n <= parts; n = next++) {
        Result<std::string> etag =
            CopyPart("http://" + source.host(), size, "obj", init->UploadId, n);
        if (!etag.ok()) {
          ADD_FAILURE() << "part " << n << ": " << etag.status().ToString();
          failures++;
          continue;
        }
        done[static_cast<size_t>(n - 1)] = {n, *etag};
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  // Four threads shared two blocks: the pool never grew past its cap.
  EXPECT_LE(pool_->allocated_blocks(), 2u);
  EXPECT_EQ(pool_->blocks_in_use(), 0u);

  api::CompleteMultipartUploadArgs args;
  args.Parts = done;
  auto complete = client_->CompleteMultipartUploadFromStruct("bkt", "obj", init->UploadId, args);
  ASSERT_TRUE(complete.ok()) << complete.status().ToString();
  std::optional<std::string> stored = sim_->ObjectBody("bkt", "obj");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored == content) << "stored object differs from the source";
}

TEST_F(PartDataPathTest, ASourceEndingEarlyFailsThatPartOnly) {
  const std::string content = Pattern(static_cast<size_t>(3 * kPart));
  tp::ScriptServer source(RangeSource(content, kPart));
  auto init = api::InitiateMultipartUpload(*client_, "bkt", "short", "", nullptr);
  ASSERT_TRUE(init.ok()) << init.status().ToString();
  const std::string endpoint = "http://" + source.host();
  Result<std::string> first = CopyPart(endpoint, 3 * kPart, "short", init->UploadId, 1);
  EXPECT_TRUE(first.ok()) << first.status().ToString();
  Result<std::string> cut = CopyPart(endpoint, 3 * kPart, "short", init->UploadId, 2);
  EXPECT_FALSE(cut.ok());
  Result<std::string> last = CopyPart(endpoint, 3 * kPart, "short", init->UploadId, 3);
  EXPECT_TRUE(last.ok()) << last.status().ToString();
  // Only the two whole parts reached the store. (The simulator logs a
  // request after answering it, so the log may lag a moment.)
  std::vector<std::string> put_parts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  do {
    put_parts.clear();
    for (const auto& r : sim_->Requests()) {
      if (r.value("method", "") == "PUT") put_parts.push_back(r["params"].value("partNumber", ""));
    }
  } while (put_parts.size() < 2 && std::chrono::steady_clock::now() < deadline);
  std::sort(put_parts.begin(), put_parts.end());
  EXPECT_EQ(put_parts, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(pool_->blocks_in_use(), 0u);
}

}  // namespace
}  // namespace fl::qmx::tav
