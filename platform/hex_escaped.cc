// Text fit for a line of a log (hex_escaped.h).
#include "platform/hex_escaped.h"

namespace Platform {

std::string HexEscaped(std::string_view text, std::string_view also) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Printable ASCII runs from 0x20 to 0x7E, so DEL and every byte above are escaped as well; for
    // example a tab gives "%09" and byte 0xC3 gives "%C3".
    if (byte >= 0x20 && byte < 0x7F && also.find(c) == std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string Quoted(std::string_view text, size_t most) {
  // The text is cut before escaping, so `most` counts input bytes. The percent sign is escaped so
  // that a literal "%" cannot be read as an escape.
  return "\"" + HexEscaped(text.substr(0, most), "\"%") + (text.size() > most ? "..." : "") + "\"";
}

}  // namespace Platform
