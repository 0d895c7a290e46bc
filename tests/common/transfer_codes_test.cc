// Numeric codes and their printed-name tables.
#include "common/transfer_codes.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace fl::common {
namespace {

// Checks provider text against numeric codes, and numeric codes against printed names; unknown
// input gives 0 or an empty string.
TEST(CloudTypeTest, ProviderNamesUpperCasedToSourceKinds) {
  // Case is ignored but the rest must match exactly: "oss" gives 2, while "S3 " with its trailing
  // space gives 0.
  const struct {
    const char* provider;
    int32_t want;
  } cases[] = {
      {"COS", 1},  {"oss", 2},  {"Obs", 3}, {"KODO", 4}, {"fds", 5},   {"S3", 6},    {"ks3", 7},
      {"TAV", 8},  {"http", 9}, {"TOS", 10}, {"", 0},    {"AZURE", 0}, {"S3 ", 0},   {"HTTPS", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CloudTypeOf(c.provider), c.want) << c.provider;
  }
  // Catches a provider added to the table without a case above.
  EXPECT_EQ(CloudType().size(), 10u);
}

TEST(StatusCodeMapTest, NamesOfResultCodes) {
  EXPECT_EQ(StatusCodeName(CODE_TASK_POOL_FULL), "CODE_TASK_POOL_FULL");
  // Literal numbers pin the values, so renumbering a constant fails here.
  EXPECT_EQ(StatusCodeName(451), "CODE_INVALID_TASK_TYPE");
  EXPECT_EQ(StatusCodeName(455), "CODE_TASK_QUOTA_REACHED");
  EXPECT_EQ(StatusCodeName(459), "CODE_INVALID_TASK_ID");
  EXPECT_EQ(StatusCodeName(CODE_OK), "");  // 0 has no printed name
  EXPECT_EQ(StatusCodeName(452), "");
}

TEST(AgentStatusMapTest, NamesOfControlPlaneCodes) {
  EXPECT_EQ(AgentStatusName(1), "AGENT_STATUS_OK");
  EXPECT_EQ(AgentStatusName(2), "AGENT_USER_NO_TASKS");
  EXPECT_EQ(AgentStatusName(3), "AGENT_TASK_NOT_EXISTS");
  EXPECT_EQ(AgentStatusName(4), "AGENT_TOKEN_EXPIRE");
  // 0 and 5 sit just outside the named range 1 to 4.
  EXPECT_EQ(AgentStatusName(0), "");
  EXPECT_EQ(AgentStatusName(5), "");
}

}  // namespace
}  // namespace fl::common
