/*
 * Turns INI text into typed values written straight into fields the caller has bound. ReadIniFile
 * loads the whole file before any parsing and hands it to ReadIniText, which runs one Parser over
 * it. The parser tracks position and section, cuts out each key and value, and passes them to
 * IniSchema::Set, which finds the binding and converts the text according to the type of the bound
 * field. Sections and keys must therefore be declared before the read, since an unknown one is an
 * error. Syntax problems are reported by position from the parser, while refusals by the schema
 * are wrapped with the setting's name and line.
 */
#include "utils/ini.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "utils/strformat.h"

namespace fl {
namespace {

// Used for text and integer fields, where a key alone has no meaning; boolean and list fields give
// it one.
const char kBlankUnsupported[] = "blank value not supported for type";

// These tests cover ASCII only and do not depend on the locale, so a byte from 0x80 up is never a
// letter, digit or name character.
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsNameChar(unsigned char c) { return IsLetter(c) || IsDigit(c) || c == '-' || c == '_'; }
// Counting '\r' as a space lets CRLF files work without a case of their own: the '\r' is skipped
// or trimmed like any trailing space. '\n' is left out because it ends a line and has to go
// through NewLine.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }
// Bytes that never belong in the text: control characters other than tab,
// carriage return and line feed.
bool IsIllegal(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

// Lowers the first letter so that the system's text reads on after a prefix, as in "open x.conf:
// no such file or directory".
std::string OsErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A one-pass scanner over the whole text. Every loop advances pos_, so any
// input ends after at most one look at each byte (plus one copy per value).
class Parser {
 public:
  Parser(std::string_view text, std::string_view file_name, const IniSchema& schema)
      : text_(text), file_(file_name), schema_(schema) {}

  // Settings read so far.
  size_t settings() const { return settings_; }

  // Each pass starts at a line's beginning or at whatever follows a finished item. Header,
  // Variable and SkipToEol all stop on the '\n' without consuming it, so this loop counts it once;
  // the only other place that counts lines is a continued value.
  Status Run() {
    // Editors on some systems start UTF-8 files with a byte order mark.
    if (text_.substr(0, 3) == "\xef\xbb\xbf") {
      pos_ = 3;
      // Moved along with pos_ so that the first byte after the mark is column 1.
      line_start_ = 3;
    }
    while (!AtEnd()) {
      SkipSpaces();
      if (AtEnd()) break;
      unsigned char c = Peek();
      if (c == '\n') {
        NewLine();
        continue;
      }
      if (c == ';' || c == '#') {
        SkipToEol();
        continue;
      }
      if (IsIllegal(c)) return IllegalAt(c);
      if (c == '[') {
        FL_RETURN_IF_ERROR(Header());
        continue;
      }
      // Tested before the letter check, so text ahead of the first header gets this message
      // whether or not it looks like a key.
      if (!have_section_) return PosError("expected section header");
      if (!IsLetter(c)) {
        // IsIllegal lets these bytes through because values and comments may hold them, but a name
        // may not start with one. The hex form shows the byte even when it cannot be printed
        // alone.
        if (c >= 0x80) return IllegalAt(c);
        return PosError("expected variable name");
      }
      FL_RETURN_IF_ERROR(Variable());
    }
    return Status::OK();
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(text_[pos_]); }
  void SkipSpaces() {
    while (!AtEnd() && IsSpace(Peek())) ++pos_;
  }
  void SkipToEol() {
    // Stops on the newline, not after it, so that the line count stays right.
    size_t nl = text_.find('\n', pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl;
  }
  void NewLine() {
    ++pos_;
    ++line_;
    line_start_ = pos_;
  }
  Status PosError(std::string_view problem) const {
    // Columns count bytes from 1: with line_start_ at 10 and pos_ at 12 the column is 3. A
    // two-byte UTF-8 character takes up two columns.
    return Status::Error(Sprintf("%s:%d:%d: %s", file_, line_, pos_ - line_start_ + 1, problem));
  }
  Status IllegalAt(unsigned char c) const {
    return PosError(Sprintf("illegal character 0x%02x", static_cast<unsigned>(c)));
  }
  // Returns a view into text_, which is empty if the current byte is not a name character. Both
  // callers have already checked for a letter, so a name starts with one, though digits, '-' and
  // '_' may follow.
  std::string_view Name() {
    size_t start = pos_;
    while (!AtEnd() && IsNameChar(Peek())) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // After a header or value: spaces, an optional comment, then the line end.
  Status ExpectEol() {
    SkipSpaces();
    if (AtEnd()) return Status::OK();
    unsigned char c = Peek();
    if (c == ';' || c == '#') {
      SkipToEol();
      return Status::OK();
    }
    if (c == '\n') return Status::OK();
    if (IsIllegal(c)) return IllegalAt(c);
    return PosError("expected EOL");
  }

  // A refusal of the schema, named by the setting or header and its line.
  static Status Named(const std::string& name, size_t line, const Status& problem) {
    return Status::Error(Sprintf("%s (line %d): %s", name, line, problem));
  }

  // [Name] or [Name "subsection"]
  Status Header() {
    const size_t line = line_;
    ++pos_;  // '['
    SkipSpaces();
    if (AtEnd() || !IsLetter(Peek())) return PosError("expected section name");
    std::string_view name = Name();
    SkipSpaces();
    bool has_sub = false;
    std::string sub;
    // A subsection is read in full even though it is refused further down, so that bad syntax
    // inside it gets a position and the refusal can quote its decoded name.
    if (!AtEnd() && Peek() == '"') {
      has_sub = true;
      ++pos_;
      for (;;) {
        if (AtEnd() || Peek() == '\n') return PosError("missing end quote");
        unsigned char c = Peek();
        if (IsIllegal(c)) return IllegalAt(c);
        // Advances only after the illegal-byte test, so that error points at the byte itself.
        ++pos_;
        if (c == '"') break;
        if (c == '\\') {
          if (AtEnd() || (Peek() != '"' && Peek() != '\\')) {
            return PosError("invalid escape sequence");
          }
          c = Peek();
          ++pos_;
        }
        sub.push_back(static_cast<char>(c));
      }
      SkipSpaces();
    }
    if (AtEnd() || Peek() != ']') return PosError("expected ']'");
    ++pos_;
    // The rest of the line is checked before the schema is asked, so junk after ']' is reported
    // ahead of an unknown section.
    FL_RETURN_IF_ERROR(ExpectEol());
    const std::string header = "[" + std::string(name) + "]";
    if (!schema_.HasSection(name)) {
      return Named(header, line, Status::Error(Sprintf("invalid section: section %q", name)));
    }
    if (has_sub) {
      return Named(
          header, line,
          Status::Error(Sprintf("invalid subsection: section %q subsection %q", name, sub)));
    }
    section_.assign(name);
    have_section_ = true;
    return Status::OK();
  }

  // Key, Key = value
  Status Variable() {
    // Kept now because reading a continued value moves line_ forward.
    const size_t line = line_;
    std::string key(Name());
    auto set = [&](bool blank, const std::string& value) {
      // Counted before the schema answers, so a refused setting is included in the total.
      ++settings_;
      Status st = schema_.Set(section_, key, blank, value);
      return st.ok() ? st : Named(schema_.DisplayName(section_, key), line, st);
    };
    SkipSpaces();
    // A '\r' before the line end was already taken by SkipSpaces, so a bare key in a CRLF file is
    // recognised here too.
    if (AtEnd() || Peek() == '\n' || Peek() == ';' || Peek() == '#') {
      SkipToEol();
      return set(/*blank=*/true, std::string());
    }
    if (Peek() != '=') {
      if (IsIllegal(Peek())) return IllegalAt(Peek());
      return PosError("expected '='");
    }
    ++pos_;
    SkipSpaces();
    std::string value;
    FL_RETURN_IF_ERROR(Value(&value));
    return set(/*blank=*/false, value);
  }

  // The value from the current position to the end of its (continued) line.
  // Spaces after the last significant character outside quotes are dropped;
  // spaces inside are kept as written.
  Status Value(std::string* out) {
    bool quoted = false;
    size_t quote_line = 0, quote_col = 0;
    // Text is appended as it comes and cut back to this length at the end. For the value text `a b
    // ; note`, out grows to 5 characters while keep stays at 3, which leaves "a b".
    size_t keep = 0;  // length of out up to the last significant character
    for (;;) {
      if (AtEnd() || Peek() == '\n') {
        if (quoted) {
          return Status::Error(
              Sprintf("%s:%d:%d: missing end quote", file_, quote_line, quote_col));
        }
        break;
      }
      unsigned char c = Peek();
      if (IsIllegal(c)) return IllegalAt(c);
      if (c == '"') {
        if (!quoted) {
          // Remembered so that a missing end quote is reported where the quote opened, not at the
          // line end where it is noticed.
          quote_line = line_;
          quote_col = pos_ - line_start_ + 1;
        }
        quoted = !quoted;
        ++pos_;
        // Both the opening and the closing quote make everything before them significant: in `a
        // "b"` the two spaces survive, and `a ""` keeps its single space.
        keep = out->size();
        continue;
      }
      if (c == '\\') {
        size_t at = pos_;
        ++pos_;
        if (AtEnd()) {
          if (quoted) continue;  // reported as a missing end quote above
          break;                 // a continuation onto nothing ends the value
        }
        unsigned char d = Peek();
        // Steps over the '\r' of a CRLF so that a backslash before either line ending is handled
        // alike, with pos_ on the '\n'.
        if (d == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
          ++pos_;
          d = '\n';
        }
        if (d == '\n') {
          if (quoted) continue;  // the quote may not span lines
          // Leading spaces on the next line are not skipped: `first \` followed by `  second`
          // gives three spaces between the words, one from before the backslash and two from the
          // indent.
          NewLine();
          continue;
        }
        char mapped;
        switch (d) {
          case '"':
            mapped = '"';
            break;
          case '\\':
            mapped = '\\';
            break;
          case 'n':
            mapped = '\n';
            break;
          case 't':
            mapped = '\t';
            break;
          default:
            // Goes back to the backslash so that the column names the start of the bad escape.
            pos_ = at;
            return PosError("invalid escape sequence");
        }
        ++pos_;
        out->push_back(mapped);
        // An escaped character is always significant, so a value ending in \t or \n keeps it even
        // outside quotes.
        keep = out->size();
        continue;
      }
      if (!quoted && (c == ';' || c == '#')) {
        SkipToEol();
        break;
      }
      out->push_back(static_cast<char>(c));
      ++pos_;
      if (quoted || !IsSpace(c)) keep = out->size();
    }
    out->resize(keep);
    return Status::OK();
  }

  // Both views and the schema reference point at the caller's data, which must outlive the parser.
  std::string_view text_;
  std::string_view file_;
  const IniSchema& schema_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
  bool have_section_ = false;
  std::string section_;  // as written
  size_t settings_ = 0;
};

}  // namespace

std::string IniSchema::Normalize(std::string_view name) {
  std::string s(name);
  // Folds "Max-Size" and "max_size" to the same form. Stored names and looked-up names both pass
  // through here, so a change affects both sides of every comparison.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  return s;
}

void IniSchema::AddSection(std::string_view section) {
  std::string n = Normalize(section);
  // Repeats are expected, since Bind calls this again for each key of a section.
  for (const auto& s : sections_) {
    if (s == n) return;
  }
  sections_.push_back(std::move(n));
}

void IniSchema::Bind(std::string_view section, std::string_view key, Field field) {
  AddSection(section);
  // Repeated keys are not rejected. Find returns the first match, so a later binding of the same
  // key receives nothing.
  entries_.push_back(Entry{Normalize(section), Normalize(key),
                           std::string(section) + "." + std::string(key), field});
}

// In this and the other Bind calls, the pointer's type selects the alternative of Field, and with
// it the Visitor overload that will parse the value.
void IniSchema::BindString(std::string_view section, std::string_view key, std::string* field) {
  Bind(section, key, field);
}
void IniSchema::BindBool(std::string_view section, std::string_view key, bool* field) {
  Bind(section, key, field);
}
void IniSchema::BindInt32(std::string_view section, std::string_view key, int32_t* field) {
  Bind(section, key, field);
}
void IniSchema::BindInt64(std::string_view section, std::string_view key, int64_t* field) {
  Bind(section, key, field);
}
void IniSchema::BindInt64(std::string_view section, std::string_view key,
                          std::atomic<int64_t>* field) {
  Bind(section, key, field);
}
void IniSchema::BindStringList(std::string_view section, std::string_view key,
                               std::vector<std::string>* field) {
  Bind(section, key, field);
}

bool IniSchema::HasSection(std::string_view section) const {
  std::string n = Normalize(section);
  for (const auto& s : sections_) {
    if (s == n) return true;
  }
  return false;
}

// Both names must already be normalized, as they are compared exactly. The pointer refers into
// entries_, so a later Bind may invalidate it.
const IniSchema::Entry* IniSchema::Find(const std::string& section, const std::string& key) const {
  for (const auto& e : entries_) {
    if (e.section == section && e.key == key) return &e;
  }
  return nullptr;
}

std::string IniSchema::DisplayName(std::string_view section, std::string_view key) const {
  if (const Entry* e = Find(Normalize(section), Normalize(key))) return e->display;
  return std::string(section) + "." + std::string(key);
}

Status IniSchema::Set(std::string_view section, std::string_view key, bool blank,
                      const std::string& value) const {
  const Entry* e = Find(Normalize(section), Normalize(key));
  if (e == nullptr) {
    return Status::Error(
        Sprintf("invalid variable: section %q subsection %q variable %q", section, "", key));
  }
  // One overload per alternative of Field; std::visit does not compile if a type is added to Field
  // without one. Scalar fields are written only after a successful parse, so a refused value
  // leaves the old one in place.
  struct Visitor {
    bool blank;
    const std::string& value;
    Status operator()(std::string* f) const {
      if (blank) return Status::Error(kBlankUnsupported);
      *f = value;
      return Status::OK();
    }
    Status operator()(bool* f) const {
      if (blank) {
        *f = true;
        return Status::OK();
      }
      return ParseIniBool(value, f);
    }
    Status operator()(int32_t* f) const {
      if (blank) return Status::Error(kBlankUnsupported);
      int64_t v = 0;
      // The range was checked for 32 bits, so the narrowing cast that follows cannot change the
      // value.
      FL_RETURN_IF_ERROR(ParseIniInt(value, 32, &v));
      *f = static_cast<int32_t>(v);
      return Status::OK();
    }
    Status operator()(int64_t* f) const {
      if (blank) return Status::Error(kBlankUnsupported);
      return ParseIniInt(value, 64, f);
    }
    Status operator()(std::atomic<int64_t>* f) const {
      if (blank) return Status::Error(kBlankUnsupported);
      // Parsed into a local first, so other threads see either the old value or the complete new
      // one.
      int64_t v = 0;
      FL_RETURN_IF_ERROR(ParseIniInt(value, 64, &v));
      f->store(v);
      return Status::OK();
    }
    Status operator()(std::vector<std::string>* f) const {
      if (blank) {
        // Later entries start afresh: `List = a`, then `List`, then `List = b` leaves only b.
        // Without a bare key, entries are added to whatever the field held before the read.
        f->clear();
        return Status::OK();
      }
      f->push_back(value);
      return Status::OK();
    }
  };
  return std::visit(Visitor{blank, value}, e->field);
}

Status ParseIniInt(std::string_view text, int bits, int64_t* out) {
  // Any width other than 32 is treated as 64.
  const char* type = bits == 32 ? "int32" : "int64";
  auto fail = [&](const char* reason) {
    return Status::Error(Sprintf("failed to parse %q as %s: %s", text, type, reason));
  };
  std::string_view s = text;
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  bool neg = false;
  unsigned base = 10;
  // At least one digit must follow "0x": a lone "0x" stays decimal and fails on the 'x'. A sign is
  // looked for only when there is no such prefix, so "-0x10" and "0x-1" are both bad syntax.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail("invalid syntax");
  // The largest magnitude allowed, which is one more for negatives: for int32, 2147483648 after
  // '-' and 2147483647 otherwise.
  const uint64_t limit = bits == 32 ? (neg ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)
                                    : (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1);
  uint64_t v = 0;
  bool overflow = false;
  for (char ch : s) {
    unsigned d;
    if (ch >= '0' && ch <= '9') {
      d = static_cast<unsigned>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      d = static_cast<unsigned>(ch - 'a' + 10);
    } else if (base == 16 && ch >= 'A' && ch <= 'F') {
      d = static_cast<unsigned>(ch - 'A' + 10);
    } else {
      return fail("invalid syntax");
    }
    // Keep scanning after an overflow so that junk still reads as bad syntax.
    if (!overflow) {
      // Tests v * base + d > limit without computing a product that could wrap. For int32 with v =
      // 214748364, the digit 7 gives (2147483647 - 7) / 10 = 214748364 and passes, while 8 gives
      // 214748363 and overflows.
      if (v > (limit - d) / base) {
        overflow = true;
      } else {
        v = v * base + d;
      }
    }
  }
  // The sign is applied in unsigned arithmetic because a magnitude of 2^63 is valid for a negative
  // number but has no positive int64_t.
  if (overflow) return fail("value out of range");
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return Status::OK();
}

Status ParseIniBool(std::string_view text, bool* out) {
  // Only case and '-' are folded; spaces are not trimmed here, unlike in ParseIniInt, so a quoted
  // " true" is refused.
  std::string n = IniSchema::Normalize(text);
  if (n == "true" || n == "yes" || n == "on" || n == "1") {
    *out = true;
    return Status::OK();
  }
  if (n == "false" || n == "no" || n == "off" || n == "0") {
    *out = false;
    return Status::OK();
  }
  return Status::Error(Sprintf("failed to parse %q as bool: invalid syntax", text));
}

Status ReadIniText(std::string_view text, std::string_view file_name, const IniSchema& schema,
                   size_t* settings) {
  Parser parser(text, file_name, schema);
  Status st = parser.Run();
  // Filled in on failure as well, with the count up to the error.
  if (settings != nullptr) *settings = parser.settings();
  return st;
}

Status ReadIniFile(const std::string& path, const IniSchema& schema, size_t* settings) {
  // Binary mode keeps the bytes as they are on disk; the parser deals with '\r' itself.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Status::Error(Sprintf("open %s: %s", path, OsErrorText(errno)));
  std::string text;
  char buf[1 << 16];
  Status st;
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    text.append(buf, n);
    // Checked after every chunk, so an oversized file is dropped at most one buffer past the
    // limit. A file of exactly the limit is accepted.
    if (text.size() > kMaxIniFileBytes) {
      st = Status::Error(
          Sprintf("read %s: file too large (more than %d bytes)", path, kMaxIniFileBytes));
      break;
    }
    // A short read means either end of file or an error, and only ferror tells them apart.
    if (n < sizeof buf) {
      if (std::ferror(f)) st = Status::Error(Sprintf("read %s: %s", path, OsErrorText(errno)));
      break;
    }
  }
  // The loop leaves by break rather than return, so the file is closed on every path. Nothing
  // reaches the schema unless the whole file was read.
  std::fclose(f);
  if (!st.ok()) return st;
  return ReadIniText(text, path, schema, settings);
}

}  // namespace fl
