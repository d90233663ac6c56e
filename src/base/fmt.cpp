/*
 * Formats values into a std::string with printf-style verbs and flags. Format walks the format
 * string and parses each directive's flags, explicit [n] argument indices, and width and precision
 * (written out or taken from a `*` argument) into a FmtSpec. It then hands each Arg to a Printer,
 * which dispatches on the argument's kind and the verb. The Printer appends to the caller's
 * buffer, and where a flag must not apply it saves, changes and restores fields of its spec (zero,
 * sharp, verb), so nested calls never leak state. Bad verbs and missing, extra or misindexed
 * arguments show up inline as "%!" markers, and %w arguments are collected as wrapped errors when
 * the caller passes a vector.
 */
#include "base/fmt.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/ftoa.h"
#include "base/quote.h"
#include "base/utf8.h"

// The behaviour follows Go's fmt (print.go, format.go): the comments name the Go function each
// part mirrors, so the two can be compared line by line. Quoting and number conversion, Go's
// strconv, live in quote.cpp and ftoa.cpp.

namespace nyx {

namespace {

using fmt_detail::Arg;
using fmt_detail::ArgKind;

using utf8::AppendRune;
using utf8::Decoded;
using utf8::DecodeRune;
using utf8::kMaxRune;
using utf8::kRuneError;
using utf8::RuneCount;

// Indices 0 to 15 are digit values; index 16 holds the 'x' or 'X' that follows the leading 0 in
// prefixed hex output.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// The printer: Go's fmt (format.go) and pp (print.go) for one argument.

bool IsNilArg(const Arg& a) {
  // A null pointer or a nil Error prints as "<nil>" in %T, bad-verb and extra-argument output, in
  // place of a type name and value.
  return (a.kind == ArgKind::Pointer && a.p == nullptr) ||
         (a.kind == ArgKind::Error && a.err->IsNil());
}

std::string ArgTypeName(const Arg& a) {
  // A type_name callback supplied with the argument takes precedence over the names derived from
  // its kind; otherwise Int with bits 32 gives "int32".
  if (a.type_name != nullptr) return a.type_name();
  switch (a.kind) {
    case ArgKind::Int: return fmt_detail::IntTypeName(true, a.bits);
    case ArgKind::Uint: return fmt_detail::IntTypeName(false, a.bits);
    // Any bits value other than 32 is named float64.
    case ArgKind::Float: return a.bits == 32 ? "float32" : "float64";
    case ArgKind::Bool: return "bool";
    case ArgKind::Char: return "uint8";
    case ArgKind::String: return "string";
    case ArgKind::Pointer: return "unsafe.Pointer";
    case ArgKind::Error: return "error";
    case ArgKind::Custom: break;
  }
  // Reached only for a Custom argument that has no type_name callback.
  return "?";
}

// Holds a reference to the output buffer and its own copy of the spec; every helper appends to
// buf.
struct Printer {
  std::string& buf;
  FmtSpec f;

  // width and prec use -1 to mean "not given".
  bool WidPresent() const { return f.width >= 0; }
  bool PrecPresent() const { return f.prec >= 0; }

  // fmt.writePadding
  void WritePadding(int n) {
    if (n <= 0) return;
    // Padding uses '0' only when the zero flag is still set; callers that must not pad with zeros
    // clear it first.
    buf.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
  }

  // fmt.pad: width counts runes.
  void Pad(std::string_view s) {
    if (!WidPresent() || f.width == 0) {
      buf.append(s);
      return;
    }
    // Width counts runes, not bytes: "é" with width 3 gets two pad characters, although it is two
    // bytes long.
    const int width = f.width - RuneCount(s);
    if (!f.minus) {
      WritePadding(width);
      buf.append(s);
    } else {
      buf.append(s);
      WritePadding(width);
    }
  }

  // fmt.padString. The 0 flag is ignored for strings (Go 1.23 and later).
  void PadString(std::string_view s) {
    const bool zero = f.zero;
    f.zero = false;
    Pad(s);
    f.zero = zero;
  }

  // fmt.fmtBoolean
  void FmtBoolean(bool v) { PadString(v ? "true" : "false"); }

