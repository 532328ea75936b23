// The request being served, and the CGI process's own request: its
// environment, standard input and output, and standard error.
#include "cgi/request.h"

#include <algorithm>
#include <iterator>

#include "cgi/environment.h"
#include "platform/platform.h"

namespace CgiLayer {

namespace {

// The body is read in pieces of at most this size, so that memory follows
// what arrives rather than what CONTENT_LENGTH announces.
constexpr size_t kReadChunk = 256 * 1024;

void CaptureProcessEnvironment() {
  for (int i = 0; i < kMetaVariableCount; ++i)
    Captured[i] = Platform::EnvironmentVariable(kMetaVariableNames[i]);
}

// Reads no further than the declared body, and stops early when the input
// ends or a read fails: the body holds what arrived, in order, in one buffer
// that grows with it.
void ReadStandardInput(BodyBytes& body, size_t wanted) {
  while (body.size() < wanted) {
    size_t have = body.size();
    size_t ask = std::min(wanted - have, kReadChunk);
    GrowBody(body, have + ask, wanted);
    body.resize(have + ask);
    size_t got = Platform::ReadBytes(StdIn, body.data() + have, ask);
    body.resize(have + got);
    if (got == 0) break;
  }
}

bool WriteStandardOutput(std::string_view text, size_t constant_at, std::string_view constant) {
  const std::string_view pieces[] = {text.substr(0, constant_at), constant,
                                     text.substr(constant_at)};
  return Platform::WritePieces(StdOut, pieces, std::size(pieces));
}

void RewindStandardOutput() {
  Platform::RewindOutput(StdOut);
}

void CutStandardOutput() {
  Platform::CutOutput(StdOut);
}

const RequestIo* g_current = &kProcessRequest;

}  // namespace

const RequestIo kProcessRequest = {
    CaptureProcessEnvironment,
    ReadStandardInput,
    WriteStandardOutput,
    RewindStandardOutput,
    CutStandardOutput,
    Platform::Say,
    true,
};

const RequestIo& CurrentRequest() {
  return *g_current;
}

void SetCurrentRequest(const RequestIo& request) {
  g_current = &request;
}

}  // namespace CgiLayer
