// Frame and record codec: round trips, the size limits per frame kind,
// malformed and hostile payloads (item floods, deep nesting), reading one
// field without decoding, typed field reading, and the in-place writer held
// to the record encoder's bytes.
#include "common/rpc/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace fl::common::rpc {
namespace {

// Builds frames and records in memory, passes them through the codec and compares the results,
// with no socket involved. A frame is a four-byte big-endian length followed by one CBOR record,
// so most tests append a frame to a string, cut the prefix off with this helper and decode the
// rest. Hand-written byte strings stand in for peers that send bad data. The last two tests use
// the record encoder as the reference and require the in-place writer to match it byte for byte.
// The helper needs at least a whole prefix, since substr throws when the start lies past the end.
std::string Payload(const std::string& frame) { return frame.substr(kFrameHeaderSize); }

TEST(RpcFrameTest, RoundTripKeepsFieldsByName) {
  Record rec = {{"TaskNum", -5},
                {"SecurityToken", "tok\0en"},
                {"Seq", std::numeric_limits<uint64_t>::max()},
                {"Key", Record::binary({0, 1, 255})},
                {"ErrTask", true},
                {"Tasks", Record::array({Record{{"TaskId", "a"}}})}};
  std::string frame;
  ASSERT_TRUE(AppendFrame(rec, &frame).ok());
  auto len = DecodeFrameLength(reinterpret_cast<const unsigned char*>(frame.data()));
  ASSERT_TRUE(len.ok());
  // The prefix counts the payload only, so a reader must fetch that many bytes after the four it
  // already has.
  EXPECT_EQ(*len, frame.size() - kFrameHeaderSize);
  auto back = DecodeRecord(Payload(frame));
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(*back, rec);

  int64_t n;
  std::string tok;
  uint64_t seq;
  bool err_task;
  ASSERT_TRUE(ReadField(*back, "TaskNum", &n).ok());
  ASSERT_TRUE(ReadField(*back, "SecurityToken", &tok).ok());
  ASSERT_TRUE(ReadField(*back, "Seq", &seq).ok());
  ASSERT_TRUE(ReadField(*back, "ErrTask", &err_task).ok());
  EXPECT_EQ(n, -5);
  EXPECT_EQ(tok, std::string("tok\0en"));
  EXPECT_EQ(seq, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(err_task);
}

TEST(RpcFrameTest, LengthPrefixLimits) {
  const unsigned char zero[4] = {0, 0, 0, 0};
  // A record takes at least one byte, so a length of zero can't be valid and is refused at the
  // prefix.
  EXPECT_FALSE(DecodeFrameLength(zero).ok());
  const uint32_t max = kMaxFrameSize;
  // The length is spelled out high byte first by hand, so the test checks the byte order as well
  // as the limit, which is inclusive.
  const unsigned char at_max[4] = {static_cast<unsigned char>(max >> 24),
                                   static_cast<unsigned char>(max >> 16),
                                   static_cast<unsigned char>(max >> 8),
                                   static_cast<unsigned char>(max)};
  ASSERT_TRUE(DecodeFrameLength(at_max).ok());
  const uint32_t over = max + 1;
  const unsigned char above[4] = {static_cast<unsigned char>(over >> 24),
                                  static_cast<unsigned char>(over >> 16),
                                  static_cast<unsigned char>(over >> 8),
                                  static_cast<unsigned char>(over)};
  auto r = DecodeFrameLength(above);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("exceeds the limit"), std::string::npos);
}

TEST(RpcFrameTest, OversizedRecordIsNotEncoded) {
  std::string out = "keep";
  // The text alone is kMaxFrameSize bytes, so the map head, key and text head push the record
  // over. The failed append must leave the caller's buffer as it was, because earlier frames may
  // be waiting in it.
  Status st = AppendFrame(Record{{"Blob", std::string(kMaxFrameSize, 'x')}}, &out);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(out, "keep");
}

TEST(RpcFrameTest, MalformedPayloadsAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Lengths are passed explicitly because a std::string built from a plain literal stops at the
  // first zero byte. In "same field twice, nested" the inner map uses the empty text as its key
  // both times, which shows that duplicates are refused below the top level and in indefinite maps
  // too.
  const Case cases[] = {
      {"empty", ""},
      {"not a map", std::string("\x01", 1)},
      {"truncated map", std::string("\xa1\x61", 2)},
      {"trailing byte", std::string("\xa0\x00", 2)},
      {"huge array count", std::string("\xa1\x61x\x9b\xff\xff\xff\xff\xff\xff\xff\xff", 13)},
      {"huge string length", std::string("\xa1\x61x\x7b\x7f\xff\xff\xff\xff\xff\xff\xff", 13)},
      {"reserved additional info", std::string("\xa1\x61x\x1c", 4)},
      {"stray break", std::string("\xa1\x61x\xff", 4)},
      {"non-text key", std::string("\xa1\x01\x01", 3)},
      {"unterminated indefinite map", std::string("\xbf\x61x\x01", 4)},
      {"same field twice", std::string("\xa2\x61x\x01\x61x\x02", 7)},
      {"same field twice, nested", std::string("\xa1\x61m\xbf\x60\x01\x60\x02\xff", 9)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeRecord(c.bytes).ok()) << c.name;
  }
}

TEST(RpcFrameTest, DeepNestingIsRefusedWithoutRecursingThroughIt) {
  // A map whose one field is a million nested one-element arrays: the
  // decoder must refuse it instead of overflowing its stack.
  std::string bomb = "\xa1\x61x";
  bomb.append(1000000, '\x81');
  // The innermost element is the integer 0, which completes the arrays. Nothing but the depth is
  // left as a reason to refuse this input.
  bomb.push_back('\x00');
  EXPECT_FALSE(DecodeRecord(bomb).ok());
  std::string indefinite = "\xa1\x61x";
  // Indefinite arrays carry no count and take a different head byte, so the depth limit has to
  // hold for them as well.
  indefinite.append(1000000, '\x9f');
  EXPECT_FALSE(DecodeRecord(indefinite).ok());

  // Nesting within the limit is fine.
  Record nested = 1;
  // The loop adds kMaxRecordDepth - 2 arrays and the map around them adds one, so containers nest
  // kMaxRecordDepth - 1 deep.
  for (int i = 0; i < kMaxRecordDepth - 2; ++i) nested = Record::array({nested});
  std::string frame;
  ASSERT_TRUE(AppendFrame(Record{{"x", nested}}, &frame).ok());
  EXPECT_TRUE(DecodeRecord(Payload(frame)).ok());
}

TEST(RpcFrameTest, LimitsOfEachFrameKindAreEnforced) {
  // An 8 MiB payload of empty maps inside one array: refused once the item
  // count passes the limit, long before it is built whole.
  const size_t count = (8u << 20) - 8;
  // The literal is split because a hex escape takes every hex digit after it, and the field name
  // "a" is one. Map head, key and array head take 4 bytes and the count 4 more, hence the 8
  // subtracted above: the payload is exactly 8 MiB.
  std::string flood = "\xa1\x61" "a\x9a";
  for (int i = 3; i >= 0; --i) flood += static_cast<char>(count >> (8 * i));
  flood.append(count, '\xa0');
  auto r = DecodeRecord(flood);
  ASSERT_FALSE(r.ok());
  // The code tells a limit from malformed input, so the test fails if the flood is refused for
  // some other reason.
  EXPECT_TRUE(r.status().IsCode(ErrorCode::kResourceExhausted)) << r.status().ToString();

  // A request with more fields than a request has room for.
  Record wide = Record::object();
  for (int i = 0; i < 200; ++i) wide["f" + std::to_string(i)] = i;
  std::string frame;
  ASSERT_TRUE(AppendFrame(wide, &frame).ok());
  // The same bytes pass under the default limits, so the refusal below comes from kRequestLimits
  // alone.
  EXPECT_TRUE(DecodeRecord(Payload(frame)).ok());
  EXPECT_TRUE(DecodeRecord(Payload(frame), kRequestLimits).status().IsCode(
      ErrorCode::kResourceExhausted));
  // The length prefix alone decides for a frame over its kind's byte limit.
  const unsigned char big[4] = {0, 0, 0x10, 0x01};  // 4097 bytes
  EXPECT_TRUE(DecodeFrameLength(big).ok());
  EXPECT_TRUE(DecodeFrameLength(big, kCallHeaderLimits.max_bytes)
                  .status()
                  .IsCode(ErrorCode::kResourceExhausted));
  // Reply limits grow with the records asked for, up to the frame limit.
  EXPECT_LT(ReplyLimitsFor(1).max_bytes, ReplyLimitsFor(10).max_bytes);
  // A huge count is clamped to the frame limit, and a negative one is treated like a request for
  // one record.
  EXPECT_EQ(ReplyLimitsFor(1000000).max_bytes, kMaxFrameSize);
  EXPECT_EQ(ReplyLimitsFor(-5).max_bytes, ReplyLimitsFor(1).max_bytes);
}

TEST(RpcFrameTest, PeekTextFieldReadsOneFieldOnly) {
  std::string frame;
  ASSERT_TRUE(AppendFrame(Record{{"A", Record::array({1, Record{{"x", "y"}}})},
                                 {"SecurityToken", "tok"},
                                 {"Z", Record::binary({1, 2})}},
                          &frame)
                  .ok());
  // Field "A" comes first and holds nested containers, so the reader has to step over a whole
  // value to reach the token.
  auto tok = PeekTextField(Payload(frame), "SecurityToken");
  ASSERT_TRUE(tok.ok()) << tok.status().ToString();
  EXPECT_EQ(*tok, "tok");
  // An absent field is not an error. The caller gets an empty text and can't tell it from a field
  // that is present but empty.
  auto missing = PeekTextField(Payload(frame), "ClientIP");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");
  EXPECT_FALSE(PeekTextField(Payload(frame), "A").ok());  // not a text
  // Indefinite-length text and map.
  const std::string indef("\xbf\x61k\x7f\x62to\x61k\xff\xff", 11);
  // The text arrives as two chunks, "to" and "k", which must be joined. The first break byte ends
  // the text and the second ends the map.
  auto ind = PeekTextField(indef, "k");
  ASSERT_TRUE(ind.ok()) << ind.status().ToString();
  EXPECT_EQ(*ind, "tok");
  EXPECT_FALSE(PeekTextField(std::string("\xa1\x61k", 3), "k").ok());  // truncated
  EXPECT_FALSE(PeekTextField(std::string("\x81\x01", 2), "k").ok());   // not a map
}

TEST(RpcFrameTest, FieldTypesAreChecked) {
  const Record rec = {{"Big", std::numeric_limits<uint64_t>::max()},
                      {"Neg", -1},
                      {"Wide", int64_t{1} << 40},
                      {"Text", "x"},
                      {"Float", 1.5},
                      {"Null", nullptr}};
  int64_t i64;
  int32_t i32;
  uint64_t u64;
  std::string s;
  bool b;
  // Integers are checked against the range of the target: 2^64 - 1 doesn't fit int64_t, -1 doesn't
  // fit uint64_t, and 2^40 doesn't fit int32_t.
  EXPECT_FALSE(ReadField(rec, "Big", &i64).ok());
  EXPECT_FALSE(ReadField(rec, "Neg", &u64).ok());
  EXPECT_FALSE(ReadField(rec, "Wide", &i32).ok());
  EXPECT_FALSE(ReadField(rec, "Text", &i64).ok());
  // A fraction is refused, not cut to 1.
  EXPECT_FALSE(ReadField(rec, "Float", &i64).ok());
  EXPECT_FALSE(ReadField(rec, "Neg", &s).ok());
  EXPECT_FALSE(ReadField(rec, "Text", &b).ok());
  // Absent and null fields read as zero values.
  i64 = 7;
  // Both targets start with other values, so the checks below show that ReadField overwrites them
  // and doesn't just leave them alone.
  s = "old";
  ASSERT_TRUE(ReadField(rec, "Missing", &i64).ok());
  ASSERT_TRUE(ReadField(rec, "Null", &s).ok());
  EXPECT_EQ(i64, 0);
  EXPECT_EQ(s, "");
}

TEST(RpcFrameTest, HeadersRoundTrip) {
  auto call = CallHeaderFromRecord(ToRecord(CallHeader{"TaskServer.GetTask", 42}));
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->ServiceMethod, "TaskServer.GetTask");
  EXPECT_EQ(call->Seq, 42u);
  auto reply = ReplyHeaderFromRecord(ToRecord(ReplyHeader{"TaskServer.RenewTask", 7, "boom"}));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->Error, "boom");
  EXPECT_EQ(reply->Seq, 7u);
  EXPECT_FALSE(CallHeaderFromRecord(Record{{"ServiceMethod", 3}}).ok());
  // Seq is unsigned, so a negative number fails the header instead of wrapping to a huge one.
  EXPECT_FALSE(CallHeaderFromRecord(Record{{"Seq", -1}}).ok());
}