  // fmt.fmtUnicode: U+0078 or, with #, U+0078 'x'.
  void FmtUnicode(uint64_t u) {
    std::string s;
    // At least four hex digits are printed, so 0x41 gives "U+0041"; a precision above 4 raises
    // that minimum.
    int prec = 4;
    if (PrecPresent() && f.prec > 4) prec = f.prec;
    char hex[16];
    int n = 0;
    uint64_t x = u;
    do {
      hex[n++] = kUpperHex[x & 0xF];
      x >>= 4;
    } while (x != 0);
    s.append("U+");
    if (prec > n) s.append(static_cast<size_t>(prec - n), '0');
    while (n > 0) s.push_back(hex[--n]);
    // The quoted character is added only for a printable code point within the Unicode range.
    if (f.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
      s.append(" '");
      AppendRune(s, static_cast<char32_t>(u));
      s.push_back('\'');
    }
    // Zero padding would land in front of "U+", so it is turned off for this call.
    const bool zero = f.zero;
    f.zero = false;
    Pad(s);
    f.zero = zero;
  }

  // fmt.fmtInteger
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
    // The value arrives as raw uint64 bits; a negative signed value is negated in unsigned
    // arithmetic, which also gives the right magnitude for the most negative int64.
    const bool negative = is_signed && static_cast<int64_t>(u) < 0;
    if (negative) u = -u;
    // 68 bytes hold 64 binary digits plus a 0b prefix and a sign. A larger width or precision
    // switches to a heap buffer of that size plus 3 for sign and prefix.
    char small[68];
    std::unique_ptr<char[]> big;
    char* b = small;
    int len = static_cast<int>(sizeof small);
    if (WidPresent() || PrecPresent()) {
      const int width = 3 + std::max(f.width, 0) + std::max(f.prec, 0);
      if (width > len) {
        big = std::make_unique<char[]>(static_cast<size_t>(width));
        b = big.get();
        len = width;
      }
    }
    int prec = 0;
    if (PrecPresent()) {
      prec = f.prec;
      if (prec == 0 && u == 0) {  // precision 0 and value 0 print nothing but padding
        const bool zero = f.zero;
        f.zero = false;
        // A missing width is -1, and WritePadding ignores any count below 1.
        WritePadding(f.width);
        f.zero = zero;
        return;
      }
    } else if (f.zero && WidPresent()) {
      // With the 0 flag and a width but no precision, the zeros are emitted as digits: %05d of -42
      // gives prec 4 and "-0042".
      prec = f.width;
      if (negative || f.plus || f.space) prec--;  // room for the sign
    }
    // Digits are written backwards from the end of the buffer, and i marks the first byte written.
    int i = len;
    switch (base) {
      case 10:
        while (u >= 10) {
          b[--i] = static_cast<char>('0' + u % 10);
          u /= 10;
        }
        break;
      case 16:
        while (u >= 16) {
          b[--i] = digits[u & 0xF];
          u >>= 4;
        }
        break;
      case 8:
        while (u >= 8) {
          b[--i] = static_cast<char>('0' + (u & 7));
          u >>= 3;
        }
        break;
      case 2:
        while (u >= 2) {
          b[--i] = static_cast<char>('0' + (u & 1));
          u >>= 1;
        }
        break;
    }
    // The most significant digit is written outside the loops, so a value of 0 still prints "0".
    b[--i] = digits[u];
    while (i > 0 && prec > len - i) b[--i] = '0';
    if (f.sharp) {
      switch (base) {
        case 2:
          b[--i] = 'b';
          b[--i] = '0';
          break;
        case 8:
          // An octal # adds a 0 only when the digits do not already start with one.
          if (b[i] != '0') b[--i] = '0';
          break;
        case 16:
          b[--i] = digits[16];
          b[--i] = '0';
          break;
      }
    }
    // %O always gets the 0o prefix, whether or not # is set.
    if (verb == 'O') {
      b[--i] = 'o';
      b[--i] = '0';
    }
    if (negative) {
      b[--i] = '-';
    } else if (f.plus) {
      b[--i] = '+';
    } else if (f.space) {
      b[--i] = ' ';
    }
    // Any zeros were already placed as digits above, so the remaining padding must be spaces.
    const bool zero = f.zero;
    f.zero = false;
    Pad(std::string_view(b + i, static_cast<size_t>(len - i)));
    f.zero = zero;
  }

