/*
 * Checks that a status keeps its kind, code and text apart, and that a Result holds either a value
 * or the status explaining why there is none.
 */
#include "utils/status.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

TEST(StatusTest, KindsAndTexts) {
  EXPECT_TRUE(Status().ok());
  // Success has no text of its own.
  EXPECT_EQ(Status().ToString(), "");
  Status c = Status::ClientError("unexpected reader");
  EXPECT_TRUE(c.IsClientError());
  EXPECT_EQ(c.ToString(), "unexpected reader");
  Status s = Status::ServiceError("NotFound", "404 Not Found", "req-1", 404);
  EXPECT_TRUE(s.IsServiceError());
  EXPECT_EQ(s.http_status(), 404);
  EXPECT_EQ(s.code(), "NotFound");
  // A service error prints code, message and request id; the HTTP status is left out and is read
  // through http_status().
  EXPECT_EQ(s.ToString(), "[Code: NotFound; Message: 404 Not Found; RequestId: req-1]");
  EXPECT_EQ(s, Status::ServiceError("NotFound", "404 Not Found", "req-1", 404));
  EXPECT_FALSE(s == c);
}

TEST(StatusTest, ResultHoldsValueOrError) {
  Result<int> v = 5;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);
  Result<int> e = Status::Error("bad");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().ToString(), "bad");
}

}  // namespace
}  // namespace fl
