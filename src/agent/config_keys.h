// Every key of "agent.conf" in one list: section, name, type, the value the
// record holds when the key is absent, its unit, and what that value means
// to the running process. README's table of keys is rendered from this list
// (ConfigKeysMarkdown), and a test holds the list, the reader's schema
// (BoundConfigKeys in configure.h), the worker derivation, the README and
// the sample configuration together: a key added to one of them and not to
// the others fails that test.
//
// Everything here is constant; any thread may read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fl::agent {

enum class ConfigKeyType { kText, kBool, kInt32, kInt64, kTextList };

// "text", "boolean", "int32", "int64", "text list".
std::string_view ConfigKeyTypeName(ConfigKeyType type);

struct ConfigKey {
  std::string_view section;
  std::string_view key;
  ConfigKeyType type;
  // The value of an absent key, as the file would write it ("" for empty
  // text or an empty list, "0", "false", "64").
  std::string_view absent_value;
  std::string_view unit;  // "" for a plain count or a text
  // What the absent value (and the values that act like it) does.
  std::string_view absent_meaning;
  // The derived worker record's field that the key sets ("Worker.MaxTasks"),
  // or "" when the key does not reach the worker.
  std::string_view worker_field;
};

// Every key, in the file's order of sections.
std::span<const ConfigKey> ConfigKeys();

// README's table of keys (GitHub-flavoured Markdown, one row per key, with
// a header and a line feed after every row).
std::string ConfigKeysMarkdown();

// A key as the reader's schema binds it, with the value its field holds.
struct BoundConfigKey {
  std::string section;
  std::string key;
  ConfigKeyType type;
  std::string value;  // as absent_value above; list entries joined by ","
};

// Stands in for the reader's schema to list what a schema binder binds
// (same Bind calls as IniSchema). Reads the bound fields, never writes them.
class ConfigKeyRecorder {
 public:
  void BindString(std::string_view section, std::string_view key, std::string* field);
  void BindBool(std::string_view section, std::string_view key, bool* field);
  void BindInt32(std::string_view section, std::string_view key, int32_t* field);
  void BindInt64(std::string_view section, std::string_view key, int64_t* field);
  void BindInt64(std::string_view section, std::string_view key, std::atomic<int64_t>* field);
  void BindStringList(std::string_view section, std::string_view key,
                      std::vector<std::string>* field);

  std::vector<BoundConfigKey> Take() { return std::move(keys_); }

 private:
  void Add(std::string_view section, std::string_view key, ConfigKeyType type, std::string value);
  std::vector<BoundConfigKey> keys_;
};

}  // namespace fl::agent
