/*
 * Keeps objects and open multipart uploads in two maps under one mutex, with body bytes behind
 * Blob pointers so they can be read without that mutex. A body arrives through a writer from
 * NewWriter, whose Finish yields the Blob that the caller places in an Object or a Part. PutObject
 * publishes a whole object; the multipart path runs InitiateUpload, AddPart, then CompleteUpload
 * or AbortUpload. Completion links the Blobs of the parts into one object, which reads them as a
 * single run of bytes. With file storage, Open has to succeed before the first writer is
 * requested.
 */
#include "sim_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace fl::tavsim {
namespace {

class MemoryBlob final : public Blob {
 public:
  explicit MemoryBlob(std::string data) : data_(std::move(data)) {}
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  // The range goes to the sink in one call, pointing straight into the blob's own string, so the
  // pointer is good only while the blob lives. An empty range succeeds without calling the sink.
  bool Read(int64_t offset, int64_t length, const ByteSink& sink) const override {
    if (offset < 0 || length < 0 || offset + length > size()) return false;
    if (length == 0) return true;
    return sink(data_.data() + offset, static_cast<size_t>(length));
  }

 private:
  const std::string data_;
};

class MemoryWriter final : public BlobWriter {
 public:
  explicit MemoryWriter(int64_t expected) {
    // The expected size only avoids regrowth; the body may turn out shorter or longer. A negative
    // value means unknown and must not reach the cast to size_t, where it would become a huge
    // reservation.
    if (expected > 0) data_.reserve(static_cast<size_t>(expected));
  }
  bool Append(const char* data, size_t size) override {
    data_.append(data, size);
    return true;
  }
  std::shared_ptr<const Blob> Finish() override {
    return std::make_shared<MemoryBlob>(std::move(data_));
  }

 private:
  std::string data_;
};

// A body kept in a file; the file is removed with the last reference.
class FileBlob final : public Blob {
 public:
  FileBlob(std::string path, int64_t size) : path_(std::move(path)), size_(size) {}
  ~FileBlob() override { ::unlink(path_.c_str()); }
  int64_t size() const override { return size_; }
  // Opens the file anew on each call, so concurrent readers share no descriptor or file position
  // and idle blobs hold none open. This relies on the path staying in place until the destructor
  // unlinks it.
  bool Read(int64_t offset, int64_t length, const ByteSink& sink) const override {
    if (offset < 0 || length < 0 || offset + length > size_) return false;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The buffer is capped at 1 MiB, so a large body is streamed: 2.5 MiB takes three reads of 1,
    // 1 and 0.5 MiB if each pread fills its request.
    std::string buf(std::min<int64_t>(length, 1 << 20), '\0');
    bool ok = true;
    while (length > 0 && ok) {
      ssize_t n = ::pread(fd, buf.data(), std::min<int64_t>(length, buf.size()), offset);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before the requested range did, which counts as a failure just
      // like a read error. The sink may already have received earlier pieces by then.
      if (n <= 0) {
        ok = false;
        break;
      }
      ok = sink(buf.data(), static_cast<size_t>(n));
      offset += n;
      length -= n;
    }
    ::close(fd);
    return ok;
  }

 private:
  const std::string path_;
  const int64_t size_;
};

// Owns both the descriptor and the file until Finish. A writer dropped before that, say because
// the transfer broke off, closes and removes its partial file.
class FileWriter final : public BlobWriter {
 public:
  FileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FileWriter() override {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  bool Append(const char* data, size_t size) override {
    // write may accept fewer bytes than asked, so the loop advances past what was taken. size_
    // grows by the bytes actually written and later becomes the size of the blob.
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
      size_ += n;
    }
    return true;
  }
  std::shared_ptr<const Blob> Finish() override {
    ::close(fd_);
    // Marks the file as handed over: with -1 here the writer's destructor leaves the file alone,
    // and the FileBlob becomes responsible for unlinking it.
    fd_ = -1;
    return std::make_shared<FileBlob>(path_, size_);
  }

 private:
  const std::string path_;
  int fd_;
  int64_t size_ = 0;
};

// A body whose bytes were counted and hashed but not kept.
class DiscardedBlob final : public Blob {
 public:
  explicit DiscardedBlob(int64_t size) : size_(size) {}
  int64_t size() const override { return size_; }
  // Only an empty range can succeed, since there are no bytes to deliver. That failure is what
  // makes Object::Md5Hex return an empty string for a multipart object with discarded parts.
  bool Read(int64_t, int64_t length, const ByteSink&) const override { return length == 0; }

