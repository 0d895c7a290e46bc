// Options, limits and counters of the HTTP clients.
//
// Every `Client` (see http.h) has its own options, fixed when it is made,
// and its own counters. The limits are constants of the product; tests
// shorten the time-outs so a stalled peer fails in milliseconds instead of
// minutes. Counters let tests and benchmarks see whether connections are
// reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace fl::qmx::http {

struct TransportLimits {
  // Opening a connection (name lookup and TLS handshake included).
  std::chrono::milliseconds connect_timeout{30000};
  // From the request being written to the end of the response headers.
  // 0: no such limit.
  std::chrono::milliseconds response_header_timeout{60000};
  // A read or write that moves no byte for this long fails the exchange.
  std::chrono::milliseconds stall_timeout{600000};
  // Idle connections kept per host (scheme, host, port and proxy).
  long max_idle_connections = 500;
  // Idle connections kept by one client, all hosts together: a connection
  // coming back to a full pool closes the one idle longest. The sample
  // worker runs 16 transfers of up to 4 parts each, 64 reads at once
  // against one source; a client that needs more says so.
  long max_idle_connections_per_client = 64;
  // A connection idle this long is closed by the process's reaper (see
  // SetIdleReapIntervalForTesting) and is never reused.
  std::chrono::milliseconds idle_timeout{1200000};
  // A response whose header block is larger fails.
  size_t max_response_header_bytes = 1 << 20;
  // Response bytes buffered ahead of the reader before the transfer pauses.
  // One libcurl chunk: a reader that reads into its own buffer gets the
  // bytes straight from the transfer, and the socket buffers keep the peer
  // streaming while the transfer waits; a larger allowance only made every
  // response in flight hold (and copy twice) up to this much more.
  size_t body_buffer_bytes = 64 << 10;
};

// The policy of one client.
struct ClientOptions {
  // false: a 3xx answer is itself the result. true: 301/302/303/307/308
  // with a Location are followed, at most `max_redirects` in a row (a
  // 301/302/303 repeats the request without its body, as a GET unless it
  // was a GET or HEAD; a 307/308 of a request with a body is not followed).
  bool follow_redirects = true;
  int max_redirects = 10;
  // false: no connection is kept or reused; every exchange opens its own
  // and asks the peer to close it ("Connection: close").
  bool reuse_connections = true;
  // Drop this client's idle connections after a transport error and after
  // a PUT or POST answered with 400 or above.
  bool drop_idle_after_failure = true;
  // Whole-exchange limit of requests that set none themselves
  // (Request::Timeout() <= 0). 0: none.
  std::chrono::milliseconds overall_timeout{0};
  TransportLimits limits;
};

// The limits of the store library's process-wide client (before
// InitClient, the ones it will start with: the defaults above, but 500 idle
// connections per client as per host).
TransportLimits GetTransportLimits();
// Replaces those limits for exchanges started afterwards. Meant for tests.
void SetTransportLimitsForTesting(const TransportLimits& limits);

struct TransportCounters {
  uint64_t exchanges = 0;         // exchanges that got their response headers
  uint64_t new_connections = 0;   // of them, how many opened a connection
  uint64_t pool_flushes = 0;      // times the idle connections were dropped
  uint64_t resends_refused = 0;   // exchanges failed rather than sent twice
  uint64_t idle_connections = 0;  // connections idle in the pool now
  uint64_t handles_made = 0;      // transfers (libcurl handle pairs) set up
  uint64_t idle_closed = 0;       // idle connections closed: by age, by their
                                  // peer, or over the per-client bound
};

// One thread per process closes idle connections in the background: it
// wakes every interval (5 seconds unless set here) and, in the pool of
// every live client, closes the connections idle for longer than their
// client's idle_timeout and those with anything to read, which on an idle
// HTTP/1.1 connection means the peer closed it (or broke the protocol).
// Spare handles of clients without reuse go by age too. A new interval
// takes effect at once: the reaper makes a round and then waits the new
// interval. Meant for tests; thread-safe.
void SetIdleReapIntervalForTesting(std::chrono::milliseconds interval);

// Totals of the store library's process-wide client since InitClient
// (zeros before). Thread-safe.
TransportCounters GetTransportCounters();

}  // namespace fl::qmx::http
