// Transfer records: the worker record built from the agent's, transfer ids,
// the transfer steps, TaskInfo's JSON/CBOR form and its direct encoder.
#include "common/task.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/rpc/frame.h"
#include "utils/uuid.h"

namespace fl::common {
namespace {

// The shared sample for the copy, JSON and encoder tests. RequestId stays unset, so the JSON test,
// which needs one, puts it into the TaskInfo itself. A new field should be set here too, with a
// value other than its default, or a copy or encoding that drops it can go unnoticed.
TransferTask FullTransfer() {
  TransferTask t;
  t.Type = MIGRATION_TASK_TYPE;
  t.SrcType = MIGRATE_FROM_S3_TO_TAV;
  // The length is passed because the literal starts with a NUL; without it the string would come
  // out empty. The nine bytes are two control bytes, the six of "src-ak" and \xff, which is not
  // valid UTF-8, so the value has to be handled as raw bytes.
  t.SrcAkEncrypt = std::string("\x00\x01src-ak\xff", 9);
  t.SrcSkEncrypt = "src-sk-enc";
  t.SrcEndpoint = "s3.example.test";
  t.SrcBucketName = "src-bucket";
  t.SrcObjectName = "dir/obj.bin";
  t.SrcRegion = "us-east-1";
  t.SrcStorageClass = "STANDARD";
  t.SrcObjectUrl = "http://example.test/dir/obj.bin";
  t.DstAkEncrypt = "dst-ak-enc";
  t.DstSkEncrypt = std::string("\xde\xad\x00\xbe\xef", 5);
  t.DstEndpoint = "tav.example.test";
  t.DstBucketName = "dst-bucket";
  t.DstObjectName = "dir/obj.bin";
  t.DstRegion = "r1";
  t.DstPrefix = "pre/";
  t.DstStorageClass = "COLD";
  t.DstBucketStorageClass = "STANDARD";
  t.DstAcl = "private";
  t.EncryptionType = 1;
  t.MigTaskInfoId = "mig-1";
  t.TaskId = "_src-bucket_dir/obj.bin_1700000000_x";
  t.Strategy = KEEP_NEWER;
  t.TaskCreatetime = 1700000000;
  t.TaskSendtime = 11;
  t.TaskLastestSendTime = 12;
  t.TaskExpiretime = 60;
  t.MaxRetryTime = 3;
  t.CurRetryTime = 2;
  t.Offset = 4096;
  t.Status = TASK_STATUS_RUNNING;
  // Larger than 32 bits can hold (4294967295 at most), so a size cut to 32 bits on the way shows
  // up as a different number.
  t.ObjectSize = 123456789012;
  t.ErrorInfo = "earlier failure";
  t.ErrTask = true;
  return t;
}

// A default record is also one of the inputs of the direct encoder test below, so these values end
// up in encoded bytes there.
TEST(TransferTaskTest, NewRecordDefaults) {
  TransferTask t;
  EXPECT_EQ(t.Status, TASK_STATUS_READY);
  EXPECT_EQ(t.EncryptionType, 1);
  EXPECT_EQ(t.Type, 0);
  EXPECT_EQ(t.CurRetryTime, 0);
  EXPECT_EQ(t.TaskSendtime, 0);
  EXPECT_TRUE(t.RequestId.empty());
  EXPECT_TRUE(t.ErrorInfo.empty());
}

TEST(ToTranstaskTest, CopiesDescriptiveFieldsAndNeverKeys) {
  const TransferTask t = FullTransfer();
  // The expected record starts from TaskInfo's defaults and is filled by hand. Send times, retry
  // counts, Offset, Status and ErrorInfo are set in the source but not expected here: they track
  // the transfer on the agent's side.
  TaskInfo want;
  want.Type = t.Type;
  want.SrcType = t.SrcType;
  want.SrcAkEncrypt = t.SrcAkEncrypt;
  want.SrcSkEncrypt = t.SrcSkEncrypt;
  want.SrcEndpoint = t.SrcEndpoint;
  want.SrcBucketName = t.SrcBucketName;
  want.SrcObjectName = t.SrcObjectName;
  want.SrcRegion = t.SrcRegion;
  want.SrcStorageClass = t.SrcStorageClass;
  want.SrcObjectUrl = t.SrcObjectUrl;
  want.ObjectSize = t.ObjectSize;
  want.DstAkEncrypt = t.DstAkEncrypt;
  want.DstSkEncrypt = t.DstSkEncrypt;
  want.DstEndpoint = t.DstEndpoint;
  want.DstBucketName = t.DstBucketName;
  want.DstObjectName = t.DstObjectName;
  want.DstRegion = t.DstRegion;
  want.DstPrefix = t.DstPrefix;
  want.DstStorageClass = t.DstStorageClass;
  want.DstBucketStorageClass = t.DstBucketStorageClass;
  want.DstAcl = t.DstAcl;
  want.EncryptionType = t.EncryptionType;
  want.MigTaskInfoId = t.MigTaskInfoId;
  want.TaskId = t.TaskId;
  want.Strategy = t.Strategy;
  want.ErrTask = t.ErrTask;

  const TaskInfo got = toTranstask(t);
  EXPECT_EQ(got, want);
  // Checked one by one so that a plain key in the worker record is named in the failure, not just
  // reported as two unequal records.
  EXPECT_TRUE(got.SrcAk.empty());
  EXPECT_TRUE(got.SrcSk.empty());
  EXPECT_TRUE(got.DstAk.empty());
  EXPECT_TRUE(got.DstSk.empty());
  EXPECT_TRUE(got.RequestId.empty());
}

TEST(TransferIdTest, FormatAndUuidVersion4) {
  TransferTask t;
  t.SrcBucketName = "bkt";
  t.SrcObjectName = "a/b_c.txt";
  t.TaskCreatetime = 1700000123;
  t.Gen_transfer_id();
  // Bucket, object name and creation time are joined as they are. The object name here has its own
  // "_" and "/", so an id cannot be split back into its parts at the underscores.
  const std::string prefix = "_bkt_a/b_c.txt_1700000123_";
  ASSERT_EQ(t.TaskId.substr(0, prefix.size()), prefix);
  const std::string uuid = t.TaskId.substr(prefix.size());
  // Version nibble 4; variant 10xx, i.e. 8, 9, a or b.
  static const std::regex kV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(uuid, kV4)) << uuid;

