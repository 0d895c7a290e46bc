// http-source-sim: a real HTTP/1.1 server standing in for a plain HTTP(S)
// object source, with the faults such sources show.
//
//   http-source-sim [--host 127.0.0.1] [--port 0]
//                   [--last-modified "Sat, 01 Jan 2022 00:00:00 GMT"]
//
// First line on standard output: "http-source-sim listening on
// http://HOST:PORT". Stops on SIGINT/SIGTERM.
//
// Objects are generated, not stored: GET /obj/<size>/<name> answers <size>
// bytes whose byte i is byte (i % 8) of SplitMix64(FNV-1a(name) + i / 8)
// (little-endian), so any client can compute the expected content. Every
// answer carries "Last-Modified". Query parameters select behaviour:
//   md5=1          also send "Content-Md5" (base64 MD5 of the whole object)
//   status=N       answer status N with a small HTML error page instead
//   status_after=K with status=N: the first K requests for this exact
//                  target succeed, later ones answer N
//   redirects=N    answer 302 to the same URL with redirects=N-1 first
//   delay_ms=N     wait N milliseconds (at most 60000) before answering, as
//                  a slow server does
//   mode=...       how a "Range: bytes=a-b" request is answered:
//     (none)       206 with exactly bytes a..b and "Content-Range"
//     ignore-range 200 with the whole object, as servers without range
//                  support do
//     truncate     declares the full length, sends half of it, then closes
//                  (with chunked=1 a whole-object answer is cut the same
//                  way without declaring a length)
//     chunked      no Content-Length (chunked), otherwise as normal
//     wrong-range  206 with bytes a+1..b+1 and a matching "Content-Range"
//     short        206 with bytes a..b-1 (honest length, one byte short)
//     long         206 with bytes a..b+1 declared as "bytes a-b/size"
//   chunked=1      no Content-Length with any mode (e.g. mode=long&chunked=1)
// Admin (same port): GET /__sim/health; GET /__sim/requests (JSON list of
// {method, target, range, connection}); DELETE /__sim/requests.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

uint64_t SplitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Writes bytes [offset, offset + n) of the object with seed `seed`.
void Fill(uint64_t seed, int64_t offset, char* out, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const uint64_t i = static_cast<uint64_t>(offset) + k;
    out[k] = static_cast<char>(SplitMix64(seed + i / 8) >> (8 * (i % 8)));
  }
}

std::string Base64Md5Of(uint64_t seed, int64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(1 << 16);
  for (int64_t off = 0; off < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(size - off, static_cast<int64_t>(buf.size())));
    Fill(seed, off, buf.data(), n);
    EVP_DigestUpdate(ctx, buf.data(), n);
    off += static_cast<int64_t>(n);
  }
  unsigned char md[16];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  unsigned char out[32];
  EVP_EncodeBlock(out, md, 16);
  return std::string(reinterpret_cast<char*>(out), 24);
}

struct Logged {
  std::string method, target, range, connection;
};

std::mutex g_log_mu;
std::vector<Logged> g_log;
std::map<std::string, int> g_served;  // requests per target, for status_after
httplib::Server* g_server = nullptr;

void OnSignal(int) {
  if (g_server != nullptr) g_server->stop();
}

// Streams bytes [from, from + n) of the object; with `cut`, stops after
// `cut` bytes and fails the transfer (the connection is closed).
void Provide(httplib::Response& res, uint64_t seed, int64_t from, int64_t n, int64_t declared,
             bool chunked, int64_t cut = -1) {
  auto write = [seed, from, n, cut](size_t offset, httplib::DataSink& sink) {
    const int64_t limit = cut >= 0 ? std::min(cut, n) : n;
    if (static_cast<int64_t>(offset) >= limit) return cut < 0 ? true : false;
    char buf[65536];
    size_t k = static_cast<size_t>(
        std::min<int64_t>(limit - static_cast<int64_t>(offset), static_cast<int64_t>(sizeof buf)));
    Fill(seed, from + static_cast<int64_t>(offset), buf, k);
    return sink.write(buf, k);
  };
  if (chunked) {
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(
        "application/octet-stream", [write, sent, n, cut](size_t, httplib::DataSink& sink) {
          const int64_t limit = cut >= 0 ? std::min(cut, n) : n;
          if (static_cast<int64_t>(*sent) >= limit) {
            if (cut >= 0) return false;  // cut: no last chunk, the connection closes
            sink.done();
            return true;
          }
          size_t before = *sent;
          bool ok = write(before, sink);
          *sent =
              static_cast<size_t>(std::min<int64_t>(limit, static_cast<int64_t>(before) + 65536));
          return ok;
        });
    return;
  }
  res.set_content_provider(
      static_cast<size_t>(declared), "application/octet-stream",
      [write](size_t offset, size_t, httplib::DataSink& sink) { return write(offset, sink); });
}

