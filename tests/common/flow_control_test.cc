// Admission quotas: per-second allowance within a window, the oversized
// object, window roll-over and quota replacement.
#include "common/flow_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace fl::common {
namespace {

using std::chrono::seconds;

class FlowControlTest : public ::testing::Test {
 protected:
  void Make(int64_t qps, int64_t bw, int64_t interval) {
    fc_ = NewFlowControl(QuotaCfg{qps, bw, interval}, &clock_);
  }
  CodeError Offer(int64_t size, TaskType type = MIGRATION_TASK_TYPE) {
    TransferTask t;
    t.Type = type;
    t.ObjectSize = size;
    return fc_->Check(t);
  }
  QuotaCfg Totals() const { return fc_->State(MIGRATION_TASK_TYPE)->totalAddUp; }
  static void ExpectRefused(const CodeError& r, const std::string& text) {
    EXPECT_EQ(r.code, CODE_TASK_QUOTA_REACHED);
    EXPECT_EQ(r.error.message(), text);
  }
  static void ExpectOk(const CodeError& r) {
    EXPECT_EQ(r.code, CODE_OK);
    EXPECT_TRUE(r.error.ok()) << r.error.ToString();
  }

  FakeClock clock_{1700000000};
  std::unique_ptr<FlowControl> fc_;
};

TEST_F(FlowControlTest, QpsAllowanceGrowsWithEachSecondOfTheWindow) {
  Make(2, 1000, 10);
  ExpectOk(Offer(100));
  ExpectOk(Offer(100));
  ExpectRefused(Offer(100), "task qps reach quota");
  EXPECT_EQ(Totals().Qps, 2);  // the refusal charged nothing
  EXPECT_EQ(Totals().Bandwidth, 200);
  clock_.Advance(seconds(1));
  ExpectOk(Offer(100));
  ExpectOk(Offer(100));
  ExpectRefused(Offer(100), "task qps reach quota");
  // Unused seconds accumulate: at k = 6, 12 transfers are allowed in all.
  clock_.Advance(seconds(4));
  for (int i = 0; i < 8; ++i) ExpectOk(Offer(1));
  ExpectRefused(Offer(1), "task qps reach quota");
}

TEST_F(FlowControlTest, OversizedObjectPassesOnceThenBytesWaitForTheAllowance) {
  Make(1000, 1000, 10);
  ExpectOk(Offer(900));
  ExpectRefused(Offer(200), "task bandwith reach quota");
  EXPECT_EQ(Totals().Bandwidth, 900);
  ExpectOk(Offer(5000));  // at least the whole allowance so far: passes
  EXPECT_EQ(Totals().Bandwidth, 5900);
  EXPECT_EQ(Totals().Qps, 2);
  // Now even another oversized object waits: the window is over its bytes.
  ExpectRefused(Offer(5000), "task bandwith reach quota");
  // A 100-byte transfer needs k x 1000 >= 6000: k = 6, i.e. 5 seconds on.
  clock_.Advance(seconds(4));
  ExpectRefused(Offer(100), "task bandwith reach quota");
  clock_.Advance(seconds(1));
  ExpectOk(Offer(100));
  ExpectRefused(Offer(1), "task bandwith reach quota");
}

TEST_F(FlowControlTest, ObjectEqualToAllowanceCountsAsOversized) {
  Make(10, 1000, 10);
  ExpectOk(Offer(1000));  // S == B with nothing charged
  ExpectRefused(Offer(1000), "task bandwith reach quota");
  ExpectOk(Offer(0));  // zero bytes still fit exactly
}

TEST_F(FlowControlTest, WindowRollsOverAfterTheInterval) {
  Make(1, 100, 3);
  ExpectOk(Offer(10));
  clock_.Advance(seconds(2));  // k = 3, allowance 3
  ExpectOk(Offer(10));
  ExpectOk(Offer(10));
  ExpectRefused(Offer(10), "task qps reach quota");
  clock_.Advance(seconds(1));  // e = 3 >= interval: new window, k = 1
  ExpectOk(Offer(10));
  ExpectRefused(Offer(10), "task qps reach quota");
  auto st = fc_->State(MIGRATION_TASK_TYPE);
  EXPECT_EQ(st->baseTimesecond, 1700000003);
  EXPECT_EQ(st->totalAddUp.Qps, 1);
  EXPECT_EQ(st->totalAddUp.Bandwidth, 10);
}

TEST_F(FlowControlTest, ZeroIntervalMeasuresEachCheckAgainstOneSecond) {
  for (int64_t interval : {0, -5}) {
    SCOPED_TRACE(interval);
    Make(1, 100, interval);
    // A new window at every check: one second's allowance is never used up,
    // so transfers in the same second all pass and the totals hold the last.
    ExpectOk(Offer(100));
    ExpectOk(Offer(100));
    ExpectOk(Offer(5000));
    EXPECT_EQ(Totals(), (QuotaCfg{1, 5000, 0}));
  }
}

TEST_F(FlowControlTest, ZeroQuotaRefusesEverything) {
  for (QuotaCfg q : {QuotaCfg{0, 1000, 10}, QuotaCfg{10, 0, 10}}) {
    SCOPED_TRACE(q.GoString());
    fc_ = NewFlowControl(q, &clock_);
    ExpectRefused(Offer(1), "reach quota");
    EXPECT_EQ(Totals(), QuotaCfg{});
  }
}

TEST_F(FlowControlTest, ClockSteppedBackStartsANewWindow) {
  Make(1, 100, 10);
  ExpectOk(Offer(1));
  clock_.SetUnix(1700000000 - 3600);
  ExpectOk(Offer(1));
  EXPECT_EQ(fc_->State(MIGRATION_TASK_TYPE)->baseTimesecond, 1700000000 - 3600);
}

TEST_F(FlowControlTest, SetTotalQuotaMidWindowKeepsWindowAndTotals) {
  Make(1, 1000, 10);
  ExpectOk(Offer(100));
  ExpectRefused(Offer(100), "task qps reach quota");
  clock_.Advance(seconds(2));
  ASSERT_TRUE(fc_->setTotalQuota(QuotaCfg{5, 1000, 10}, MIGRATION_TASK_TYPE).ok());
  auto st = fc_->State(MIGRATION_TASK_TYPE);
  EXPECT_EQ(st->baseTimesecond, 1700000000);
  EXPECT_EQ(st->totalAddUp.Qps, 1);
  EXPECT_EQ(st->totalQuota, (QuotaCfg{5, 1000, 10}));
  // k = 3 under the new quota: 15 allowed, 1 already charged.
  for (int i = 0; i < 14; ++i) ExpectOk(Offer(1));
  ExpectRefused(Offer(1), "task qps reach quota");
}

TEST_F(FlowControlTest, UnknownTypeIsNotLimitedAndCannotBeSet) {
  Make(0, 0, 10);
  ExpectOk(Offer(1 << 30, 7));
  Status st = fc_->setTotalQuota(QuotaCfg{1, 1, 1}, 7);
  EXPECT_EQ(st.message(), "no such task type 7");
  EXPECT_EQ(fc_->TotalQuota(MIGRATION_TASK_TYPE), (QuotaCfg{0, 0, 10}));
  EXPECT_FALSE(fc_->TotalQuota(7).has_value());
}

TEST_F(FlowControlTest, HugeQuotaDoesNotWrapIntoRefusals) {
  Make(INT64_MAX / 2, INT64_MAX / 2, 100);
  clock_.Advance(seconds(50));
  ExpectOk(Offer(INT64_MAX / 4));
}

// EarliestAdmission against Check itself: after a history of admissions,
// probing Check second by second (refusals charge nothing) must first admit
// exactly at the second EarliestAdmission named.
TEST_F(FlowControlTest, EarliestAdmissionIsTheFirstSecondCheckAdmits) {
  struct Case {
    const char* name;
    QuotaCfg quota;
    std::vector<int64_t> admitted;  // sizes admitted at the window's start
    int64_t advance;                // seconds on before asking
    int64_t size;                   // the transfer asked about
    int64_t want;                   // seconds after the window start
  };
  const Case cases[] = {
      {"fits now", {2, 1000, 10}, {100}, 0, 100, 0},
      {"count used up: next second", {2, 1000, 10}, {1, 1}, 0, 1, 1},
      {"bytes: waits for k x bw to cover them", {100, 1000, 10}, {900}, 0, 200, 1},
      {"oversized charged: waits seconds", {100, 1000, 10}, {5000}, 0, 100, 5},
      {"oversized passes while under the allowance", {100, 1000, 10}, {900}, 0, 5000, 0},
      {"oversized now, though not next second", {100, 1000, 10}, {900}, 0, 1500, 0},
      {"allowance used: the plain rule decides", {100, 1000, 10}, {1000}, 0, 1500, 2},
      {"past the oversized range: the plain rule", {100, 1000, 10}, {900}, 1, 1500, 2},
      {"beyond the window: the next window", {100, 1000, 3}, {2500}, 0, 1000, 3},
      {"window over already: now", {1, 1000, 3}, {1}, 4, 1, 4},
      {"zero interval: now", {1, 1000, 0}, {1}, 0, 1, 0},
      {"zero-size object", {100, 1000, 10}, {1000}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetUnix(1700000000);
    fc_ = NewFlowControl(c.quota, &clock_);
    for (int64_t size : c.admitted) ExpectOk(Offer(size));
    clock_.Advance(seconds(c.advance));
    TransferTask t;
    t.ObjectSize = c.size;
    std::optional<int64_t> at = fc_->EarliestAdmission(t);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(*at, 1700000000 + c.want);
    int64_t s = clock_.NowUnix();
    while (Offer(c.size).code != CODE_OK && s < 1700000000 + 100) clock_.SetUnix(++s);
    EXPECT_EQ(s, *at);
  }
}

TEST_F(FlowControlTest, EarliestAdmissionForZeroQuotaAndUnknownType) {
  for (QuotaCfg q : {QuotaCfg{0, 1000, 10}, QuotaCfg{10, 0, 10}, QuotaCfg{-1, 1000, 10}}) {
    SCOPED_TRACE(q.GoString());
    fc_ = NewFlowControl(q, &clock_);
    TransferTask t;
    EXPECT_FALSE(fc_->EarliestAdmission(t).has_value());
    t.Type = 7;  // not limited
    EXPECT_EQ(fc_->EarliestAdmission(t), clock_.NowUnix());
  }
}

// Offered again each time at the second EarliestAdmission names, a quota
// admits its setting per second over a minute, whatever the window length
// and whether the count or the bytes bound it.
TEST_F(FlowControlTest, OfferingAtEarliestAdmissionAdmitsTheSetting) {
  struct Case {
    QuotaCfg quota;
    int64_t size;
    double per_second;  // transfers
  };
  const Case cases[] = {
      {{50, int64_t{1} << 40, 10}, 1, 50},
      {{200, int64_t{1} << 40, 1}, 1, 200},
      {{1000000, 2097152, 10}, 1000000, 2.097152},  // 16 Mbit/s, 1 MB objects
      {{1000000, 8388608, 7}, 1000000, 8.388608},   // 64 Mbit/s, 1 MB objects
      {{1000000, 1000, 10}, 2500, 0.4},             // every object oversized
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quota.GoString());
    clock_.SetUnix(1700000000);
    fc_ = NewFlowControl(c.quota, &clock_);
    TransferTask t;
    t.ObjectSize = c.size;
    int64_t admitted = 0;
    while (clock_.NowUnix() < 1700000000 + 60) {
      if (fc_->Check(t).code == CODE_OK) {
        ++admitted;
        continue;
      }
      std::optional<int64_t> at = fc_->EarliestAdmission(t);
      ASSERT_TRUE(at.has_value());
      ASSERT_GT(*at, clock_.NowUnix());  // a refusal never names the current second
      clock_.SetUnix(*at);
    }
    const double ratio = static_cast<double>(admitted) / (60 * c.per_second);
    EXPECT_GE(ratio, 0.9) << admitted;
    EXPECT_LE(ratio, 1.1) << admitted;
  }
}

}  // namespace
}  // namespace fl::common
