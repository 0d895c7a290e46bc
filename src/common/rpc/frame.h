// Wire format of the task-server RPC: length-prefixed frames, each carrying
// one self-describing record (CBOR, with field names), and the call and reply
// header records.
//
// A frame is a 4-byte big-endian payload length followed by the payload. The
// payload is exactly one CBOR data item, a map from field name to value.
// Every call and every reply is two frames: a header record, then a body
// record (the request or response; an empty map when a reply carries an
// error). Records are matched field by field by name; a field that is absent
// reads as its zero value, a field of the wrong type is an error, unknown
// fields are ignored.
//
// Decoding is hardened for input from the network. Every frame kind has its
// own limits (DecodeLimits: payload bytes, items, nesting depth); the length
// prefix is checked against the byte limit before any of the payload is
// read, and the decoder counts items as it builds the record, so a record
// never costs more than a small multiple of its limits in memory. Empty
// payloads, trailing bytes, tags, map keys that are not texts and malformed
// CBOR are refused with an error; nothing here throws. Integers below the
// 64-bit range (CBOR can encode down to -2^64) are kept as floating-point
// values, which every integer field refuses as out of range.
// All functions here are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/status.h"

namespace fl::common::rpc {

using Record = nlohmann::json;

// Largest frame payload either end sends or accepts. A hand-out of 1000
// transfers encodes to well under 2 MiB.
inline constexpr size_t kMaxFrameSize = 8u << 20;
// Limits of one decoded record.
struct DecodeLimits {
  size_t max_bytes = kMaxFrameSize;  // payload bytes
  size_t max_items = 1u << 18;       // data items, map keys included
  int max_depth = 16;                // nesting of arrays and maps
};

// A call header: "ServiceMethod" and "Seq".
inline constexpr DecodeLimits kCallHeaderLimits{4u << 10, 16, 2};
// A reply header: method, sequence number and the error text.
inline constexpr DecodeLimits kReplyHeaderLimits{32u << 10, 16, 2};
// A request body as the server accepts it: a handful of fields.
inline constexpr DecodeLimits kRequestLimits{64u << 10, 256, 4};
// A reply body of a call that answers one small record.
inline constexpr DecodeLimits kSmallReplyLimits{64u << 10, 256, 4};
// Upper bounds of one transfer record inside a reply, used to size the
// limits of a reply carrying `n` of them (ReplyLimitsFor).
inline constexpr size_t kMaxTransferRecordBytes = 256u << 10;
inline constexpr size_t kMaxTransferRecordItems = 128;
// Limits of a reply that carries up to `records` transfer records (at
// least 1), capped at kMaxFrameSize.
DecodeLimits ReplyLimitsFor(int64_t records);

// Size of the length prefix.
inline constexpr size_t kFrameHeaderSize = 4;
// Deepest nesting of arrays and maps accepted in a record (records of this
// program nest three levels at most).
inline constexpr int kMaxRecordDepth = 16;

// The payload length announced by a frame's 4-byte prefix; an error when it
// is 0 or larger than kMaxFrameSize.
Result<uint32_t> DecodeFrameLength(const unsigned char prefix[kFrameHeaderSize]);
// The same against a smaller limit (kResourceExhausted when over it).
Result<uint32_t> DecodeFrameLength(const unsigned char prefix[kFrameHeaderSize], size_t max_bytes);

// Appends one frame holding `record` (CBOR) to `out`. Fails, leaving `out`
// unchanged, when the payload would exceed kMaxFrameSize.
Status AppendFrame(const Record& record, std::string* out);

// Writes CBOR data items at the end of a byte string exactly as AppendFrame
// encodes a record holding the same values: every head in its shortest
// form, non-negative integers as unsigned, texts and byte strings of
// definite length. AppendFrame orders a map's fields by the bytes of their
// names, so a caller writing a map gives its fields in that order for the
// bytes to be the same. For hot paths that would otherwise build a Record
// only to encode it.
class CborWriter {
 public:
  explicit CborWriter(std::string* out) : out_(out) {}
  void Map(uint64_t fields) { Head(5, fields); }
  void Array(uint64_t items) { Head(4, items); }
  void Text(std::string_view s) {
    Head(3, s.size());
    out_->append(s);
  }
  void Bytes(std::string_view b) {
    Head(2, b.size());
    out_->append(b);
  }
  void Int(int64_t v) {
    if (v >= 0) {
      Head(0, static_cast<uint64_t>(v));
    } else {
      Head(1, static_cast<uint64_t>(-1 - v));
    }
  }
  void Uint(uint64_t v) { Head(0, v); }
  void Bool(bool b) { out_->push_back(b ? '\xf5' : '\xf4'); }

