// Process-wide objects of the agent role, built once by StaticVarInit at
// start-up, in this order, and kept until the process ends:
//   1. the plain HTTP client for object-list downloads (DefaultHttpClient);
//   2. DefaultTaskManager (online limit Agent.OnlineTaskMaxNum, the
//      FlowControl quota with the bandwidth already in bytes per second),
//      with the failed-object ledger as its failure observer unless
//      Agent.FailedLedgerMaxMB is 0 or less;
//   3. DefaultAgentGenerator, whose init registers with the control plane.
// Runs on the start-up thread before the agent's loops start.
#pragma once

#include "agent/configure.h"
#include "qmx/http/http.h"
#include "utils/status.h"

namespace fl::agent {

// The agent's object-list (slice) download client: no connection reuse, a
// 2-second connect time-out, no whole-exchange limit; nullptr before
// StaticVarInit. Thread-safe.
qmx::http::Client* DefaultHttpClient();

// Builds the agent's process-wide objects from the validated `cfg` (which
// must live for the rest of the process). Fails with the generator's init
// error; a second call fails.
Status StaticVarInit(const Configure& cfg);

}  // namespace fl::agent
