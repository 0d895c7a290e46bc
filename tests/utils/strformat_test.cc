#include "utils/strformat.h"

#include <gtest/gtest.h>

namespace fl {
namespace {

struct Rec {
  int64_t qps;
  std::string GoString() const { return Sprintf("common.QuotaCfg{Qps:%d}", qps); }
};

TEST(GofmtTest, Table) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("failed to parse %q as %v: %v", "x\"y", "int", 5), "failed to parse \"x\\\"y\" as int: 5"},
      {Sprintf("%d|%5d|%-5d|%05d", 42, 42, 42, -42), "42|   42|42   |-0042"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%s:%d", std::string("host"), uint16_t{8080}), "host:8080"},
      {Sprintf("%.2f %v %v", 3.14159, 2.5, 1e21), "3.14 2.5 1e+21"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("100%% done"), "100% done"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%#v", Rec{7}), "common.QuotaCfg{Qps:7}"},
      {Sprintf("%q", std::string("a\x01\n")), "\"a\\x01\\n\""},
      {Sprintf("%q", std::string("caf\xc3\xa9 \xff")), "\"caf\xc3\xa9 \\xff\""},
      {Sprintf("%s", Status::Error("boom")), "boom"},
      {Sprintf("%v", Status()), "<nil>"},
      {Sprintf("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace fl
