// Lines on standard error, where web servers and systemd collect what a
// program says.
#include "build_constants.h"
#include "platform/platform.h"

namespace Platform {

std::string SaidLine(std::string_view text) {
  std::string line = GLYPHOR_PROGRAM_NAME ": ";
  line += text;
  line += '\n';
  return line;
}

void Say(std::string_view text) {
  const std::string line = SaidLine(text);
  WriteBytes(StdErrorHandle(), line.data(), line.size());
}

}  // namespace Platform
