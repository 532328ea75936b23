// gzip for the answers that are compressed once and sent many times.
#pragma once

#include <string>
#include <string_view>

namespace Http {

// Whether this build compresses at all (a build without zlib does not).
bool GzipAvailable();
// `bytes` as a gzip member, at the best compression; false when it cannot
// be made (no zlib, no memory).
bool Gzip(std::string_view bytes, std::string& gzipped);

}  // namespace Http
