// Parsing of object-list (slice) lines and the URL escapes they use.
//
// A slice line names one object: "<object> <storage class> <size>", fields
// separated by single spaces; the object is escaped as a URL query
// component, or, in a URL-list task, is the object's full URL. Everything
// here is a pure function of its input; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace fl::agent {

// Longest slice line read as a line (bytes, line feed excluded). Object keys
// of every supported store are far shorter; a longer line becomes an error
// transfer instead of an unbounded read.
inline constexpr size_t kMaxSliceLineBytes = 64 * 1024;

// The three fields of a line.
struct SliceLine {
  std::string_view object;
  std::string_view storage_class;
  int64_t size = 0;
};

// Parses one line (without its line feed). The line is first stripped of
// surrounding white space; an empty line or one with fewer than three
// space-separated fields gives nullopt (skipped). Two spaces in a row make
// an empty field. The size is decimal: not a number counts 0, a number out
// of range counts as the nearest 64-bit limit, and a negative size counts 0
// (a negative object size would credit the byte quota and the totals).
std::optional<SliceLine> ParseSliceLine(std::string_view raw);

// The size field's value by the rules above.
int64_t ParseObjectSize(std::string_view field);

// Decodes a URL query component: "+" is a space, "%XX" a byte. Fails with
// kInvalidArgument on a "%" not followed by two hex digits.
Result<std::string> QueryUnescape(std::string_view s);

// Encodes a URL query component: A-Z a-z 0-9 - _ . ~ stay, space becomes
// "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

// The decoded path of a URL ("scheme://host/path?query#fragment", or a bare
// path). Fails with kInvalidArgument on control characters, a missing
// scheme before ":", or a bad "%" escape in the path. A URL with an opaque
// part ("mailto:x") has an empty path.
Result<std::string> UrlDecodedPath(std::string_view url);

// What a line's object field becomes in a transfer.
struct ObjectOfLine {
  std::string name;
  bool err_task = false;
  std::string error;  // why it is an error transfer (for the log)
};

// The object name of an object field: in a URL-list task (`url_list`) the
// last element of the URL's decoded path, unescaped once more as a query
// component (kept as it is when that fails); an unparsable URL or a path
// that is empty or ends in "/" gives an error transfer with an empty name.
// Otherwise the field unescaped as a query component, or the field itself
// when that fails.
ObjectOfLine ObjectNameOfField(std::string_view field, bool url_list);

}  // namespace fl::agent
