// control-plane-sim: a local stand-in for the ferrolane control plane, for
// the agent's end-to-end tests and the demo. Plays a scenario file of
// migration jobs to agents over the signed agent protocol and serves the
// jobs' object-list slices. Prints one line "control-plane-sim listening on
// http://HOST:PORT (access key AK)" once it accepts connections, and serves
// until SIGINT or SIGTERM.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cp_server.h"

namespace {

// The defaults quoted here are typed by hand and must be kept in step with CpOptions.
constexpr char kUsage[] =
    "usage: control-plane-sim --scenario FILE --public-key FILE [options]\n"
    "  --scenario FILE        the jobs to play (JSON; see README.md)\n"
    "  --public-key FILE      the workers' RSA public key (PEM) that encrypts the\n"
    "                         transfer keys; a private key PEM serves as well\n"
    "  --host HOST            address to listen on (default 127.0.0.1)\n"
    "  --port N               port to listen on; 0 picks a free one (default 9730)\n"
    "  --path PATH            path of the agent calls (default /v1/agent)\n"
    "  --access-key AK        the one accepted access key id (default cpsim-access-key)\n"
    "  --secret-key SK        its secret key (default cpsim-secret-key; the environment\n"
    "                         variable CP_SIM_SECRET_KEY is read when this flag is absent)\n"
    "  --no-expiry-check      accept signatures whatever their date\n"
    "Admin interface (unsigned) on the same port:\n"
    "  GET /__sim/health, GET /__sim/state, GET /__sim/done, GET /__sim/calls[?call=C],\n"
    "  GET /__sim/updates, POST /__sim/task?taskId=ID, POST /__sim/inject,\n"
    "  POST /__sim/expire-tokens\n";

// Returns false, leaving *out untouched, when the file cannot be opened. An empty file counts as
// read and gives an empty string.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

// Exit status 2 means a bad command line; 1 means an unreadable or invalid input file, a failed
// Bind or a failed accept loop.
int main(int argc, char** argv) {
  fl::cpsim::CpOptions options;
  // Read before the flags, so a later --secret-key overrides it. A variable that is set but empty
  // is ignored and keeps the default.
  if (const char* sk = std::getenv("CP_SIM_SECRET_KEY"); sk != nullptr && *sk != '\0') {
    options.secret_key = sk;
  }
  std::string scenario_file, key_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances i past the value, so the loop does not take it for an option. Whatever follows is
    // accepted as the value, even text that starts with "--".
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "control-plane-sim: %s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--scenario") {
      scenario_file = value();
    } else if (arg == "--public-key") {
      key_file = value();
    } else if (arg == "--host") {
      options.host = value();
    } else if (arg == "--port") {
      std::string v = value();
      char* end = nullptr;
      // strtol sets errno only on failure, so an old value has to be cleared first.
      errno = 0;
      long port = std::strtol(v.c_str(), &end, 10);
      // end == v.c_str() catches text without digits, *end catches trailing text such as "80x",
      // and errno catches numbers that overflow a long.
      if (errno != 0 || end == v.c_str() || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "control-plane-sim: bad value for --port: %s\n", v.c_str());
        return 2;
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--path") {
      options.path = value();
    } else if (arg == "--access-key") {
      options.access_key = value();
    } else if (arg == "--secret-key") {
      options.secret_key = value();
    } else if (arg == "--no-expiry-check") {
      options.check_expiry = false;
    } else {
      std::fprintf(stderr, "control-plane-sim: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (scenario_file.empty() || key_file.empty()) {
    std::fprintf(stderr, "control-plane-sim: --scenario and --public-key are required\n%s",
                 kUsage);
    return 2;
  }
  // Request paths start with "/" and are compared with this one for equality, so a path without it
  // could never match.
  if (options.access_key.empty() || options.secret_key.empty() || options.path.empty() ||
      options.path[0] != '/') {
    std::fprintf(stderr,
                 "control-plane-sim: the keys must not be empty and the path must start "
                 "with /\n");
    return 2;
  }
  std::string text;
  if (!ReadFile(scenario_file, &text)) {
    std::fprintf(stderr, "control-plane-sim: cannot read %s\n", scenario_file.c_str());
    return 1;
  }
  options.scenario = nlohmann::json::parse(text, nullptr, false);
  if (options.scenario.is_discarded()) {
    std::fprintf(stderr, "control-plane-sim: %s is not JSON\n", scenario_file.c_str());
    return 1;
  }
  // The key text is not examined here; Bind hands it to ControlPlane::Load, and an error there
  // ends the program below.
  if (!ReadFile(key_file, &options.public_key_pem)) {
    std::fprintf(stderr, "control-plane-sim: cannot read %s\n", key_file.c_str());
    return 1;
  }

  // SIGINT and SIGTERM are taken by one thread that stops the server; every
  // other thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to run before the first thread is created, since a thread copies its creator's mask.
  // sigwait also needs the signals blocked, or their default action could end the process first.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Without this, writing to a connection that the client has closed could kill the process; now
  // the write just fails.
  signal(SIGPIPE, SIG_IGN);

  // The server takes its own copy, so options can still be used for the line printed below.
  fl::cpsim::CpServer server(options);
  auto bound = server.Bind();
  if (auto* err = std::get_if<std::string>(&bound)) {
    std::fprintf(stderr, "control-plane-sim: %s\n", err->c_str());
    return 1;
  }
  // The signal set is captured by value, so the detached thread does not depend on main's stack.
  std::thread watcher([signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    // Everything lives in memory; the connection threads, which may sit in
    // kept-alive reads, are not waited for.
    std::fflush(stdout);
    // _Exit skips destructors and exit handlers, so nothing is torn down under the running
    // threads. It need not flush stdio either, hence the fflush before it.
    std::_Exit(0);
  });
  // If Serve returns, main can end without a join; destroying a joinable std::thread would call
  // std::terminate.
  watcher.detach();

  // Prints the port that Bind returned, which differs from options.port when that is 0.
  std::printf("control-plane-sim listening on http://%s:%d (access key %s)\n",
              options.host.c_str(), std::get<int>(bound), options.access_key.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a test waiting for this line
  // could hang.
  std::fflush(stdout);
  // Blocks while serving; a stop by signal leaves through the watcher and does not return here.
  return server.Serve() ? 0 : 1;
}
