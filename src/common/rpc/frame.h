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
// Decoding is hardened for input from the network: payloads longer than
// kMaxFrameSize, empty payloads, nesting deeper than kMaxRecordDepth,
// trailing bytes and malformed CBOR are refused with an error and never
// throw. All functions here are pure and thread-safe.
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
// Size of the length prefix.
inline constexpr size_t kFrameHeaderSize = 4;
// Deepest nesting of arrays and maps accepted in a record (records of this
// program nest three levels at most).
inline constexpr int kMaxRecordDepth = 16;

// The payload length announced by a frame's 4-byte prefix; an error when it
// is 0 or larger than kMaxFrameSize.
Result<uint32_t> DecodeFrameLength(const unsigned char prefix[kFrameHeaderSize]);

// Appends one frame holding `record` (CBOR) to `out`. Fails, leaving `out`
// unchanged, when the payload would exceed kMaxFrameSize.
Status AppendFrame(const Record& record, std::string* out);

// Decodes one frame payload into a record. The payload must be exactly one
// well-formed CBOR map.
Result<Record> DecodeRecord(std::string_view payload);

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
// "field <name>: ..." otherwise. `r` must be a map (DecodeRecord ensures it).
Status ReadField(const Record& r, std::string_view name, std::string* out);
Status ReadField(const Record& r, std::string_view name, int64_t* out);
Status ReadField(const Record& r, std::string_view name, int32_t* out);
Status ReadField(const Record& r, std::string_view name, uint64_t* out);
Status ReadField(const Record& r, std::string_view name, bool* out);

}  // namespace fl::common::rpc
