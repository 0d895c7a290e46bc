#include "mig_worker/data_source.h"

#include <algorithm>
#include <array>
#include <vector>

#include "mig_worker/source_read_limit.h"
#include "qmx/util/util.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[static_cast<size_t>(m - 1)];
}

// The decimal value of `n` digits at `s[pos]`, or -1.
int64_t Digits(std::string_view s, size_t pos, size_t n) {
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Scratch space for counting bytes a source sent beyond what was asked.
constexpr size_t kTrailingCountLimit = 1 << 20;

// Reads and counts what is left of `stream`, stopping after `limit` bytes.
// Returns the count and whether the end was reached. Almost always nothing
// is left, so the scratch space is a small uninitialised stack buffer: a
// zeroed heap block per read cost more than the read of a small object.
std::pair<int64_t, bool> CountRest(qmx::http::ReadCloser& stream, size_t limit) {
  char scratch[16 * 1024];
  int64_t n = 0;
  while (static_cast<size_t>(n) < limit) {
    Result<size_t> got = stream.Read(scratch, sizeof scratch);
    if (!got.ok() || *got == 0) return {n, got.ok()};
    n += static_cast<int64_t>(*got);
  }
  return {n, false};
}

// Reads the whole stream (unknown length) into `dest`, or into memory when
// `dest` is empty.
Result<qmx::Body> ReadToEnd(qmx::http::ReadCloser& stream, std::span<char> dest) {
  if (dest.empty()) return qmx::NewBodyFromSizedReader(stream, -1);
  size_t used = 0;
  while (true) {
    if (used == dest.size()) {
      char probe = 0;
      FL_ASSIGN_OR_RETURN(size_t extra, stream.Read(&probe, 1));
      if (extra == 0) break;
      return Status::Error(ErrorCode::kResourceExhausted,
                           Sprintf("body is larger than the %d-byte buffer", dest.size()));
    }
    FL_ASSIGN_OR_RETURN(size_t got, stream.Read(dest.data() + used, dest.size() - used));
    if (got == 0) break;
    used += got;
  }
  return qmx::NewBodyFromBorrowedBytes(std::string_view(dest.data(), used));
}

class ResponseStream final : public SourceStream {
 public:
  explicit ResponseStream(std::shared_ptr<qmx::http::ReadCloser> body)
      : body_(std::move(body)), reader_(*body_, DefaultSourceReadLimit()) {}
  ~ResponseStream() override { body_->Close(); }

  Result<size_t> ReadFull(std::span<char> dest) override {
    if (!failed_.ok()) return failed_;
    size_t used = 0;
    while (used < dest.size() && !ended_) {
      Result<size_t> got = reader_.Read(dest.data() + used, dest.size() - used);
      if (!got.ok()) {
        failed_ = Status::Error(got.status().error_code(),
                                Sprintf("init bodyStream error: %s", got.status()));
        return failed_;
      }
      if (*got == 0) ended_ = true;
      used += *got;
    }
    return used;
  }

 private:
  std::shared_ptr<qmx::http::ReadCloser> body_;
  LimitedReader reader_;
  bool ended_ = false;
  Status failed_;
};

}  // namespace

std::unique_ptr<SourceStream> NewSourceStream(std::shared_ptr<qmx::http::ReadCloser> body) {
  return std::make_unique<ResponseStream>(std::move(body));
}

Result<std::unique_ptr<SourceStream>> DataSource::openStream() const {
  return Status::Error(ErrorCode::kInvalidArgument,
                       "this source declares every object's length and is not read as a stream");
}

Result<qmx::Body> DataSource::getBodyStream(const TavUploadInfo& info, std::span<char> dest) const {
  if (!dest.empty() && info.contentLength >= 0 &&
      static_cast<uint64_t>(info.contentLength) > dest.size()) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("read of %d bytes does not fit a buffer of %d bytes",
                                 info.contentLength, dest.size()));
  }
  if (!info.uploadId.empty() && (info.rangeStart < 0 || info.rangeEnd < info.rangeStart ||
                                 info.contentLength != info.rangeEnd - info.rangeStart + 1)) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("invalid part range %d-%d for %d bytes", info.rangeStart,
                                 info.rangeEnd, info.contentLength));
  }
  return readBody(info, dest);
}

std::string_view SourceProviderName(int32_t src_type) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "", "COS", "OSS", "OBS", "KODO", "FDS", "S3", "KS3", "TAV", "HTTP", "TOS"};
  if (src_type < 1 || src_type >= static_cast<int32_t>(kNames.size())) return "";
  return kNames[static_cast<size_t>(src_type)];
}

std::string RangeText(int64_t range_start, int64_t range_end) {
  return Sprintf("bytes=%d-%d", range_start, range_end);
}

