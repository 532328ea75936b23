// Request handling: the Glyphor module.
#pragma once

#include <cstdint>
#include <string>

namespace Glyphor {

// The value of the selecting form field, and the icon that answers it.
extern std::string GifField;
extern int32_t RequestedIcon;

void HandleRequest();

// The administrator's settings, read once per process.
struct Settings {
  bool exports_on = true;  // GLYPHOR_EXPORTS: unset or on; off (or anything else) turns them off
  int32_t max_age = -1;    // GLYPHOR_PICTURE_MAX_AGE in seconds; -1: no Cache-Control line
};
const Settings& ServerSettings();

void SendIcon(int32_t number);

// The catalogue page.
void SendCataloguePage();
std::string VersionText();

// The two exports into the program's directory.
void StoreIconFiles();
void WriteIconFile(int32_t n);
void WritePhpScript();
std::string IconByteList(int32_t n);

}  // namespace Glyphor
