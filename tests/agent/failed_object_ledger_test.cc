// The failed-object ledger: the line of each kind of failure, secrets kept
// out, file names from task ids, rotation by size, whole lines under
// concurrent appends, and a clear error when the directory cannot be used.
#include "agent/failed_object_ledger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fl::agent {
namespace {

namespace fs = std::filesystem;
using common::FailedTransfer;
using nlohmann::json;

// A line that does not parse fails the test but is still added, so the size of the result is the
// number of lines in the file. A file that cannot be opened gives an empty vector.
std::vector<json> ReadLines(const fs::path& p) {
  std::vector<json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << line;
    out.push_back(std::move(j));
  }
  return out;
}

// Gives each test a fresh data path, so the files found below it come from that test's own ledger.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/fl_ledger_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The baseline failure that the tests copy and then vary. The service code and request id stand
// only inside ErrorInfo, so the serviceCode and requestId expected below have to be taken out of
// that text.
FailedTransfer Reported() {
  FailedTransfer f;
  f.reason = FailedTransfer::Reason::kReported;
  f.MigTaskInfoId = "job-1";
  f.TaskId = "_b_k_1_uuid";
  f.SrcBucketName = "src-b";
  f.SrcObjectName = "dir/k\xff.bin";  // not UTF-8
  f.DstBucketName = "dst-b";
  f.DstPrefix = "pre";
  f.DstObjectName = "dir/k.bin";
  f.ObjectSize = 1234;
  f.RetCode = -1;
  f.ErrorInfo = "Destnation error, [Code: AccessDenied; Message: denied; RequestId: req-9]";
  f.Attempts = 2;
  f.ClientIP = "10.1.2.3";
  return f;
}

TEST(LedgerLineTest, FieldsOfEachOutcome) {
  // The second argument is milliseconds since the Unix epoch: 1765900000 whole seconds give
  // 15:46:40 on that day, and the remaining 123 become the fraction.
  json j = json::parse(FailedObjectLedger::Line(Reported(), 1765900000123));
  EXPECT_EQ(j["time"], "2025-12-16T15:46:40.123Z");
  EXPECT_EQ(j["migrationTaskId"], "job-1");
  EXPECT_EQ(j["transferId"], "_b_k_1_uuid");
  EXPECT_EQ(j["srcBucket"], "src-b");
  EXPECT_EQ(j["srcObject"], "dir/k\xEF\xBF\xBD.bin");  // the bad byte as U+FFFD
  EXPECT_EQ(j["dstBucket"], "dst-b");
  EXPECT_EQ(j["dstPrefix"], "pre");
  EXPECT_EQ(j["dstObject"], "dir/k.bin");
  EXPECT_EQ(j["size"], 1234);
  EXPECT_EQ(j["outcome"], "failed");
  EXPECT_EQ(j["retCode"], -1);
  EXPECT_EQ(j["serviceCode"], "AccessDenied");
  EXPECT_EQ(j["requestId"], "req-9");
  EXPECT_EQ(j["attempts"], 2);
  EXPECT_EQ(j["worker"], "10.1.2.3");
  // Values that do not apply are left out of the line altogether, not written as null or false, so
  // readers must test for the key.
  EXPECT_FALSE(j.contains("invalidLine"));
  EXPECT_FALSE(j.contains("srcUrl"));

  // Only the URL names this source. Its query shrinks to "?..." and its fragment goes, while the
  // bucket, code and worker fields left unset here must not appear.
  FailedTransfer e;
  e.reason = FailedTransfer::Reason::kLeaseExpired;
  e.MigTaskInfoId = "job-1";
  e.SrcObjectUrl = "https://h.example/o/a.bin?X-Amz-Signature=abc&X-Amz-Credential=AK#frag";
  e.ErrorInfo = "the migrate task has expired";
  e.Attempts = 3;
  j = json::parse(FailedObjectLedger::Line(e, 0));
  EXPECT_EQ(j["outcome"], "lease expired");
  EXPECT_EQ(j["srcUrl"], "https://h.example/o/a.bin?...");
  EXPECT_FALSE(j.contains("srcBucket"));
  EXPECT_FALSE(j.contains("dstPrefix"));
  EXPECT_FALSE(j.contains("retCode"));
  EXPECT_FALSE(j.contains("requestId"));
  EXPECT_FALSE(j.contains("worker"));  // not known

  FailedTransfer d;
  d.reason = FailedTransfer::Reason::kTaskDeleted;
  d.ErrTask = true;
  j = json::parse(FailedObjectLedger::Line(d, 0));
  EXPECT_EQ(j["outcome"], "task deleted");
  EXPECT_EQ(j["invalidLine"], true);
  // Unlike unset text fields, a zero attempt count is still written.
  EXPECT_EQ(j["attempts"], 0);
}

// A URL needs a scheme before "://", and a space or a quote ends it. A query leaves the "?..."
// marker, but a fragment alone vanishes without one, as in the second case; text around the URL
// stays as it was.
TEST(LedgerLineTest, UrlsInsideErrorTextsLoseTheirQuery) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"no url here", "no url here"},
      {"get http://h/o?sig=s3cret failed", "get http://h/o?... failed"},
      {"\"https://h:8/a#frag\" and s3://b/k?token=t", "\"https://h:8/a\" and s3://b/k?..."},
      {"bare ://x?y stays", "bare ://x?y stays"},
      {"two: http://a/?k=1 http://b/c", "two: http://a/?... http://b/c"},
      {"end http://h/p?q=1", "end http://h/p?..."},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubUrls(c.in), c.out) << c.in;

  FailedTransfer f = Reported();
  f.ErrorInfo = "source object: answered 403 for https://h/o?Signature=SECRETSIG&Expires=1";
  const std::string line = FailedObjectLedger::Line(f, 0);
  // The whole line is searched, so the signature may not turn up in any field, not just the error
  // text.
  EXPECT_EQ(line.find("SECRETSIG"), std::string::npos) << line;
}

