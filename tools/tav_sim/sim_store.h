// The object store behind the tav simulator: objects with their headers,
// open multipart uploads with their parts, and the storage their bytes live
// in (memory, files of a data directory, or nowhere for throughput runs).
//
// Threads: every connection thread of the server calls into one Store at
// once. The Store's maps are guarded by its mutex; object and part bodies are
// immutable Blobs shared by pointer, so reads of an object's bytes happen
// outside the lock and a completed multipart object links its parts' Blobs
// instead of copying them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace fl::tavsim {

// Receives consecutive pieces of a body; returns false to stop.
using ByteSink = std::function<bool(const char* data, size_t size)>;

// An immutable run of bytes.
class Blob {
 public:
  virtual ~Blob() = default;
  virtual int64_t size() const = 0;
  // Hands [offset, offset + length) to `sink` in order. Returns false when
  // the sink stops, the range is outside the blob, or the bytes cannot be read
  // (a discarded body, an I/O error).
  virtual bool Read(int64_t offset, int64_t length, const ByteSink& sink) const = 0;
};

// Collects one body while it arrives and turns it into a Blob. Belongs to the
// one thread receiving that body.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  // Appends bytes; false on an I/O error (the body is then lost).
  virtual bool Append(const char* data, size_t size) = 0;
  // The finished blob; the writer is spent afterwards.
  virtual std::shared_ptr<const Blob> Finish() = 0;
};

// Where bodies are kept.
enum class BodyStorage {
  kMemory,   // in process memory
  kDataDir,  // one file per body under a data directory
  kDiscard,  // sizes and digests only; reading a body fails
};

// Headers kept with an object (or with an upload until it completes).
struct ObjectHeaders {
  std::string content_type;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string expires;
  std::string content_sha256;  // "x-qmx-content-sha256" as sent
  std::string content_crc32;   // "x-qmx-content-crc32" as sent
  std::string process;         // "x-qmx-process" as sent
  std::string storage_class;   // "" means the store's default (STANDARD)
  std::string acl;             // canned ACL; "" means none was set
  // User metadata: lower-case name after "x-qmx-meta-" -> value.
  std::map<std::string, std::string> user_meta;
};

// A stored object. Immutable once it is in the store; replacing an object
// swaps the pointer.
class Object {
 public:
  std::string bucket;
  std::string key;
  std::vector<std::shared_ptr<const Blob>> segments;  // the body, in order
  int64_t size = 0;
  std::string etag;         // without quotes
  std::string content_md5;  // base64 MD5 of the body; "" for multipart objects
  int64_t last_modified = 0;  // Unix seconds
  int part_count = 0;         // 0 for a single PUT
  ObjectHeaders headers;

  // Hands [offset, offset + length) of the body to `sink`.
  bool Read(int64_t offset, int64_t length, const ByteSink& sink) const;
  // Hex MD5 of the whole body. Computed on first use for multipart objects
  // (which reads the body once); "" when the body cannot be read.
  std::string Md5Hex() const;

 private:
  mutable std::mutex md5_mu_;
  mutable std::string md5_hex_;  // guarded by md5_mu_
};

// One received part of an open upload.
struct Part {
  int number = 0;
  std::shared_ptr<const Blob> blob;
  std::string etag;     // hex MD5, without quotes
  std::string md5_raw;  // the 16 digest bytes
  int64_t last_modified = 0;
};

// An open multipart upload.
struct Upload {
  std::string id;
  std::string bucket;
  std::string key;
  int64_t initiated = 0;
  ObjectHeaders headers;
  std::map<int, Part> parts;
};

// A refusal of the store, answered to the client as an error record.
struct StoreError {
  int status = 400;
  std::string code;
  std::string message;
};

// One entry of a completion request.
struct CompletePart {
  int number = 0;
  std::string etag;
};

class Store {
 public:
  // `data_dir` is used only with kDataDir; it is created if missing and the
  // simulator's own subdirectory in it is emptied.
  Store(BodyStorage storage, std::string data_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Prepares the data directory. An error text when it cannot be used.
  std::optional<std::string> Open();

  // A writer for a body of `expected_size` bytes (or unknown when < 0).
  // Null when the data directory refuses a new file.
  std::unique_ptr<BlobWriter> NewWriter(int64_t expected_size);

  void PutObject(std::shared_ptr<Object> object);
  std::shared_ptr<const Object> GetObject(const std::string& bucket, const std::string& key) const;
  // True when an object was removed.
  bool DeleteObject(const std::string& bucket, const std::string& key);

  // Opens an upload and returns its id.
  std::string InitiateUpload(const std::string& bucket, const std::string& key,
                             ObjectHeaders headers, int64_t now);
  // Adds or replaces a part. Fails with NoSuchUpload when the id is unknown
  // or belongs to another bucket/key.
  std::optional<StoreError> AddPart(const std::string& upload_id, const std::string& bucket,
                                    const std::string& key, Part part);
  // Completes an upload from the listed parts (ascending part numbers, each
  // present with a matching ETag; every part but the last at least
  // `min_part_size` bytes). The upload's unlisted parts are dropped.
  std::variant<std::shared_ptr<const Object>, StoreError> CompleteUpload(
      const std::string& upload_id, const std::string& bucket, const std::string& key,
      const std::vector<CompletePart>& parts, std::map<std::string, std::string> user_meta,
      const std::string& process, const std::string& content_crc32, int64_t min_part_size,
      int64_t now);
  std::optional<StoreError> AbortUpload(const std::string& upload_id, const std::string& bucket,
                                        const std::string& key);

  // Objects (with size, MD5, ETag and headers) and open uploads (with their
  // parts) as JSON.
  nlohmann::json StateJson() const;
  // Forgets every object and upload.
  void Reset();

  BodyStorage storage() const { return storage_; }

 private:
  static std::string ObjectKey(const std::string& bucket, const std::string& key) {
    return bucket + '\0' + key;
  }

  const BodyStorage storage_;
  const std::string data_dir_;  // the simulator's own subdirectory
  std::atomic<uint64_t> next_file_{0};

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Object>> objects_;  // guarded by mu_
  std::map<std::string, Upload> uploads_;                          // guarded by mu_
};

// Hex text of `bytes` in lower case.
std::string HexLower(const std::string& bytes);

}  // namespace fl::tavsim
