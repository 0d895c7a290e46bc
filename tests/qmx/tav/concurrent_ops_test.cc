// Many threads on one store client against the store simulator: PUT, GET
// and HEAD at once through the process-wide HTTP client and its pool. Run
// under the thread and address sanitizers too (scripts/sanitize-http).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qmx/http/http.h"
#include "qmx/http/transport_options.h"
#include "qmx/services/tav/api/api.h"
#include "qmx/services/tav/client.h"
#include "qmx/tav_sim_testutil.h"

namespace fl::qmx::tav {
namespace {

TEST(ConcurrentOpsTest, SixtyFourThreadsShareOneClient) {
  http::InitClient(/*redirect_disabled=*/true);
  fl::testing::TavSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto c = NewClientWithConfig({sim.ak(), sim.sk(), sim.endpoint(), true});
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  std::shared_ptr<Client> client = *c;

  constexpr int kThreads = 64, kRounds = 6;
  const http::TransportCounters before = http::GetTransportCounters();
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> errors;
  auto fail = [&](const std::string& what) {
    failures++;
    std::lock_guard<std::mutex> l(mu);
    if (errors.size() < 5) errors.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        // Sizes from empty to a few hundred KiB, so bodies span many reads.
        const std::string data(static_cast<size_t>((t * 7919 + i * 104729) % (300 << 10)),
                               static_cast<char>('a' + (t + i) % 26));
        Result<std::string> etag = client->PutObjectFromString("b", key, data, nullptr);
        if (!etag.ok()) {
          fail("put " + key + ": " + etag.status().ToString());
          continue;
        }
        Result<api::GetObjectResult> got = api::GetObject(*client, "b", key, nullptr, {});
        if (!got.ok()) {
          fail("get " + key + ": " + got.status().ToString());
          continue;
        }
        Result<std::string> bytes = http::ReadAll(*got->Body);
        got->Body->Close();
        if (!bytes.ok() || *bytes != data) fail("get " + key + ": wrong content");
        Result<api::GetObjectMetaResult> meta = api::GetObjectMeta(*client, "b", key);
        if (!meta.ok()) fail("head " + key + ": " + meta.status().ToString());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());

  const http::TransportCounters after = http::GetTransportCounters();
  const uint64_t exchanges = after.exchanges - before.exchanges;
  // Every operation was answered at its first attempt: no transport error
  // (the simulator's listen queue takes 64 connections opened at once).
  EXPECT_EQ(exchanges, 3u * kThreads * kRounds);
  EXPECT_EQ(after.pool_flushes, before.pool_flushes);
  // Connections are reused rather than opened per exchange.
  EXPECT_LT(after.new_connections - before.new_connections, exchanges / 4);
  EXPECT_LE(after.idle_connections, after.new_connections);
}

// One upload refused with 403 among many running at once costs the store
// client that exchange's connection only: the others stay pooled and are
// reused, and no new connections are opened for them.
TEST(ConcurrentOpsTest, OneRefusedUploadKeepsTheOtherConnections) {
  http::InitClient(/*redirect_disabled=*/true);
  fl::testing::TavSim sim;
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto c = NewClientWithConfig({sim.ak(), sim.sk(), sim.endpoint(), true});
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  std::shared_ptr<Client> client = *c;

  constexpr int kThreads = 16, kRounds = 4;
  std::atomic<int> refused{0}, failed{0};
  auto uploads = [&](const std::string& phase) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const std::string key = phase + "/" + std::to_string(t) + "/" + std::to_string(i);
          Result<std::string> etag =
              client->PutObjectFromString("b", key, std::string(4096, 'x'), nullptr);
          if (etag.ok()) continue;
          if (etag.status().http_status() == 403) {
            refused++;
          } else {
            failed++;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  };
  uploads("warm");  // fills the pool with a connection per thread
  ASSERT_EQ(failed.load(), 0);
  ASSERT_TRUE(sim.SetFaults({{"methods", {"PUT"}},
                             {"error_next", 1},
                             {"error_status", 403},
                             {"error_code", "AccessDenied"}}));
  const http::TransportCounters before = http::GetTransportCounters();
  uploads("mixed");
  const http::TransportCounters after = http::GetTransportCounters();
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(after.pool_flushes, before.pool_flushes);
  // The refused exchange's connection is replaced; allow a few more for
  // threads that happened to find every pooled connection busy.
  EXPECT_LE(after.new_connections - before.new_connections, 4u)
      << "new connections while " << kThreads << " threads uploaded";
}

}  // namespace
}  // namespace fl::qmx::tav