// The in-place writer must give the record encoder's bytes for every value
// at the edges of each head size, or a reply would change on the wire.
TEST(RpcFrameTest, WriterGivesTheRecordEncodersBytes) {
  auto cbor = [](const Record& r) {
    std::string out;
    EXPECT_TRUE(AppendRecord(r, &out).ok());
    return out;
  };
  // Runs one write on a buffer that already holds four bytes and returns only what was added,
  // ready to compare with cbor().
  auto written = [](auto write) {
    std::string out = "kept";
    CborWriter w(&out);
    write(w);
    EXPECT_EQ(out.substr(0, 4), "kept");  // appends, never overwrites
    return out.substr(4);
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // CBOR keeps 0 to 23 inside the head byte, then uses 1, 2, 4 or 8 more bytes. A negative v is
  // stored as -1 - v, so its edges sit one lower: -24 is stored as 23 and fits the head, while -25
  // is stored as 24 and needs an extra byte.
  for (int64_t v : {int64_t{0},
                    int64_t{23},
                    int64_t{24},
                    int64_t{255},
                    int64_t{256},
                    int64_t{65535},
                    int64_t{65536},
                    int64_t{0xffffffff},
                    int64_t{0x100000000},
                    kMax,
                    int64_t{-1},
                    int64_t{-24},
                    int64_t{-25},
                    int64_t{-256},
                    int64_t{-257},
                    int64_t{-65536},
                    int64_t{-65537},
                    int64_t{-0x100000000},
                    int64_t{-0x100000001},
                    kMin}) {
    EXPECT_EQ(written([&](CborWriter& w) { w.Int(v); }), cbor(Record(v))) << v;
  }
  // The last two values lie above the int64_t range, where a detour through a signed type would
  // turn them negative.
  for (uint64_t v :
       {uint64_t{0}, uint64_t{24}, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
    EXPECT_EQ(written([&](CborWriter& w) { w.Uint(v); }), cbor(Record(v))) << v;
  }
  for (size_t n : {0, 23, 24, 255, 256, 65535, 65536}) {
    // The byte 0xe9 repeated is not valid UTF-8, so this also pins that Text copies bytes as they
    // are.
    const std::string s(n, '\xe9');
    EXPECT_EQ(written([&](CborWriter& w) { w.Text(s); }), cbor(Record(s))) << n;
    EXPECT_EQ(written([&](CborWriter& w) { w.Bytes(s); }),
              cbor(Record::binary(Record::binary_t::container_type(s.begin(), s.end()))))
        << n;
  }
  EXPECT_EQ(written([](CborWriter& w) { w.Bool(true); }), cbor(Record(true)));
  EXPECT_EQ(written([](CborWriter& w) { w.Bool(false); }), cbor(Record(false)));
  // Maps and arrays of every head size, fields in name order.
  for (size_t n : {0, 23, 24, 300}) {
    Record map = Record::object();
    Record list = Record::array();
    for (size_t i = 0; i < n; ++i) {
      // Starting at 100000 gives every key six digits, so name order equals counting order. With
      // plain numbers "10" would sort before "2" and the writer's sequence would differ from the
      // record's.
      map[std::to_string(100000 + i)] = static_cast<int64_t>(i);
      list.push_back(static_cast<int64_t>(i));
    }
    EXPECT_EQ(written([&](CborWriter& w) {
                // The count goes out before the contents, so exactly n key and value pairs must
                // follow.
                w.Map(n);
                for (size_t i = 0; i < n; ++i) {
                  w.Text(std::to_string(100000 + i));
                  w.Int(static_cast<int64_t>(i));
                }
              }),
              cbor(map))
        << n;
    EXPECT_EQ(written([&](CborWriter& w) {
                w.Array(n);
                for (size_t i = 0; i < n; ++i) w.Int(static_cast<int64_t>(i));
              }),
              cbor(list))
        << n;
  }
}

TEST(RpcFrameTest, FramesWrittenInPlaceMatchAppendFrame) {
  // The last header takes the largest Seq and an error text of 70000 bytes, past the 65535 that a
  // two-byte length can hold.
  for (const ReplyHeader& h :
       {ReplyHeader{"TaskServer.GetTask", 0, ""},
        ReplyHeader{"TaskServer.NotifyTask", 1u << 20, "invalid token"},
        ReplyHeader{"S.M", std::numeric_limits<uint64_t>::max(), std::string(70000, 'e')}}) {
    std::string want, got = "x";
    ASSERT_TRUE(AppendFrame(ToRecord(h), &want).ok());
    ASSERT_TRUE(AppendReplyHeaderFrame(h.ServiceMethod, h.Seq, h.Error, &got).ok());
    EXPECT_EQ(got, "x" + want) << h.ServiceMethod;
  }
  // A frame with nothing in it, or more than the limit, is not written.
  std::string out = "before";
  // BeginFrame returns the position that EndFrame needs to find this frame. When EndFrame fails,
  // it cuts the buffer back to what it held before BeginFrame.
  size_t start = BeginFrame(&out);
  EXPECT_FALSE(EndFrame(&out, start).ok());
  EXPECT_EQ(out, "before");
  start = BeginFrame(&out);
  CborWriter(&out).Text(std::string(kMaxFrameSize, 'a'));
  Status st = EndFrame(&out, start);
  EXPECT_TRUE(st.IsCode(ErrorCode::kResourceExhausted)) << st.ToString();
  EXPECT_EQ(out, "before");
  // One at the limit is.
  start = BeginFrame(&out);
  // A text this long has a five-byte head, one type byte and a four-byte length, so the payload
  // comes to exactly kMaxFrameSize.
  CborWriter(&out).Text(std::string(kMaxFrameSize - 5, 'a'));
  ASSERT_TRUE(EndFrame(&out, start).ok());
  // The offset 6 skips "before", which is still in front of the frame.
  auto len = DecodeFrameLength(reinterpret_cast<const unsigned char*>(out.data()) + 6);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(*len, kMaxFrameSize);
}

}  // namespace
}  // namespace fl::common::rpc
