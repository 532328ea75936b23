// FastCGI connections on Windows: the server end of a named pipe as standard
// input, its name in _FCGI_X_PIPE_ (how IIS's FastCGI module, protocol
// NamedPipe, and Apache mod_fcgid start a FastCGI application). The program
// holds one instance of the pipe, so it serves one connection at a time: it
// accepts the server's connection, serves its requests, disconnects and
// accepts again.
//
// The server asks the process to end by signalling an event whose handle it
// passes down in _FCGI_SHUTDOWN_EVENT_. Every wait for the server (a
// connection, the next bytes) is overlapped I/O waited for together with that
// event; requests are served between waits, so a stop never cuts one short.
//
// FCGI_WEB_SERVER_ADDRS names the TCP peers that may connect. A pipe is not
// TCP and its client has no address: with the variable set, every connection
// is closed at once, and the process says so once on standard error.
#include <cstdint>
#include <vector>

#include "platform/connections.h"
#include "platform/decimal_setting.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"
#include "platform/started_as_cgi.h"

namespace Platform {

namespace {

constexpr char kPipeVariable[] = "_FCGI_X_PIPE_";
constexpr char kShutdownVariable[] = "_FCGI_SHUTDOWN_EVENT_";
constexpr char kAddressesVariable[] = "FCGI_WEB_SERVER_ADDRS";
constexpr char kListenVariable[] = "GLYPHOR_LISTEN";
constexpr int kConfigError = 78;  // EX_CONFIG
constexpr int kSystemError = 71;  // EX_OSERR

// The largest piece one read takes, and one write gives.
constexpr DWORD kReadSize = 64 * 1024;
constexpr size_t kMaxWrite = 1u << 20;

// The one connection's number.
constexpr ConnectionId kConnection = 0;

// The event the server named in the environment: a handle value in decimal,
// inherited from the server. None when the variable is absent, is not a
// number, or names no handle this process can wait on.
HANDLE ShutdownEvent() {
  uint64_t value = 0;
  if (!ReadDecimalSetting(EnvironmentVariable(kShutdownVariable), UINTPTR_MAX, value))
    return nullptr;
  HANDLE event = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  if (value == 0 || WaitForSingleObject(event, 0) == WAIT_FAILED) return nullptr;
  return event;
}

// How one operation on the pipe ended.
struct Outcome {
  DWORD error = ERROR_SUCCESS;  // ERROR_MORE_DATA: a read took part of a message
  DWORD count = 0;              // bytes moved
  bool stopped = false;         // the shutdown event ended the wait first
};

DWORD StartError(BOOL started) {
  return started ? ERROR_SUCCESS : GetLastError();
}

// What became of a connection after bytes arrived on it.
enum class After {
  kKeep,   // it goes on
  kClose,  // the answer went out and the connection is to end
  kGone,   // the server has gone
};

// Everything the pipe's loop keeps between its waits: the pipe, the event of
// the operation under way on it, the server's shutdown event, whether the
// server has asked the process to end, and the error that ended the wait
// for a connection.
const ConnectionEvents* g_events = nullptr;
HANDLE g_pipe = nullptr;
HANDLE g_io = nullptr;        // the event of the operation under way on the pipe
HANDLE g_shutdown = nullptr;  // the server's shutdown event, if it gave one
bool g_stopping = false;
DWORD g_accept_error = ERROR_SUCCESS;
std::vector<char> g_buffer;

// Whether the server has asked the process to end.
bool Stopping() {
  if (!g_stopping && g_shutdown != nullptr && WaitForSingleObject(g_shutdown, 0) == WAIT_OBJECT_0)
    g_stopping = true;
  return g_stopping;
}

// Completes the operation that was started on the pipe with `overlapped`;
// `start_error` is what the call that started it reported. With
// `watch_stop`, a signal of the shutdown event ends the wait and cancels the
// operation, which may still have completed in the meantime. On a pipe handle
// made for synchronous I/O, the starting call has already waited.
Outcome Complete(OVERLAPPED& overlapped, DWORD start_error, bool watch_stop) {
  Outcome outcome;
  if (start_error == ERROR_IO_PENDING && watch_stop && g_shutdown != nullptr) {
    HANDLE waited[] = {g_io, g_shutdown};
    if (g_stopping || WaitForMultipleObjects(2, waited, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      g_stopping = true;
      outcome.stopped = true;
      CancelIo(g_pipe);
    }
  } else if (start_error != ERROR_SUCCESS && start_error != ERROR_IO_PENDING &&
             start_error != ERROR_MORE_DATA) {
    outcome.error = start_error;
    return outcome;
  }
  if (!GetOverlappedResult(g_pipe, &overlapped, &outcome.count, TRUE))
    outcome.error = GetLastError();
  return outcome;
}

Outcome Read(DWORD size, bool watch_stop) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = g_io;
  DWORD start_error = StartError(ReadFile(g_pipe, g_buffer.data(), size, nullptr, &overlapped));
  return Complete(overlapped, start_error, watch_stop);
}

// Waits for the server to connect. False when the process is to end: the
// server asked it to, or waiting failed (g_accept_error). A connection that
// is there when a stop comes is still taken: what already arrived on it gets
// its answer.
bool Accept() {
  for (;;) {
    // Peeking succeeds on a connected pipe only. On a pipe handle made for
    // synchronous I/O, ConnectNamedPipe would wait regardless of a stop.
    if (Stopping()) return PeekNamedPipe(g_pipe, nullptr, 0, nullptr, nullptr, nullptr) != 0;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = g_io;
    DWORD start_error = StartError(ConnectNamedPipe(g_pipe, &overlapped));
    if (start_error == ERROR_PIPE_CONNECTED) return true;  // it connected before the call
    if (start_error == ERROR_NO_DATA) {
      // It connected and has hung up already: make room for the next.
      if (!DisconnectNamedPipe(g_pipe)) {
        g_accept_error = GetLastError();
        return false;
      }
      continue;
    }
    g_accept_error = Complete(overlapped, start_error, true).error;
    return g_accept_error == ERROR_SUCCESS;
  }
}

// Hands the `count` bytes that arrived in the buffer to the connection and
// sends its answer.
After ReceiveAndSend(DWORD count) {
  Outgoing out;
  bool keep = g_events->received(kConnection, {g_buffer.data(), count}, out);
  // A pipe has no gathering write: the pieces go out as one text.
  if (!Win32::WriteAll(g_pipe, OutgoingBytes(out), g_io, kMaxWrite)) return After::kGone;
  return keep ? After::kKeep : After::kClose;
}

// Ends a connection that may not be served, without reading a byte of it.
// True when the process goes on.
bool Refuse() {
  if (DisconnectNamedPipe(g_pipe)) return true;
  g_accept_error = GetLastError();
  return false;
}

void Disconnect(bool flush) {
  // Disconnecting drops what the server has not read yet: it reads it first.
  if (flush) FlushFileBuffers(g_pipe);
  DisconnectNamedPipe(g_pipe);
  g_events->closed(kConnection);
}

// After a stop: the bytes that have already arrived are served, as the
// server may be waiting for their answer, and the process waits until the
// server has read what it was sent.
void FinishConnection(const Outcome& last_read) {
  After after = After::kKeep;
  if ((last_read.error == ERROR_SUCCESS || last_read.error == ERROR_MORE_DATA) &&
      last_read.count > 0)
    after = ReceiveAndSend(last_read.count);
  DWORD available = 0;
  if (after == After::kKeep && PeekNamedPipe(g_pipe, nullptr, 0, nullptr, &available, nullptr)) {
    while (after == After::kKeep && available > 0) {
      Outcome read = Read(available < kReadSize ? available : kReadSize, false);
      if ((read.error != ERROR_SUCCESS && read.error != ERROR_MORE_DATA) || read.count == 0) break;
      available -= read.count < available ? read.count : available;
      after = ReceiveAndSend(read.count);
    }
  }
  if (after != After::kGone) FlushFileBuffers(g_pipe);
}

// Serves the connection until it ends or the process is to end. True when
// the process goes on.
bool ServeConnection() {
  if (g_events->accepted) g_events->accepted();
  for (;;) {
    Outcome read;
    if (!Stopping()) read = Read(kReadSize, true);
    if (g_stopping) {
      FinishConnection(read);
      return false;
    }
    if (read.error != ERROR_SUCCESS && read.error != ERROR_MORE_DATA) {
      Disconnect(false);  // the server hung up
      return true;
    }
    if (read.count == 0) continue;
    After after = ReceiveAndSend(read.count);
    if (after != After::kKeep) {
      Disconnect(after == After::kClose);
      return true;
    }
  }
}

// A CGI program never finds the server end of a named pipe as standard input
// together with the pipe's name: a web server's CGI module hands it an
// anonymous pipe (itself the server end of a pipe without a name given), a
// file, or nothing.
bool PipeHanded() {
  if (GetEnvironmentVariableA(kPipeVariable, nullptr, 0) <= 1) return false;  // absent or empty
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(input) != FILE_TYPE_PIPE) return false;
  DWORD flags = 0;
  return GetNamedPipeInfo(input, &flags, nullptr, nullptr, nullptr) &&
         (flags & PIPE_SERVER_END) != 0;
}

}  // namespace

