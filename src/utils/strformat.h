// Printf-style formatting with the verbs this program's messages use:
//   %v %s %d %q %x %X %o %f %e %g %t %c %p and %%, with the flags '-', '+',
//   ' ', '0', '#', a width and a precision ("%5.2f", "%-10s", "%08x").
// %q quotes a text in double quotes with Go-style escapes (\" \\ \n \t \r
// \a \b \f \v; \xNN for other ASCII control bytes and for every byte that
// is not part of a well-formed, shortest-form UTF-8 sequence: overlong forms,
// surrogates, code points above U+10FFFF, truncated sequences and stray
// continuation bytes; \u00NN for the control characters U+0080..U+009F).
// Other well-formed UTF-8 text is kept as it is.
// %#v prints a record through its GoString() member
// ("agent.FlowControlCfg{Qps:1, ...}"), %v / %s through its String() member
// when it has one. A Status prints its text.
// A verb without an argument prints "%!v(MISSING)"; arguments left over are
// appended as "%!(EXTRA <value>, ...)". Thread-safe; allocation only for the
// output and for custom types.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/status.h"

namespace fl {

// One argument of Sprintf, captured by value or by reference for the
// duration of the call only.
class FmtArg {
 public:
  enum class Kind { kInt, kUint, kDouble, kBool, kString, kCustom, kPointer };

  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  FmtArg(T v) : kind_(Kind::kInt), i_(v) {}  // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
             !std::is_same_v<T, char>)
  FmtArg(T v) : kind_(Kind::kUint), u_(v) {}  // NOLINT
  FmtArg(char c) : kind_(Kind::kInt), i_(static_cast<unsigned char>(c)) {}  // NOLINT
  template <typename T>
    requires std::is_enum_v<T>
  FmtArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}  // NOLINT
  FmtArg(double v) : kind_(Kind::kDouble), d_(v) {}                  // NOLINT
  FmtArg(float v) : kind_(Kind::kDouble), d_(v) {}                   // NOLINT
  FmtArg(bool v) : kind_(Kind::kBool), b_(v) {}                      // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}        // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}      // NOLINT
  FmtArg(const char* s) : kind_(Kind::kString), s_(s ? s : "<nil>") {}  // NOLINT
  FmtArg(const void* p) : kind_(Kind::kPointer), p_(p) {}            // NOLINT
  FmtArg(const Status& st) : kind_(Kind::kCustom) {                  // NOLINT
    custom_ = [&st](bool) { return st.ok() ? std::string("<nil>") : st.ToString(); };
  }
  // Records with String() and/or GoString() members.
  template <typename T>
    requires(requires(const T& t) { t.GoString(); } || requires(const T& t) { t.String(); })
  FmtArg(const T& v) : kind_(Kind::kCustom) {  // NOLINT
    custom_ = [&v](bool sharp) -> std::string {
      if constexpr (requires { v.GoString(); } && requires { v.String(); }) {
        return sharp ? std::string(v.GoString()) : std::string(v.String());
      } else if constexpr (requires { v.GoString(); }) {
        return std::string(v.GoString());
      } else {
        return std::string(v.String());
      }
    };
  }

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }
  const void* p() const { return p_; }
  std::string Custom(bool sharp) const { return custom_(sharp); }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
    bool b_;
    const void* p_;
  };
  std::string_view s_;
  std::function<std::string(bool)> custom_;
};

// Formats `format` with `args`.
std::string VSprintf(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VSprintf(format, {});
  } else {
    const FmtArg arr[] = {FmtArg(args)...};
    return VSprintf(format, std::span<const FmtArg>(arr, sizeof...(Args)));
  }
}

// The default text form of one value, as %v prints it.
std::string FormatValue(const FmtArg& arg);

// Go-style double-quoted text of `s` (what %q prints; see above). The result
// is printable ASCII plus well-formed UTF-8 only, so it cannot break a log
// line or smuggle a byte that a lenient reader takes for a quote.
std::string Quote(std::string_view s);

// `url` as log lines and error texts show it: without its query and
// fragment, which may carry a signature or token ("?..." marks a dropped
// query).
std::string UrlForLog(std::string_view url);

}  // namespace fl