 private:
  const int64_t size_;
};

class DiscardWriter final : public BlobWriter {
 public:
  bool Append(const char*, size_t size) override {
    size_ += static_cast<int64_t>(size);
    return true;
  }
  std::shared_ptr<const Blob> Finish() override { return std::make_shared<DiscardedBlob>(size_); }

 private:
  int64_t size_ = 0;
};

// The generator is shared by all threads and changes state on each draw, hence the mutex. Two
// 64-bit draws padded to 16 hex digits each give 32 characters, plus the terminator in buf[33].
std::string NewUploadId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

// Lets a completion list eTags with or without quotes, as stored ones have none. The bounds checks
// make a string of nothing but quotes come out empty.
std::string StripQuotes(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

// Empty text headers are left out, while storageClass, acl and userMeta are present in each
// result, so a reader of the JSON can rely on those three.
nlohmann::json HeadersJson(const ObjectHeaders& h) {
  nlohmann::json j = nlohmann::json::object();
  auto put = [&j](const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
  };
  put("contentType", h.content_type);
  put("cacheControl", h.cache_control);
  put("contentDisposition", h.content_disposition);
  put("contentEncoding", h.content_encoding);
  put("expires", h.expires);
  put("contentSha256", h.content_sha256);
  put("contentCrc32", h.content_crc32);
  put("process", h.process);
  j["storageClass"] = h.storage_class.empty() ? "STANDARD" : h.storage_class;
  j["acl"] = h.acl;
  j["userMeta"] = h.user_meta;
  return j;
}

}  // namespace

std::string HexLower(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned matters: a negative char would shift to a negative table index. Byte 0xAF gives index
  // 10 and then 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Walks the segments while tracking where each begins within the body. With segments of 5, 5 and 3
// bytes, offset 7 and length 4 skip the first, take 3 bytes at position 2 of the second, then 1
// byte at position 0 of the third. Empty segments are passed over.
bool Object::Read(int64_t offset, int64_t length, const ByteSink& sink) const {
  if (offset < 0 || length < 0 || offset + length > size) return false;
  int64_t seg_start = 0;
  for (const auto& seg : segments) {
    if (length == 0) break;
    int64_t seg_end = seg_start + seg->size();
    if (offset < seg_end) {
      int64_t n = std::min(length, seg_end - offset);
      if (!seg->Read(offset - seg_start, n, sink)) return false;
      offset += n;
      length -= n;
    }
    seg_start = seg_end;
  }
  return length == 0;
}

std::string Object::Md5Hex() const {
  // Held during the whole computation, so simultaneous callers wait for one pass over the body
  // instead of each reading it.
  std::lock_guard<std::mutex> lock(md5_mu_);
  if (!md5_hex_.empty()) return md5_hex_;
  // For an object stored in one piece the eTag is taken as the MD5 of the body, so nothing is
  // read. A multipart eTag is a digest of digests and cannot serve here.
  if (part_count == 0) {
    md5_hex_ = etag;
    return md5_hex_;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  bool ok = Read(0, size, [ctx](const char* p, size_t n) {
    EVP_DigestUpdate(ctx, p, n);
    return true;
  });
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  // A failed read leaves the cache empty, so the digest of a partial body is never kept and the
  // next call tries again.
  if (ok) md5_hex_ = HexLower(std::string(reinterpret_cast<char*>(md), len));
  return md5_hex_;
}

Store::Store(BodyStorage storage, std::string data_dir)
    : storage_(storage),
      data_dir_(data_dir.empty() ? std::string() : data_dir + "/tav-sim-bodies") {}

Store::~Store() {
  // Bodies in files go with their blobs; drop them before the directory.
  Reset();
  // Blobs that callers still hold lose their files here, so file-backed bodies must not be read
  // after the store is gone.
  if (storage_ == BodyStorage::kDataDir) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }
}

// Empties the subdirectory and so must not run while file-backed blobs are in use. Other storage
// kinds need no preparation and report success at once.
std::optional<std::string> Store::Open() {
  if (storage_ != BodyStorage::kDataDir) return std::nullopt;
  if (data_dir_.empty()) return std::string("no data directory given");
  std::error_code ec;
  std::filesystem::remove_all(data_dir_, ec);
  std::filesystem::create_directories(data_dir_, ec);
  if (ec) return "cannot create " + data_dir_ + ": " + ec.message();
  return std::nullopt;
}

std::unique_ptr<BlobWriter> Store::NewWriter(int64_t expected_size) {
  switch (storage_) {
    case BodyStorage::kMemory:
      return std::make_unique<MemoryWriter>(expected_size);
    case BodyStorage::kDiscard:
      return std::make_unique<DiscardWriter>();
    case BodyStorage::kDataDir: {
      // The atomic counter gives each body its own file name without taking mu_, so threads can
      // open writers in parallel.
      std::string path = data_dir_ + "/" + std::to_string(next_file_.fetch_add(1)) + ".body";
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return nullptr;
      return std::make_unique<FileWriter>(path, fd);
    }
  }
  return nullptr;
}

void Store::PutObject(std::shared_ptr<Object> object) {
  // ObjectKey puts a NUL between the two names, so bucket "a" with key "bc" and bucket "ab" with
  // key "c" remain different entries.
  std::string k = ObjectKey(object->bucket, object->key);
  std::shared_ptr<const Object> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = objects_[k];
    old = std::move(slot);
    slot = std::move(object);
  }
  // `old` (and possibly its files) is released outside the lock.
}

// The returned pointer keeps the object and its body alive even if it is replaced or deleted
// meanwhile. Null means there is no such object.
std::shared_ptr<const Object> Store::GetObject(const std::string& bucket,
                                               const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(ObjectKey(bucket, key));
  return it == objects_.end() ? nullptr : it->second;
}

bool Store::DeleteObject(const std::string& bucket, const std::string& key) {
  // Declared before the lock so that it is destroyed after the unlock; dropping the last reference
  // may unlink files, which should not hold up other threads.
  std::shared_ptr<const Object> old;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(ObjectKey(bucket, key));
  if (it == objects_.end()) return false;
  old = std::move(it->second);
  objects_.erase(it);
  return true;
}

std::string Store::InitiateUpload(const std::string& bucket, const std::string& key,
                                  ObjectHeaders headers, int64_t now) {
  Upload u;
  u.id = NewUploadId();
  u.bucket = bucket;
  u.key = key;
  u.initiated = now;
  u.headers = std::move(headers);
  std::string id = u.id;
  std::lock_guard<std::mutex> lock(mu_);
  uploads_.emplace(id, std::move(u));
  return id;
}

std::optional<StoreError> Store::AddPart(const std::string& upload_id, const std::string& bucket,
                                         const std::string& key, Part part) {
  // Receives the replaced part, if any, and outlives the lock, so its blob is released after the
  // mutex is free.
  Part old;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
    return StoreError{404, "NoSuchUpload", "the upload id does not exist: " + upload_id};
  }
  auto& slot = it->second.parts[part.number];
  old = std::move(slot);
  slot = std::move(part);
  return std::nullopt;
}

