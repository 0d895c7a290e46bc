/*
 * Turns records into length-prefixed CBOR frames and back. On the way out, BeginFrame reserves the
 * prefix, AppendRecord or a CborWriter adds the payload and EndFrame fills the prefix in, so
 * several frames can be gathered in one string. On the way in, DecodeFrameLength checks the prefix
 * against the limits, DecodeRecord builds the record under DecodeLimits, and the ReadField
 * overloads take typed fields out of it for the header converters. Exceeded limits come back as
 * kResourceExhausted, malformed or mistyped data as kInvalidArgument. Nothing is kept between
 * calls.
 */
#include "common/rpc/frame.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "utils/strformat.h"

namespace fl::common::rpc {
namespace {

// Unsigned, so that it compares with the uint64_t arguments of CBOR heads without mixing signs.
constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Reads CBOR from a byte range. Decode builds a record and counts every item
// against the limits as it goes, so a hostile payload is refused once it has
// cost at most the limits, not after it has been built whole. Skip walks an
// item without building anything.
class CborReader {
 public:
  // Keeps the pointer without copying the bytes, so the payload must outlive the reader. The
  // limits are copied.
  CborReader(const unsigned char* p, size_t n, const DecodeLimits& limits)
      : p_(p), n_(n), limits_(limits) {}

  // The top-level item is depth 1. A payload holds exactly one item, so bytes left over after it
  // are an error and not the start of a second record.
  Status DecodeWhole(Record* out) {
    FL_RETURN_IF_ERROR(Decode(1, out));
    if (pos_ != n_) return Malformed("trailing bytes");
    return Status::OK();
  }

  // Finds the text field `name` of the top-level map.
  Result<std::string> PeekText(std::string_view name) {
    // An absent field, a null and an empty text all give "". The walk goes on to the end of the
    // map after a match, so a malformed later field still fails the call, and of repeated fields
    // the last one counts.
    unsigned mt = 0, ai = 0;
    uint64_t count;
    FL_RETURN_IF_ERROR(Head(&mt, &ai, &count));
    if (mt != 5) return Malformed("record is not a map of fields");
    std::string found;
    for (uint64_t i = 0; ai == 31 || i < count; ++i) {
      if (ai == 31 && AtBreak()) break;
      std::string key;
      FL_RETURN_IF_ERROR(Text(&key));
      if (key != name) {
        // Steps over the value without building it, so finding one field in a large record stays
        // cheap.
        FL_RETURN_IF_ERROR(Skip(1));
        continue;
      }
      // 0xf6 is CBOR null and 0xf7 undefined. Both are recognised by their raw byte, ahead of the
      // type check below, which would refuse them.
      if (pos_ < n_ && (p_[pos_] == 0xf6 || p_[pos_] == 0xf7)) {
        ++pos_;
        found.clear();
        continue;
      }
      // The major type is looked at before Text reads it, so that the error names the field; Text
      // itself would complain about a map key.
      if (pos_ >= n_ || (p_[pos_] >> 5) != 3) {
        return Status::Error(ErrorCode::kInvalidArgument, Sprintf("field %s: not a text", name));
      }
      FL_RETURN_IF_ERROR(Text(&found));
    }
    return found;
  }

 private:
  static Status Malformed(std::string_view why) {
    return Status::Error(ErrorCode::kInvalidArgument, Sprintf("rpc: malformed record: %s", why));
  }