  // pp.fmt0x64
  void Fmt0x64(uint64_t v, bool leading0x) {
    // sharp is reused here to ask FmtInteger for the 0x prefix, and the caller's value is restored
    // afterwards.
    const bool sharp = f.sharp;
    f.sharp = leading0x;
    FmtInteger(v, 16, false, 'v', kLowerHex);
    f.sharp = sharp;
  }

  // fmt.fmtC
  void FmtC(uint64_t c) {
    std::string s;
    // Values above the largest code point become the replacement rune.
    AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
    Pad(s);
  }

  // fmt.fmtQc
  void FmtQc(uint64_t c) {
    std::string s;
    AppendQuoteRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c), f.plus);
    Pad(s);
  }

  // pp.fmtInteger; false for a verb integers do not take.
  bool FmtIntegerVerb(uint64_t v, bool is_signed, char32_t verb) {
    switch (verb) {
      case 'v':
        // %#v prints an unsigned value as hex with 0x; a signed value stays decimal.
        if (f.sharp_v && !is_signed) {
          Fmt0x64(v, true);
        } else {
          FmtInteger(v, 10, is_signed, verb, kLowerHex);
        }
        return true;
      case 'd': FmtInteger(v, 10, is_signed, verb, kLowerHex); return true;
      case 'b': FmtInteger(v, 2, is_signed, verb, kLowerHex); return true;
      case 'o': case 'O': FmtInteger(v, 8, is_signed, verb, kLowerHex); return true;
      case 'x': FmtInteger(v, 16, is_signed, verb, kLowerHex); return true;
      case 'X': FmtInteger(v, 16, is_signed, verb, kUpperHex); return true;
      case 'c': FmtC(v); return true;
      case 'q': FmtQc(v); return true;
      case 'U': FmtUnicode(v); return true;
      default: return false;
    }
  }

  // fmt.fmtFloat
  void FmtFloat(double v, int size, char verb, int prec) {
    // The caller's default precision (-1 for the shortest form, 6 for f and e) gives way to an
    // explicit one.
    if (PrecPresent()) prec = f.prec;
    std::string num;
    // num[0] is kept as a sign slot. If AppendFloat wrote its own sign, the placeholder is
    // dropped; otherwise it becomes '+'. With %f, 1.5 becomes "+1.500000".
    num.push_back('+');  // room for the sign
    AppendFloat(num, v, verb, prec, size);
    if (num[1] == '-' || num[1] == '+') {
      num.erase(0, 1);
    } else {
      num[0] = '+';
    }
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    // num[1] is the first character after the sign: 'I' for an infinity, 'N' for NaN.
    if (num[1] == 'I' || num[1] == 'N') {  // infinities and NaN are not padded with zeros
      const bool zero = f.zero;
      f.zero = false;
      std::string_view s = num;
      // NaN shows no sign unless the space or plus flag asks for one.
      if (num[1] == 'N' && !f.space && !f.plus) s.remove_prefix(1);
      Pad(s);
      f.zero = zero;
      return;
    }
    if (f.sharp && verb != 'b') {  // keep the decimal point and trailing zeros
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
        // digits counts the significant digits still owed. For %#g of 1 at the default precision
        // 6, num is "+1": one nonzero digit leaves 5, a point is added, and the result is
        // "1.00000".
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool has_point = false;
      bool saw_nonzero = false;
      for (size_t i = 1; i < num.size(); ++i) {
        const char c = num[i];
        if (c == '.') {
          has_point = true;
          continue;
        }
        // The exponent is moved into tail and added back after the extra zeros. For hex floats an
        // 'e' is a digit, so only 'p' ends the mantissa there.
        if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
          tail.assign(num, i);
          num.resize(i);
          break;
        }
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) digits--;
      }
      if (!has_point) {
        if (num.size() == 2 && num[1] == '0') digits--;  // a leading 0 counts once
        num.push_back('.');
      }
      if (digits > 0) num.append(static_cast<size_t>(digits), '0');
      num.append(tail);
    }
    // A sign is shown when it is '-' or when + was requested; otherwise the slot is dropped
    // further down.
    if (f.plus || num[0] != '+') {
      // The sign goes before the zeros: %08.2f of -3.5 has num "-3.50" (5 bytes), so '-' is
      // followed by three zeros and then "3.50", giving "-0003.50".
      if (f.zero && WidPresent() && f.width > static_cast<int>(num.size())) {
        buf.push_back(num[0]);  // the sign goes before the leading zeros
        WritePadding(f.width - static_cast<int>(num.size()));
        buf.append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

  // pp.fmtFloat; false for a verb floats do not take.
  bool FmtFloatVerb(double v, int size, char32_t verb) {
    switch (verb) {
      // %v uses the shortest 'g' form (precision -1).
      case 'v': FmtFloat(v, size, 'g', -1); return true;
      case 'b': case 'g': case 'G': case 'x': case 'X':
        FmtFloat(v, size, static_cast<char>(verb), -1);
        return true;
      case 'f': case 'e': case 'E': FmtFloat(v, size, static_cast<char>(verb), 6); return true;
      case 'F': FmtFloat(v, size, 'f', 6); return true;
      default: return false;
    }
  }

  // fmt.truncateString: at most prec runes.
  std::string_view Truncate(std::string_view s) const {
    if (!PrecPresent()) return s;
    int n = f.prec;
    for (size_t i = 0; i < s.size();) {
      // The count drops by one for each rune, so precision 2 on "héllo" returns "hé", which is 3
      // bytes.
      if (n-- == 0) return s.substr(0, i);
      const auto b = static_cast<unsigned char>(s[i]);
      // ASCII bytes skip decoding; other bytes advance by the width DecodeRune reports.
      i += b < 0x80 ? 1 : static_cast<size_t>(DecodeRune(s, i).width);
    }
    return s;
  }

  // fmt.fmtS
  void FmtS(std::string_view s) { PadString(Truncate(s)); }

  // fmt.fmtQ
  void FmtQ(std::string_view s) {
    s = Truncate(s);
    std::string q;
    // Backquotes are used only with # and only when CanBackquote accepts the text; otherwise
    // AppendQuote writes an escaped double-quoted form.
    if (f.sharp && CanBackquote(s)) {
      q.reserve(s.size() + 2);
      q.push_back('`');
      q.append(s);
      q.push_back('`');
    } else {
      q.reserve(s.size() + 2);
      AppendQuote(q, s, f.plus);
    }
    PadString(q);
  }

  // fmt.fmtSbx: hex of the bytes, "% x" spaced, "%#x" with 0x.
  void FmtSbx(std::string_view s, const char* digits) {
    size_t length = s.size();
    // For hex output the precision limits bytes, not runes.
    if (PrecPresent() && static_cast<size_t>(f.prec) < length) length = static_cast<size_t>(f.prec);
    const bool zero = f.zero;
    f.zero = false;  // ignored for strings and bytes
    // Each byte takes two digits. With the space flag each gap adds one, and with # each byte gets
    // its own 0x; otherwise one 0x leads. "% #x" of two bytes gives 4, doubled to 8, plus 1 = 9:
    // "0x01 0x02".
    size_t width = 2 * length;
    if (width > 0) {
      if (f.space) {
        if (f.sharp) width *= 2;
        width += length - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      // Empty input prints only the padding.
      if (WidPresent()) WritePadding(f.width);
      f.zero = zero;
      return;
    }
    const int pad = WidPresent() ? f.width - static_cast<int>(width) : 0;
    if (pad > 0 && !f.minus) WritePadding(pad);
    if (f.sharp) {
      buf.push_back('0');
      buf.push_back(digits[16]);
    }
    for (size_t i = 0; i < length; ++i) {
      if (f.space && i > 0) {
        buf.push_back(' ');
        if (f.sharp) {
          buf.push_back('0');
          buf.push_back(digits[16]);
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      buf.push_back(digits[c >> 4]);
      buf.push_back(digits[c & 0xF]);
    }
    if (pad > 0 && f.minus) WritePadding(pad);
    f.zero = zero;
  }

  // pp.fmtString; false for a verb strings do not take.
  bool FmtStringVerb(std::string_view s, char32_t verb) {
    switch (verb) {
      case 'v':
        if (f.sharp_v) {
          FmtQ(s);
        } else {
          FmtS(s);
        }
        return true;
      case 's': FmtS(s); return true;
      case 'x': FmtSbx(s, kLowerHex); return true;
      case 'X': FmtSbx(s, kUpperHex); return true;
      case 'q': FmtQ(s); return true;
      default: return false;
    }
  }

  // pp.fmtBytes
  void FmtBytes(const uint8_t* data, size_t n, char32_t verb) {
    const std::string_view s(reinterpret_cast<const char*>(data), n);
    switch (verb) {
      // %v and %d print the bytes as a bracketed list of decimal numbers, such as [1 2 255].
      case 'v': case 'd':
        buf.push_back('[');
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) buf.push_back(' ');
          FmtInteger(data[i], 10, false, verb, kLowerHex);
        }
        buf.push_back(']');
        return;
      case 's': FmtS(s); return;
      case 'x': FmtSbx(s, kLowerHex); return;
      case 'X': FmtSbx(s, kUpperHex); return;
      case 'q': FmtQ(s); return;
      default: {
        buf.push_back('[');
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) buf.push_back(' ');
          // Other verbs format each byte as an 8-bit unsigned argument, so a verb that bytes do
          // not take gives one bad-verb marker per element.
          Arg a{};
          a.kind = ArgKind::Uint;
          a.u = data[i];
          a.bits = 8;
          PrintArg(a, verb);
        }
        buf.push_back(']');
      }
    }
  }

  // pp.badVerb: "%!d(string=hello)", "%!d(<nil>)".
  void BadVerb(const Arg& a, char32_t verb) {
    buf.append("%!");
    AppendRune(buf, verb);
    buf.push_back('(');
    // A nil argument gets no type name or value, only "<nil>".
    if (IsNilArg(a)) {
      buf.append("<nil>");
    } else {
      buf.append(ArgTypeName(a));
      buf.push_back('=');
      PrintArg(a, 'v');
    }
    buf.push_back(')');
  }

  // pp.printArg
  void PrintArg(const Arg& a, char32_t verb) {
    const char saved_verb = f.verb;
    // f.verb holds one char, so non-ASCII verbs are stored as '?'. The old value is restored
    // because BadVerb and FmtBytes call PrintArg recursively.
    f.verb = verb < 0x80 ? static_cast<char>(verb) : '?';
    PrintArgVerb(a, verb);
    f.verb = saved_verb;
  }

  void PrintArgVerb(const Arg& a, char32_t verb) {
    if (verb == 'T') {
      FmtS(IsNilArg(a) ? std::string("<nil>") : ArgTypeName(a));
      return;
    }
    if (verb == 'p') {
      // %p accepts a Pointer kind or any argument flagged as a pointer; here # removes the 0x
      // prefix instead of adding it.
      if (a.kind == ArgKind::Pointer || a.pointer) {
        Fmt0x64(reinterpret_cast<uintptr_t>(a.p), !f.sharp);
      } else {
        BadVerb(a, verb);
      }
      return;
    }
    bool ok = true;
    switch (a.kind) {
      case ArgKind::Bool:
        if (verb == 't' || verb == 'v') {
          FmtBoolean(a.b);
        } else {
          ok = false;
        }
        break;
      case ArgKind::Int:
        ok = FmtIntegerVerb(static_cast<uint64_t>(a.i), true, verb);
        break;
      case ArgKind::Uint:
        ok = FmtIntegerVerb(a.u, false, verb);
        break;
      case ArgKind::Char: {
        // A Char prints as the character under v, s and c, and as its numeric value under integer
        // verbs.
        const char c = static_cast<char>(a.i);
        if (verb == 'v' || verb == 's') {
          FmtS(std::string_view(&c, 1));
        } else if (verb == 'c') {
          Pad(std::string_view(&c, 1));
        } else {
          ok = FmtIntegerVerb(static_cast<uint64_t>(a.i), false, verb);
        }
        break;
      }
      case ArgKind::Float:
        ok = FmtFloatVerb(a.f, a.bits, verb);
        break;
      case ArgKind::String:
        ok = FmtStringVerb(a.s, verb);
        break;
      case ArgKind::Pointer:
        if (a.p == nullptr) {
          if (verb == 'v' || verb == 's') {
            PadString("<nil>");
          } else {
            ok = false;
          }
        } else if (verb == 'v') {
          Fmt0x64(reinterpret_cast<uintptr_t>(a.p), !f.sharp);
        } else if (verb == 'b' || verb == 'o' || verb == 'd' || verb == 'x' || verb == 'X') {
          ok = FmtIntegerVerb(reinterpret_cast<uintptr_t>(a.p), false, verb);
        } else {
          ok = false;
        }
        break;
      case ArgKind::Error:
        if (a.err->IsNil()) {
          if (verb == 'v' || verb == 's') {
            PadString("<nil>");
          } else {
            ok = false;
          }
        } else if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
          // A non-nil error is formatted as its Text() under the string verbs; each verb listed
          // here is one that strings take.
          FmtStringVerb(a.err->Text(), verb);
        } else {
          ok = false;
        }
        break;
      case ArgKind::Custom:
        // Custom formatters receive buf, the spec and the raw pointer; non-ASCII verbs are
        // rejected because f.verb cannot hold them.
        if (verb >= 0x80) {
          ok = false;
        } else {
          a.custom(buf, f, a.p);
        }
        break;
    }
    if (!ok) BadVerb(a, verb);
  }
};