bool ParseRange(const std::string& h, int64_t size, int64_t& a, int64_t& b) {
  if (h.rfind("bytes=", 0) != 0) return false;
  std::string ranges_text = h.substr(6);
  size_t dash = ranges_text.find('-');
  if (dash == std::string::npos || dash == 0 || ranges_text.find(',') != std::string::npos)
    return false;
  a = std::strtoll(ranges_text.substr(0, dash).c_str(), nullptr, 10);
  b = dash + 1 < ranges_text.size()
          ? std::strtoll(ranges_text.substr(dash + 1).c_str(), nullptr, 10)
          : size - 1;
  b = std::min(b, size - 1);
  return a >= 0 && a <= b;
}

void ServeObject(const httplib::Request& req, httplib::Response& res,
                 const std::string& last_modified) {
  // /obj/<size>/<name>
  const std::string rest = req.path.substr(5);
  size_t slash = rest.find('/');
  if (slash == std::string::npos) {
    res.status = 400;
    res.set_content("bad object path\n", "text/plain");
    return;
  }
  const int64_t size = std::strtoll(rest.substr(0, slash).c_str(), nullptr, 10);
  const std::string name = rest.substr(slash + 1);
  const uint64_t seed = Fnv1a(name);
  const std::string mode = req.get_param_value("mode");
  if (req.has_param("delay_ms")) {
    const long ms = std::clamp(std::atol(req.get_param_value("delay_ms").c_str()), 0L, 60000L);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (req.has_param("redirects")) {
    int left = std::atoi(req.get_param_value("redirects").c_str());
    if (left > 0) {
      std::string target = req.path + "?";
      for (const auto& [k, v] : req.params) {
        if (k == "redirects") continue;
        target += k + "=" + v + "&";
      }
      target += "redirects=" + std::to_string(left - 1);
      res.set_redirect(target, 302);
      return;
    }
  }
  res.set_header("Last-Modified", last_modified);
  bool fail = req.has_param("status");
  if (fail && req.has_param("status_after")) {
    // The first N requests for this target succeed.
    std::lock_guard<std::mutex> lock(g_log_mu);
    fail = ++g_served[req.target] > std::atoi(req.get_param_value("status_after").c_str());
  }
  if (fail) {
    res.status = std::atoi(req.get_param_value("status").c_str());
    res.set_content("<html><body>error " + std::to_string(res.status) + "</body></html>\n",
                    "text/html");
    return;
  }
  if (req.get_param_value("md5") == "1") res.set_header("Content-Md5", Base64Md5Of(seed, size));
  const bool chunked = mode == "chunked" || req.get_param_value("chunked") == "1";
  int64_t a = 0, b = 0;
  const std::string range = req.get_header_value("Range");
  if (range.empty() || mode == "ignore-range" || !ParseRange(range, size, a, b)) {
    res.status = 200;
    if (mode == "truncate") {
      Provide(res, seed, 0, size, size, chunked, size / 2);
    } else if (size == 0 && !chunked) {
      res.set_content("", "application/octet-stream");
    } else {
      Provide(res, seed, 0, size, size, chunked);
    }
    return;
  }
  res.status = 206;
  int64_t from = a, to = b;
  if (mode == "wrong-range") {
    from = std::min(a + 1, size - 1);
    to = std::min(b + 1, size - 1);
  } else if (mode == "short" && to > from) {
    to -= 1;
  } else if (mode == "long") {
    to = std::min(b + 1, size - 1);
  }
  const int64_t n = to - from + 1;
  const int64_t shown_to = mode == "long" ? b : to;
  res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(shown_to) +
                                      "/" + std::to_string(size));
  if (mode == "truncate") {
    Provide(res, seed, from, n, n, false, n / 2);
  } else {
    Provide(res, seed, from, n, n, chunked);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string last_modified = "Sat, 01 Jan 2022 00:00:00 GMT";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") {
      host = next();
    } else if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--last-modified") {
      last_modified = next();
    } else if (a == "--help" || a == "-h") {
      std::cout << "usage: http-source-sim [--host H] [--port P] [--last-modified TEXT]\n";
      return 0;
    } else {
      std::cerr << "unknown flag " << a << "\n";
      return 2;
    }
  }
  httplib::Server server;
  g_server = &server;
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // Ranges are answered by the handlers themselves, faults included.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (req.path.rfind("/__sim/", 0) != 0) {
      std::lock_guard<std::mutex> lock(g_log_mu);
      if (g_log.size() < 100000) {
        g_log.push_back({req.method, req.target, req.get_header_value("Range"),
                         req.get_header_value("Connection")});
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/__sim/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  server.Get("/__sim/requests", [](const httplib::Request&, httplib::Response& res) {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard<std::mutex> lock(g_log_mu);
    for (const Logged& l : g_log) {
      list.push_back({{"method", l.method},
                      {"target", l.target},
                      {"range", l.range},
                      {"connection", l.connection}});
    }
    res.set_content(nlohmann::json{{"requests", list}}.dump(), "application/json");
  });
  server.Delete("/__sim/requests", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(g_log_mu);
    g_log.clear();
    res.status = 204;
  });
  server.Get(R"(/obj/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    ServeObject(req, res, last_modified);
  });
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  if (port == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "cannot listen on " << host << "\n";
    return 1;
  }
  std::cout << "http-source-sim listening on http://" << host << ":" << port << std::endl;
  server.listen_after_bind();
  return 0;
}
