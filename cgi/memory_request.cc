// A request held in memory: its variables, body, answer and log lines are
// those of a MemoryRequest.
#include "cgi/memory_request.h"

#include <new>

#include "cgi/environment.h"
#include "cgi/request.h"
#include "cgi/service_counters.h"

namespace CgiLayer {

namespace {

MemoryRequest* g_request;

// Each meta-variable takes the last value of its name, or the empty text
// when the name is absent.
void CaptureParams() {
  std::string_view values[kMetaVariableCount];
  LastValues(g_request->Params, MetaVariableIndex, values, kMetaVariableCount);
  for (int i = 0; i < kMetaVariableCount; ++i) {
    if (values[i].empty())
      Captured[i].clear();
    else
      Captured[i].assign(values[i]);
  }
}

// The body is handed over, not copied: it is in memory once, as in CGI mode.
void TakeBody(std::string& body, size_t wanted) {
  if (g_request->BodyLost) throw std::bad_alloc();
  body.swap(g_request->Body);
  if (body.size() > wanted) body.resize(wanted);
}

bool AppendAnswer(const std::string_view* pieces, size_t count) {
  for (size_t i = 0; i < count; ++i) g_request->Answer += pieces[i];
  return true;
}

void ClearAnswer() {
  g_request->Answer.clear();
}

// The answer ends where its text ends.
void KeepAnswer() {}

void AppendLog(std::string_view line) {
  g_request->Log += line;
  g_request->Log += '\n';
}

const RequestIo kMemoryRequest = {
    CaptureParams, TakeBody, AppendAnswer, ClearAnswer, KeepAnswer, AppendLog, false,
};

}  // namespace

void ServeMemoryRequest(MemoryRequest& request, AppEntry app) {
  ResetState();
  g_request = &request;
  // The body is handed over while the request is served.
  const size_t body_bytes = request.Body.size();
  BeginRequestCount();
  ServeRequest(kMemoryRequest, app);
  EndRequestCount(body_bytes, request.Answer.size());
  SetCurrentRequest(kProcessRequest);
  g_request = nullptr;
}

}  // namespace CgiLayer
