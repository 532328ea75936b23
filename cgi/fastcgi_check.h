// A health check's side of FastCGI: the one request it sends to a responder,
// and what it makes of the answer.
#pragma once

#include <string>
#include <string_view>

namespace FastCgi {

// The records of a GET request for `path` (its SCRIPT_NAME), request id 1,
// with no body, the connection not kept.
std::string CheckRequest(std::string_view path);

// Whether `received` holds the whole answer: records up to the END_REQUEST
// of request 1.
bool CheckAnswerComplete(std::string_view received);

// What the answer in `received` says: empty when it is status 200 with the
// body "pong" (and a line end), otherwise what it is instead, for a line.
std::string CheckVerdict(std::string_view received);

}  // namespace FastCgi
