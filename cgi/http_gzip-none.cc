// A build without zlib: nothing is compressed, every answer goes as it is.
#include "cgi/http_gzip.h"

namespace Http {

bool GzipAvailable() {
  return false;
}

bool Gzip(std::string_view, std::string&) {
  return false;
}

}  // namespace Http
