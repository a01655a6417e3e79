/*
 * Formats printf-style text from UTF-16 formats with Windows conversion rules, using the host's
 * snprintf. FormatWideToUtf8V turns the format into UTF-8, copies plain text and rebuilds each
 * directive in a form the host knows; the other two functions wrap it. Arguments are taken from
 * args strictly in format order, so a branch that reads the wrong type or count would misread
 * those that follow.
 */
#include "win32/wideformat.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "win32/textconv.h"

namespace qv {

std::string FormatWideToUtf8V(const WCHAR* format, va_list args) {
  const std::string fmt = Utf16ToUtf8(WideView(format));
  std::string out;
  size_t i = 0;
  while (i < fmt.size()) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i++]);
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    std::string directive = "%";
    ++i;
    while (i < fmt.size() && std::strchr("-+ #0123456789.*", fmt[i])) {
      if (fmt[i] == '*') {
        // A width given as an argument is written in as digits: %*d with 5 and 42 becomes %5d, and
        // the 5 is consumed first.
        directive += std::to_string(va_arg(args, int));
      } else {
        directive.push_back(fmt[i]);
      }
      ++i;
    }
    std::string length;
    bool narrowText = false;
    if (fmt.compare(i, 3, "I64") == 0) {
      length = "ll";
      i += 3;
    } else {
      while (i < fmt.size() && std::strchr("hlLqjzt", fmt[i])) {
        if (fmt[i] == 'h') narrowText = true;
        length.push_back(fmt[i++]);
      }
    }
    // A format that ends inside a directive loses that unfinished piece.
    if (i >= fmt.size()) break;
    const char conv = fmt[i++];
    char buf[128];
    switch (conv) {
      case 's':
      case 'S': {
        // As in Windows wide formats, %s takes UTF-16 text, while %S and %hs take char text.
        const bool narrow = (conv == 'S') || narrowText;
        std::string text;
        if (narrow) {
          const char* s = va_arg(args, const char*);
          text = s ? s : "(null)";
        } else {
          const WCHAR* w = va_arg(args, const WCHAR*);
          text = w ? Utf16ToUtf8(WideView(w)) : "(null)";
        }
        if (directive == "%") {
          out += text;
        } else {
          std::vector<char> padded(text.size() + 256);
          std::snprintf(padded.data(), padded.size(), (directive + "s").c_str(), text.c_str());
          out += padded.data();
        }
        break;
      }
      case 'c':
      case 'C': {
        const int ch = va_arg(args, int);
        const char16_t w[2] = {static_cast<char16_t>(ch), 0};
        out += (conv == 'C' || narrowText) ? std::string(1, static_cast<char>(ch)) : Utf16ToUtf8(w);
        break;
      }
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
        const std::string full = directive + length + conv;
        // The length letters decide which type is read: I64 was turned into ll above, and h needs
        // no case because short arguments are promoted to int.
        if (length == "ll" || length == "q" || length == "j") {
          std::snprintf(buf, sizeof buf, full.c_str(), va_arg(args, long long));
        } else if (length == "l" || length == "z" || length == "t") {
          std::snprintf(buf, sizeof buf, full.c_str(), va_arg(args, long));
        } else {
          std::snprintf(buf, sizeof buf, full.c_str(), va_arg(args, int));
        }
        out += buf;
        break;
      }
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
        // Length letters are dropped, so %Lf also reads a double.
        std::snprintf(buf, sizeof buf, (directive + conv).c_str(), va_arg(args, double));
        out += buf;
        break;
      case 'p':
        std::snprintf(buf, sizeof buf, "%p", va_arg(args, void*));
        out += buf;
        break;
      default:
        // An unknown conversion is copied out as text and consumes no argument of its own.
        out += directive + length + conv;
        break;
    }
  }
  return out;
}

std::u16string FormatWideV(const WCHAR* format, va_list args) {
  return Utf8ToUtf16(FormatWideToUtf8V(format, args));
}

std::u16string FormatWide(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  std::u16string text = FormatWideV(format, args);
  va_end(args);
  return text;
}

}  // namespace qv
