// The "qmx-auth-v1" signature check of the simulators: the tav store
// simulator and the control-plane simulator verify every signed request with
// it. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>

#include "sim_store.h"

namespace fl::tavsim {

struct SignatureCheck {
  std::string access_key;        // the one accepted access key id
  std::string secret_key;        // its secret
  bool allow_anonymous = false;  // a request without Authorization passes
  bool check_expiry = true;      // refuse signatures outside their window
  int64_t max_clock_skew = 900;  // seconds a signing date may lie ahead
};

// Checks the Authorization header of `req` (decoded path and parameters, as
// the HTTP library parsed them): version, access key, signing date within its
// window, every listed header present, every "x-qmx-" header and "host"
// signed, and the signature itself (compared in constant time). Returns the
// 403 refusal, or nothing when the request passes.
std::optional<StoreError> CheckRequestSignature(const httplib::Request& req,
                                                const SignatureCheck& check);

// Unix seconds of a "YYYY-MM-DDTHH:MM:SSZ" date, or nothing when malformed.
std::optional<int64_t> ParseIsoDate(const std::string& s);

}  // namespace fl::tavsim
