/*
 * Turns the text of an object-list line into the values a transfer needs. ParseSliceLine cuts the
 * line into views and converts the size, and ObjectNameOfField then derives the object name from
 * the first field. For a URL list that goes through UrlDecodedPath and a second decoding of the
 * last path element; otherwise one query decoding is enough. Both decodings share Unescape, which
 * differs between them only in how it treats "+". Nothing is kept between calls.
 */
#include "agent/slice_line.h"

#include <limits>

#include "qmx/util/util.h"
#include "utils/strformat.h"

namespace fl::agent {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" escapes; `plus_is_space` for query components.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The bounds are tested before each digit is read, so an escape cut off by the end of the
      // input, such as "%4", yields -1 and is refused below instead of reading past the view.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return Status::Error(ErrorCode::kInvalidArgument,
                             Sprintf("invalid URL escape %q", bad));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own increment passes the "%". "%41" gives 4 * 16 + 1 =
      // 65, the byte "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

int64_t ParseObjectSize(std::string_view f) {
  size_t i = 0;
  bool neg = false;
  if (!f.empty() && (f[0] == '+' || f[0] == '-')) {
    neg = f[0] == '-';
    i = 1;
  }
  // A lone sign, like an empty field, has no digits and counts as 0.
  if (i == f.size()) return 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool overflow = false;
  for (; i < f.size(); ++i) {
    char c = f[i];
    // One stray character voids the whole field: "12a" gives 0, not 12.
    if (c < '0' || c > '9') return 0;
    if (!overflow) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > kMax) overflow = true;
    }
  }
  if (neg) return 0;
  return overflow ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

// The views in the result point into `raw`, so its buffer must outlive them. Text after the third
// field is ignored: "a STANDARD 12 x" has size 12. "a  5" has an empty storage class, and "a 5" is
// skipped for want of a second separator.
std::optional<SliceLine> ParseSliceLine(std::string_view raw) {
  std::string_view line = qmx::util::TrimSpace(raw);
  if (line.empty()) return std::nullopt;
  std::string_view fields[3];
  size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    if (start > line.size()) return std::nullopt;
    size_t sp = line.find(' ', start);
    if (k < 2 && sp == std::string_view::npos) return std::nullopt;
    size_t end = sp == std::string_view::npos ? line.size() : sp;
    fields[k] = line.substr(start, end - start);
    start = end + 1;
  }
  SliceLine out;
  out.object = fields[0];
  out.storage_class = fields[1];
  out.size = ParseObjectSize(fields[2]);
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Plain char may be signed; without the cast a byte such as 0xE9 could give a negative index
      // into kHex. Here it becomes "%E9".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

Result<std::string> UrlDecodedPath(std::string_view url) {
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      return Status::Error(ErrorCode::kInvalidArgument, "invalid control character in URL");
    }
  }
  // The fragment is cut before the scheme is sought and the query after it, both ahead of
  // decoding, so an escaped "%3F" or "%23" stays part of the path.
  if (size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string_view rest = url;
  bool has_scheme = false;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      if (i == 0) return Status::Error(ErrorCode::kInvalidArgument, "missing protocol scheme");
      has_scheme = true;
      rest = url.substr(i + 1);
      break;
    }
    // A character that cannot belong to a scheme ends the search, so the colon in "/a:b" is left
    // in the path.
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (has_scheme && !rest.starts_with('/')) return std::string();  // opaque
  if (!has_scheme) {
    // A colon in the first segment of a relative path is no scheme.
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Status::Error(ErrorCode::kInvalidArgument,
                           "first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    size_t slash = rest.find('/', 2);
    std::string_view host = rest.substr(2, slash == std::string_view::npos ? rest.npos : slash - 2);
    if (host.find(' ') != std::string_view::npos) {
      return Status::Error(ErrorCode::kInvalidArgument, "invalid character \" \" in host name");
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return Unescape(rest, false);
}

ObjectOfLine ObjectNameOfField(std::string_view field, bool url_list) {
  ObjectOfLine out;
  if (!url_list) {
    Result<std::string> name = QueryUnescape(field);
    out.name = name.ok() ? std::move(*name) : std::string(field);
    return out;
  }
  Result<std::string> path = UrlDecodedPath(field);
  if (!path.ok()) {
    out.err_task = true;
    out.error = Sprintf("parse url fail, err:%s", path.status());
    return out;
  }
  if (path->empty() || path->back() == '/') {
    out.err_task = true;
    out.error = "wrong url path";
    return out;
  }
  // `last` is a view into `path`, which must stay alive until the name is built. The path is
  // already decoded, so an escaped slash separates too: ".../a%2Fb" names "b".
  std::string_view last = *path;
  if (size_t slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  // The second decoding turns "x%2520y", by now "x%20y", into "x y", and a "+" the path decoding
  // kept into a space. If it fails, the line is still an ordinary transfer under the once-decoded
  // name, with `error` set only as a note.
  Result<std::string> name = QueryUnescape(last);
  out.name = name.ok() ? std::move(*name) : std::string(last);
  if (!name.ok()) out.error = Sprintf("Unescape srcObjectName err:%s", name.status());
  return out;
}

}  // namespace fl::agent
