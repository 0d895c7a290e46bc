// Raw signed requests to the tav simulator for its own tests: builds the
// headers a store client sends (Host, x-qmx-date, Content-Length,
// Content-Md5), signs them with the library's "qmx-auth-v1" signer and sends
// them over a plain socket through the fixture, so each test controls every
// byte and can tamper with a request after it was signed.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <string>

#include "qmx/auth/signer.h"
#include "qmx/util/util.h"
#include "qmx/tav_sim_testutil.h"

namespace fl::testing {

struct RawRequest {
  std::string method = "GET";
  std::string path;                           // unescaped, e.g. "/bucket/key"
  std::map<std::string, std::string> params;  // unescaped query parameters
  std::map<std::string, std::string> headers; // lower-case names, signed when x-qmx-*
  std::string body;
  // Signing inputs; empty keys mean "the fixture's".
  std::string ak;
  std::string sk;
  int64_t sign_time = 0;  // 0: now
  bool sign = true;
  bool content_md5 = true;  // add Content-Md5 for a non-empty body
  // Headers changed or added after signing (tampering, unsigned extras).
  std::map<std::string, std::string> after_sign;
};

inline std::string Md5Base64(const std::string& data) {
  return qmx::util::ContentMD5OfBytes(data);
}

inline std::string Md5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Sends `r` to `sim` and returns the answer.
inline SimHttpReply Send(TavSim& sim, RawRequest r) {
  std::map<std::string, std::string> signed_headers = r.headers;
  signed_headers["host"] = sim.host();
  int64_t now = r.sign_time != 0 ? r.sign_time : qmx::util::NowUTCSeconds();
  signed_headers["x-qmx-date"] = qmx::util::FormatISO8601Date(now);
  if (!r.body.empty()) {
    signed_headers["content-length"] = std::to_string(r.body.size());
    if (r.content_md5 && signed_headers.count("content-md5") == 0) {
      signed_headers["content-md5"] = Md5Base64(r.body);
    }
  }
  std::map<std::string, std::string> wire = signed_headers;
  if (r.sign) {
    qmx::auth::QmxCredentials cred{r.ak.empty() ? sim.ak() : r.ak,
                                   r.sk.empty() ? sim.sk() : r.sk, ""};
    qmx::auth::SignOptions opts;
    opts.HeadersToSign = qmx::auth::DEFAULT_HEADERS_TO_SIGN();
    wire["authorization"] = qmx::auth::BuildAuthorization(r.method, r.path, r.params,
                                                          signed_headers, cred, opts, now);
  }
  for (const auto& [k, v] : r.after_sign) wire[k] = v;
  // The fixture writes Host and Content-Length itself, with the same values.
  wire.erase("host");
  wire.erase("content-length");
  std::string target = qmx::util::UriEncode(r.path, false);
  std::string sep = "?";
  for (const auto& [k, v] : r.params) {
    target += sep + qmx::util::UriEncode(k, true) + "=" + qmx::util::UriEncode(v, true);
    sep = "&";
  }
  return sim.Admin(r.method, target, r.body, wire);
}

// The error record of an answer: {code, message, requestId} or null.
inline nlohmann::json ErrorRecord(const SimHttpReply& reply) {
  nlohmann::json j = nlohmann::json::parse(reply.body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

}  // namespace fl::testing
