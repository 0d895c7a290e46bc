// INI reader for the configuration file: reads a text into a schema of
// sections and keys, each key bound to a typed field of the caller.
//
// Syntax:
//   [Section]                 a section header; names compare without regard
//                             to letter case, and '-' in a name reads as '_'
//   Key = value               a setting; spaces around key, '=' and value are
//                             ignored, the value runs to the end of the line
//   ; comment / # comment     anywhere outside a quoted value
//   Key = "a;b \"c\"\n"       quoted (parts of) values; \" \\ \n \t escapes
//   Key = first \             a trailing backslash outside quotes continues
//         second              the value on the next line
//   Flag                      a boolean key alone means true
//   List = a / List = b       a list key collects one entry per line; a list
//                             key alone (no '=') empties the list
// Integers are decimal (an optional sign; a leading 0 is not octal) or
// hexadecimal after "0x"; booleans are true/yes/on/1 or false/no/off/0 in
// any letter case.
//
// Errors:
//   - a malformed line: "<file>:<line>:<column>: <problem>", e.g.
//     "agent.conf:3:1: expected section header";
//   - a setting or header the schema refuses, named with its line:
//     "<Section>.<Key> (line <n>): <problem>" for a setting (the names as
//     bound when the key is known, else as written) and "[<Section>] (line
//     <n>): <problem>" for a header, where the problem is one of
//     "invalid section: section %q", "invalid subsection: section %q
//     subsection %q", "invalid variable: section %q subsection %q variable
//     %q", "failed to parse %q as <type>: <reason>" (type int32, int64 or
//     bool; reason "invalid syntax" or "value out of range"), and
//     "blank value not supported for type" for a text or integer key written
//     without "=". A continued value is named by the line of its key.
// The first error ends the read; fields already set stay set, so a caller
// that needs all-or-nothing reads into a scratch record.
//
// Thread behaviour: a schema is built and read by one thread; the reader
// keeps no global state. Input of any content and size (up to
// kMaxIniFileBytes for files) is handled without crashing; time and memory
// are linear in the input.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/status.h"

namespace fl {

// Files larger than this are refused ("file too large").
inline constexpr size_t kMaxIniFileBytes = 64u << 20;

// The sections and keys a reader accepts and the fields they fill. The bound
// fields must outlive every read with this schema.
class IniSchema {
 public:
  // Declares a section (also done implicitly by the Bind calls).
  void AddSection(std::string_view section);

  void BindString(std::string_view section, std::string_view key, std::string* field);
  void BindBool(std::string_view section, std::string_view key, bool* field);
  void BindInt32(std::string_view section, std::string_view key, int32_t* field);
  void BindInt64(std::string_view section, std::string_view key, int64_t* field);
  // A 64-bit integer read by other threads without a lock.
  void BindInt64(std::string_view section, std::string_view key, std::atomic<int64_t>* field);
  void BindStringList(std::string_view section, std::string_view key,
                      std::vector<std::string>* field);

  // Applies one setting as the reader does; `blank` means the key had no
  // "=". `section` and `key` are the names as written (used in errors).
  // Errors carry the problem alone, without the key and line.
  Status Set(std::string_view section, std::string_view key, bool blank,
             const std::string& value) const;
  // "Section.Key" as bound for a known key; the names as written otherwise.
  std::string DisplayName(std::string_view section, std::string_view key) const;
  // True when `section` (as written) is declared.
  bool HasSection(std::string_view section) const;

  // The comparison form of a name: ASCII lower case, '-' as '_'.
  static std::string Normalize(std::string_view name);

 private:
  using Field = std::variant<std::string*, bool*, int32_t*, int64_t*, std::atomic<int64_t>*,
                             std::vector<std::string>*>;
  struct Entry {
    std::string section;  // normalized
    std::string key;      // normalized
    std::string display;  // "Section.Key" as bound
    Field field;
  };
  void Bind(std::string_view section, std::string_view key, Field field);
  const Entry* Find(const std::string& section, const std::string& key) const;

  std::vector<std::string> sections_;  // normalized
  std::vector<Entry> entries_;
};

// Reads `text` (named `file_name` in position errors) into `schema`. When
// `settings` is given it receives the number of settings read (so a caller
// can tell a text that sets nothing, such as an empty file).
Status ReadIniText(std::string_view text, std::string_view file_name, const IniSchema& schema,
                   size_t* settings = nullptr);

// Reads the file at `path` into `schema`. A file that cannot be opened or
// read gives the system's error text ("open <path>: <reason>").
Status ReadIniFile(const std::string& path, const IniSchema& schema, size_t* settings = nullptr);

// Parses an integer value as the reader does; `bits` is 32 or 64. Errors are
// "failed to parse %q as int32/int64: <reason>".
Status ParseIniInt(std::string_view text, int bits, int64_t* out);
// Parses a boolean value as the reader does.
Status ParseIniBool(std::string_view text, bool* out);

}  // namespace fl
