// Admission quotas: per-second allowance within a window, the oversized
// object, window roll-over and quota replacement.
#include "common/flow_control.h"

#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace fl::common
