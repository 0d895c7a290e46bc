// The worker's cap on source reads: the rate it holds readers to on a clock
// the test drives, its bucket, debts shared between readers, changes of
// rate, and that every read of the source adapters' common read path is
// booked on it.
#include "mig_worker/source_read_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mig_worker/data_source.h"

namespace fl::mig_worker {
namespace {

using namespace std::chrono_literals;

double Seconds(const FakeClock& c, std::chrono::system_clock::time_point from) {
  return std::chrono::duration<double>(c.Now() - from).count();
}

// Reads `total` bytes in chunks of `chunk` through `limit`; the clock's
// time that took.
double ReadThrough(SourceReadLimit& limit, FakeClock& clock, int64_t total, int64_t chunk) {
  const auto start = clock.Now();
  for (int64_t done = 0; done < total; done += chunk) limit.Consume(std::min(chunk, total - done));
  return Seconds(clock, start);
}

TEST(SourceReadLimitTest, HoldsReadersToTheRateAfterOneBucket) {
  struct Case {
    int64_t rate;  // bytes per second
    int64_t total;
    int64_t chunk;
  } cases[] = {
      {131072, 1 << 20, 16384},              // 1 Mbit/s, small reads
      {2 << 20, 20 << 20, 65536},            // 16 Mbit/s
      {125000000, int64_t{1} << 30, 65536},  // 1000 Mbit/s
      {1000, 10000, 4096},                   // reads larger than the bucket
  };
  for (const Case& c : cases) {
    FakeClock clock;
    SourceReadLimit limit(c.rate, &clock);
    const double secs = ReadThrough(limit, clock, c.total, c.chunk);
    // The first tenth of a second's worth is free (a full bucket); each
    // sleep is rounded up to a whole millisecond.
    const double want = static_cast<double>(c.total - c.rate / 10) / static_cast<double>(c.rate);
    const double sleeps = static_cast<double>(clock.Sleeps().size());
    EXPECT_GE(secs, want - 0.001) << c.rate;
    EXPECT_LE(secs, want + sleeps * 0.001 + 0.001) << c.rate;
    EXPECT_EQ(limit.BookedBytes(), c.total);
  }
}

TEST(SourceReadLimitTest, OffByDefaultAndAtZeroOrBelow) {
  for (int64_t rate : {int64_t{0}, int64_t{-5}}) {
    FakeClock clock;
    SourceReadLimit limit(rate, &clock);
    EXPECT_EQ(ReadThrough(limit, clock, 100 << 20, 65536), 0.0);
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_EQ(limit.Rate(), 0);
  }
}

TEST(SourceReadLimitTest, ReadersShareOneDebt) {
  FakeClock clock;
  SourceReadLimit limit(1000, &clock);  // bucket of 100 bytes
  // Two readers at the same instant: the second waits for both.
  EXPECT_EQ(limit.Reserve(600), 500ms);
  EXPECT_EQ(limit.Reserve(500), 1000ms);
  // Time pays the debt back at the rate; an idle spell refills one bucket
  // and no more.
  clock.Advance(1000ms);
  EXPECT_EQ(limit.Reserve(0), 0ms);
  EXPECT_EQ(limit.Reserve(1), 1ms);
  clock.Advance(60s);
  EXPECT_EQ(limit.Reserve(100), 0ms);
  EXPECT_EQ(limit.Reserve(50), 50ms);
}

TEST(SourceReadLimitTest, RateChangesApplyToLaterReads) {
  FakeClock clock;
  SourceReadLimit limit(0, &clock);
  EXPECT_EQ(limit.Reserve(1 << 20), 0ms);
  limit.SetRate(10000);  // switched on: a full bucket of 1000 bytes
  EXPECT_EQ(limit.Reserve(1000), 0ms);
  EXPECT_EQ(limit.Reserve(10000), 1000ms);
  limit.SetRate(20000);  // the debt stays, and is paid at the new rate
  EXPECT_EQ(limit.Reserve(0), 0ms);
  EXPECT_EQ(limit.Reserve(2000), 600ms);
  limit.SetRate(0);
  EXPECT_EQ(limit.Reserve(int64_t{1} << 40), 0ms);
  // A clock that steps back gives nothing and takes nothing.
  limit.SetRate(1000);
  clock.Advance(-10s);
  EXPECT_EQ(limit.Reserve(100), 0ms);
  EXPECT_EQ(limit.Reserve(100), 100ms);
}

// A response body of `size` bytes handed out in reads of at most 16 KiB.
class StringStream final : public qmx::http::ReadCloser {
 public:
  explicit StringStream(size_t size) : data_(size, 'x') {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, data_.size() - off_, size_t{16384}});
    std::copy_n(data_.data() + off_, k, buf);
    off_ += k;
    return k;
  }
  void Close() override {}

 private:
  std::string data_;
  size_t off_ = 0;
};

TEST(SourceReadLimitTest, SourceReadsAreBookedOnTheWorkersCap) {
  FakeClock clock;
  SetDefaultSourceReadLimit(std::make_unique<SourceReadLimit>(1 << 20, &clock));
  SourceReadLimit* limit = DefaultSourceReadLimit();
  const auto start = clock.Now();
  constexpr int64_t kSize = 3 << 20;
  std::string dest(kSize, '\0');
  TavUploadInfo whole;
  whole.contentLength = kSize;
  StringStream into(kSize);
  ASSERT_TRUE(ReadSizedBody(into, whole, std::span<char>(dest), kTwoValueCheck).ok());
  StringStream owned(kSize);
  ASSERT_TRUE(ReadSizedBody(owned, whole, {}, kTwoValueCheck).ok());
  EXPECT_EQ(limit->BookedBytes(), 2 * kSize);
  // 6 MiB at 1 MiB/s, less the first bucket.
  EXPECT_NEAR(Seconds(clock, start), 6.0 - 0.1, 0.5);
  SetDefaultSourceReadLimit(nullptr);
}

}  // namespace
}  // namespace fl::mig_worker
