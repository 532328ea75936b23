// Reading a small file whole (platform.h): the C library's byte streams,
// the same on every platform.
#include <stdio.h>

#include "platform/platform.h"

namespace Platform {

bool ReadSmallFile(const char* path, size_t most, std::string& bytes) {
  bytes.clear();
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return false;
  bytes.resize(most);
  const size_t count = fread(bytes.data(), 1, most, file);
  const bool failed = ferror(file) != 0;
  fclose(file);
  bytes.resize(failed ? 0 : count);
  return !failed;
}

}  // namespace Platform
