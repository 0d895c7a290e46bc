/*
 * Builds text from a printf-style format and typed arguments, with mistakes shown in the output,
 * as Go's fmt does, instead of failing. VSprintf walks the format once, collects flags, width and
 * precision in a Flags, converts the next argument by its kind first and the verb second, and lets
 * Pad bring the result to the width. IntText and DoubleText produce the number forms, and Quote
 * the escaped form behind %q. FormatValue gives the default form, used for pointers and for
 * arguments left over at the end. UrlForLog is separate and only shortens a URL.
 */
#include "utils/strformat.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace fl {
namespace {

struct Flags {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  // -1 means not given: such a width never pads, and such a precision lets each conversion use its
  // own default.
  int width = -1;
  int precision = -1;
};

// Width is counted in bytes, so text with multi-byte characters gets less fill than its visible
// length suggests. Left alignment wins over zero fill, and zero fill applies only to numbers:
// "-42" in width 6 becomes "-00042", while a string is filled with spaces.
void Pad(std::string& out, std::string_view body, const Flags& sp, bool numeric) {
  int len = static_cast<int>(body.size());
  if (sp.width <= len) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - len);
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after a sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string IntText(const FmtArg& a, char verb, const Flags& sp) {
  bool neg = false;
  uint64_t mag;
  if (a.kind() == FmtArg::Kind::kInt) {
    neg = a.i() < 0;
    // Negates in unsigned arithmetic, because the smallest int64_t has no positive counterpart and
    // negating it directly would overflow.
    mag = neg ? (~static_cast<uint64_t>(a.i()) + 1) : static_cast<uint64_t>(a.i());
  } else {
    mag = a.u();
  }
  int base = 10;
  const char* digits = "0123456789abcdef";
  if (verb == 'x') base = 16;
  if (verb == 'X') {
    base = 16;
    digits = "0123456789ABCDEF";
  }
  if (verb == 'o') base = 8;
  if (verb == 'b') base = 2;
  // Digits are written backwards into a fixed buffer (64 binary digits at most).
  char buf[64];
  size_t pos = sizeof buf;
  // The body runs before the test so that zero still yields one digit.
  do {
    buf[--pos] = digits[mag % base];
    mag /= base;
  } while (mag);
  std::string_view body(buf + pos, sizeof buf - pos);
  size_t zeros = 0;
  // Precision is the minimum number of digits: 42 with %.5d gives "00042".
  if (sp.precision >= 0 && static_cast<size_t>(sp.precision) > body.size()) {
    zeros = static_cast<size_t>(sp.precision) - body.size();
  }
  std::string prefix;
  if (neg) {
    prefix = "-";
  } else if (sp.plus) {
    prefix = "+";
  } else if (sp.space) {
    prefix = " ";
  }
  // The base prefix goes after the sign, so -255 with %#x gives "-0xff".
  if (sp.sharp && base == 16) prefix += (verb == 'X' ? "0X" : "0x");
  // Octal needs no extra "0" when the digits already begin with one, either from a zero value or
  // from precision fill.
  if (sp.sharp && base == 8 && body[0] != '0' && zeros == 0) prefix += "0";
  std::string d;
  d.reserve(prefix.size() + zeros + body.size());
  d.append(prefix);
  d.append(zeros, '0');
  d.append(body);
  return d;
}

std::string DoubleText(double v, char verb, const Flags& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  // Holds a C format assembled from the flags, at most `%+ #.*g` plus the terminator, which is 8
  // bytes. The '*' takes the precision as an argument of snprintf.
  char f[16];
  char* p = f;
  *p++ = '%';
  if (sp.plus) *p++ = '+';
  if (sp.space) *p++ = ' ';
  if (sp.sharp) *p++ = '#';
  *p++ = '.';
  *p++ = '*';
  *p++ = (verb == 'v') ? 'g' : verb;
  *p = 0;
  int prec = sp.precision;
  // 17 significant digits are enough to restore any double; for the other verbs the default is C's
  // 6.
  if (prec < 0) prec = (verb == 'v' || verb == 'g' || verb == 'G') ? 17 : 6;
  char buf[512];
  if (verb == 'v' && sp.precision < 0) {
    // Shortest text that reads back to the same value, like Go's %v.
    for (int pr = 1; pr <= 17; ++pr) {
      // Tries growing precision until the text parses back to v: 0.5 stops at one digit, while
      // 0.25 needs two because one digit gives 0.2.
      std::snprintf(buf, sizeof buf, "%.*g", pr, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
  }
  std::snprintf(buf, sizeof buf, f, prec, v);
  return buf;
}

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4 bytes), or 0
// when the bytes there are not one: overlong forms, UTF-16 surrogates
// (U+D800..U+DFFF), code points above U+10FFFF, truncated sequences and
// stray continuation bytes all give 0. The ranges of the second byte are
// those of the Unicode standard's table of well-formed byte sequences.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = at(0);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;  // below: overlong
    if (c == 0xed) hi = 0x9f;  // above: surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;  // below: overlong
    if (c == 0xf4) hi = 0x8f;  // above: beyond U+10FFFF
  } else {
    return 0;
  }
  // Must come before any read past the first byte, since `at` does no bounds check.
  if (s.size() - i < n) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((at(k) & 0xc0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Each `continue` here moves on to the next byte of the string; only the default case falls
    // out to the tests below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x80 && c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const size_t n = c < 0x80 ? 0 : Utf8SequenceLength(s, i);
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      // U+0080..U+009F are control characters (some terminals act on them).
      const unsigned char cp = static_cast<unsigned char>(s[i + 1]);
      out += "\\u00";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 15]);
      ++i;
    } else if (n > 0) {
      out.append(s.substr(i, n));
      // The loop's own increment accounts for the remaining byte.
      i += n - 1;
    } else {
      // A control byte, or one byte that does not begin a well-formed
      // sequence; what follows it is looked at afresh.
      out += "\\x";
      // A cut-off sequence such as e2 82 comes out as \xe2\x82, one byte per pass.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatValue(const FmtArg& a) {
  Flags sp;
  switch (a.kind()) {
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint: return IntText(a, 'd', sp);
    case FmtArg::Kind::kDouble: return DoubleText(a.d(), 'v', sp);
    case FmtArg::Kind::kBool: return a.b() ? "true" : "false";
    case FmtArg::Kind::kString: return std::string(a.s());
    case FmtArg::Kind::kCustom: return a.Custom(false);
    case FmtArg::Kind::kPointer: {
      char buf[32];
      // The look of %p is up to the C library, so this text may differ between platforms.
      std::snprintf(buf, sizeof buf, "%p", a.p());
      return buf;
    }
  }
  return {};
}

