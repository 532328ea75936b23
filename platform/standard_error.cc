// Lines on standard error, where web servers and systemd collect what a
// program says: the same on every platform.
#include "build_constants.h"
#include "platform/platform.h"

namespace Platform {

void WriteErrorLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  WriteBytes(StdErrorHandle(), text.data(), text.size());
}

void Say(std::string_view text) {
  WriteErrorLine(std::string(GLYPHOR_PROGRAM_NAME ": ") + std::string(text));
}

}  // namespace Platform
