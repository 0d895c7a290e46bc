// Fixed limits of the process-wide HTTP transport, and its counters.
//
// The limits are constants of the product; tests shorten the time-outs so a
// stalled peer fails in milliseconds instead of minutes. Counters let tests
// and benchmarks see whether connections are reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace fl::qmx::http {

struct TransportLimits {
  // Opening a connection (name lookup and TLS handshake included).
  std::chrono::milliseconds connect_timeout{30000};
  // From the request being written to the end of the response headers.
  std::chrono::milliseconds response_header_timeout{60000};
  // A read or write that moves no byte for this long fails the exchange.
  std::chrono::milliseconds stall_timeout{600000};
  // Idle connections kept in the pool (all hosts together, so no host ever
  // has more than this many).
  long max_idle_connections = 500;
  // A response whose header block is larger fails.
  size_t max_response_header_bytes = 1 << 20;
  // Response bytes buffered ahead of the reader before the transfer pauses.
  size_t body_buffer_bytes = 1 << 20;
};

// The limits in force.
TransportLimits GetTransportLimits();
// Replaces the limits for exchanges started afterwards. Meant for tests.
void SetTransportLimitsForTesting(const TransportLimits& limits);

struct TransportCounters {
  uint64_t exchanges = 0;        // exchanges that reached the network
  uint64_t new_connections = 0;  // of them, how many opened a connection
  uint64_t pool_flushes = 0;     // times the idle connections were dropped
};

// Process-wide totals since start. Thread-safe.
TransportCounters GetTransportCounters();

}  // namespace fl::qmx::http
