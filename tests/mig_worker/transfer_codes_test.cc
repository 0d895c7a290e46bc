// The worker's printed-name tables.
#include "mig_worker/transfer_codes.h"

#include <gtest/gtest.h>

#include "mig_worker/errors.h"

namespace fl::mig_worker {
namespace {

// Pins the numbers behind the worker's printed names and the result that NotifyRetCode derives
// from a code. Many numbers are written as literals, so renumbering a constant or reordering a
// table fails here. A number outside a table gives an empty name, not an error.
TEST(WorkerErrorsMapTest, PrintedNames) {
  EXPECT_EQ(WorkerErrorName(TAV_OK), "TAV_OK");
  EXPECT_EQ(WorkerErrorName(9), "GET_OBJECT_LASTMODIFIED_ERROR");
  EXPECT_EQ(WorkerErrorName(GET_DST_OBJECT_LASTMODIFIED_ERROR), "GET_DST_OBJECT_LASTMODIFIED_ERROR");
  EXPECT_EQ(WorkerErrorName(18), "TAV_PUT_ACL_ERROR");
  EXPECT_EQ(WorkerErrorName(0), "");
  EXPECT_EQ(WorkerErrorName(19), "");
  // Every code 1..18 has a name.
  EXPECT_EQ(WorkerErrorsMap().size(), 18u);
  // The keys are distinct integers in order, so 18 entries running from 1 to 18 leave no room for
  // a gap.
  EXPECT_EQ(WorkerErrorsMap().begin()->first, 1);
  EXPECT_EQ(WorkerErrorsMap().rbegin()->first, 18);
}

TEST(WorkerErrorsMapTest, OnlyTavOkReportsSuccess) {
  EXPECT_EQ(NotifyRetCode(TAV_OK), 0);
  // 0 is not success as an input, although it is what success returns: like the unlisted 99, it
  // becomes -1.
  for (int32_t code : {0, 2, 9, 18, 99}) EXPECT_EQ(NotifyRetCode(code), -1) << code;
}

TEST(DataSourceTypeMapTest, PrintedNames) {
  const struct {
    int32_t kind;
    const char* want;
  } cases[] = {
      {1, "MIGRATE_FROM_COS_TO_TAV"},  {2, "MIGRATE_FROM_OSS_TO_TAV"},
      {3, "MIGRATE_FROM_OBS_TO_TAV"},  {4, "MIGRATE_FROM_KODO_TO_TAV"},
      {5, "MIGRATE_FROM_FDS_TO_TAV"},  {6, "MIGRATE_FROM_S3_TO_TAV"},
      {7, "MIGRATE_FROM_KS3_TO_TAV"},  {8, "MIGRATE_FROM_TAV_TO_TAV"},
      {9, "MIGRATE_FROM_HTTP_TO_TAV"}, {10, "MIGRATE_FROM_TOS_TO_TAV"},
      {0, ""},                         {11, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DataSourceTypeName(c.kind), c.want) << c.kind;
}

TEST(StrategyTypeMapTest, PrintedNames) {
  EXPECT_EQ(StrategyTypeName(0), "FORCE_OVERWRITE");
  EXPECT_EQ(StrategyTypeName(1), "KEEP_DESTINATION");
  EXPECT_EQ(StrategyTypeName(2), "KEEP_NEWER");
  EXPECT_EQ(StrategyTypeName(3), "");
  EXPECT_EQ(PUT_OBJECT, 0);
  EXPECT_EQ(MULTIPART_UPLOAD, 1);
  EXPECT_EQ(FETCH_OBJECT, 2);
}

}  // namespace
}  // namespace fl::mig_worker
