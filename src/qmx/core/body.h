// Body: a request body held in memory with its size and Content-MD5.
//
// Holding the content in memory lets the client compute the Content-MD5 before
// sending and send exactly the same bytes again on a retry. A Body is a plain
// value; copies share one stream. It belongs to the thread that sends it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::qmx {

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

}  // namespace fl::qmx
