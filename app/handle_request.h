// Request handling: the answer chosen from the `gif` field.
#pragma once

#include <cstdint>
#include <string>

namespace Glyphor {

// The value of the selecting form field, and the icon that answers it.
extern std::string GifField;
extern int32_t RequestedIcon;

// The application's entry: answers the request the CGI layer has captured.
void HandleRequest();

}  // namespace Glyphor
