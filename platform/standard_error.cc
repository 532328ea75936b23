// Lines on standard error, where web servers and systemd collect what a
// program says, the text that goes into them, and the reading of the
// environment that is the same on every platform.
#include "build_constants.h"
#include "platform/platform.h"

namespace Platform {

std::string SaidLine(std::string_view text) {
  std::string line = GLYPHOR_PROGRAM_NAME ": ";
  line += text;
  line += '\n';
  return line;
}

bool StartedAsCgi() {
  return HasEnvironmentVariable("GATEWAY_INTERFACE") || HasEnvironmentVariable("REQUEST_METHOD");
}

void Say(std::string_view text) {
  const std::string line = SaidLine(text);
  WriteBytes(StdErrorHandle(), line.data(), line.size());
}

bool ReadDecimalSetting(std::string_view text, uint64_t most, uint64_t& number) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Stops before the value passes `most`, so no text overflows it.
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (digit > most || value > (most - digit) / 10) return false;
    value = value * 10 + digit;
  }
  number = value;
  return true;
}

std::string HexEscaped(std::string_view text, std::string_view also) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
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

}  // namespace Platform
