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
#include "platform/platform-win32.h"
#include "platform/platform.h"

namespace Platform {

namespace {

constexpr char kPipeVariable[] = "_FCGI_X_PIPE_";
constexpr char kShutdownVariable[] = "_FCGI_SHUTDOWN_EVENT_";
constexpr char kAddressesVariable[] = "FCGI_WEB_SERVER_ADDRS";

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
// the operation under way on it, the server's shutdown event, and whether
// the server has asked the process to end.
class PipeLoop {
 public:
  // False from Ready() when the system gave no event for the pipe's I/O.
  explicit PipeLoop(const ConnectionEvents& events)
      : events(events),
        pipe(GetStdHandle(STD_INPUT_HANDLE)),
        io(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        shutdown(ShutdownEvent()) {}
  bool Ready() const { return io != nullptr; }

  // Waits for the server to connect. False when the process is to end: the
  // server asked it to, or the pipe takes no more connections. A connection
  // that is there when a stop comes is still taken: what already arrived on
  // it gets its answer.
  bool Accept();
  // Ends a connection that may not be served, without reading a byte of it.
  // True when the process goes on.
  bool Refuse();
  // Serves the connection until it ends or the process is to end. True when
  // the process goes on.
  bool ServeConnection();

 private:
  bool Stopping();
  Outcome Complete(OVERLAPPED& overlapped, DWORD start_error, bool watch_stop);
  Outcome Read(DWORD size, bool watch_stop);
  After ReceiveAndSend(DWORD count);
  void Disconnect(bool flush);
  void FinishConnection(const Outcome& last_read);

  const ConnectionEvents& events;
  const HANDLE pipe;
  const HANDLE io;        // the event of the operation under way on the pipe
  const HANDLE shutdown;  // the server's shutdown event, if it gave one
  bool stopping = false;
  std::vector<char> buffer = std::vector<char>(kReadSize);
};

// Whether the server has asked the process to end.
bool PipeLoop::Stopping() {
  if (!stopping && shutdown != nullptr && WaitForSingleObject(shutdown, 0) == WAIT_OBJECT_0)
    stopping = true;
  return stopping;
}

// Completes the operation that was started on the pipe with `overlapped`;
// `start_error` is what the call that started it reported. With
// `watch_stop`, a signal of the shutdown event ends the wait and cancels the
// operation, which may still have completed in the meantime. On a pipe handle
// made for synchronous I/O, the starting call has already waited.
Outcome PipeLoop::Complete(OVERLAPPED& overlapped, DWORD start_error, bool watch_stop) {
  Outcome outcome;
  if (start_error == ERROR_IO_PENDING && watch_stop && shutdown != nullptr) {
    HANDLE waited[] = {io, shutdown};
    if (stopping || WaitForMultipleObjects(2, waited, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      stopping = true;
      outcome.stopped = true;
      CancelIo(pipe);
    }
  } else if (start_error != ERROR_SUCCESS && start_error != ERROR_IO_PENDING &&
             start_error != ERROR_MORE_DATA) {
    outcome.error = start_error;
    return outcome;
  }
  if (!GetOverlappedResult(pipe, &overlapped, &outcome.count, TRUE)) outcome.error = GetLastError();
  return outcome;
}

Outcome PipeLoop::Read(DWORD size, bool watch_stop) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = io;
  DWORD start_error = StartError(ReadFile(pipe, buffer.data(), size, nullptr, &overlapped));
  return Complete(overlapped, start_error, watch_stop);
}

bool PipeLoop::Accept() {
  for (;;) {
    // Peeking succeeds on a connected pipe only. On a pipe handle made for
    // synchronous I/O, ConnectNamedPipe would wait regardless of a stop.
    if (Stopping()) return PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr) != 0;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = io;
    DWORD start_error = StartError(ConnectNamedPipe(pipe, &overlapped));
    if (start_error == ERROR_PIPE_CONNECTED) return true;  // it connected before the call
    if (start_error == ERROR_NO_DATA) {
      // It connected and has hung up already: make room for the next.
      if (!DisconnectNamedPipe(pipe)) return false;
      continue;
    }
    return Complete(overlapped, start_error, true).error == ERROR_SUCCESS;
  }
}

// Hands the `count` bytes that arrived in the buffer to the connection and
// sends its answer.
After PipeLoop::ReceiveAndSend(DWORD count) {
  Outgoing out;
  bool keep = events.received(kConnection, {buffer.data(), count}, out);
  // A pipe has no gathering write: the pieces go out as one text.
  if (!Win32::WriteAll(pipe, OutgoingBytes(out), io, kMaxWrite)) return After::kGone;
  return keep ? After::kKeep : After::kClose;
}

bool PipeLoop::Refuse() {
  return DisconnectNamedPipe(pipe) != 0;
}

void PipeLoop::Disconnect(bool flush) {
  // Disconnecting drops what the server has not read yet: it reads it first.
  if (flush) FlushFileBuffers(pipe);
  DisconnectNamedPipe(pipe);
  events.closed(kConnection);
}

// After a stop: the bytes that have already arrived are served, as the
// server may be waiting for their answer, and the process waits until the
// server has read what it was sent.
void PipeLoop::FinishConnection(const Outcome& last_read) {
  After after = After::kKeep;
  if ((last_read.error == ERROR_SUCCESS || last_read.error == ERROR_MORE_DATA) &&
      last_read.count > 0)
    after = ReceiveAndSend(last_read.count);
  DWORD available = 0;
  if (after == After::kKeep && PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
    while (after == After::kKeep && available > 0) {
      Outcome read = Read(available < kReadSize ? available : kReadSize, false);
      if ((read.error != ERROR_SUCCESS && read.error != ERROR_MORE_DATA) || read.count == 0) break;
      available -= read.count < available ? read.count : available;
      after = ReceiveAndSend(read.count);
    }
  }
  if (after != After::kGone) FlushFileBuffers(pipe);
}

bool PipeLoop::ServeConnection() {
  if (events.accepted) events.accepted();
  for (;;) {
    Outcome read;
    if (!Stopping()) read = Read(kReadSize, true);
    if (stopping) {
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

}  // namespace

// A CGI program never finds the server end of a named pipe as standard input
// together with the pipe's name: a web server's CGI module hands it an
// anonymous pipe (itself the server end of a pipe without a name given), a
// file, or nothing.
bool AdoptListeningSocket() {
  if (GetEnvironmentVariableA(kPipeVariable, nullptr, 0) <= 1) return false;  // absent or empty
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return false;
  if (GetFileType(input) != FILE_TYPE_PIPE) return false;
  DWORD flags = 0;
  return GetNamedPipeInfo(input, &flags, nullptr, nullptr, nullptr) &&
         (flags & PIPE_SERVER_END) != 0;
}

void ServeConnections(const ConnectionEvents& events, size_t) {
  PipeLoop loop(events);
  if (!loop.Ready()) return;
  const bool refuse_all = !EnvironmentVariable(kAddressesVariable).empty();
  if (refuse_all) {
    Say(std::string(kAddressesVariable) +
        " is set, but connections come over a named pipe, not TCP: its clients have no address "
        "to check, and every connection is closed");
  }
  if (events.processes) events.processes(1);
  if (events.serving) events.serving(0);
  while (loop.Accept() && (refuse_all ? loop.Refuse() : loop.ServeConnection())) {
  }
}

}  // namespace Platform