  // Consumes the break byte when it is there and leaves the position alone otherwise. Loops over
  // indefinite containers must ask this before reading an item, because Head refuses a break.
  bool AtBreak() {
    if (pos_ < n_ && p_[pos_] == 0xff) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Exactly max_items items are accepted; the next one fails. Map keys count as well as values:
  // {"Seq": 1} costs three, for the map, the key and the number.
  Status Count() {
    if (++items_ > limits_.max_items) {
      return Status::Error(ErrorCode::kResourceExhausted,
                           Sprintf("rpc: record has more than %d items", limits_.max_items));
    }
    return Status::OK();
  }

  // Reads an initial byte and its argument. For ai 31 (indefinite length)
  // *arg is 0.
  Status Head(unsigned* mt, unsigned* ai, uint64_t* arg) {
    if (pos_ >= n_) return Malformed("unexpected end");
    const unsigned ib = p_[pos_++];
    *mt = ib >> 5;
    *ai = ib & 31;
    *arg = 0;
    // Small arguments sit in the initial byte itself: 0x05 is the integer 5. Larger ones follow in
    // 1, 2, 4 or 8 big-endian bytes: 0x19 0x01 0x2c is 300.
    if (*ai < 24) {
      *arg = *ai;
      return Status::OK();
    }
    // For major type 7 the bytes that follow are not a count but the bits of a float, which Decode
    // reinterprets from *arg.
    size_t len;
    switch (*ai) {
      case 24:
        len = 1;
        break;
      case 25:
        len = 2;
        break;
      case 26:
        len = 4;
        break;
      case 27:
        len = 8;
        break;
      case 31:
        if (*mt == 0 || *mt == 1 || *mt == 6) return Malformed("indefinite length on a number");
        if (*mt == 7) return Malformed("unexpected break");
        return Status::OK();
      default:
        return Malformed("reserved additional information");
    }
    // Compared as a remainder rather than as pos_ + len, and before the loop reads, so no byte
    // beyond the payload is touched.
    if (n_ - pos_ < len) return Malformed("unexpected end");
    uint64_t x = 0;
    for (size_t i = 0; i < len; ++i) x = (x << 8) | p_[pos_++];
    *arg = x;
    return Status::OK();
  }

  // Reads the bytes of a (possibly indefinite) string of major type `mt`
  // whose head has been read; with `out` null the bytes are only skipped.
  Status StringBody(unsigned mt, unsigned ai, uint64_t len, std::string* out) {
    if (out != nullptr) out->clear();
    auto take = [&](uint64_t n) {
      // The declared length is still 64 bits wide here. It is checked before the cast to size_t
      // and before the append, so a huge claimed length costs no memory.
      if (n > n_ - pos_) return Malformed("string longer than the record");
      if (out != nullptr)
        out->append(reinterpret_cast<const char*>(p_ + pos_), static_cast<size_t>(n));
      pos_ += static_cast<size_t>(n);
      return Status::OK();
    };
    if (ai != 31) return take(len);
    while (!AtBreak()) {
      unsigned cmt = 0, cai = 0;
      uint64_t clen;
      FL_RETURN_IF_ERROR(Head(&cmt, &cai, &clen));
      // Chunks must have the string's own major type and a definite length; an indefinite string
      // inside another is refused. The chunks are joined in order.
      if (cmt != mt || cai == 31) return Malformed("bad chunk in an indefinite string");
      FL_RETURN_IF_ERROR(take(clen));
    }
    return Status::OK();
  }

  // Used for map keys, and by PeekText for a value already known to be a text, hence the wording
  // of the error.
  Status Text(std::string* out) {
    unsigned mt = 0, ai = 0;
    uint64_t len;
    FL_RETURN_IF_ERROR(Head(&mt, &ai, &len));
    if (mt != 3) return Malformed("map key is not a text");
    return StringBody(mt, ai, len, out);
  }

  // Widens a 16-bit float: 1 sign bit, 5 exponent bits, 10 mantissa bits. 0x3c00 has exponent 15
  // and mantissa 0, giving 1024 * 2^-10 = 1.0.
  static double Half(uint16_t h) {
    const int exp = (h >> 10) & 0x1f;
    const int mant = h & 0x3ff;
    double v;
    if (exp == 0) {
      // Subnormal: no implicit leading bit, so 0x0001 is 2^-24 and 0x0000 is zero.
      v = std::ldexp(mant, -24);
    } else if (exp != 31) {
      v = std::ldexp(mant + 1024, exp - 25);
    } else {
      v = mant == 0 ? std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::quiet_NaN();
    }
    return (h & 0x8000) ? -v : v;
  }

  // Recurses once per nesting level, so max_depth also bounds the stack used. Scalars count as a
  // level too: a number in the top-level map is at depth 2.
  Status Decode(int depth, Record* out) {
    if (depth > limits_.max_depth) {
      return Status::Error(ErrorCode::kResourceExhausted,
                           Sprintf("rpc: record nested deeper than %d", limits_.max_depth));
    }
    // Counted before the item is read, so the limit stops the work ahead of any allocation for the
    // item.
    FL_RETURN_IF_ERROR(Count());
    unsigned mt = 0, ai = 0;
    uint64_t arg;
    const size_t start = pos_;
    FL_RETURN_IF_ERROR(Head(&mt, &ai, &arg));
    switch (mt) {
      case 0:
        *out = arg;
        return Status::OK();
      // An argument of 0 gives -1, and kInt64Max gives the smallest int64_t, so the integer branch
      // cannot overflow.
      case 1:
        // -1 - arg. Below the int64 range the value is kept as a float so
        // that an integer field refuses it rather than reading a wrapped one.
        if (arg > kInt64Max) {
          *out = -1.0 - static_cast<double>(arg);
        } else {
          *out = -1 - static_cast<int64_t>(arg);
        }
        return Status::OK();
      case 2: {
        std::string bytes;
        FL_RETURN_IF_ERROR(StringBody(mt, ai, arg, &bytes));
        *out = Record::binary(Record::binary_t::container_type(bytes.begin(), bytes.end()));
        return Status::OK();
      }
      case 3: {
        std::string text;
        FL_RETURN_IF_ERROR(StringBody(mt, ai, arg, &text));
        *out = std::move(text);
        return Status::OK();
      }
      case 4: {
        // Every item takes at least one byte.
        if (ai != 31 && arg > n_ - pos_) return Malformed("array longer than the record");
        *out = Record::array();
        // With an indefinite length arg is 0 and the break ends the loop. Each pass consumes input
        // or fails, so a missing break ends in an error at the end of the payload.
        for (uint64_t i = 0; ai == 31 || i < arg; ++i) {
          if (ai == 31 && AtBreak()) break;
          Record item;
          FL_RETURN_IF_ERROR(Decode(depth + 1, &item));
          out->push_back(std::move(item));
        }
        return Status::OK();
      }
      case 5: {
        // An entry needs at least one byte for its key and one for its value, hence half the
        // remaining bytes.
        if (ai != 31 && arg > (n_ - pos_) / 2) return Malformed("map longer than the record");
        *out = Record::object();
        for (uint64_t i = 0; ai == 31 || i < arg; ++i) {
          if (ai == 31 && AtBreak()) break;
          // Counts the key; the value is counted by its own Decode call.
          FL_RETURN_IF_ERROR(Count());
          std::string key;
          FL_RETURN_IF_ERROR(Text(&key));
          Record value;
          FL_RETURN_IF_ERROR(Decode(depth + 1, &value));
          // A field given twice is ambiguous (and would let a refused value
          // hide behind a later one): the record is refused.
          if (!out->emplace(std::move(key), std::move(value)).second) {
            return Malformed("a map holds the same field twice");
          }
        }
        return Status::OK();
      }
      case 6:
        return Malformed("tags are not used in records");
      default:  // 7
        switch (ai) {
          case 20:
            *out = false;
            return Status::OK();
          case 21:
            *out = true;
            return Status::OK();
          case 22:
            *out = nullptr;
            return Status::OK();
          case 25:
            *out = Half(static_cast<uint16_t>(arg));
            return Status::OK();
          case 26: {
            const auto bits = static_cast<uint32_t>(arg);
            float f;
            // Head assembled arg by shifting, so the bits are already in host order and can be
            // copied as they are.
            std::memcpy(&f, &bits, sizeof(f));
            *out = static_cast<double>(f);
            return Status::OK();
          }
          case 27: {
            double d;
            std::memcpy(&d, &arg, sizeof(d));
            *out = d;
            return Status::OK();
          }
          default:
            pos_ = start;
            return Malformed("unsupported simple value");
        }
    }
  }

  // Skips `count` items (depth-limited like Decode, allocating nothing).
  Status Skip(int count, int depth = 2) {
    for (int k = 0; k < count; ++k) {
      if (depth > limits_.max_depth) {
        return Status::Error(ErrorCode::kResourceExhausted,
                             Sprintf("rpc: record nested deeper than %d", limits_.max_depth));
      }
      unsigned mt = 0, ai = 0;
      uint64_t arg;
      FL_RETURN_IF_ERROR(Head(&mt, &ai, &arg));
      switch (mt) {
        case 2:
        case 3:
          FL_RETURN_IF_ERROR(StringBody(mt, ai, arg, nullptr));
          break;
        case 4:
        case 5: {
          // A map entry is skipped as two items, key and value. Unlike in Decode, the keys of a
          // nested map are not required to be texts.
          const int per = mt == 5 ? 2 : 1;
          if (ai != 31 && arg > n_ - pos_) return Malformed("container longer than the record");
          for (uint64_t i = 0; ai == 31 || i < arg; ++i) {
            if (ai == 31 && AtBreak()) break;
            FL_RETURN_IF_ERROR(Skip(per, depth + 1));
          }
          break;
        }
        case 6:
          return Malformed("tags are not used in records");
        case 7:
          // Lets through what Decode accepts: false, true, null and the three float widths, whose
          // bytes Head has already consumed.
          if (ai < 20 || ai == 23 || ai == 24) return Malformed("unsupported simple value");
          break;
        // Integers have no body after their head, so nothing remains to be skipped.
        default:
          break;
      }
    }
    return Status::OK();
  }

  const unsigned char* p_;
  size_t n_;
  const DecodeLimits limits_;
  // Never exceeds n_, because each advance is checked first; the subtractions n_ - pos_ rely on
  // this not to wrap.
  size_t pos_ = 0;
  size_t items_ = 0;
};

// Absent and null fields both give nullptr, which lets the ReadField overloads treat them alike as
// the zero value. The pointer refers into `r` and lives no longer than it.
const Record* FindField(const Record& r, std::string_view name) {
  if (!r.is_object()) return nullptr;
  auto it = r.find(std::string(name));
  if (it == r.end() || it->is_null()) return nullptr;
  return &*it;
}

Status FieldError(std::string_view name, std::string_view want) {
  return Status::Error(ErrorCode::kInvalidArgument, Sprintf("field %s: not %s", name, want));
}

}  // namespace

DecodeLimits ReplyLimitsFor(int64_t records) {
  // Zero or negative counts are treated as one record.
  const auto n = static_cast<uint64_t>(std::max<int64_t>(records, 1));
  DecodeLimits l;
  // Room for a scalar (4) in a map (3) in an array (2) in the top-level map (1).
  l.max_depth = 4;
  // A fixed 64 KiB allowance plus a share per record, capped at the frame limit.
  const uint64_t bytes = (64u << 10) + n * kMaxTransferRecordBytes;
  l.max_bytes = static_cast<size_t>(std::min<uint64_t>(bytes, kMaxFrameSize));
  l.max_items =
      static_cast<size_t>(std::min<uint64_t>(64 + n * kMaxTransferRecordItems, kMaxFrameSize / 8));
  return l;
}

Result<uint32_t> DecodeFrameLength(const unsigned char prefix[kFrameHeaderSize]) {
  return DecodeFrameLength(prefix, kMaxFrameSize);
}

Result<uint32_t> DecodeFrameLength(const unsigned char prefix[kFrameHeaderSize], size_t max_bytes) {
  // Big-endian: 00 00 01 02 is 258. The bytes are widened to uint32_t first, since shifting a
  // promoted int by 24 could reach its sign bit.
  const uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                     (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  if (n == 0) return Status::Error(ErrorCode::kInvalidArgument, "rpc: empty frame");
  // A caller's limit can tighten kMaxFrameSize but not raise it; the error reports the smaller of
  // the two.
  if (n > max_bytes || n > kMaxFrameSize) {
    return Status::Error(ErrorCode::kResourceExhausted,
                         Sprintf("rpc: frame of %d bytes exceeds the limit of %d bytes", n,
                                 std::min(max_bytes, kMaxFrameSize)));
  }
  return n;
}

// Writes the shortest form that holds the argument. Major type 3 with 5 gives the single byte
// 0x65; major type 0 with 300 gives 0x19 0x01 0x2c.
void CborWriter::Head(unsigned major, uint64_t arg) {
  const auto mt = static_cast<char>(major << 5);
  if (arg < 24) {
    out_->push_back(static_cast<char>(mt | static_cast<char>(arg)));
    return;
  }
  int len;
  char ai;
  if (arg <= 0xff) {
    len = 1;
    ai = 24;
  } else if (arg <= 0xffff) {
    len = 2;
    ai = 25;
  } else if (arg <= 0xffffffffu) {
    len = 4;
    ai = 26;
  } else {
    len = 8;
    ai = 27;
  }
  // One initial byte plus at most eight argument bytes.
  char buf[9];
  buf[0] = static_cast<char>(mt | ai);
  for (int i = 0; i < len; ++i) buf[1 + i] = static_cast<char>(arg >> (8 * (len - 1 - i)));
  out_->append(buf, static_cast<size_t>(len) + 1);
}

// Returns an offset and not a pointer, because appending the payload may reallocate the string.
// EndFrame must be given this same offset.
size_t BeginFrame(std::string* out) {
  const size_t start = out->size();
  out->append(kFrameHeaderSize, '\0');
  return start;
}

Status EndFrame(std::string* out, size_t start) {
  // Everything appended since BeginFrame counts as payload, so frames in one string have to be
  // ended one after the other, not nested.
  const size_t n = out->size() - start - kFrameHeaderSize;
  if (n == 0 || n > kMaxFrameSize) {
    // Drops the whole frame, prefix included, and leaves earlier frames in the string intact.
    out->resize(start);
    return Status::Error(
        ErrorCode::kResourceExhausted,
        Sprintf("rpc: record of %d bytes exceeds the limit of %d bytes", n, kMaxFrameSize));
  }
  char* p = out->data() + start;
  p[0] = static_cast<char>(n >> 24);
  p[1] = static_cast<char>(n >> 16);
  p[2] = static_cast<char>(n >> 8);
  p[3] = static_cast<char>(n);
  return Status::OK();
}

Status AppendRecord(const Record& record, std::string* out) {
  const size_t start = out->size();
  try {
    Record::to_cbor(record, *out);
  } catch (const std::exception& e) {
    // An exception may come after part of the record was written; those bytes are taken back.
    out->resize(start);
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("rpc: cannot encode record: %s", e.what()));
  }
  return Status::OK();
}

Status AppendFrame(const Record& record, std::string* out) {
  const size_t start = BeginFrame(out);
  Status st = AppendRecord(record, out);
  if (!st.ok()) {
    // AppendRecord removed its own bytes, but the reserved prefix is still there.
    out->resize(start);
    return st;
  }
  return EndFrame(out, start);
}

// Encodes the header directly, without building a Record. Its fields must stay the same as those
// of ToRecord(const ReplyHeader&), which ReplyHeaderFromRecord reads back.
Status AppendReplyHeaderFrame(std::string_view method, uint64_t seq, std::string_view error,
                              std::string* out) {
  const size_t start = BeginFrame(out);
  CborWriter w(out);
  // Fields in the order AppendFrame gives them: by name.
  w.Map(3);
  // The number of key and value pairs from here on must match the count given to Map, or the
  // reader takes the frame for malformed.
  w.Text("Error");
  w.Text(error);
  w.Text("Seq");
  w.Uint(seq);
  w.Text("ServiceMethod");
  w.Text(method);
  return EndFrame(out, start);
}

Result<Record> DecodeRecord(std::string_view payload) { return DecodeRecord(payload, {}); }

Result<Record> DecodeRecord(std::string_view payload, const DecodeLimits& limits) {
  if (payload.empty()) return Status::Error(ErrorCode::kInvalidArgument, "rpc: empty record");
  if (payload.size() > limits.max_bytes || payload.size() > kMaxFrameSize) {
    return Status::Error(ErrorCode::kResourceExhausted, "rpc: record too large");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  // Major type 5 is a map. Reading p[0] relies on the empty payload having been refused above.
  if ((p[0] >> 5) != 5) {
    return Status::Error(ErrorCode::kInvalidArgument, "rpc: record is not a map of fields");
  }
  Record r;
  try {
    FL_RETURN_IF_ERROR(CborReader(p, payload.size(), limits).DecodeWhole(&r));
  } catch (const std::exception& e) {  // allocation failure
    return Status::Error(ErrorCode::kResourceExhausted,
                         Sprintf("rpc: cannot decode record: %s", e.what()));
  }
  return r;
}

// Applies the depth limit but no item count, as nothing but the sought text is built. Bytes after
// the map are not looked at.
Result<std::string> PeekTextField(std::string_view payload, std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  DecodeLimits limits;
  limits.max_bytes = payload.size();
  limits.max_depth = kMaxRecordDepth;
  return CborReader(p, payload.size(), limits).PeekText(name);
}

// A reply header carries an error as text alone, so the code is recovered from the prefix.
// Changing that prefix on one side turns kNotFound into kUnknown.
ErrorCode ReplyErrorCode(std::string_view text) {
  if (text.starts_with(kErrNoMethodPrefix)) return ErrorCode::kNotFound;
  return ErrorCode::kUnknown;
}

Status ReadField(const Record& r, std::string_view name, std::string* out) {
  const Record* f = FindField(r, name);
  if (f == nullptr) {
    out->clear();
    return Status::OK();
  }
  // On a wrong type *out keeps its former value; the numeric and boolean overloads set theirs to
  // zero or false first.
  if (!f->is_string()) return FieldError(name, "a text");
  *out = f->get_ref<const std::string&>();
  return Status::OK();
}

Status ReadField(const Record& r, std::string_view name, int64_t* out) {
  const Record* f = FindField(r, name);
  *out = 0;
  if (f == nullptr) return Status::OK();
  // Must come before the is_number_integer test, which is also true for unsigned values: one above
  // kInt64Max would wrap to a negative number there.
  if (f->is_number_unsigned()) {
    const auto u = f->get<uint64_t>();
    if (u > kInt64Max) {
      return Status::Error(ErrorCode::kInvalidArgument,
                           Sprintf("field %s: %d out of range", name, u));
    }
    *out = static_cast<int64_t>(u);
    return Status::OK();
  }
  if (f->is_number_float()) {
    // Integers below -2^63 arrive as floats (see DecodeRecord).
    const double d = f->get<double>();
    if (std::isfinite(d) && d == std::floor(d)) {
      return Status::Error(ErrorCode::kInvalidArgument,
                           Sprintf("field %s: %s out of range", name, Sprintf("%.0f", d)));
    }
    return FieldError(name, "an integer");
  }
  // What passes here is stored as a signed integer, the form Decode gives to negative numbers, and
  // needs no range check.
  if (!f->is_number_integer()) return FieldError(name, "an integer");
  *out = f->get<int64_t>();
  return Status::OK();
}

Status ReadField(const Record& r, std::string_view name, int32_t* out) {
  int64_t v = 0;
  *out = 0;
  // Reads through the 64-bit overload, so 2147483648 is reported as out of range instead of being
  // truncated. *out stays 0 on failure.
  FL_RETURN_IF_ERROR(ReadField(r, name, &v));
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("field %s: %d out of range", name, v));
  }
  *out = static_cast<int32_t>(v);
  return Status::OK();
}

Status ReadField(const Record& r, std::string_view name, uint64_t* out) {
  const Record* f = FindField(r, name);
  *out = 0;
  if (f == nullptr) return Status::OK();
  // Refuses negative numbers, floats and also non-negative values held as signed integers. Decode
  // stores non-negative integers as unsigned, so decoded records pass.
  if (!f->is_number_unsigned()) return FieldError(name, "an unsigned integer");
  *out = f->get<uint64_t>();
  return Status::OK();
}

Status ReadField(const Record& r, std::string_view name, bool* out) {
  const Record* f = FindField(r, name);
  *out = false;
  if (f == nullptr) return Status::OK();
  if (!f->is_boolean()) return FieldError(name, "a boolean");
  *out = f->get<bool>();
  return Status::OK();
}

Record ToRecord(const CallHeader& h) {
  // A braced list of pairs that start with a string becomes a JSON object, not an array.
  return Record{{"ServiceMethod", h.ServiceMethod}, {"Seq", h.Seq}};
}

Record ToRecord(const ReplyHeader& h) {
  return Record{{"ServiceMethod", h.ServiceMethod}, {"Seq", h.Seq}, {"Error", h.Error}};
}

Result<CallHeader> CallHeaderFromRecord(const Record& r) {
  CallHeader h;
  FL_RETURN_IF_ERROR(ReadField(r, "ServiceMethod", &h.ServiceMethod));
  FL_RETURN_IF_ERROR(ReadField(r, "Seq", &h.Seq));
  return h;
}

// Missing fields are no error: they read as "" or 0. A reply without Error therefore counts as a
// success in Client::ReadUntil, which tests for an empty text.
Result<ReplyHeader> ReplyHeaderFromRecord(const Record& r) {
  ReplyHeader h;
  FL_RETURN_IF_ERROR(ReadField(r, "ServiceMethod", &h.ServiceMethod));
  FL_RETURN_IF_ERROR(ReadField(r, "Seq", &h.Seq));
  FL_RETURN_IF_ERROR(ReadField(r, "Error", &h.Error));
  return h;
}

}  // namespace fl::common::rpc
