// A health check's side of HTTP: the one request it sends, and what it makes
// of the answer.
#pragma once

#include <string>
#include <string_view>

namespace Http {

// A GET of `path` with Host `host`, the connection to close after it.
std::string CheckRequest(std::string_view path, std::string_view host);

// Whether `received` holds the whole answer: its header lines and as many
// body bytes as its Content-Length says.
bool CheckAnswerComplete(std::string_view received);

// What the answer in `received` says: empty when it is status 200 with the
// body "pong" (and a line end), otherwise what it is instead, for a line.
std::string CheckVerdict(std::string_view received);

// Reads "http://HOST:PORT/PATH" (PATH may be absent): false when `url` is
// not such a URL. `address` is HOST:PORT as --check and GLYPHOR_HTTP write
// it, `path` empty when the URL has none beyond "/".
bool ReadCheckUrl(std::string_view url, std::string& address, std::string& path);

}  // namespace Http