// Slashes, spaces and NUL bytes become underscores, so an id cannot name a file outside the
// ledger's directory. Names that would be empty or mean a directory become "_", and the
// 300-character id is cut to 128 before the suffix is added. The NUL case passes its length
// because a plain literal would end at the "x".
TEST(LedgerLineTest, FileNamesFromTaskIds) {
  const struct {
    std::string id;
    std::string name;
  } cases[] = {
      {"job-1_A.b", "job-1_A.b.jsonl"},
      {"../../etc/passwd", ".._.._etc_passwd.jsonl"},
      {"a/b c", "a_b_c.jsonl"},
      {"", "_.jsonl"},
      {".", "_.jsonl"},
      {"..", "_.jsonl"},
      {std::string("x\0y", 3), "x_y.jsonl"},
      {std::string(300, 'z'), std::string(128, 'z') + ".jsonl"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailedObjectLedger::FileName(c.id), c.name) << c.id;
}

TEST_F(LedgerTest, AppendsPerTaskAndRotatesBySize) {
  FailedObjectLedger::Options o;
  o.data_path = dir_.string();
  o.max_bytes = 2000;
  o.backups = 2;
  FailedObjectLedger ledger(o);
  FailedTransfer f = Reported();
  // The added 1 is the newline. With lines under 1000 bytes, at least two fit into the 2000-byte
  // limit, so rotation is tested on files holding several lines.
  const size_t line_size = FailedObjectLedger::Line(f, 0).size() + 1;
  ASSERT_LT(line_size, 1000u);
  const int total = 40;
  for (int i = 0; i < total; ++i) {
    f.TaskId = "t" + std::to_string(i);
    ASSERT_TRUE(ledger.Append(f).ok());
  }
  FailedTransfer other = Reported();
  other.MigTaskInfoId = "job-2";
  ASSERT_TRUE(ledger.Append(other).ok());

  const fs::path base = dir_ / "failed-objects" / "job-1.jsonl";
  EXPECT_EQ(ledger.Directory(), (dir_ / "failed-objects").string());
  ASSERT_TRUE(fs::exists(base));
  EXPECT_TRUE(fs::exists(base.string() + ".1"));
  EXPECT_TRUE(fs::exists(base.string() + ".2"));
  EXPECT_FALSE(fs::exists(base.string() + ".3"));
  EXPECT_EQ(ReadLines(dir_ / "failed-objects" / "job-2.jsonl").size(), 1u);
  // Masks out the bits for other users, who must have no access to the file at all.
  EXPECT_EQ(fs::status(base).permissions() & fs::perms::others_all, fs::perms::none);

  // Newest last: the kept files hold the latest transfers in order, each
  // file within the limit.
  std::vector<std::string> ids;
  // From oldest to newest: the highest suffix was rotated first, and the file without a suffix is
  // the one still written to.
  for (const std::string suffix : {".2", ".1", ""}) {
    const fs::path p = base.string() + suffix;
    EXPECT_LE(fs::file_size(p), 2000u) << p;
    for (const json& j : ReadLines(p)) ids.push_back(j["transferId"]);
  }
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), "t" + std::to_string(total - 1));
  // The kept ids must be an unbroken run up to t39. If 12 lines were left, first would be 28 and
  // the ids t28 to t39; a line lost or swapped during a rotation breaks the match.
  const int first = total - static_cast<int>(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], "t" + std::to_string(first + i));
}

TEST_F(LedgerTest, ConcurrentAppendsWriteWholeLines) {
  // The 64 MiB limit is far above what 800 lines with 5000-byte error texts need, so no rotation
  // happens and all lines can be counted in one file.
  FailedObjectLedger ledger({dir_.string(), 64 << 20, 1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ledger, t] {
      FailedTransfer f = Reported();
      f.ErrorInfo = std::string(5000, 'e');
      for (int i = 0; i < 200; ++i) {
        f.TaskId = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(ledger.Append(f).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads times 200 appends. Torn or interleaved lines would fail to parse in ReadLines or
  // change this count.
  EXPECT_EQ(ReadLines(dir_ / "failed-objects" / "job-1.jsonl").size(), 800u);
}

TEST_F(LedgerTest, UnusableDirectoryIsAClearError) {
  // The data path is a file: nothing can be created below it.
  std::ofstream(dir_ / "plain") << "x";
  // The constructor has no way to return a status, so the unusable path is expected to show up in
  // the result of Append.
  FailedObjectLedger ledger({(dir_ / "plain").string(), 1 << 20, 1});
  Status st = ledger.Append(Reported());
  ASSERT_FALSE(st.ok());
  // The message has to name both the step that failed and the path, so that an operator can tell
  // which setting to change.
  EXPECT_NE(st.message().find("failed-object ledger: create"), std::string::npos) << st.ToString();
  EXPECT_NE(st.message().find("plain/failed-objects"), std::string::npos) << st.ToString();
}

}  // namespace
}  // namespace fl::agent