// strconv-like number parsing of fmt (parsenum): digits at s[start:end].
struct Num {
  // num is the parsed value, isnum is set once any digit is seen, and newi is the index just past
  // the digits.
  int num = 0;
  bool isnum = false;
  size_t newi = 0;
};

Num ParseNum(std::string_view s, size_t start, size_t end) {
  Num n;
  if (start >= end) {
    n.newi = end;
    return n;
  }
  for (n.newi = start; n.newi < end && s[n.newi] >= '0' && s[n.newi] <= '9'; ++n.newi) {
    // Once the value passes 1000000, parsing stops and reports no number with newi at end, so the
    // rest of the range is skipped.
    if (n.num > 1000000) return Num{0, false, end};  // tooLarge: a crazy long number
    n.num = n.num * 10 + (s[n.newi] - '0');
    n.isnum = true;
  }
  return n;
}

// fmt.intFromArg: the argument of a `*` width or precision.
bool IntFromArg(const Arg* a, size_t n, size_t& arg_num, int& num) {
  num = 0;
  // With no arguments left, the result is not an int and arg_num stays where it is.
  if (arg_num >= n) return false;
  const Arg& arg = a[arg_num++];
  bool is_int = false;
  if (arg.kind == ArgKind::Int) {
    num = static_cast<int>(arg.i);
    // A value that changes when cast to int is rejected.
    is_int = static_cast<int64_t>(num) == arg.i;
  } else if (arg.kind == ArgKind::Uint || arg.kind == ArgKind::Char) {
    const uint64_t u = arg.kind == ArgKind::Uint ? arg.u : static_cast<uint64_t>(arg.i);
    is_int = u <= static_cast<uint64_t>(INT32_MAX);
    if (is_int) num = static_cast<int>(u);
  }
  // Width and precision arguments are limited to ±1000000, the same limit as written-out numbers.
  if (num > 1000000 || num < -1000000) {
    num = 0;
    is_int = false;
  }
  return is_int;
}

}  // namespace

