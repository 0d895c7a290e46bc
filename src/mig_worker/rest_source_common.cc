/*
 * Checks what goes into and comes out of REST calls to object stores. Before a request, the
 * endpoint string is split and validated, and the bucket and key are tested for presence. After
 * it, a failed answer has its body read, closed and searched for an XML error, with the HTTP
 * status choosing the ErrorCode, while a ranged answer is judged by status and headers alone, its
 * body left unread.
 */
#include "mig_worker/rest_source_common.h"

#include <cctype>
#include <pugixml.hpp>

#include "mig_worker/data_source.h"
#include "utils/strformat.h"

namespace fl::mig_worker {
namespace {

constexpr int64_t kMaxErrorBody = 64 << 10;

bool IsIpv4(std::string_view h) {
  int dots = 0, digits = 0;
  for (char c : h) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

}  // namespace

Result<RestEndpoint> ParseRestEndpoint(std::string_view endpoint) {
  auto bad = [&](std::string_view why) {
    return Status::Error(ErrorCode::kInvalidArgument,
                         Sprintf("parse endpoint %q: %s", endpoint, why));
  };
  RestEndpoint ep;
  std::string_view rest = endpoint;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    std::string scheme(rest.substr(0, sep));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return bad("unsupported scheme");
    ep.scheme = scheme;
    rest = rest.substr(sep + 3);
  } else {
    ep.scheme = "https";
  }
  // Just one slash is dropped, so "host//" still holds one and is refused by the character loop.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return bad("missing host");
  for (char c : rest) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return bad("the host may not hold a path, query, user or special character");
    }
  }
  std::string_view name = rest;
  std::string_view port;
  // A bracketed literal is split at its bracket because its own colons would be taken for the port
  // separator. Without brackets the first colon splits, so "::1" leaves an empty name and is
  // refused as a missing host.
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
    name = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("malformed host");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
    ep.ip_literal = true;
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    name = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return bad("empty port");
  }
  if (name.empty()) return bad("missing host");
  if (!port.empty()) {
    // Five digits keep n at 99999 or less, so the int cannot overflow before the range test below.
    if (port.size() > 5) return bad("invalid port");
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad("invalid port");
      n = n * 10 + (c - '0');
    }
    if (n <= 0 || n > 65535) return bad("invalid port");
  }
  if (!ep.ip_literal) ep.ip_literal = IsIpv4(name);
  ep.host.assign(rest);
  for (char& c : ep.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ep;
}

ErrorCode CodeOfHttpStatus(int status) {
  if (status == 404) return ErrorCode::kNotFound;
  if (status == 401 || status == 403) return ErrorCode::kPermissionDenied;
  if (status >= 500) return ErrorCode::kUnavailable;
  if (status >= 400) return ErrorCode::kInvalidArgument;
  return ErrorCode::kUnknown;
}

Status CheckObjectNames(const std::string& bucket, const std::string& key) {
  if (bucket.empty() || key.empty()) {
    return Status::Error(ErrorCode::kInvalidArgument, "bucket and object name must be given");
  }
  return Status::OK();
}

Status XmlServiceError(qmx::http::Response& res, std::string_view request_id_header) {
  std::string code, message, request_id;
  if (res.Body()) {
    Result<std::string> body = qmx::http::ReadAll(*res.Body(), kMaxErrorBody);
    res.Body()->Close();
    pugi::xml_document doc;
    // A failed read, an empty body or malformed XML is no error of its own: the strings stay empty
    // and the fallbacks below fill them. pugixml also gives empty strings for a missing node, so
    // an absent <Error> needs no test.
    if (body.ok() && !body->empty() && doc.load_buffer(body->data(), body->size())) {
      pugi::xml_node err = doc.child("Error");
      code = err.child_value("Code");
      message = err.child_value("Message");
      request_id = err.child_value("RequestId");
    }
  }
  if (request_id.empty()) request_id = res.GetHeader(request_id_header);
  std::string status_text = res.StatusText();
  if (code.empty()) code = status_text;
  if (message.empty()) message = "http status " + status_text;
  return Status::ServiceError(std::move(code), std::move(message), std::move(request_id),
                              res.StatusCode(), CodeOfHttpStatus(res.StatusCode()));
}

Status CheckRangeAnswer(const qmx::http::Response& res, int64_t start, int64_t end,
                        std::string_view object) {
  const std::string content_range = res.GetHeader("Content-Range");
  // For start 0 and end 99 the prefix is "bytes 0-99/", which accepts "bytes 0-99/5000". Without
  // the closing slash a prefix "bytes 0-99" would also accept "bytes 0-999/5000".
  if (res.StatusCode() == 206 &&
      (content_range.empty() || content_range.starts_with(Sprintf("bytes %d-%d/", start, end)))) {
    return Status::OK();
  }
  if (res.StatusCode() == 200 && start == 0) return Status::OK();
  return Status::Error(
      ErrorCode::kInvalidArgument,
      Sprintf("source object: %s answered Range %s with http status %s%s", object,
              RangeText(start, end), res.StatusText(),
              content_range.empty() ? std::string() : ", Content-Range " + content_range));
}

Result<int64_t> ParseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return Status::Error(ErrorCode::kInvalidArgument, Sprintf("parsing %q: invalid syntax", text));
  }
  uint64_t v = 0;
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return Status::Error(ErrorCode::kInvalidArgument,
                           Sprintf("parsing %q: invalid syntax", text));
    }
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never passes the limit. For a positive number the limit ends
    // in 807: with v = 922337203685477580, the digit 7 gives a bound equal to v and is taken,
    // while 8 gives a bound one lower and is refused. The negative limit is one higher and takes
    // that 8.
    if (v > (limit - d) / 10) {
      return Status::Error(ErrorCode::kInvalidArgument,
                           Sprintf("parsing %q: value out of range", text));
    }
    v = v * 10 + d;
  }
  // INT64_MIN is returned directly because its magnitude does not fit a positive int64_t that
  // could be negated.
  if (negative) return v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

}  // namespace fl::mig_worker
