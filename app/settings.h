// The administrator's settings, read once per process.
#pragma once

#include <cstdint>
#include <string>

namespace Glyphor {

struct Settings {
  bool exports_on = true;  // GLYPHOR_EXPORTS: unset or on; off (or anything else) turns them off
  int32_t max_age = -1;    // GLYPHOR_PICTURE_MAX_AGE in seconds; -1: no Cache-Control line
  // What the answers tell a cache, both empty while max_age is -1: a picture
  // and the catalogue page may be kept for max_age seconds
  // ("Cache-Control: public, max-age=N"), an export's answer and the error
  // page not at all ("Cache-Control: no-store").
  std::string keep_line;
  std::string no_store_line;
  // GLYPHOR_PING_PATH and GLYPHOR_STATUS_PATH: the SCRIPT_NAME the program
  // answers with "pong", and (FastCGI only) with the service's status; empty
  // for none.
  std::string ping_path;
  std::string status_path;
};
const Settings& ServerSettings();

// Reads the settings at the process's start and hands the CGI layer what
// its error page needs of them.
void ApplySettings();

}  // namespace Glyphor
