// A small control-plane peer for the agent's tests, running in the test
// process on a free loopback port (cpp-httplib).
//
//   ControlPlanePeer peer;
//   peer.Answer("listTask", 200, R"({"statusCode":1,"result":[]})");
//   peer.Slice("list_0.txt", "a STANDARD 1\n");      // served at /slices/list_0.txt
//   ... agent calls ...
//   peer.Calls("update")  // every update request, in order
//
// Answers are scripted per call kind ("initialization", "listTask",
// "update", "quit"): a queue of answers used in order, the last one
// repeated. Requests are recorded with their method, query, headers and
// body. Thread-safe.
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fl::testing {

// Plays the control plane over real HTTP: the constructor starts a server on its own thread, and
// requests run Serve or ServeSlice there while the test thread scripts answers and reads back what
// arrived. The two sides meet in the maps at the end of the class, which mu_ guards. Answers and
// slices have to be in place before the agent call that needs them, since a request with nothing
// scripted gets a 404.
class ControlPlanePeer {
 public:
  // Both maps hold one value per name, so a repeated parameter or header leaves the last one seen.
  // Header names are looked up here by exact case, unlike in httplib's own map.
  struct Call {
    std::string method;
    std::map<std::string, std::string> params;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  // How a slice is served.
  enum class SliceMode { kWhole, kChunked, kShort };

  explicit ControlPlanePeer(std::string path = "/ferrolane/agent") : path_(std::move(path)) {
    server_.Post(path_, [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r); });
    server_.Get(path_, [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r); });
    server_.Put(path_, [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r); });
    server_.Get(R"(/slices/(.+))", [this](const httplib::Request& q, httplib::Response& r) {
      ServeSlice(q.matches[1], r);
    });
    // One exchange per connection: stopping the peer never waits for an
    // idle kept-alive connection to time out.
    server_.set_keep_alive_max_count(1);
    // Binding comes before the thread starts, so port_ is final by then and Endpoint() can read it
    // without the lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, which lets the join finish. The join must come before
  // the members are destroyed, because the handlers reach the maps and the mutex through this.
  ~ControlPlanePeer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  ControlPlanePeer(const ControlPlanePeer&) = delete;
  ControlPlanePeer& operator=(const ControlPlanePeer&) = delete;

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& Path() const { return path_; }
  // SliceUrl("a.txt") ends in /slices/a.txt?sig=x; an empty query drops the question mark too. The
  // query plays no part in finding the slice, as the route matches the path alone.
  std::string SliceUrl(const std::string& name, const std::string& query = "sig=x") const {
    return Endpoint() + "/slices/" + name + (query.empty() ? "" : "?" + query);
  }

  // Appends an answer for `kind`.
  void Answer(const std::string& kind, int status, std::string body,
              std::string content_type = "application/json") {
    std::lock_guard<std::mutex> l(mu_);
    // A used answer that was kept as the last one still stands in front: after A is served once,
    // adding B gives A once more and then B. SetAnswer clears the queue, so its answer comes next.
    answers_[kind].push_back(Reply{status, std::move(body), std::move(content_type)});
  }
  // Replaces the answers for `kind` by one.
  void SetAnswer(const std::string& kind, int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[kind].clear();
    answers_[kind].push_back(Reply{status, std::move(body), "application/json"});
  }
  void Slice(const std::string& name, std::string content, SliceMode mode = SliceMode::kWhole) {
    std::lock_guard<std::mutex> l(mu_);
    slices_[name] = {std::move(content), mode};
  }
  std::vector<Call> Calls(const std::string& kind) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = calls_.find(kind);
    // A copy, so the test can walk it while handlers append. Requests that carry none of the four
    // kinds are found under the empty string.
    return it == calls_.end() ? std::vector<Call>() : it->second;
  }
  int SliceGets(const std::string& name) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = slice_gets_.find(name);
    return it == slice_gets_.end() ? 0 : it->second;
  }

 private:
  void Serve(const httplib::Request& q, httplib::Response& r) {
    Call c;
    c.method = q.method;
    for (const auto& [k, v] : q.params) c.params[k] = v;
    for (const auto& [k, v] : q.headers) c.headers[k] = v;
    c.body = q.body;
    std::string kind;
    for (const char* k : {"initialization", "listTask", "update", "quit"}) {
      // There is no break, so when a request has several of these parameters the later kind in the
      // list wins.
      if (q.has_param(k)) kind = k;
    }
    Reply reply{404, "{}", "application/json"};
    {
      // Recording the call and taking its answer under one lock keeps the order of calls equal to
      // the order of answers. Both happen before the reply goes out, so a client that has its
      // answer also finds its call in Calls().
      std::lock_guard<std::mutex> l(mu_);
      calls_[kind].push_back(std::move(c));
      auto it = answers_.find(kind);
      if (it != answers_.end() && !it->second.empty()) {
        reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    r.status = reply.status;
    r.set_content(reply.body, reply.content_type);
  }

  void ServeSlice(const std::string& name, httplib::Response& r) {
    std::pair<std::string, SliceMode> s;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Counted before the lookup, so SliceGets also shows requests for names that get the 404.
      ++slice_gets_[name];
      auto it = slices_.find(name);
      if (it == slices_.end()) {
        r.status = 404;
        r.set_content("no such slice", "text/plain");
        return;
      }
      s = it->second;
    }
    // The providers below run after this function has returned, so they capture their own copy of
    // the content.
    const std::string content = s.first;
    switch (s.second) {
      case SliceMode::kWhole:
        r.set_content(content, "text/plain");
        break;
      case SliceMode::kChunked:
        r.set_chunked_content_provider("text/plain",
                                       [content](size_t offset, httplib::DataSink& sink) {
                                         // The first call, at offset 0, writes everything as one
                                         // chunk; the next finds offset equal to the size and ends
                                         // the body.
                                         if (offset < content.size()) {
                                           sink.write(content.data() + offset,
                                                      content.size() - offset);
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
        break;
      case SliceMode::kShort:
        // Announces the whole length, sends half, then drops the connection.
        r.set_content_provider(content.size(), "text/plain",
                               [content](size_t, size_t, httplib::DataSink& sink) {
                                 // For 10 bytes the header announces 10 and 5 are sent; returning
                                 // false then aborts the response.
                                 sink.write(content.data(), content.size() / 2);
                                 return false;
                               });
        break;
    }
  }

  const std::string path_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Mutable so that the const readers can lock it. It guards the four maps below.
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> answers_;
  std::map<std::string, std::vector<Call>> calls_;
  std::map<std::string, std::pair<std::string, SliceMode>> slices_;
  std::map<std::string, int> slice_gets_;
};

}  // namespace fl::testing