namespace fmt_detail {

std::string IntTypeName(bool is_signed, int bits) {
  // IntTypeName(false, 16) gives "uint16".
  return (is_signed ? "int" : "uint") + std::to_string(bits);
}

std::string TypeNameFromTypeid(const std::type_info& ti) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status), std::free);
  // If demangling fails, the raw mangled name is used.
  const std::string_view name = status == 0 && demangled ? demangled.get() : ti.name();
  std::string out;
  out.reserve(name.size());
  auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':';
  };
  for (size_t i = 0; i < name.size();) {
    // nyx:: is stripped only at an identifier boundary, so a name ending in nyx keeps it. Each
    // remaining "::" becomes '.', so "nyx::detail::Foo" becomes "detail.Foo".
    const bool boundary = i == 0 || !ident(name[i - 1]);
    if (boundary && name.compare(i, 5, "nyx::") == 0) {
      i += 5;
      continue;
    }
    // The ABI inline namespace and anonymous namespaces are dropped wherever they appear.
    if (name.compare(i, 9, "__cxx11::") == 0) {
      i += 9;
      continue;
    }
    if (name.compare(i, 23, "(anonymous namespace)::") == 0) {
      i += 23;
      continue;
    }
    if (name.compare(i, 2, "::") == 0) {
      out.push_back('.');
      i += 2;
      continue;
    }
    out.push_back(name[i++]);
  }
  return out;
}