// Checks the whole list before changing either map. On any error the upload remains open with its
// parts and the client may try again; on success the id is gone, so repeating the call gives
// NoSuchUpload.
std::variant<std::shared_ptr<const Object>, StoreError> Store::CompleteUpload(
    const std::string& upload_id, const std::string& bucket, const std::string& key,
    const std::vector<CompletePart>& parts, std::map<std::string, std::string> user_meta,
    const std::string& process, const std::string& content_crc32, int64_t min_part_size,
    int64_t now) {
  if (parts.empty()) {
    return StoreError{400, "InvalidPart", "the completion lists no parts"};
  }
  auto object = std::make_shared<Object>();
  // The spent upload, including its unlisted parts, and the replaced object are parked out here so
  // that their blobs are released after unlocking.
  Upload finished;
  std::shared_ptr<const Object> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = uploads_.find(upload_id);
    if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
      return StoreError{404, "NoSuchUpload", "the upload id does not exist: " + upload_id};
    }
    Upload& up = it->second;
    std::string md5s;
    int prev = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const CompletePart& cp = parts[i];
      // Starting prev at 0 also turns away part numbers of zero or less. A list of 1, 3, 7 passes,
      // as gaps are allowed; 1, 3, 3 does not.
      if (cp.number <= prev) {
        return StoreError{400, "InvalidPartOrder",
                          "part numbers must be listed in ascending order without repeats"};
      }
      prev = cp.number;
      auto p = up.parts.find(cp.number);
      if (p == up.parts.end()) {
        return StoreError{400, "InvalidPart",
                          "part " + std::to_string(cp.number) + " was not uploaded"};
      }
      if (StripQuotes(cp.etag) != p->second.etag) {
        return StoreError{400, "InvalidPart",
                          "the eTag of part " + std::to_string(cp.number) + " does not match"};
      }
      // The last listed part is exempt from the minimum: of three parts, indexes 0 and 1 are
      // checked and 2 is not.
      if (i + 1 < parts.size() && p->second.blob->size() < min_part_size) {
        return StoreError{400, "EntityTooSmall",
                          "part " + std::to_string(cp.number) + " is smaller than the minimum"};
      }
      object->segments.push_back(p->second.blob);
      object->size += p->second.blob->size();
      md5s += p->second.md5_raw;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The eTag hashes the parts' raw 16-byte digests in list order, not the body. Three parts mean
    // 48 bytes hashed and a "-3" suffix.
    EVP_Digest(md5s.data(), md5s.size(), md, &len, EVP_md5(), nullptr);
    object->bucket = bucket;
    object->key = key;
    object->etag = HexLower(std::string(reinterpret_cast<char*>(md), len)) + "-" +
                   std::to_string(parts.size());
    object->last_modified = now;
    object->part_count = static_cast<int>(parts.size());
    // Headers come from the initiation, except that metadata, process and CRC32 are overwritten
    // with the completion's values, even when those are empty.
    object->headers = up.headers;
    object->headers.user_meta = std::move(user_meta);
    object->headers.process = process;
    object->headers.content_crc32 = content_crc32;
    // up refers into the map entry, so it has to be moved out before the erase.
    finished = std::move(up);
    uploads_.erase(it);
    auto& slot = objects_[ObjectKey(bucket, key)];
    old = std::move(slot);
    slot = object;
  }
  return std::shared_ptr<const Object>(object);
}

