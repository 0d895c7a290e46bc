// Body: a request body held in memory with its size and Content-MD5.
//
// Holding the content in memory lets the client compute the Content-MD5 before
// sending and send exactly the same bytes again on a retry. A Body either owns
// its content (NewBodyFromBytes, NewBodyFromString, NewBodyFromSizedReader)
// or borrows a buffer the caller keeps (NewBodyFromBorrowedBytes,
// NewBodyReadInto): a borrowed body copies nothing, and a retry sends the
// same bytes again from the caller's buffer. A Body is a plain value; copies
// share one stream. It belongs to the thread that sends it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::qmx {

// A ReadCloser over bytes it does not own: the holder of the bytes keeps
// them alive and unchanged for as long as the reader (and any Body or
// request holding it) is in use. Rewind() starts it over. Not thread-safe.
class BorrowedReader final : public http::ReadCloser {
 public:
  explicit BorrowedReader(std::string_view bytes) : bytes_(bytes) {}

  // Copies from the current position; 0 at the end. Fails after Close().
  Result<size_t> Read(char* buf, size_t n) override;
  void Close() override { closed_ = true; }
  // Moves back to the first byte and reopens a closed reader.
  bool Rewind() override {
    pos_ = 0;
    closed_ = false;
    return true;
  }
  std::string_view bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
  bool closed_ = false;
};

class Body {
 public:
  // The body's stream over its content (an http::MemoryReader unless
  // replaced with SetStream).
  const std::shared_ptr<http::ReadCloser>& Stream() const { return stream_; }
  // Replaces the stream; size and Content-MD5 stay as they were, so the new
  // stream must hold the same content.
  void SetStream(std::shared_ptr<http::ReadCloser> stream) { stream_ = std::move(stream); }
  // Number of content bytes.
  int64_t Size() const { return size_; }
  // Base64 MD5 of the content (24 characters).
  const std::string& ContentMD5() const { return content_md5_; }

 private:
  friend Result<Body> NewBodyFromBytes(std::string_view bytes);
  friend Result<Body> NewBodyFromString(std::string text);
  friend Result<Body> NewBodyFromSizedReader(http::ReadCloser& stream, int64_t size);
  friend Result<Body> NewBodyFromBorrowedBytes(std::string_view bytes);
  friend Result<Body> NewBodyFromBorrowedBytes(std::string_view bytes, std::string content_md5);
  friend Result<Body> NewBodyReadInto(http::ReadCloser& stream, std::span<char> buffer,
                                      int64_t size);
  Body(std::shared_ptr<http::ReadCloser> stream, int64_t size, std::string md5)
      : stream_(std::move(stream)), size_(size), content_md5_(std::move(md5)) {}

  std::shared_ptr<http::ReadCloser> stream_;
  int64_t size_ = 0;
  std::string content_md5_;
};

// A body over a copy of `bytes`.
Result<Body> NewBodyFromBytes(std::string_view bytes);

// A body over `text`, taken over without a copy when the caller moves it in.
Result<Body> NewBodyFromString(std::string text);

// A body over bytes read from `stream`: exactly `size` bytes when `size` >= 0,
// everything up to the end of the stream when `size` < 0. A read failure,
// including a stream that ends before `size` bytes (the error "EOF"), is
// returned as it is. The stream is not closed.
Result<Body> NewBodyFromSizedReader(http::ReadCloser& stream, int64_t size);

// A body that borrows `bytes` (no copy); its Content-MD5 is computed over
// them in place. The caller keeps the bytes alive and unchanged until the
// body and every request it was attached to are done with.
Result<Body> NewBodyFromBorrowedBytes(std::string_view bytes);

// The same with the bytes' base64 MD5 already known (as computed while they
// arrived, see NewBodyReadInto). Fails with kInvalidArgument when
// `content_md5` is not 24 characters of base64.
Result<Body> NewBodyFromBorrowedBytes(std::string_view bytes, std::string content_md5);

// Reads exactly `size` bytes from `stream` into the front of `buffer`,
// computing their MD5 in the same pass, and returns a body borrowing those
// bytes of `buffer` (the data path of a part: source stream -> pooled
// buffer -> upload, each byte touched once). Errors: kInvalidArgument when
// `size` is negative or larger than `buffer`; the stream's read error as it
// is; "EOF" when the stream ends before `size` bytes. The stream is not
// closed; bytes after `size` stay unread.
Result<Body> NewBodyReadInto(http::ReadCloser& stream, std::span<char> buffer, int64_t size);

}  // namespace fl::qmx