std::string VSprintf(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    Flags sp;
    // Flags may come in any order. A leading 0 is taken here as a flag, so "%08d" reads as zero
    // fill with width 8.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else if (c == '#') sp.sharp = true;
      else break;
    }
    auto read_num = [&](int& dst) {
      if (i < n && format[i] == '*') {
        ++i;
        // A '*' uses up an argument only if it is a signed integer. Otherwise the setting keeps
        // its default and the argument stays for the verb.
        if (argi < args.size() && args[argi].kind() == FmtArg::Kind::kInt) {
          dst = static_cast<int>(args[argi++].i());
        }
        return;
      }
      int v = -1;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (format[i] - '0');
        // The cap keeps v * 10 from overflowing on a long run of digits and limits how much fill a
        // format can request.
        if (v > 100000) v = 100000;
        ++i;
      }
      dst = v;
    };
    read_num(sp.width);
    if (i < n && format[i] == '.') {
      ++i;
      read_num(sp.precision);
      // A dot without digits means precision 0, as in C; a negative value taken from '*' ends up
      // the same.
      if (sp.precision < 0) sp.precision = 0;
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      // The scan goes on, so the rest of the format is still printed: "%d b" without arguments
      // gives "%!d(MISSING) b".
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    std::string body;
    // Tells Pad whether zero fill is allowed.
    bool numeric = false;
    switch (a.kind()) {
      case FmtArg::Kind::kInt:
      case FmtArg::Kind::kUint:
        if (verb == 'c') {
          body.push_back(static_cast<char>(a.kind() == FmtArg::Kind::kInt ? a.i() : a.u()));
        } else if (verb == 'q') {
          body = Quote(std::string(1, static_cast<char>(a.i())));
          // Swaps the outer double quotes for single ones to form a character literal: 65 gives
          // 'A' and 10 gives '\n'.
          body.front() = body.back() = '\'';
        } else if (verb == 'f' || verb == 'e' || verb == 'g') {
          body = DoubleText(a.kind() == FmtArg::Kind::kInt ? static_cast<double>(a.i())
                                                           : static_cast<double>(a.u()),
                            verb, sp);
          numeric = true;
        } else {
          char v = (verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') ? verb : 'd';
          body = IntText(a, v, sp);
          numeric = true;
        }
        break;
      case FmtArg::Kind::kDouble:
        if (verb == 'd' || verb == 's' || verb == 'q') {
          // These verbs do not fit a double, so the mismatch is spelled out: 1.5 with %d gives
          // "%!d(float64=1.5)".
          body = "%!" + std::string(1, verb) + "(float64=" + DoubleText(a.d(), 'v', Flags{}) + ")";
        } else {
          body = DoubleText(a.d(), (verb == 'f' || verb == 'e' || verb == 'g' || verb == 'E' ||
                                    verb == 'G' || verb == 'F')
                                       ? verb
                                       : 'v',
                            sp);
          numeric = true;
        }
        break;
      case FmtArg::Kind::kBool:
        body = a.b() ? "true" : "false";
        break;
      case FmtArg::Kind::kString: {
        std::string_view s = a.s();
        if (verb == 'q' || (verb == 'v' && sp.sharp)) {
          body = Quote(s);
        } else if (verb == 'x' || verb == 'X') {
          const char* hx = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          // Reading the bytes as unsigned keeps values from 0x80 up from becoming negative
          // indexes.
          for (unsigned char c : s) {
            body.push_back(hx[c >> 4]);
            body.push_back(hx[c & 15]);
          }
        } else {
          // For text, precision is a maximum length in bytes, so a cut can fall inside a
          // multi-byte character.
          if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < s.size()) {
            s = s.substr(0, static_cast<size_t>(sp.precision));
          }
          body.assign(s);
        }
        break;
      }
      case FmtArg::Kind::kCustom:
        body = a.Custom(verb == 'v' && sp.sharp);
        if (verb == 'q') body = Quote(body);
        break;
      case FmtArg::Kind::kPointer:
        body = FormatValue(a);
        break;
    }
    Pad(out, body, sp, numeric);
  }
  // Unused arguments are listed at the end: "%d" with 1 and 2 gives "1%!(EXTRA 2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += FormatValue(args[k]);
    }
    out += ")";
  }
  return out;
}

std::string UrlForLog(std::string_view url) {
  // Whichever mark comes first decides: "/a?k=v" becomes "/a?...", showing that a query was there
  // without its contents, while "/a#x?y" becomes just "/a".
  size_t cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut)) + (url[cut] == '?' ? "?..." : "");
}

}  // namespace fl