std::optional<StoreError> Store::AbortUpload(const std::string& upload_id,
                                             const std::string& bucket, const std::string& key) {
  Upload gone;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = uploads_.find(upload_id);
  if (it == uploads_.end() || it->second.bucket != bucket || it->second.key != key) {
    return StoreError{404, "NoSuchUpload", "the upload id does not exist: " + upload_id};
  }
  gone = std::move(it->second);
  uploads_.erase(it);
  return std::nullopt;
}

nlohmann::json Store::StateJson() const {
  std::vector<std::shared_ptr<const Object>> objects;
  nlohmann::json uploads = nlohmann::json::array();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copying pointers is enough for objects, which do not change once stored. Uploads can still
    // gain parts, so their JSON is built in full under the same lock, and both lists show one
    // moment.
    for (const auto& [k, o] : objects_) objects.push_back(o);
    for (const auto& [id, u] : uploads_) {
      nlohmann::json parts = nlohmann::json::array();
      for (const auto& [n, p] : u.parts) {
        parts.push_back({{"partNumber", n}, {"size", p.blob->size()}, {"eTag", p.etag}});
      }
      uploads.push_back({{"uploadId", id},
                         {"bucket", u.bucket},
                         {"key", u.key},
                         {"initiated", u.initiated},
                         {"headers", HeadersJson(u.headers)},
                         {"parts", std::move(parts)}});
    }
  }
  // Digests of multipart objects read their bodies; do that without the lock.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& o : objects) {
    list.push_back({{"bucket", o->bucket},
                    {"key", o->key},
                    {"size", o->size},
                    {"md5", o->Md5Hex()},
                    {"eTag", o->etag},
                    {"contentMd5", o->content_md5},
                    {"parts", o->part_count},
                    {"lastModified", o->last_modified},
                    {"headers", HeadersJson(o->headers)}});
  }
  return {{"objects", std::move(list)}, {"uploads", std::move(uploads)}};
}

// Swapping leaves both maps empty at once and moves the release of the contents past the unlock.
// Bodies still referenced elsewhere survive until those references go.
void Store::Reset() {
  std::map<std::string, std::shared_ptr<const Object>> objects;
  std::map<std::string, Upload> uploads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    objects.swap(objects_);
    uploads.swap(uploads_);
  }
}

}  // namespace fl::tavsim
