// Request, Response and stream helpers of the HTTP exchange layer.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "qmx/http/http.h"
#include "utils/strformat.h"

namespace fl::qmx::http {

namespace {

bool IsTokenChar(unsigned char c) {
  // RFC 7230 tchar.
  if (std::isalnum(c)) return true;
  // strchr also matches the terminating NUL of its set, so without the second test a zero byte
  // would pass as a token character.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Port from the host text: the digits after the first ":" when they parse,
// else the protocol's default.
int DerivePort(std::string_view protocol, std::string_view host) {
  int port = 0;
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = host.substr(colon + 1);
    int v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Digits count only when they run to the end of the text: "h:9000" gives 9000, while "h:90x"
    // stops early and gets the default.
    if (ec == std::errc() && end == digits.data() + digits.size()) port = v;
  }
  // An explicit ":0" lands here too; with a protocol other than lower-case "http" or "https" the
  // port stays 0.
  if (port == 0) {
    if (protocol == "http") port = 80;
    if (protocol == "https") port = 443;
  }
  return port;
}

}  // namespace

Result<size_t> MemoryReader::Read(char* buf, size_t n) {
  if (closed_) return Status::Error("read on closed body");
  // pos_ never passes the size, so the subtraction cannot wrap; at the end k is 0, which callers
  // take as end of stream.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::string> ReadAll(ReadCloser& r, int64_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = r.Read(buf, sizeof(buf));
    if (!n.ok()) return n.status();
    if (*n == 0) return out;
    out.append(buf, *n);
    // Checked after appending, so up to one buffer beyond the limit is held briefly. With limit
    // 10, 10 bytes pass and 11 fail.
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) {
      return Status::Error(Sprintf("body larger than %d bytes", limit));
    }
  }
}

std::string UriEncode(std::string_view text, bool encode_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Bytes from 0x80 up could be negative as plain char and would index kHex out of range;
    // unsigned, 0xC3 becomes "%C3".
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (c == '/' && !encode_slash)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char ch : name) {
    if (!IsTokenChar(static_cast<unsigned char>(ch))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (upper && c >= 'a' && c <= 'z') ch = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') ch = static_cast<char>(c - 'A' + 'a');
    // Any character but "-" clears the flag, letter or not: "x-1AB" becomes "X-1ab".
    upper = ch == '-';
  }
  return out;
}

void Request::SetEndpoint(std::string_view endpoint) {
  size_t sep = endpoint.find("://");
  if (sep != std::string_view::npos) {
    protocol_ = std::string(endpoint.substr(0, sep));
    host_ = std::string(endpoint.substr(sep + 3));
  } else {
    protocol_ = "http";
    host_ = std::string(endpoint);
  }
  // Needs protocol_ and host_ already set, as both feed the result.
  port_ = DerivePort(protocol_, host_);
}

void Request::SetHost(std::string_view host) {
  host_ = std::string(host);
  // Uses the protocol held now; a later SetProtocol does not derive the port again.
  port_ = DerivePort(protocol_, host_);
}

std::string Request::Endpoint() const {
  if (host_.empty()) return "";
  return protocol_ + "://" + host_;
}

std::string Request::QueryString() const {
  std::string out;
  for (const auto& [name, value] : params_) {
    // Each parameter adds at least "=", so empty text means the first one. The map yields names in
    // sorted order: b="" and a="x y" give "a=x%20y&b=".
    if (!out.empty()) out.push_back('&');
    out += UriEncode(name, true);
    out.push_back('=');
    out += UriEncode(value, true);
  }
  return out;
}

// An absent header and one set to empty text look the same to the caller; Headers() tells them
// apart.
std::string Request::Header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

std::string Request::Param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

std::string Response::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualsFold(k, name)) return v;
  }
  return "";
}

std::map<std::string, std::string> Response::GetHeaders() const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : headers_) out.emplace(k, v);  // emplace keeps the first value
  return out;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace fl::qmx::http
