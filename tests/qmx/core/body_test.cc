// Request bodies: the three constructors, their errors, and what attaching a
// body does to a request. Digests were produced with
// `printf ... | openssl dgst -md5 -binary | base64`.
#include "qmx/core/body.h"

#include <gtest/gtest.h>

#include <vector>

#include "qmx/core/request.h"
#include "qmx/util/util.h"

namespace fl::qmx {
namespace {

// A stream over a text that delivers at most `chunk` bytes per read and can
// fail once `fail_at` bytes were read.
class ChunkReader final : public http::ReadCloser {
 public:
  explicit ChunkReader(std::string text, size_t chunk = 4, size_t fail_at = SIZE_MAX)
      : text_(std::move(text)), chunk_(chunk), fail_at_(fail_at) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= fail_at_) return Status::Error("read tcp: connection reset by peer");
    size_t k = std::min({n, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  void Close() override { closed_ = true; }
  size_t pos() const { return pos_; }
  bool closed() const { return closed_; }

 private:
  std::string text_;
  size_t chunk_;
  size_t fail_at_;
  size_t pos_ = 0;
  bool closed_ = false;
};

std::string ReadStream(const Body& b) {
  Result<std::string> all = http::ReadAll(*b.Stream());
  return all.ok() ? *all : "<error>";
}

TEST(BodyTest, ConstructorsHoldContentSizeAndMd5) {
  Result<Body> a = NewBodyFromBytes("hello world");
  Result<Body> b = NewBodyFromString("hello world");
  for (const Result<Body>* r : {&a, &b}) {
    ASSERT_TRUE(r->ok());
    EXPECT_EQ((*r)->Size(), 11);
    EXPECT_EQ((*r)->ContentMD5(), "XrY7u+Ae7tCTyyK7j1rNww==");
    EXPECT_EQ(ReadStream(**r), "hello world");
  }
  Result<Body> empty = NewBodyFromString("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Size(), 0);
  EXPECT_EQ(empty->ContentMD5(), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(BodyTest, SizedReader) {
  const std::string ten = "0123456789";
  {  // exact size
    ChunkReader r(ten);
    Result<Body> b = NewBodyFromSizedReader(r, 10);
    ASSERT_TRUE(b.ok()) << b.status().ToString();
    EXPECT_EQ(b->Size(), 10);
    EXPECT_EQ(ReadStream(*b), ten);
    EXPECT_FALSE(r.closed());  // the source stream stays open
  }
  {  // -1 reads to the end
    ChunkReader r(ten);
    Result<Body> b = NewBodyFromSizedReader(r, -1);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->Size(), 10);
  }
  {  // a prefix leaves the rest unread
    ChunkReader r(ten);
    Result<Body> b = NewBodyFromSizedReader(r, 5);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(ReadStream(*b), "01234");
    EXPECT_EQ(b->ContentMD5(), "QQDE1E2pF3JH5EpfwVRneA==");  // md5 of "01234"
    EXPECT_EQ(r.pos(), 5u);
  }
  {  // a stream shorter than the size fails with its end-of-stream error
    ChunkReader r(ten);
    Result<Body> b = NewBodyFromSizedReader(r, 20);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.status().ToString(), "EOF");
  }
  {  // a read error comes back as it is
    ChunkReader r(ten, 4, 4);
    Result<Body> b = NewBodyFromSizedReader(r, 10);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.status().ToString(), "read tcp: connection reset by peer");
  }
  {  // size 0 reads nothing
    ChunkReader r(ten);
    Result<Body> b = NewBodyFromSizedReader(r, 0);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->Size(), 0);
    EXPECT_EQ(r.pos(), 0u);
  }
}

TEST(BodyTest, BorrowedBytesAreNotCopied) {
  std::string caller = "hello world";
  Result<Body> b = NewBodyFromBorrowedBytes(caller);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Size(), 11);
  EXPECT_EQ(b->ContentMD5(), "XrY7u+Ae7tCTyyK7j1rNww==");
  auto* reader = static_cast<BorrowedReader*>(b->Stream().get());
  EXPECT_EQ(reader->bytes().data(), caller.data());
  EXPECT_EQ(ReadStream(*b), "hello world");
  // Rewind starts over, also after Close; a closed reader refuses reads.
  b->Stream()->Close();
  char c;
  EXPECT_FALSE(b->Stream()->Read(&c, 1).ok());
  EXPECT_TRUE(b->Stream()->Rewind());
  EXPECT_EQ(ReadStream(*b), "hello world");