Result<int64_t> ParseRfc1123Gmt(std::string_view text) {
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  auto bad = [&] {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("parsing time %q as \"Mon, 02 Jan 2006 15:04:05 GMT\": "
                                 "not in that form",
                                 text));
  };
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return bad();
  }
  if (std::find(kWeekdays.begin(), kWeekdays.end(), text.substr(0, 3)) == kWeekdays.end()) {
    return bad();
  }
  auto month_it = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  if (month_it == kMonths.end()) return bad();
  const int month = static_cast<int>(month_it - kMonths.begin()) + 1;
  const int64_t day = Digits(text, 5, 2);
  const int64_t year = Digits(text, 12, 4);
  const int64_t hour = Digits(text, 17, 2);
  const int64_t minute = Digits(text, 20, 2);
  const int64_t second = Digits(text, 23, 2);
  if (day < 1 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59 || day > DaysInMonth(year, month)) {
    return bad();
  }
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string FormatRfc1123Gmt(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // civil_from_days
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  const int64_t wd = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  return Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[static_cast<size_t>(wd)], d,
                 kMonths[static_cast<size_t>(m - 1)], y, secs / 3600, secs % 3600 / 60, secs % 60);
}

bool RestoreWindowOpen(std::string_view restore, std::time_t now, bool pad_one_digit_day) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t q = restore.find('"', start);
    if (q == std::string_view::npos) {
      pieces.push_back(restore.substr(start));
      break;
    }
    pieces.push_back(restore.substr(start, q - start));
    start = q + 1;
  }
  if (pieces.size() != 5) return false;
  std::string date;
  if (pad_one_digit_day && pieces[3].size() == 28) {
    date = std::string(pieces[3].substr(0, 5)) + "0" + std::string(pieces[3].substr(5));
  } else {
    date = std::string(pieces[3]);
  }
  if (date.empty()) return false;
  Result<int64_t> expiry = ParseRfc1123Gmt(date);
  if (!expiry.ok()) return false;
  return *expiry > static_cast<int64_t>(now);
}

Status SourceChangedError(std::string_view detail) {
  std::string text(kSourceChangedText);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return Status::Error(ErrorCode::kFailedPrecondition, std::move(text));
}

bool IsSourceChanged(const Status& st) {
  return !st.ok() && !st.IsServiceError() && !st.IsClientError() &&
         st.IsCode(ErrorCode::kFailedPrecondition);
}

Status PinnedReadError(const Status& st) {
  if (st.IsServiceError() && st.http_status() == 412) {
    return SourceChangedError(Sprintf("the source answered %s", st));
  }
  return st;
}

std::string IfMatchValue(const SourceVersion& v) {
  if (v.etag.empty() || v.etag.starts_with("W/")) return "";
  return v.etag;
}

Status CheckAnswerVersion(const SourceVersion& pinned, std::string_view etag,
                          std::string_view last_modified) {
  if (!pinned.etag.empty() && !etag.empty()) {
    if (etag == pinned.etag) return Status::OK();
    return SourceChangedError(Sprintf("ETag %s was %s", etag, pinned.etag));
  }
  if (!pinned.lastModified.empty() && !last_modified.empty() &&
      last_modified != pinned.lastModified) {
    return SourceChangedError(
        Sprintf("Last-Modified %s was %s", last_modified, pinned.lastModified));
  }
  return Status::OK();
}

Result<qmx::Body> ReadSizedBody(qmx::http::ReadCloser& source, const TavUploadInfo& info,
                                std::span<char> dest, int64_t declared_length) {
  // Every byte read from a source counts against the worker's read cap.
  LimitedReader stream(source, DefaultSourceReadLimit());
  const int64_t want = info.contentLength;
  if (want < 0) {
    Result<qmx::Body> body = ReadToEnd(stream, dest);
    if (!body.ok()) {
      return Status::Error(body.status().error_code(),
                           Sprintf("init bodyStream error: %s", body.status()));
    }
    return body;
  }
  if (!dest.empty() && static_cast<uint64_t>(want) > dest.size()) {
    return Status::Error(
        ErrorCode::kInvalidArgument,
        Sprintf("read of %d bytes does not fit a buffer of %d bytes", want, dest.size()));
  }
  Result<qmx::Body> body = dest.empty() ? qmx::NewBodyFromSizedReader(stream, want)
                                        : qmx::NewBodyReadInto(stream, dest, want);
  if (!body.ok()) {
    return Status::Error(body.status().error_code(),
                         Sprintf("init bodyStream error: %s", body.status()));
  }
  const int64_t size = body->Size();
  if (declared_length == kTwoValueCheck) {
    int64_t actual = size;
    if (size == want) {
      auto [extra, at_end] = CountRest(stream, kTrailingCountLimit);
      if (extra > 0) {
        actual += extra;
        if (!at_end) {
          return Status::Error(
              Sprintf("get body stream size: more than %d not match the actual content length: %d",
                      actual, want));
        }
      }
    }
    if (actual != want) {
      return Status::Error(Sprintf(
          "get body stream size: %d not match the actual content length: %d", actual, want));
    }
    return body;
  }
  const int64_t declared = declared_length < 0 ? want : declared_length;
  if (size != want || declared != want) {
    return Status::Error(
        Sprintf("get body stream size: %d not match the actual content length: %d, or "
                "content_length: %d",
                size, want, declared));
  }
  return body;
}

}  // namespace fl::mig_worker