// The program opens no address of its own on Windows: GLYPHOR_LISTEN set
// outside CGI, without a pipe, is a setting it cannot follow, never a reason
// to answer as a CGI program.
Adopted AdoptListeningSockets() {
  if (!StartedAsCgi() && !EnvironmentVariable("GLYPHOR_HTTP").empty())
    Say("GLYPHOR_HTTP is set, but on Windows the program serves no HTTP address: it serves the "
        "named pipe of the web server that starts it, and the setting is ignored");
  if (PipeHanded()) return {Listening::kServe, 0};
  if (!StartedAsCgi() && !EnvironmentVariable(kListenVariable).empty()) {
    Say(std::string(kListenVariable) +
        " is set, but on Windows the program listens on no address of its own: it serves the "
        "named pipe of the web server that starts it");
    return {Listening::kFailed, kConfigError};
  }
  return {Listening::kNone, 0};
}

int ServeConnections(const ConnectionEvents& events, size_t) {
  g_events = &events;
  g_pipe = GetStdHandle(STD_INPUT_HANDLE);
  g_io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_shutdown = ShutdownEvent();
  g_buffer.resize(kReadSize);
  if (g_io == nullptr) {
    Say("cannot wait for connections: no event for the pipe's I/O (error " +
        std::to_string(GetLastError()) + ")");
    return kSystemError;
  }
  const bool refuse_all = !EnvironmentVariable(kAddressesVariable).empty();
  if (refuse_all) {
    Say(std::string(kAddressesVariable) +
        " is set, but connections come over a named pipe, not TCP: its clients have no address "
        "to check, and every connection is closed");
  }
  if (events.processes) events.processes(1);
  if (events.serving) events.serving(0);
  while (Accept() && (refuse_all ? Refuse() : ServeConnection())) {
  }
  if (g_stopping || g_accept_error == ERROR_SUCCESS) return 0;
  Say("waiting for a connection on the pipe failed (error " + std::to_string(g_accept_error) +
      "); the process ends");
  return kSystemError;
}

bool LettingConnectionsGo() {
  return false;
}

}  // namespace Platform
