// A request held in memory: its variables, body, answer and log lines are
// those of a MemoryRequest.
#include "cgi/memory_request.h"

#include <algorithm>
#include <new>

#include "cgi/environment.h"
#include "cgi/form_input.h"
#include "cgi/leading_number.h"
#include "cgi/read_form_input.h"
#include "cgi/request.h"
#include "cgi/response_output.h"
#include "cgi/service_counters.h"
#include "errors/failure.h"
#include "platform/kept_room.h"
#include "platform/platform.h"

namespace CgiLayer {

namespace {

MemoryRequest* g_request;

// Each meta-variable takes the last value of its name, or the empty text
// when the name is absent.
void CaptureParams() {
  std::string_view values[kMetaVariableCount];
  LastValues(g_request->params, MetaVariableIndex, values, kMetaVariableCount);
  for (int i = 0; i < kMetaVariableCount; ++i) {
    if (values[i].empty())
      Captured[i].clear();
    else
      Captured[i].assign(values[i]);
  }
}

// The body is handed over, not copied: it is in memory once, as in CGI mode.
// AppendBody kept it within what the request declares, which is `wanted`.
// A body that found no room as it arrived fails here, where reading it from
// standard input would have: as memory that could not be had.
void TakeBody(BodyBytes& body, size_t) {
  if (g_request->body_lost) throw std::bad_alloc();
  body.swap(g_request->body);
}

// The constant bytes are not copied: the answer refers to them.
bool AppendAnswer(std::string_view text, size_t constant_at, std::string_view constant) {
  Platform::Outgoing& answer = g_request->answer;
  if (constant.empty()) {
    answer.text += text;
    return true;
  }
  answer.text += text.substr(0, constant_at);
  answer.splices.push_back({answer.text.size(), constant});
  answer.text += text.substr(constant_at);
  return true;
}

void ClearAnswer() {
  Platform::ClearOutgoing(g_request->answer);
}

// The answer ends where its text ends.
void KeepAnswer() {}

void AppendLog(std::string_view line) {
  g_request->log += Platform::SaidLine(line);
}

// Gives back the room of the request's body, pairs and answer where it is
// large; the rest goes with the next request's ResetState.
void ReleaseLargeRoom() {
  constexpr size_t kLarge = 64 * 1024;
  if (Platform::RoomOf(RequestBody) + Platform::RoomOf(FormPairs) + Platform::RoomOf(OutputBuffer) >
      kLarge) {
    ResetFormInput();
    std::string().swap(OutputBuffer);
  }
}

const RequestIo kMemoryRequest = {
    CaptureParams, TakeBody, AppendAnswer, ClearAnswer, KeepAnswer, AppendLog, false,
};

// The two variables the body's length depends on.
enum BodyVariable { kMethod, kContentLength, kBodyVariables };
int BodyVariableIndex(std::string_view name) {
  if (name == "REQUEST_METHOD") return kMethod;
  if (name == "CONTENT_LENGTH") return kContentLength;
  return -1;
}

}  // namespace

size_t BodyLimit(const Variables& params) {
  std::string_view values[kBodyVariables];
  LastValues(params, BodyVariableIndex, values, kBodyVariables);
  // A length the request fails on (past 32 bits; negative, on a POST) keeps
  // no body: the request is answered with that failure.
  int32_t content_length = 0;
  size_t length = 0;
  if (Errors::Failed(RequestNumber(values[kContentLength], content_length)) ||
      Errors::Failed(DeclaredBodyLength(values[kMethod], content_length, length)))
    return 0;
  return length;
}

// Where the body's bytes arrive, a failure to make room for them is caught
// and kept with the request (body_lost): the connection goes on, and the
// request's own boundary answers it once the body has ended.
void AppendBody(MemoryRequest& request, std::string_view bytes, size_t limit) {
  if (request.body_lost) return;
  BodyBytes& body = request.body;
  try {
    const size_t take = std::min(bytes.size(), limit - std::min(limit, body.size()));
    GrowBody(body, body.size() + take, limit);
    body.insert(body.end(), bytes.data(), bytes.data() + take);
  } catch (const std::bad_alloc&) {
    BodyBytes().swap(body);
    request.body_lost = true;
  }
}

void ServeMemoryRequest(MemoryRequest& request, AppEntry app) {
  ResetState();
  g_request = &request;
  // The body is handed over while the request is served.
  const size_t body_bytes = request.body.size();
  BeginRequestCount();
  ServeRequest(kMemoryRequest, app);
  EndRequestCount(body_bytes, Platform::OutgoingSize(request.answer));
  // Large room the request held (its body, its pairs, the page it built)
  // goes now, not when the next request comes: a process waiting between
  // requests holds little.
  ReleaseLargeRoom();
  SetCurrentRequest(kProcessRequest);
  g_request = nullptr;
}

}  // namespace CgiLayer
