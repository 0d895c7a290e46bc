/*
 * Builds request bodies from bytes, strings and streams, pairing each with its length and
 * Content-MD5. The owning builders end in an http::MemoryReader, and the sized-reader one gathers
 * the stream into a string and hands it to the string builder. The borrowing builders wrap the
 * caller's memory in a BorrowedReader, which keeps only a view and a position.
 */
#include "qmx/core/body.h"

#include <algorithm>
#include <cstring>

#include "qmx/util/util.h"

namespace fl::qmx {
namespace {

// Memory reserved up front for a sized read; larger bodies grow as bytes
// arrive, so a wrong size from a caller cannot claim memory it never fills.
constexpr int64_t kMaxReserve = 64 << 20;

bool IsBase64Md5(std::string_view s) {
  // An MD5 digest is 16 bytes, which base64 writes as 22 characters plus "==", 24 in all.
  if (s.size() != 24 || s.substr(22) != "==") return false;
  for (char c : s.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<size_t> BorrowedReader::Read(char* buf, size_t n) {
  if (closed_) return Status::Error("read on closed body");
  // pos_ never passes the size, so the subtraction cannot wrap. With 10 bytes, pos_ 8 and n 4,
  // this copies 2, and the next call returns 0.
  size_t k = std::min(n, bytes_.size() - pos_);
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (k > 0) std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<Body> NewBodyFromBytes(std::string_view bytes) {
  std::string copy(bytes.size(), '\0');
  std::string md5_of_copy = util::CopyWithContentMD5(bytes, copy.data());
  auto size = static_cast<int64_t>(copy.size());
  return Body(std::make_shared<http::MemoryReader>(std::move(copy)), size, std::move(md5_of_copy));
}

Result<Body> NewBodyFromString(std::string text) {
  // Hashing the buffer directly gives the digest of an in-memory copy without
  // making one; the stream itself stays unread.
  std::string md5 = util::ContentMD5OfBytes(text);
  // Taken before the move below, which may leave text empty.
  auto size = static_cast<int64_t>(text.size());
  return Body(std::make_shared<http::MemoryReader>(std::move(text)), size, std::move(md5));
}

Result<Body> NewBodyFromSizedReader(http::ReadCloser& stream, int64_t size) {
  std::string buf;
  if (size > 0) buf.reserve(static_cast<size_t>(std::min(size, kMaxReserve)));
  int64_t read_total = 0;
  constexpr size_t kChunk = 256 * 1024;
  while (size < 0 || read_total < size) {
    size_t want = kChunk;
    // Never asks past size, so later bytes stay in the stream: 300000 bytes are requested as
    // 262144 and then 37856 if the first read is full.
    if (size >= 0) want = static_cast<size_t>(std::min<int64_t>(size - read_total, kChunk));
    size_t old = buf.size();
    buf.resize(old + want);
    Result<size_t> n = stream.Read(buf.data() + old, want);
    if (!n.ok()) return n.status();
    size_t got = std::min(*n, want);
    // Cuts the buffer back to what arrived, so a short read leaves no zero padding in the content.
    buf.resize(old + got);
    read_total += static_cast<int64_t>(got);
    // A read of zero bytes means the end: success when the size is open, an error when bytes are
    // still owed.
    if (got == 0) {
      if (size < 0) break;
      return util::EndOfStreamError();
    }
  }
  // Guards against a reader that reports counts it did not deliver.
  if (read_total != static_cast<int64_t>(buf.size())) {
    return Status::ClientError("unexpected reader");
  }
  if (size >= 0 && read_total < size) {
    return Status::ClientError("size is great than reader actual size");
  }
  return NewBodyFromString(std::move(buf));
}

Result<Body> NewBodyFromBorrowedBytes(std::string_view bytes) {
  return Body(std::make_shared<BorrowedReader>(bytes), static_cast<int64_t>(bytes.size()),
              util::ContentMD5OfBytes(bytes));
}

Result<Body> NewBodyFromBorrowedBytes(std::string_view bytes, std::string content_md5) {
  // Checks only the form; the caller must pass the digest of these very bytes.
  if (!IsBase64Md5(content_md5)) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         "content md5 is not a base64 MD5 digest: \"" + content_md5 + "\"");
  }
  return Body(std::make_shared<BorrowedReader>(bytes), static_cast<int64_t>(bytes.size()),
              std::move(content_md5));
}

Result<Body> NewBodyReadInto(http::ReadCloser& stream, std::span<char> buffer, int64_t size) {
  // Rejected before any read, so the stream and buffer stay untouched.
  if (size < 0 || static_cast<uint64_t>(size) > buffer.size()) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         "body of " + std::to_string(size) + " bytes does not fit a buffer of " +
                             std::to_string(buffer.size()));
  }
  const auto n = static_cast<size_t>(size);
  FL_ASSIGN_OR_RETURN(std::string md5, util::ReadFullWithContentMD5(stream, buffer.data(), n));
  return Body(std::make_shared<BorrowedReader>(std::string_view(buffer.data(), n)), size,
              std::move(md5));
}

}  // namespace fl::qmx
