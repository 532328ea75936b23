// A request that arrived in memory (over FastCGI) instead of through the
// process's environment and standard streams: its variables come from
// `params` (the last of several values of one name counts), its body from
// `body`, and its answer and error-log lines are collected here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cgi/body_bytes.h"
#include "cgi/cgi_main.h"
#include "platform/connections.h"

namespace CgiLayer {

// Names and values point into bytes that outlive the request (for a FastCGI
// request, its PARAMS stream, which its connection keeps).
using Variables = std::vector<std::pair<std::string_view, std::string_view>>;

struct MemoryRequest {
  Variables params;
  BodyBytes body;  // what arrived of the body, at most its BodyLimit (AppendBody)
  // The answer: its text, and the constant bytes it refers to in their
  // places (Platform::OutgoingBytes gives all of it as one text).
  Platform::Outgoing answer;
  std::string log;
  // The body did not fit in memory: reading it fails as out of memory, as
  // reading it from standard input would.
  bool body_lost = false;
};

// Where a name may come more than once, its last value counts: each of
// `values` takes the last value of the names that `index_of` gives its index
// (-1 for a name not wanted), or stays empty. One pass, from the last.
template <typename IndexOf>
void LastValues(const Variables& params, IndexOf index_of, std::string_view* values, size_t count) {
  for (size_t i = 0; i < count; ++i) values[i] = {};
  // A value found, even an empty one, points into its text; one not found
  // yet points nowhere.
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    int i = index_of(it->first);
    if (i >= 0 && values[i].data() == nullptr) values[i] = it->second;
  }
}

// How many bytes of body the request keeps, by the rule the CGI layer reads
// a body with: what CONTENT_LENGTH declares for a POST, none for any other
// method, and none for a length the request fails on.
size_t BodyLimit(const Variables& params);
// Adds bytes that arrived of the body, as far as `limit` (its BodyLimit).
// When there is no room for them the body is dropped, the rest of it is
// ignored, and the request is answered as out of memory.
void AppendBody(MemoryRequest& request, std::string_view bytes, size_t limit);

// One request held in memory, served as a CGI process serves its own: the
// layer's state starts clean, the answer goes to request.answer.
void ServeMemoryRequest(MemoryRequest& request, AppEntry app);

}  // namespace CgiLayer
