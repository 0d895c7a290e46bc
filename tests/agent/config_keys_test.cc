// The list of configuration keys against what it documents: the reader's
// schema, a default-constructed record, the worker derivation, README's
// table and the sample configuration.
#include "agent/config_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "agent/configure.h"
#include "agent/product.h"

namespace fl::agent {
namespace {

namespace fs = std::filesystem;

// Gives the "Section.Key" form used as the map and set key in these tests, so "Agent" and
// "MaxCpus" become "Agent.MaxCpus".
std::string Name(std::string_view section, std::string_view key) {
  return std::string(section) + "." + std::string(key);
}

// The path is resolved under FL_SOURCE_DIR, so the tests don't depend on the working directory. A
// file that can't be opened gives an empty string rather than an error, so callers must check for
// content themselves.
std::string ReadSource(const std::string& rel) {
  std::ifstream in(fs::path(FL_SOURCE_DIR) / rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every key the reader binds is listed with its type and the value a
// default-constructed record holds, and the list has no key the reader
// would refuse.
TEST(ConfigKeys, ListMatchesTheReadersSchemaAndDefaults) {
  // Filled from a default-constructed record, so the values compared below are the ones that hold
  // when a key is absent from the file.
  std::map<std::string, BoundConfigKey> bound;
  for (BoundConfigKey& b : BoundConfigKeys(Configure{})) {
    // Taken out before b is moved into the map, because the failure message still needs it
    // afterwards.
    std::string name = Name(b.section, b.key);
    EXPECT_TRUE(bound.emplace(name, std::move(b)).second) << name << " bound twice";
  }
  std::set<std::string> listed;
  for (const ConfigKey& k : ConfigKeys()) {
    const std::string name = Name(k.section, k.key);
    SCOPED_TRACE(name);
    // insert() reports false for a name already present, which catches two rows with the same
    // section and key.
    EXPECT_TRUE(listed.insert(name).second) << "listed twice";
    EXPECT_FALSE(k.absent_meaning.empty());
    auto it = bound.find(name);
    if (it == bound.end()) {
      // A non-fatal failure followed by continue: the iterator can't be dereferenced here, but the
      // remaining rows are still checked.
      ADD_FAILURE() << "listed but not read from the file";
      continue;
    }
    EXPECT_EQ(ConfigKeyTypeName(it->second.type), ConfigKeyTypeName(k.type));
    EXPECT_EQ(it->second.value, k.absent_value) << "the record's default differs from the list";
  }
  // The reverse direction. With the lookup above, it makes the two sets of names equal: a key
  // added to the reader alone fails here, a row added to the list alone fails there.
  for (const auto& [name, b] : bound) {
    EXPECT_TRUE(listed.count(name)) << name << " is read from the file but has no row in the list";
  }
  // The documented replacements of an empty control-plane address are the
  // ones validation puts in.
  for (const ConfigKey& k : ConfigKeys()) {
    // Within Server, Host is held to the default host and any other key to the default path, so a
    // further key in that section would need a case of its own here.
    if (k.section != "Server") continue;
    const std::string_view want =
        k.key == "Host" ? kDefaultControlPlaneHost : kDefaultControlPlanePath;
    EXPECT_NE(k.absent_meaning.find(want), std::string_view::npos) << k.key;
  }
}

// Each key the list says reaches the worker arrives in the derived record's
// named field, and every field of the derived record is named by a key.
TEST(ConfigKeys, WorkerKeysReachTheDerivedWorkerRecord) {
  using W = mig_worker::Configure;
  // Keyed by the derived record's field names, not the agent's: the log path is Server.LogPath
  // here although the agent file has it under Log. Each getter returns text so that it can be
  // compared with what was written in the file. Nothing enumerates the worker record, so a new
  // derived field must be added by hand.
  const std::map<std::string, std::function<std::string(const W&)>> fields = {
      {"Server.LogPath", [](const W& w) { return w.Server.LogPath; }},
      {"Server.LogLevel", [](const W& w) { return w.Server.LogLevel; }},
      {"Server.LogSave", [](const W& w) { return std::to_string(w.Server.LogSave); }},
      {"Server.MaxCpus", [](const W& w) { return std::to_string(w.Server.MaxCpus); }},
      {"Http.ConnectTimeout", [](const W& w) { return std::to_string(w.Http.ConnectTimeout); }},
      {"Worker.MigrationServer", [](const W& w) { return w.Worker.MigrationServer; }},
      {"Worker.ShutdownTimeout",
       [](const W& w) { return std::to_string(w.Worker.ShutdownTimeout); }},
      {"Worker.RenewTaskInterval",
       [](const W& w) { return std::to_string(w.Worker.RenewTaskInterval); }},
      {"Worker.RPCRequestInterval",
       [](const W& w) { return std::to_string(w.Worker.RPCRequestInterval); }},
      {"Worker.RPCFreeRequestInterval",
       [](const W& w) { return std::to_string(w.Worker.RPCFreeRequestInterval); }},
      {"Worker.MaxConcurrency", [](const W& w) { return std::to_string(w.Worker.MaxConcurrency); }},
      {"Worker.MaxBandWidth", [](const W& w) { return std::to_string(w.Worker.MaxBandWidth); }},
      {"Worker.MaxTasks", [](const W& w) { return std::to_string(w.Worker.MaxTasks); }},
      {"Worker.MaxRetry", [](const W& w) { return std::to_string(w.Worker.MaxRetry); }},
      {"Worker.SecurityToken", [](const W& w) { return w.Worker.SecurityToken; }},
      {"Worker.RsaPrivateKeyFile", [](const W& w) { return w.Worker.RsaPrivateKeyFile; }},
      {"Worker.TaskExpireTime", [](const W& w) { return std::to_string(w.Worker.TaskExpireTime); }},
      {"Worker.SourceReadLimit",
       [](const W& w) { return std::to_string(w.Worker.SourceReadLimit); }},
      {"Migration.MultiMaxConcurrency",
       [](const W& w) { return std::to_string(w.Migration.MultiMaxConcurrency); }},
      {"Migration.BlockSize", [](const W& w) { return std::to_string(w.Migration.BlockSize); }},
  };

  // A file giving every key a value of its own.
  std::map<std::string, std::string> value;
  std::string text, section;
  int n = 0;
  for (const ConfigKey& k : ConfigKeys()) {
    // section starts empty, so the first row also opens a header.
    if (k.section != section) {
      section = std::string(k.section);
      text += "[" + section + "]\n";
    }
    // Numbers run 1001, 1002 and so on, so two numeric or text keys swapped in the derivation
    // would show. If the third key is text, it gets "text-1003"; a bool can only be "true".
    std::string v = std::to_string(1000 + ++n);
    if (k.type == ConfigKeyType::kBool) v = "true";
    if (k.type == ConfigKeyType::kText || k.type == ConfigKeyType::kTextList) v = "text-" + v;
    value[Name(k.section, k.key)] = v;
    text += std::string(k.key) + " = " + v + "\n";
  }
  Configure c;
  Status st = LoadConfigureText(text, "agent.conf", &c);
  ASSERT_TRUE(st.ok()) << st.ToString() << "\n" << text;
  // CheckValid is deliberately left out of this path: the derivation sees the values as read,
  // before defaults and unit conversions could change them.
  const W w = AgentCfg2WorkerCfg(c);

  std::set<std::string> named;
  for (const ConfigKey& k : ConfigKeys()) {
    // An empty worker_field marks a key that isn't passed to the worker.
    if (k.worker_field.empty()) continue;
    const std::string name = Name(k.section, k.key);
    SCOPED_TRACE(name);
    named.insert(std::string(k.worker_field));
    auto f = fields.find(std::string(k.worker_field));
    if (f == fields.end()) {
      ADD_FAILURE() << "no such worker field: " << k.worker_field;
      continue;
    }
    const std::string got = f->second(w);
    // The one field built from two keys, so it can't be compared with the value of its own row
    // alone.
    if (k.worker_field == "Worker.MigrationServer") {
      // Host and port joined as "%s:%d".
      EXPECT_EQ(got, value["Worker.AgentServer"] + ":" + value["Agent.RPCServerListenPort"]);
    } else {
      EXPECT_EQ(got, value[name]);
    }
  }
  // Catches a getter whose field no row of the list mentions.
  for (const auto& [field, get] : fields) {
    EXPECT_TRUE(named.count(field)) << field << " is derived but no key names it";
  }
}

// README's table is the rendered list, unchanged.
TEST(ConfigKeys, ReadmeTableIsTheList) {
  const std::string readme = ReadSource("README.md");
  const std::string begin = "<!-- configuration keys: begin -->\n";
  const std::string end = "<!-- configuration keys: end -->";
  const size_t b = readme.find(begin);
  const size_t e = readme.find(end);
  ASSERT_NE(b, std::string::npos) << "README has no table of keys";
  ASSERT_NE(e, std::string::npos);
  // Without this order the unsigned length computed below would wrap around.
  ASSERT_LT(b, e);
  // Takes the text strictly between the markers. The begin marker is 35 characters with its
  // newline, so with b = 100 and e = 500 the table starts at 135 and is 365 long.
  const std::string table = readme.substr(b + begin.size(), e - b - begin.size());
  EXPECT_EQ(table, ConfigKeysMarkdown())
      << "README's table of keys is out of date: put the rendered list (the second value) "
         "between its markers";
}

// The sample configuration shows every key in its section (a key left out
// on purpose is shown commented out).
TEST(ConfigKeys, SampleConfigurationShowsEveryKey) {
  const std::string sample = ReadSource("examples/agent.conf");
  // Stops here if the file is missing or empty, instead of failing once per key below.
  ASSERT_FALSE(sample.empty());
  std::set<std::string> shown;
  // A commented-out header doesn't match, so settings after it still count under the previous
  // section.
  const std::regex header(R"(^\[(\w+)\]\s*$)");
  // Accepts "Type = agent" and "# Type = agent" alike. The word must be followed directly by "=",
  // so ordinary prose in a comment isn't taken for a key; a line commented out with ";" doesn't
  // count.
  const std::regex setting(R"(^#?\s*(\w+)\s*=)");
  std::istringstream in(sample);
  std::string section;
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, header)) {
      section = m[1];
    } else if (std::regex_search(line, m, setting)) {
      shown.insert(section + "." + std::string(m[1]));
    }
  }
  for (const ConfigKey& k : ConfigKeys()) {
    EXPECT_TRUE(shown.count(Name(k.section, k.key))) << Name(k.section, k.key);
  }
}

}  // namespace
}  // namespace fl::agent
