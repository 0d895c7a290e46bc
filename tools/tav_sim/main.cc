// tav-sim: a local stand-in for the tav object store, for tests, the demo
// and the benchmarks. Prints one line "tav-sim listening on http://HOST:PORT"
// on standard output once it accepts connections, and serves until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim_server.h"

namespace {

// Printed whole to standard output for --help, and appended on standard error to the missing-value
// and unknown-option messages. The flags, defaults and limits in this text are written by hand, so
// a change to the option chain in main needs a matching change here.
constexpr char kUsage[] =
    "usage: tav-sim [options]\n"
    "  --host HOST            address to listen on (default 127.0.0.1)\n"
    "  --port N               port to listen on; 0 picks a free one (default 9720)\n"
    "  --access-key AK        the one accepted access key id (default tavsim-access-key)\n"
    "  --secret-key SK        its secret key (default tavsim-secret-key; the environment\n"
    "                         variable TAV_SIM_SECRET_KEY is read when this flag is absent)\n"
    "  --allow-anonymous      serve requests that carry no Authorization header\n"
    "  --no-expiry-check      accept signatures whatever their date\n"
    "  --data-dir DIR         keep bodies in files under DIR instead of memory\n"
    "  --discard-bodies       keep sizes and digests only (throughput runs; GET fails)\n"
    "  --threads N            connection threads, one per open connection (default 256)\n"
    "  --min-part-size BYTES  smallest part but the last on completion (default 0)\n"
    "  --max-object-size BYTES largest body accepted (default 5 GiB)\n"
    "  --keep-alive-timeout S idle seconds before a connection closes (default 60)\n"
    "  --io-timeout S         seconds one read or write may wait (default 30)\n"
    "Admin interface (unsigned) on the same port:\n"
    "  GET /__sim/health, GET /__sim/state, GET|POST|DELETE /__sim/faults,\n"
    "  GET|DELETE /__sim/requests, POST /__sim/reset, GET /__sim/object?bucket=B&key=K\n";

bool ParseNumber(const char* text, long long min, long long max, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fl::tavsim::SimOptions options;
  // Read before the flags so that --secret-key overrides it. An empty variable counts as absent
  // and leaves the default in place.
  if (const char* sk = std::getenv("TAV_SIM_SECRET_KEY"); sk != nullptr && *sk != '\0') {
    options.secret_key = sk;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read a value as an option.
    // If there is none the process exits with status 2, so callers use *out without a check.
    auto value = [&](const char** out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tav-sim: %s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      *out = argv[++i];
    };
    auto number = [&](long long min, long long max) {
      const char* v = nullptr;
      value(&v);
      long long n = 0;
      if (!ParseNumber(v, min, max, &n)) {
        std::fprintf(stderr, "tav-sim: bad value for %s: %s\n", arg.c_str(), v);
        std::exit(2);
      }
      return n;
    };
    const char* v = nullptr;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--host") {
      value(&v);
      options.host = v;
    } else if (arg == "--port") {
      options.port = static_cast<int>(number(0, 65535));
    } else if (arg == "--access-key") {
      value(&v);
      options.access_key = v;
    } else if (arg == "--secret-key") {
      value(&v);
      options.secret_key = v;
    } else if (arg == "--allow-anonymous") {
      options.allow_anonymous = true;
    } else if (arg == "--no-expiry-check") {
      options.check_expiry = false;
    } else if (arg == "--data-dir") {
      value(&v);
      options.data_dir = v;
      // This flag and --discard-bodies both set the storage, so whichever comes last on the
      // command line decides.
      options.storage = fl::tavsim::BodyStorage::kDataDir;
    } else if (arg == "--discard-bodies") {
      options.storage = fl::tavsim::BodyStorage::kDiscard;
    } else if (arg == "--threads") {
      options.threads = static_cast<int>(number(2, 4096));
    } else if (arg == "--min-part-size") {
      // The bounds are 2^40 bytes (1 TiB) here and 2^42 bytes (4 TiB) for the largest object.
      options.min_part_size = number(0, int64_t{1} << 40);
    } else if (arg == "--max-object-size") {
      options.max_object_size = number(0, int64_t{1} << 42);
    } else if (arg == "--keep-alive-timeout") {
      options.keep_alive_timeout_sec = static_cast<int>(number(1, 3600));
    } else if (arg == "--io-timeout") {
      options.io_timeout_sec = static_cast<int>(number(1, 3600));
    } else {
      std::fprintf(stderr, "tav-sim: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // Checked after the loop so that the final values count, whether they come from a default, the
  // environment or a flag. It applies with --allow-anonymous too.
  if (options.access_key.empty() || options.secret_key.empty()) {
    std::fprintf(stderr, "tav-sim: the access key and the secret key must not be empty\n");
    return 2;
  }

  // SIGINT and SIGTERM are taken by one thread that stops the server; every
  // other thread inherits the blocked mask.
  sigset_t signals;
  // This must come before the first thread is started, because a thread copies the mask of its
  // creator. sigwait also needs the signals blocked, or their default action would end the
  // process.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  fl::tavsim::SimServer server(options);
  auto bound = server.Bind();
  if (auto* err = std::get_if<std::string>(&bound)) {
    std::fprintf(stderr, "tav-sim: %s\n", err->c_str());
    return 1;
  }
  std::thread watcher([&server, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.Stop();
  });
  watcher.detach();

  std::printf("tav-sim listening on http://%s:%d (access key %s)\n", options.host.c_str(),
              std::get<int>(bound), options.access_key.c_str());
  // Standard output is block-buffered when it is a pipe, so without the flush a parent waiting for
  // this line would not see it. The socket is already listening, so clients may connect before
  // Serve starts accepting.
  std::fflush(stdout);
  bool ok = server.Serve();
  return ok ? 0 : 1;
}