  // Bucket, object and creation time are the same in both records, so only the random part can
  // keep the two ids apart.
  TransferTask again = t;
  again.Gen_transfer_id();
  EXPECT_NE(again.TaskId, t.TaskId);
}

TEST(UuidTest, ManyDrawsAreWellFormedAndDistinct) {
  static const std::regex kV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  // Each position of the variant nibble must take all four values over
  // enough draws; a fixed or masked-wrong nibble would show here.
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    std::string u = NewUuidV4();
    ASSERT_TRUE(std::regex_match(u, kV4)) << u;
    // Index 19 is the first character of the fourth group: 8 + 4 + 4 digits and three dashes come
    // before it. The match above has already proved that the string is long enough. With four
    // equally likely values, the chance of missing one in 2000 draws is below 1 in 10^200.
    variants.insert(u[19]);
    seen.insert(std::move(u));
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

// send / renew / evaluate_status on one transfer.
TEST(TransferStepsTest, SendSetsFirstSendTimeOnlyOnFirstHandOut) {
  TransferTask t;
  t.send(100);
  EXPECT_EQ(t.Status, TASK_STATUS_RUNNING);
  EXPECT_EQ(t.TaskSendtime, 100);
  EXPECT_EQ(t.TaskLastestSendTime, 100);
  // Only the retry count is changed; Status is still RUNNING from the first send. The second send
  // must move the latest send time and leave the first one at 100.
  t.CurRetryTime = 1;  // re-queued once
  t.send(250);
  EXPECT_EQ(t.TaskSendtime, 100);
  EXPECT_EQ(t.TaskLastestSendTime, 250);
  // A renewal restarts the lease from the given time: evaluate_status measures from
  // TaskLastestSendTime, so a 60 second lease renewed at 300 holds up to and including 360.
  t.renew(300);
  EXPECT_EQ(t.TaskLastestSendTime, 300);
  EXPECT_EQ(t.Status, TASK_STATUS_RUNNING);
}

TEST(TransferStepsTest, EvaluateStatusTable) {
  struct Case {
    const char* name;
    TaskStatus status;
    int64_t elapsed;  // now - TaskLastestSendTime, lease 60
    int32_t cur, max;
    std::string error_before;
    TaskStatus want_status;
    int32_t want_cur;
    std::string want_error;
  };
  // Expiry needs more than the lease: 1060 - 1000 = 60 still runs, 1061 - 1000 = 61 does not. With
  // 1 of 3 retries used the transfer goes back to READY and the count becomes 2; with 3 of 3 it
  // ends. That end is stored as TASK_STATUS_SUCCESS, so the status alone does not say the copy
  // worked; ErrorInfo does, and an earlier error is not overwritten.
  const Case cases[] = {
      {"running within lease", TASK_STATUS_RUNNING, 59, 0, 3, "", TASK_STATUS_RUNNING, 0, ""},
      {"exactly the lease is not expired", TASK_STATUS_RUNNING, 60, 0, 3, "", TASK_STATUS_RUNNING,
       0, ""},
      {"expired with retries left", TASK_STATUS_RUNNING, 61, 1, 3, "", TASK_STATUS_READY, 2, ""},
      {"expired, no retries left", TASK_STATUS_RUNNING, 61, 3, 3, "", TASK_STATUS_SUCCESS, 3,
       "the migrate task has expired"},
      {"expired, no retries, error kept", TASK_STATUS_RUNNING, 61, 3, 3, "boom",
       TASK_STATUS_SUCCESS, 3, "boom"},
      {"ready is not examined", TASK_STATUS_READY, 1000, 0, 3, "", TASK_STATUS_READY, 0, ""},
      {"finished is not examined", TASK_STATUS_SUCCESS, 1000, 0, 3, "", TASK_STATUS_SUCCESS, 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferTask t;
    t.Status = c.status;
    t.TaskExpiretime = 60;
    t.TaskLastestSendTime = 1000;
    t.CurRetryTime = c.cur;
    t.MaxRetryTime = c.max;
    t.ErrorInfo = c.error_before;
    // The call both changes the record and returns the new status, so the result and the stored
    // field are checked against the same value.
    EXPECT_EQ(t.evaluate_status(1000 + c.elapsed), c.want_status);
    EXPECT_EQ(t.Status, c.want_status);
    EXPECT_EQ(t.CurRetryTime, c.want_cur);
    EXPECT_EQ(t.ErrorInfo, c.want_error);
  }
}

TEST(TaskInfoJsonTest, CborRoundTripKeepsRawBytesAndDropsPlainKeys) {
  TaskInfo info = toTranstask(FullTransfer());
  // toTranstask leaves RequestId empty; a value is set so that the round trip has something to
  // lose.
  info.RequestId = "req-1";
  TaskInfo with_keys = info;
  with_keys.SrcAk = "plain-ak";
  with_keys.DstSk = "plain-sk";

  const nlohmann::json j = ToJson(with_keys);
  EXPECT_FALSE(j.contains("SrcAk"));
  EXPECT_FALSE(j.contains("SrcSk"));
  EXPECT_FALSE(j.contains("DstAk"));
  EXPECT_FALSE(j.contains("DstSk"));
  // Encrypted keys can hold any byte, while a CBOR text string must be valid UTF-8, so they travel
  // as byte strings.
  EXPECT_TRUE(j.at("SrcAkEncrypt").is_binary());
  EXPECT_EQ(j.at("TaskId"), info.TaskId);

  const std::vector<uint8_t> cbor = nlohmann::json::to_cbor(j);
  const nlohmann::json back_json = nlohmann::json::from_cbor(cbor);
  Result<TaskInfo> back = TaskInfoFromJson(back_json);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  // Compared with the copy that never had plain keys, since those are meant to be gone after the
  // trip.
  EXPECT_EQ(*back, info);
}

TEST(TaskInfoJsonTest, MissingFieldsKeepDefaultsAndUnknownKeysAreIgnored) {
  // An explicit null counts as a missing field: DstAcl keeps its default and is not a type error.
  nlohmann::json j = {{"TaskId", "t1"}, {"ObjectSize", 5}, {"Extra", {1, 2}}, {"DstAcl", nullptr}};
  Result<TaskInfo> got = TaskInfoFromJson(j);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  TaskInfo want;
  want.TaskId = "t1";
  want.ObjectSize = 5;
  EXPECT_EQ(*got, want);
  // A text string is accepted for a byte field.
  got = TaskInfoFromJson({{"SrcAkEncrypt", "abc"}});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->SrcAkEncrypt, "abc");
}

TEST(TaskInfoJsonTest, WrongTypesAreErrors) {
  struct Case {
    const char* name;
    nlohmann::json doc;
    std::string want_in_error;
  };
  // The out-of-range numbers are ones a plain cast would turn into believable values: 4294967296
  // becomes 0 and -2147483649 becomes 2147483647 in 32 bits, and 18446744073709551615 becomes -1
  // in 64 bits.
  const Case cases[] = {
      {"not an object", nlohmann::json::array({1}), "not an object"},
      {"string for int", {{"SrcType", "6"}}, "SrcType"},
      {"fraction for int", {{"ObjectSize", 1.5}}, "ObjectSize"},
      {"int32 overflow", {{"Strategy", 4294967296LL}}, "Strategy"},
      {"int32 underflow", {{"Type", -2147483649LL}}, "Type"},
      {"uint64 beyond int64", {{"ObjectSize", 18446744073709551615ULL}}, "ObjectSize"},
      {"number for string", {{"TaskId", 7}}, "TaskId"},
      {"number for bool", {{"ErrTask", 1}}, "ErrTask"},
      {"array for bytes", {{"DstSkEncrypt", nlohmann::json::array()}}, "DstSkEncrypt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TaskInfo> got = TaskInfoFromJson(c.doc);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.status().message().find(c.want_in_error), std::string::npos)
        << got.status().message();
  }
}

// The hand-out encodes transfers without making TaskInfo or JSON; its bytes
// must be those of the record encoder, field for field, for any content.
TEST(TaskInfoCborTest, DirectEncodingGivesTheRecordEncodersBytes) {
  std::vector<TransferTask> cases;
  cases.push_back(FullTransfer());
  cases.push_back(TransferTask{});
  // The lengths sit where the CBOR length header changes size: 23 still fits the first byte, 24
  // needs one more byte, 256 needs two, 65536 needs four. The numbers cover negative values, which
  // CBOR stores as -1 - n, down to the smallest of their type.
  TransferTask edges = FullTransfer();
  edges.SrcType = -1;
  edges.Strategy = std::numeric_limits<int32_t>::min();
  edges.EncryptionType = std::numeric_limits<int>::max();
  edges.ObjectSize = std::numeric_limits<int64_t>::min();
  edges.SrcObjectName = std::string(24, 'n');
  // Not valid UTF-8, yet the record encoder must accept it and both ways must write the same
  // bytes.
  edges.DstObjectName = std::string(256, '\x80');
  edges.SrcObjectUrl = std::string(70000, 'u');
  edges.SrcAkEncrypt = std::string(23, '\0');
  edges.DstSkEncrypt = std::string(65536, '\xff');
  edges.RequestId = "never sent";  // not copied: travels empty
  edges.ErrTask = false;
  cases.push_back(edges);
  TransferTask big = edges;
  big.ObjectSize = std::numeric_limits<int64_t>::max();
  big.Type = 0;
  cases.push_back(big);
  for (size_t i = 0; i < cases.size(); ++i) {
    const TransferTask& t = cases[i];
    std::string want;
    // The reference goes the long way, through TaskInfo and JSON. nlohmann::json keeps keys sorted
    // by name, not in the order they are declared, so a field that WriteTaskInfo writes in another
    // place than the record encoder breaks the comparison.
    ASSERT_TRUE(rpc::AppendRecord(ToJson(toTranstask(t)), &want).ok());
    std::string from_transfer, from_info;
    rpc::CborWriter w1(&from_transfer), w2(&from_info);
    WriteTaskInfo(t, w1);
    WriteTaskInfo(toTranstask(t), w2);
    EXPECT_EQ(from_transfer, want) << i;
    EXPECT_EQ(from_info, want) << i;
    EXPECT_EQ(EncodedSizeEstimate(t), EncodedSizeEstimate(toTranstask(t))) << i;
    // The estimate may be too high but not too low, even for the long strings above, so space or
    // limits reckoned from it cover the real bytes.
    EXPECT_GE(EncodedSizeEstimate(t), want.size()) << i;
  }
}

}  // namespace
}  // namespace fl::common