 private:
  void Head(unsigned major, uint64_t arg);
  std::string* out_;
};

// Writing a frame in place: BeginFrame reserves the length prefix at the end
// of `out` and returns where the frame starts; the payload is then appended
// (CborWriter, AppendRecord) and EndFrame fills the prefix in. EndFrame
// fails, cutting `out` back to `start`, when the payload is empty or larger
// than kMaxFrameSize.
size_t BeginFrame(std::string* out);
Status EndFrame(std::string* out, size_t start);
// Appends the CBOR of `record` (no prefix), as AppendFrame does.
Status AppendRecord(const Record& record, std::string* out);
// Appends the reply header {method, seq, error} as one whole frame, the
// bytes AppendFrame(ToRecord(ReplyHeader{...})) gives.
Status AppendReplyHeaderFrame(std::string_view method, uint64_t seq, std::string_view error,
                              std::string* out);

// Decodes one frame payload into a record. The payload must be exactly one
// well-formed CBOR map within `limits` (the default: any frame this program
// accepts). Errors carry kInvalidArgument, or kResourceExhausted for a
// record over its limits.
Result<Record> DecodeRecord(std::string_view payload);
Result<Record> DecodeRecord(std::string_view payload, const DecodeLimits& limits);

// Reads the text field `name` of the top-level map in `payload` without
// decoding the rest (nothing else is allocated): its value, "" when absent
// or null, an error when the payload is malformed or the field is not a text.
Result<std::string> PeekTextField(std::string_view payload, std::string_view name);

// Start of the reply error text for a method the server does not have.
inline constexpr char kErrNoMethodPrefix[] = "rpc: can't find method ";

// The code of an error text received in a reply header: kNotFound for an
// unknown method, kUnknown otherwise. Texts stay as received; only the code
// is derived, once, where the reply is decoded.
ErrorCode ReplyErrorCode(std::string_view text);

// Header of a call: which method, and the caller's sequence number.
struct CallHeader {
  std::string ServiceMethod;
  uint64_t Seq = 0;
};
// Header of a reply: the method and sequence number of the call it answers,
// and the call's error text (empty on success).
struct ReplyHeader {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
};

Record ToRecord(const CallHeader& h);
Record ToRecord(const ReplyHeader& h);
Result<CallHeader> CallHeaderFromRecord(const Record& r);
Result<ReplyHeader> ReplyHeaderFromRecord(const Record& r);

// Typed field readers for records: they set *out when the field is present
// with a fitting type, leave it at its zero value when absent, and fail with
// "field <name>: ..." (kInvalidArgument) otherwise; a number outside the
// field's range is an error, never wrapped or clamped. `r` must be a map
// (DecodeRecord ensures it).
Status ReadField(const Record& r, std::string_view name, std::string* out);
Status ReadField(const Record& r, std::string_view name, int64_t* out);
Status ReadField(const Record& r, std::string_view name, int32_t* out);
Status ReadField(const Record& r, std::string_view name, uint64_t* out);
Status ReadField(const Record& r, std::string_view name, bool* out);

}  // namespace fl::common::rpc
