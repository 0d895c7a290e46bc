/*
 * Holds the table of configuration keys as constant data, renders it as Markdown, and supplies a
 * recorder that takes the place of the file reader's schema. The table is written by hand, while
 * the recorder's list comes from real Bind calls on a configuration record, so the two can be
 * compared key by key: both use the same type enum and the same spelling of values. The recorder
 * gathers one entry per Bind call, in call order, and Take then hands over the whole list. Nothing
 * here parses a file or changes a setting.
 */
#include "agent/config_keys.h"

namespace fl::agent {
namespace {

using T = ConfigKeyType;

// The one place that says what every key's absent value is and does. Keep
// the rows in the order of BindSchema; README's table is rendered from them.
constexpr ConfigKey kKeys[] = {
    {"Account", "AccessKeyId", T::kText, "", "",
     "required in the agent role: control-plane requests are signed with it and the control "
     "plane refuses them without it",
     ""},
    {"Account", "SecretAccessKey", T::kText, "", "", "required in the agent role, as `AccessKeyId`",
     ""},

    {"Log", "LogPath", T::kText, "", "",
     "required: an empty path cannot be created and the start fails", "Server.LogPath"},
    {"Log", "LogLevel", T::kText, "", "",
     "`INFO` (so does an unknown level, with a message); one of DEBUG, TRACE, INFO, WARNING, "
     "ERROR, CRITICAL in any letter case",
     "Server.LogLevel"},
    {"Log", "LogSave", T::kInt64, "0", "files",
     "0 or less: every rotated (hourly) log file is kept", "Server.LogSave"},

    {"Server", "Host", T::kText, "", "",
     "the control plane at `https://ferrolane-api.tavcloud.com`", ""},
    {"Server", "Path", T::kText, "", "", "`/v1/agent`", ""},

    {"Agent", "Type", T::kText, "", "",
     "required: `agent` or `worker` in lower case; anything else stops the start "
     "(\"conf check faild\")",
     ""},
    {"Agent", "MixWoker", T::kBool, "false", "", "the agent runs no worker in its process", ""},
    {"Agent", "MaxCpus", T::kInt64, "0", "processors", "8 (values below 2 act as 8)",
     "Server.MaxCpus"},
    {"Agent", "RPCServerListenPort", T::kInt64, "0", "TCP port",
     "required: the port the task server listens on (agent) and the port workers connect to",
     "Worker.MigrationServer"},
    {"Agent", "RequestTaskInterval", T::kInt64, "0", "", "accepted and not used", ""},
    {"Agent", "UpdateTaskInterval", T::kInt64, "0", "", "accepted and not used", ""},
    {"Agent", "DispatchConcurrency", T::kInt64, "0", "consumers",
     "below 1: no job is dispatched (a warning each round)", ""},
    {"Agent", "MigrationTaskList", T::kTextList, "", "",
     "the agent registers without a task list (one line per id otherwise)", ""},
    {"Agent", "LocalBufferTaskSize", T::kInt64, "0", "transfers",
     "0: one transfer per job and dispatch round (a round moves at most this value + 1)", ""},
    {"Agent", "OnlineTaskMaxNum", T::kInt64, "0", "transfers",
     "0: a transfer is admitted only while none is leased, one at a time (the queue holds "
     "up to twice this value + 1)",
     ""},
    {"Agent", "TaskExpireTime", T::kInt64, "0", "s",
     "0: a lease runs out at the next check pass (every 10 s), so transfers are re-queued "
     "while still running; set it above the longest transfer",
     "Worker.TaskExpireTime"},
    {"Agent", "DispatchMaxRetryTimes", T::kInt32, "0", "re-queues",
     "0: the first failure or expired lease fails the object for good", ""},
    {"Agent", "SecurityToken", T::kText, "", "",
     "required: workers must present the same text; an empty or one-character token stops "
     "the start, so set a long random text",
     "Worker.SecurityToken"},
    {"Agent", "DataPath", T::kText, "", "",
     "required in the agent role: an empty path cannot be created and the start fails", ""},
    {"Agent", "SrcInternalEndpoint", T::kText, "", "", "each job's own source endpoint is used",
     ""},
    {"Agent", "DstInternalEndpoint", T::kText, "", "",
     "each job's own destination endpoint is used", ""},
    {"Agent", "ConfAutoLoadInterval", T::kInt64, "0", "s",
     "0 or less: the file is not re-read; otherwise the quotas and `Worker.MaxBandWidth` are "
     "re-read 60 s after start and then at this period",
     ""},
    {"Agent", "MetricsListen", T::kText, "", "host:port",
     "no metrics endpoint; a port alone listens on 127.0.0.1", ""},
    {"Agent", "FailedLedgerMaxMB", T::kInt64, "64", "MiB",
     "a job's failed-object ledger is rotated at 64 MiB; 0 or less: no ledger", ""},
    {"Agent", "FailedLedgerBackups", T::kInt64, "4", "files",
     "4 rotated ledger files kept per job; 0: a full file is removed and begun again", ""},

    {"Worker", "AgentServer", T::kText, "", "host",
     "required for a worker: the task server's host (the port is `Agent.RPCServerListenPort`)",
     "Worker.MigrationServer"},
    {"Worker", "HttpConnectTimeout", T::kInt32, "0", "ms",
     "0 or less: the HTTP library's own limit (300 s) for the plain HTTP client of URL, Kodo "
     "and KS3 sources",
     "Http.ConnectTimeout"},
    {"Worker", "ShutdownTimeout", T::kInt64, "0", "s",
     "0 or less: no drain at stop; running transfers are abandoned and their leases run out "
     "at the agent",
     "Worker.ShutdownTimeout"},
    {"Worker", "RenewTaskInterval", T::kInt64, "0", "ms",
     "a transfer's lease is renewed this long after its fetch and then this long after each "
     "renewal, until the transfer ends; 0 or less: renewed at once and again as soon as a "
     "renewal returns; set it well below `Agent.TaskExpireTime`",
     "Worker.RenewTaskInterval"},
    {"Worker", "RPCRequestInterval", T::kInt64, "0", "ms",
     "0: the next task request follows at once after one that returned tasks",
     "Worker.RPCRequestInterval"},
    {"Worker", "RPCFreeRequestInterval", T::kInt64, "0", "ms",
     "below 100 acts as 100: the pause after a request that returned no task or failed",
     "Worker.RPCFreeRequestInterval"},
    {"Worker", "MaxConcurrency", T::kInt64, "0", "transfers", "below 1 acts as 1",
     "Worker.MaxConcurrency"},
    {"Worker", "MaxBandWidth", T::kInt64, "0", "Mbit",
     "0: no limit; otherwise the byte budget of object data the running transfers hold in "
     "memory at once, in megabits (x 131072 bytes); a worker in the agent's process follows "
     "reloads",
     "Worker.MaxBandWidth"},
    {"Worker", "RPCRequestMaxTasks", T::kInt64, "0", "transfers",
     "below 1 acts as 1: most transfers asked for in one request; never more than the free "
     "`Worker.MaxConcurrency` slots, and none while the byte budget is used up",
     "Worker.MaxTasks"},
    {"Worker", "MigrateMaxRetryTimes", T::kInt64, "0", "attempts",
     "below 1 acts as 1: attempts of one transfer within a lease", "Worker.MaxRetry"},
    {"Worker", "MultiMaxConcurrency", T::kInt64, "0", "parts",
     "below 1 acts as 1: parts of one object in flight", "Migration.MultiMaxConcurrency"},
    {"Worker", "BlockSize", T::kInt64, "0", "bytes",
     "0 or less: the worker does not start (\"BlockSize\" must be greater than 0 bytes)",
     "Migration.BlockSize"},
    {"Worker", "RsaPrivateKeyFile", T::kText, "", "path",
     "required for a worker: a PKCS#8 PEM key that cannot be read or parsed stops the worker's "
     "start (see Worker key pair)",
     "Worker.RsaPrivateKeyFile"},
    {"Worker", "MetricsListen", T::kText, "", "host:port",
     "no endpoint for a worker process; a worker inside the agent process is counted on "
     "`Agent.MetricsListen`",
     ""},
    {"Worker", "SourceReadLimit", T::kInt64, "0", "Mbit/s",
     "0 or less: no cap; otherwise the bytes per second the worker reads from its sources, "
     "all transfers together (x 131072 bytes); a worker in the agent's process follows reloads",
     "Worker.SourceReadLimit"},

    {"FlowControl", "Qps", T::kInt64, "0", "transfers/s",
     "0: every transfer is refused (\"reach quota\") and nothing moves", ""},
    {"FlowControl", "BandWidth", T::kInt64, "0", "Mbit/s",
     "0: every transfer is refused (\"reach quota\") and nothing moves", ""},
    {"FlowControl", "FlowControlInterval", T::kInt64, "0", "s",
     "0 or less: every check starts a new window, so the quotas limit nothing; a reload "
     "ignores a 0",
     ""},
};

}  // namespace

// Gives the word shown in the Type column. There is no default case, so a compiler that checks
// switches over enums can point here when an enumerator is added. The views refer to string
// literals and stay valid for the life of the program.
std::string_view ConfigKeyTypeName(ConfigKeyType type) {
  switch (type) {
    case T::kText:
      return "text";
    case T::kBool:
      return "boolean";
    case T::kInt32:
      return "int32";
    case T::kInt64:
      return "int64";
    case T::kTextList:
      return "text list";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast; without
  // it such a call would run off the end of the function, which is undefined behaviour.
  return "";
}

// The span views the static table and copies nothing, so it can be kept for as long as the process
// runs. Its size follows from the array: a new row needs no count changed.
std::span<const ConfigKey> ConfigKeys() { return kKeys; }

// Walks the rows in table order and appends each cell to one string. The Log.LogSave row, for
// instance, starts as "| `Log.LogSave` | int64 | `0` | files | ". Cell text is copied without
// escaping, so a row must hold no pipe or line feed of its own, or its cells would shift. A row's
// worker_field is not shown.
std::string ConfigKeysMarkdown() {
  // The five headings and five separator cells must match the five cells the loop writes per row;
  // a column added in one place has to be added in the others.
  std::string out =
      "| Key | Type | Default | Unit | Absent (default) value means |\n"
      "|---|---|---|---|---|\n";
  for (const ConfigKey& k : kKeys) {
    out += "| `";
    out += k.section;
    out += ".";
    out += k.key;
    out += "` | ";
    out += ConfigKeyTypeName(k.type);
    out += " | ";
    // The list type is tested before the empty value because a list's absent value is also empty
    // text: Agent.MigrationTaskList would otherwise read "empty", like a plain text key.
    if (k.type == T::kTextList) {
      out += "empty list";
    } else if (k.absent_value.empty()) {
      out += "empty";
    } else {
      // Backticks go only around a value that exists, since a pair with nothing between them is
      // not a code span in Markdown. The default of Agent.FailedLedgerMaxMB comes out as `64`.
      out += "`";
      out += k.absent_value;
      out += "`";
    }
    out += " | ";
    // May be empty; the separators on both sides are still written, so the cell stays in place as
    // a blank.
    out += k.unit;
    out += " | ";
    out += k.absent_meaning;
    out += " |\n";
  }
  return out;
}

// The common end of the Bind methods. Section and key arrive as views and are copied into strings
// the entry owns, so the list stays usable after the caller's text is gone. There is no check for
// duplicates: a key bound twice shows up twice, which a comparison with the table can reveal.
void ConfigKeyRecorder::Add(std::string_view section, std::string_view key, ConfigKeyType type,
                            std::string value) {
  keys_.push_back({std::string(section), std::string(key), type, std::move(value)});
}

// Copies the text the field holds at this moment; a later change of the field does not reach the
// entry. The pointer is read at once, so it must not be null, here and in the other Bind methods.
void ConfigKeyRecorder::BindString(std::string_view section, std::string_view key,
                                   std::string* field) {
  Add(section, key, T::kText, *field);
}

// Uses the words of the table's absent values, so an unset Agent.MixWoker gives "false" and
// compares equal as text.
void ConfigKeyRecorder::BindBool(std::string_view section, std::string_view key, bool* field) {
  Add(section, key, T::kBool, *field ? "true" : "false");
}

// Recorded as its own type although the text looks the same as for 64 bits, so a field whose width
// differs from its table row can be noticed.
void ConfigKeyRecorder::BindInt32(std::string_view section, std::string_view key, int32_t* field) {
  Add(section, key, T::kInt32, std::to_string(*field));
}

void ConfigKeyRecorder::BindInt64(std::string_view section, std::string_view key, int64_t* field) {
  Add(section, key, T::kInt64, std::to_string(*field));
}

// Chosen by overload for atomic fields, such as those of FlowControl. It records the same type as
// the plain overload, because what the file may contain does not depend on how the field is
// stored.
void ConfigKeyRecorder::BindInt64(std::string_view section, std::string_view key,
                                  std::atomic<int64_t>* field) {
  Add(section, key, T::kInt64, std::to_string(field->load()));
}

// Joins the entries in order: "a" and "b" give "a,b", and an empty list gives empty text, equal to
// the absent value in the table. Commas inside an entry are not escaped, so the result is for
// comparing and showing, not for splitting back.
void ConfigKeyRecorder::BindStringList(std::string_view section, std::string_view key,
                                       std::vector<std::string>* field) {
  std::string joined;
  for (size_t i = 0; i < field->size(); ++i) {
    // Written before every entry but the first, which leaves no comma at either end.
    if (i > 0) joined += ",";
    joined += (*field)[i];
  }
  Add(section, key, T::kTextList, std::move(joined));
}

}  // namespace fl::agent