void FormatString(std::string& out, const FmtSpec& spec, std::string_view s) {
  Printer p{out, spec};
  Arg a{};
  a.kind = ArgKind::String;
  a.s = s;
  // These entry points have no wrapped-error list, so %w formats like %v.
  p.PrintArg(a, spec.verb == 'w' ? 'v' : spec.verb);
}

void FormatBytes(std::string& out, const FmtSpec& spec, const uint8_t* data, size_t n) {
  Printer p{out, spec};
  p.FmtBytes(data, n, spec.verb == 'w' ? 'v' : spec.verb);
}

void FormatArg(std::string& out, const FmtSpec& spec, const Arg& arg) {
  Printer p{out, spec};
  p.PrintArg(arg, spec.verb == 'w' ? 'v' : spec.verb);
}

void FormatBadVerb(std::string& out, const FmtSpec& spec, std::string_view type_name,
                   std::string_view text) {
  Printer p{out, spec};
  out.append("%!");
  out.push_back(spec.verb);
  out.push_back('(');
  out.append(type_name);
  out.push_back('=');
  // The text is printed like %s under the caller's flags, with the verb set to 'v'.
  p.f.verb = 'v';
  p.FmtS(text);
  out.push_back(')');
}

void Pad(std::string& out, const FmtSpec& spec, std::string_view s) {
  Printer p{out, spec};
  p.Pad(s);
}

