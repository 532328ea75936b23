// The administrator's settings, read once per process.
#pragma once

#include <cstdint>

namespace Glyphor {

struct Settings {
  bool exports_on = true;  // GLYPHOR_EXPORTS: unset or on; off (or anything else) turns them off
  int32_t max_age = -1;    // GLYPHOR_PICTURE_MAX_AGE in seconds; -1: no Cache-Control line
};
const Settings& ServerSettings();

}  // namespace Glyphor
