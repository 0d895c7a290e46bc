#include "common/rpc/frame.h"

#include <limits>
#include <vector>

#include "utils/strformat.h"

namespace fl::common::rpc {
namespace {

// Checks that a byte string is exactly one well-formed CBOR item nested at
// most kMaxRecordDepth deep. The decoder of the JSON library recurses once
// per nesting level, so without this check a frame of a few megabytes of
// array openers would overflow the stack.
class CborChecker {
 public:
  CborChecker(const unsigned char* p, size_t n) : p_(p), n_(n) {}

  bool CheckWhole() { return Item(1) && pos_ == n_; }

 private:
  // Reads the argument of an initial byte with additional info `ai` (not 31).
  bool Arg(unsigned ai, uint64_t* v) {
    if (ai < 24) {
      *v = ai;
      return true;
    }
    size_t len;
    switch (ai) {
      case 24: len = 1; break;
      case 25: len = 2; break;
      case 26: len = 4; break;
      case 27: len = 8; break;
      default: return false;  // 28..30 are reserved
    }
    if (n_ - pos_ < len) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < len; ++i) x = (x << 8) | p_[pos_++];
    *v = x;
    return true;
  }

  bool Item(int depth) {
    if (depth > kMaxRecordDepth || pos_ >= n_) return false;
    const unsigned ib = p_[pos_++];
    const unsigned mt = ib >> 5;
    const unsigned ai = ib & 31;
    uint64_t v = 0;
    switch (mt) {
      case 0:
      case 1:
        return ai != 31 && Arg(ai, &v);
      case 2:
      case 3:
        if (ai == 31) {
          // Indefinite string: definite chunks of the same major type.
          for (;;) {
            if (pos_ >= n_) return false;
            if (p_[pos_] == 0xff) {
              ++pos_;
              return true;
            }
            const unsigned cb = p_[pos_++];
            if ((cb >> 5) != mt || (cb & 31) == 31 || !Arg(cb & 31, &v)) return false;
            if (v > n_ - pos_) return false;
            pos_ += static_cast<size_t>(v);
          }
        }
        if (!Arg(ai, &v) || v > n_ - pos_) return false;
        pos_ += static_cast<size_t>(v);
        return true;
      case 4:
      case 5: {
        const int per = mt == 5 ? 2 : 1;
        if (ai == 31) {
          for (;;) {
            if (pos_ >= n_) return false;
            if (p_[pos_] == 0xff) {
              ++pos_;
              return true;
            }
            for (int k = 0; k < per; ++k) {
              if (!Item(depth + 1)) return false;
            }
          }
        }
        if (!Arg(ai, &v)) return false;
        // Every item takes at least one byte, so a count beyond the bytes
        // left cannot be satisfied.
        if (v > n_ - pos_) return false;
        for (uint64_t i = 0; i < v; ++i) {
          for (int k = 0; k < per; ++k) {
            if (!Item(depth + 1)) return false;
          }
        }
        return true;
      }
      case 6:
        return ai != 31 && Arg(ai, &v) && Item(depth + 1);
      default:  // 7: simple values and floats
        if (ai == 31) return false;  // a "break" outside an indefinite item
        return Arg(ai, &v);
    }
  }

  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
};

const Record* FindField(const Record& r, std::string_view name) {
  if (!r.is_object()) return nullptr;
  auto it = r.find(std::string(name));
  if (it == r.end() || it->is_null()) return nullptr;
  return &*it;
}

Status FieldError(std::string_view name, std::string_view want) {
  return Status::Error(Sprintf("field %s: not %s", name, want));
}

}  // namespace

Result<uint32_t> DecodeFrameLength(const unsigned char prefix[kFrameHeaderSize]) {
  const uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                     (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
  if (n == 0) return Status::Error("rpc: empty frame");
  if (n > kMaxFrameSize) {
    return Status::Error(Sprintf("rpc: frame of %d bytes exceeds the limit of %d bytes", n,
                                 kMaxFrameSize));
  }
  return n;
}

Status AppendFrame(const Record& record, std::string* out) {
  std::vector<uint8_t> body;
  try {
    body = Record::to_cbor(record);
  } catch (const std::exception& e) {
    return Status::Error(Sprintf("rpc: cannot encode record: %s", e.what()));
  }
  if (body.empty() || body.size() > kMaxFrameSize) {
    return Status::Error(Sprintf("rpc: record of %d bytes exceeds the limit of %d bytes",
                                 body.size(), kMaxFrameSize));
  }
  const auto n = static_cast<uint32_t>(body.size());
  const char prefix[kFrameHeaderSize] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                         static_cast<char>(n >> 8), static_cast<char>(n)};
  out->reserve(out->size() + kFrameHeaderSize + body.size());
  out->append(prefix, kFrameHeaderSize);
  out->append(reinterpret_cast<const char*>(body.data()), body.size());
  return Status::OK();
}

Result<Record> DecodeRecord(std::string_view payload) {
  if (payload.empty()) return Status::Error("rpc: empty record");
  if (payload.size() > kMaxFrameSize) return Status::Error("rpc: record too large");
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  if (!CborChecker(p, payload.size()).CheckWhole()) {
    return Status::Error("rpc: malformed record");
  }
  Record r;
  try {
    r = Record::from_cbor(p, p + payload.size(), /*strict=*/true, /*allow_exceptions=*/false);
  } catch (const std::exception& e) {
    return Status::Error(Sprintf("rpc: malformed record: %s", e.what()));
  }
  if (r.is_discarded()) return Status::Error("rpc: malformed record");
  if (!r.is_object()) return Status::Error("rpc: record is not a map of fields");
  return r;
}

Status ReadField(const Record& r, std::string_view name, std::string* out) {
  const Record* f = FindField(r, name);
  if (f == nullptr) {
    out->clear();
    return Status::OK();
  }
  if (!f->is_string()) return FieldError(name, "a text");
  *out = f->get_ref<const std::string&>();
  return Status::OK();
}

Status ReadField(const Record& r, std::string_view name, int64_t* out) {
  const Record* f = FindField(r, name);
  *out = 0;
  if (f == nullptr) return Status::OK();
  if (f->is_number_unsigned()) {
    const auto u = f->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return FieldError(name, "a 64-bit integer");
    }
    *out = static_cast<int64_t>(u);
    return Status::OK();
  }
  if (!f->is_number_integer()) return FieldError(name, "an integer");
  *out = f->get<int64_t>();
  return Status::OK();
}

Status ReadField(const Record& r, std::string_view name, int32_t* out) {
  int64_t v = 0;
  *out = 0;
  FL_RETURN_IF_ERROR(ReadField(r, name, &v));
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return FieldError(name, "a 32-bit integer");
  }
  *out = static_cast<int32_t>(v);
  return Status::OK();
}

Status ReadField(const Record& r, std::string_view name, uint64_t* out) {
  const Record* f = FindField(r, name);
  *out = 0;
  if (f == nullptr) return Status::OK();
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

Result<ReplyHeader> ReplyHeaderFromRecord(const Record& r) {
  ReplyHeader h;
  FL_RETURN_IF_ERROR(ReadField(r, "ServiceMethod", &h.ServiceMethod));
  FL_RETURN_IF_ERROR(ReadField(r, "Seq", &h.Seq));
  FL_RETURN_IF_ERROR(ReadField(r, "Error", &h.Error));
  return h;
}

}  // namespace fl::common::rpc