// pp.doPrintf
void Format(std::string& out, std::string_view format, const Arg* a, size_t n,
            std::vector<Error>* wrapped) {
  // One Printer serves the whole format string; its spec is reset for each directive.
  Printer p{out, FmtSpec{}};
  const size_t end = format.size();
  // The reserve guesses 8 bytes of output per argument.
  out.reserve(out.size() + end + 8 * n);
  size_t arg_num = 0;
  bool after_index = false;  // the previous item was an index like [3]
  bool reordered = false;
  bool good_arg_num = true;
  std::vector<size_t> wrapped_args;

  // pp.argNumber: an explicit index "[n]" at format[i].
  auto arg_number = [&](size_t& i) -> bool {
    // reordered is set as soon as any '[' is seen, and that turns off the EXTRA report at the end.
    if (i >= end || format[i] != '[') return false;
    reordered = true;
    const std::string_view s = format.substr(i);
    int index = 0;
    size_t wid = 1;
    bool ok = false;
    // "[n]" needs at least three characters. Without a closing ']', wid stays 1 and only the '['
    // is consumed; with one, the whole bracket is consumed even if its content is not a number.
    if (s.size() >= 3) {
      for (size_t j = 1; j < s.size(); ++j) {
        if (s[j] == ']') {
          const Num num = ParseNum(s, 1, j);
          wid = j + 1;
          if (num.isnum && num.newi == j) {
            // Indices in the format are 1-based: "[2]" selects a[1].
            index = num.num - 1;
            ok = true;
          }
          break;
        }
      }
    }
    i += wid;
    if (ok && index >= 0 && static_cast<size_t>(index) < n) {
      arg_num = static_cast<size_t>(index);
      return true;
    }
    // An out-of-range index marks the directive bad but still returns whether the bracket parsed,
    // which sets after_index.
    good_arg_num = false;
    return ok;
  };

  for (size_t i = 0; i < end;) {
    // good_arg_num is reset for each directive, so a bad index spoils only its own directive.
    good_arg_num = true;
    const size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'

    FmtSpec& f = p.f;
    f = FmtSpec{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        f.zero = !f.minus;  // only pad with zeros on the left
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }

    after_index = arg_number(i);

    // width
    if (i < end && format[i] == '*') {
      ++i;
      int num = 0;
      const bool present = IntFromArg(a, n, arg_num, num);
      if (!present) {
        out.append("%!(BADWIDTH)");
        f.width = -1;
      } else {
        // A negative `*` width means left-justify: "%*d" with -5 and 1 gives "1    ".
        if (num < 0) {
          num = -num;
          f.minus = true;
          f.zero = false;
        }
        f.width = num;
      }
      after_index = false;
    } else {
      const Num num = ParseNum(format, i, end);
      i = num.newi;
      // A width that is not written stays -1, meaning "not given".
      f.width = num.isnum ? num.num : -1;
      if (after_index && num.isnum) good_arg_num = false;  // "%[3]2d"
    }

    // precision
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num = false;  // "%[3].2d"
      after_index = arg_number(i);
      if (i < end && format[i] == '*') {
        ++i;
        int num = 0;
        bool present = IntFromArg(a, n, arg_num, num);
        // A negative `*` precision is rejected, and the directive carries on with no precision.
        if (num < 0) {
          num = 0;
          present = false;
        }
        if (!present) out.append("%!(BADPREC)");
        f.prec = present ? num : -1;
        after_index = false;
      } else {
        const Num num = ParseNum(format, i, end);
        i = num.newi;
        // A '.' with no digits means precision 0, so "%.s" of "abc" prints nothing.
        f.prec = num.isnum ? num.num : 0;
      }
    }

    // An index may also sit right before the verb, after the width and precision.
    if (!after_index) after_index = arg_number(i);

    if (i >= end) {
      out.append("%!(NOVERB)");
      break;
    }

    // A verb may be any rune; multi-byte ones are decoded, so the markers repeat them whole.
    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    if (verb >= 0x80) {
      const Decoded d = DecodeRune(format, i);
      verb = d.r;
      size = static_cast<size_t>(d.width);
    }
    i += size;

    if (verb == '%') {  // does not take an argument and ignores width and precision
      out.push_back('%');
      continue;
    }
    if (!good_arg_num) {
      out.append("%!");
      AppendRune(out, verb);
      out.append("(BADINDEX)");
      continue;
    }
    if (arg_num >= n) {
      out.append("%!");
      AppendRune(out, verb);
      out.append("(MISSING)");
      continue;
    }
    if (verb == 'v' || verb == 'w') {
      // For %v and %w the # and + flags move to sharp_v and plus_v, so the printers see them as
      // their %v-specific variants; for strings, sharp_v makes %#v print them quoted.
      f.sharp_v = f.sharp;
      f.sharp = false;
      f.plus_v = f.plus;
      f.plus = false;
    }
    const Arg& arg = a[arg_num];
    if (verb == 'w') {
      if (wrapped == nullptr) {
        verb = 'v';  // Sprintf: %w prints like %v
      } else if (arg.kind == ArgKind::Error && !arg.err->IsNil()) {
        // Only the argument's index is recorded here; the error itself is copied out after the
        // whole format has run.
        wrapped_args.push_back(arg_num);
        verb = 'v';
      } else {
        // The argument is still consumed, so the directives after it keep their positions.
        p.BadVerb(arg, 'w');  // "%!w(<nil>)", "%!w(int=5)"
        ++arg_num;
        continue;
      }
    }
    p.PrintArg(arg, verb);
    ++arg_num;
  }

  // Extra arguments, unless they were accessed out of order.
  if (!reordered && arg_num < n) {
    // The spec is reset so the leftover arguments print with a plain %v: "%d" with 1 and "x" ends
    // with "%!(EXTRA string=x)".
    p.f = FmtSpec{};
    out.append("%!(EXTRA ");
    for (size_t k = arg_num; k < n; ++k) {
      if (k > arg_num) out.append(", ");
      if (IsNilArg(a[k])) {
        out.append("<nil>");
      } else {
        out.append(ArgTypeName(a[k]));
        out.push_back('=');
        p.PrintArg(a[k], 'v');
      }
    }
    out.push_back(')');
  }

  if (wrapped != nullptr && !wrapped_args.empty()) {
    // With explicit indices the same argument can be wrapped twice or out of order. Sorting puts
    // duplicates side by side, so the loop below adds each wrapped error once, in argument order.
    if (reordered) std::sort(wrapped_args.begin(), wrapped_args.end());
    for (size_t k = 0; k < wrapped_args.size(); ++k) {
      if (k > 0 && wrapped_args[k - 1] == wrapped_args[k]) continue;
      wrapped->push_back(*a[wrapped_args[k]].err);
    }
  }
}

}  // namespace fmt_detail

}  // namespace nyx