  // A digest handed in is kept; one that is not a base64 MD5 is refused.
  Result<Body> known = NewBodyFromBorrowedBytes(caller, "XrY7u+Ae7tCTyyK7j1rNww==");
  ASSERT_TRUE(known.ok());
  EXPECT_EQ(known->ContentMD5(), "XrY7u+Ae7tCTyyK7j1rNww==");
  for (const char* bad : {"", "XrY7u+Ae7tCTyyK7j1rNww=", "XrY7u+Ae7tCTyyK7j1rN!w=="}) {
    EXPECT_TRUE(NewBodyFromBorrowedBytes(caller, bad).status().IsCode(ErrorCode::kInvalidArgument))
        << bad;
  }
}

// The data path of a part: a stream read straight into the caller's buffer
// with its MD5 computed in the same pass.
TEST(BodyTest, ReadIntoCallerBuffer) {
  std::string src;
  for (int i = 0; i < 300000; ++i) src.push_back(static_cast<char>('a' + i % 23));
  std::vector<char> buffer(400000, '#');
  {  // pieces of odd sizes, the end left unread
    ChunkReader r(src, 7777);
    Result<Body> b = NewBodyReadInto(r, buffer, 250001);
    ASSERT_TRUE(b.ok()) << b.status().ToString();
    EXPECT_EQ(b->Size(), 250001);
    EXPECT_EQ(b->ContentMD5(), util::ContentMD5OfBytes(std::string_view(src).substr(0, 250001)));
    EXPECT_EQ(std::string_view(buffer.data(), 250001), std::string_view(src).substr(0, 250001));
    EXPECT_EQ(buffer[250001], '#');
    EXPECT_EQ(r.pos(), 250001u);
    EXPECT_FALSE(r.closed());
    auto* reader = static_cast<BorrowedReader*>(b->Stream().get());
    EXPECT_EQ(reader->bytes().data(), buffer.data());
  }
  {  // the whole buffer, and nothing at all
    ChunkReader r(src, 1 << 20);
    std::vector<char> exact(src.size());
    Result<Body> b = NewBodyReadInto(r, exact, static_cast<int64_t>(exact.size()));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->ContentMD5(), util::ContentMD5OfBytes(src));
    ChunkReader r0(src);
    Result<Body> none = NewBodyReadInto(r0, buffer, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->ContentMD5(), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(r0.pos(), 0u);
  }
  {  // a short stream gives "EOF"; a read error comes back as it is
    ChunkReader r("0123456789");
    Result<Body> b = NewBodyReadInto(r, buffer, 11);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.status().ToString(), "EOF");
    ChunkReader broken(src, 4096, 8192);
    Result<Body> e = NewBodyReadInto(broken, buffer, 100000);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.status().ToString(), "read tcp: connection reset by peer");
  }
  {  // a size the buffer cannot hold is refused before reading
    ChunkReader r(src);
    std::vector<char> small(10);
    EXPECT_TRUE(NewBodyReadInto(r, small, 11).status().IsCode(ErrorCode::kInvalidArgument));
    EXPECT_TRUE(NewBodyReadInto(r, small, -1).status().IsCode(ErrorCode::kInvalidArgument));
    EXPECT_EQ(r.pos(), 0u);
  }
}

TEST(BodyTest, SetBodyAddsLengthAndMd5OnlyForContent) {
  QmxRequest with;
  with.SetBody(*NewBodyFromString("hello"));
  EXPECT_EQ(with.Header("Content-Md5"), "XUFAKrxLKna5cZ2REBfFkg==");
  EXPECT_EQ(with.Header("Content-Length"), "5");
  EXPECT_EQ(with.Length(), 5);
  ASSERT_NE(with.Body(), nullptr);

  QmxRequest without;
  without.SetBody(*NewBodyFromString(""));
  EXPECT_EQ(without.Headers().count("Content-Md5"), 0u);
  EXPECT_EQ(without.Headers().count("Content-Length"), 0u);
  EXPECT_EQ(without.Length(), 0);
}

TEST(BodyTest, BuildHttpRequestKeepsAnExistingId) {
  QmxRequest r;
  r.BuildHttpRequest();
  std::string id = r.RequestId();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(r.Header("x-qmx-request-id"), id);
  r.BuildHttpRequest();
  EXPECT_EQ(r.RequestId(), id);
  QmxRequest given;
  given.SetRequestId("mine");
  given.BuildHttpRequest();
  EXPECT_EQ(given.Header("x-qmx-request-id"), "mine");
}

}  // namespace
}  // namespace fl::qmx
