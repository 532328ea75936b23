// Loads the icon store as the program does and writes every filled slot to
// DIR/<n>.gif, and DIR/slots.txt with one line per slot: "n length", or
// "n empty" for a slot with count 0 and no bytes, or "n broken" otherwise.
#include <cstdio>
#include <fstream>
#include <string>

#include "icons/icon_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: glyphor_icon_dump DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  Glyphor::LoadIconStore();
  std::ofstream slots(dir + "/slots.txt");
  for (int n = 0; n < Glyphor::kIconSlots; ++n) {
    const int32_t length = Glyphor::IconLength[n];
    const uint8_t* bytes = Glyphor::IconBytes[n];
    if (length == 0 && bytes == nullptr) {
      slots << n << " empty\n";
    } else if (length <= 0 || bytes == nullptr) {
      slots << n << " broken\n";
    } else {
      slots << n << " " << length << "\n";
      std::ofstream gif(dir + "/" + std::to_string(n) + ".gif", std::ios::binary);
      gif.write(reinterpret_cast<const char*>(bytes), length);
    }
  }
  return slots ? 0 : 1;
}
