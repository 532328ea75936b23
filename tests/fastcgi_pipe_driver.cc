// Does with the Windows program what IIS's FastCGI module does with a FastCGI
// application: creates a named pipe, starts the program with the pipe's
// server end as standard input, the pipe's name in _FCGI_X_PIPE_ and the
// handle of an inheritable shutdown event in _FCGI_SHUTDOWN_EVENT_, then
// connects to the pipe as the client. It follows a plan, one step a line:
//   start [KIND]       create the pipe and start the program; the pipe is
//                      made for overlapped I/O and carries bytes, unless KIND
//                      is sync (synchronous I/O) or message (messages)
//   connect            connect to the pipe, waiting while it is busy
//   write HEX [PIECE]  send the bytes, PIECE bytes a write
//   read N             read until N answers have ended (END_REQUEST,
//                      GET_VALUES_RESULT or UNKNOWN_TYPE) or the program closed
//                      the connection
//   drain              read until the program closes the connection
//   close              close the connection
//   pause MS           wait MS milliseconds (for the program to wait too)
//   stop               signal the shutdown event
//   exit               wait for the program to end
//   cgi KIND [HEX]     start the program as a CGI program, with standard
//                      output an anonymous pipe and standard input KIND: pipe
//                      (an anonymous pipe that carries the bytes HEX, then
//                      closes), nul (the NUL device) or none (no handle); read
//                      its output and wait for it to end
// and writes what came of each read, drain, exit and cgi step to OUTPUT: a
// line "read|drain SIZE open|ended", "cgi SIZE STATUS" or "exit STATUS", then
// SIZE bytes. Anything that fails or takes longer than a generous time ends
// the driver with status 2 and a line on standard output (where the program,
// which shares it, writes nothing).
// Usage: fastcgi_pipe_driver PROGRAM PLAN OUTPUT
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr DWORD kTimeoutMilliseconds = 30000;

std::string g_program;
std::string g_pipe_name;
HANDLE g_process = nullptr;
HANDLE g_shutdown = nullptr;
HANDLE g_client = INVALID_HANDLE_VALUE;
HANDLE g_io = nullptr;
FILE* g_output = nullptr;
int g_pipes_made = 0;
bool g_messages = false;
int g_step = 0;  // the plan's line being followed, from 1

[[noreturn]] void Fail(const std::string& what) {
  std::printf("fastcgi_pipe_driver: step %d: %s (error %lu)\n", g_step, what.c_str(),
              GetLastError());
  std::fflush(stdout);
  if (g_process != nullptr) TerminateProcess(g_process, 3);
  std::exit(2);
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return bytes;
}

void Report(const std::string& head, const std::string& bytes) {
  std::fprintf(g_output, "%s\n", head.c_str());
  std::fwrite(bytes.data(), 1, bytes.size(), g_output);
}

SECURITY_ATTRIBUTES Inheritable() {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = TRUE;
  return attributes;
}

HANDLE Start(const std::string& program, HANDLE input, HANDLE output) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started = {};
  std::string command_line = "\"" + program + "\"";
  if (!CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &started))
    Fail("cannot start " + program);
  CloseHandle(started.hThread);
  return started.hProcess;
}

// The pipe and the shutdown event, then the program, as IIS makes them.
void StartFastCgi(const std::string& kind) {
  g_pipe_name = "\\\\.\\pipe\\glyphor-driver-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount()) + "-" + std::to_string(++g_pipes_made);
  SECURITY_ATTRIBUTES inheritable = Inheritable();
  DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE;
  if (kind != "sync") mode |= FILE_FLAG_OVERLAPPED;
  DWORD type = kind == "message" ? PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE
                                 : PIPE_TYPE_BYTE | PIPE_READMODE_BYTE;
  // Buffers smaller than most answers: writes wait for the reader.
  HANDLE pipe =
      CreateNamedPipeA(g_pipe_name.c_str(), mode, type | PIPE_WAIT, 1, 4096, 4096, 0, &inheritable);
  if (pipe == INVALID_HANDLE_VALUE) Fail("cannot create the pipe");
  g_shutdown = CreateEventA(&inheritable, TRUE, FALSE, nullptr);
  if (g_shutdown == nullptr) Fail("cannot create the shutdown event");
  SetEnvironmentVariableA("_FCGI_X_PIPE_", g_pipe_name.c_str());
  SetEnvironmentVariableA(
      "_FCGI_SHUTDOWN_EVENT_",
      std::to_string(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(g_shutdown)))
          .c_str());
  g_process = Start(g_program, pipe, GetStdHandle(STD_OUTPUT_HANDLE));
  CloseHandle(pipe);
  SetEnvironmentVariableA("_FCGI_X_PIPE_", nullptr);
  SetEnvironmentVariableA("_FCGI_SHUTDOWN_EVENT_", nullptr);
}

void Connect(bool messages) {
  if (g_client != INVALID_HANDLE_VALUE) CloseHandle(g_client);
  DWORD deadline = GetTickCount() + kTimeoutMilliseconds;
  for (;;) {
    g_client = CreateFileA(g_pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (g_client != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (messages && !SetNamedPipeHandleState(g_client, &mode, nullptr, nullptr))
        Fail("cannot read messages");
      return;
    }
    DWORD error = GetLastError();
    if (static_cast<LONG>(GetTickCount() - deadline) >= 0) Fail("cannot connect");
    // Busy: the program has not accepted again yet.
    if (error == ERROR_PIPE_BUSY)
      WaitNamedPipeA(g_pipe_name.c_str(), 1000);
    else
      Sleep(10);
  }
}

// Completes an overlapped operation on the client's handle; false when the
// program has closed the connection.
bool Complete(BOOL started, OVERLAPPED& overlapped, DWORD& count) {
  DWORD error = started ? ERROR_SUCCESS : GetLastError();
  count = 0;
  if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return false;
  if (error == ERROR_IO_PENDING && WaitForSingleObject(g_io, kTimeoutMilliseconds) != WAIT_OBJECT_0)
    Fail("the program does not answer");
  if (!GetOverlappedResult(g_client, &overlapped, &count, TRUE))
    return GetLastError() == ERROR_MORE_DATA;
  return true;
}

void Write(const std::string& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size();) {
    size_t size = bytes.size() - at < piece ? bytes.size() - at : piece;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = g_io;
    DWORD count = 0;
    BOOL started =
        WriteFile(g_client, bytes.data() + at, static_cast<DWORD>(size), nullptr, &overlapped);
    if (!Complete(started, overlapped, count) || count == 0) Fail("cannot write");
    at += count;
  }
}

// Reads more; false when the program has closed the connection.
bool ReadMore(std::string& bytes) {
  char buffer[8192];
  OVERLAPPED overlapped = {};
  overlapped.hEvent = g_io;
  DWORD count = 0;
  BOOL started = ReadFile(g_client, buffer, sizeof buffer, nullptr, &overlapped);
  if (!Complete(started, overlapped, count)) return false;
  bytes.append(buffer, count);
  return true;
}

// How many answers end within the whole records of `bytes`.
int AnswersEnded(const std::string& bytes) {
  int ended = 0;
  size_t at = 0;
  while (bytes.size() - at >= 8) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    size_t whole = 8 + (byte(4) << 8 | byte(5)) + byte(6);
    if (bytes.size() - at < whole) break;
    if (byte(1) == 3 || byte(1) == 10 || byte(1) == 11) ++ended;
    at += whole;
  }
  return ended;
}

void Read(int answers) {
  std::string bytes;
  bool open = true;
  while (AnswersEnded(bytes) < answers && (open = ReadMore(bytes))) {
  }
  Report("read " + std::to_string(bytes.size()) + (open ? " open" : " ended"), bytes);
}

void Drain() {
  std::string bytes;
  while (ReadMore(bytes)) {
  }
  Report("drain " + std::to_string(bytes.size()) + " ended", bytes);
}

void Exit() {
  if (WaitForSingleObject(g_process, kTimeoutMilliseconds) != WAIT_OBJECT_0)
    Fail("the program does not end");
  DWORD status = 0;
  GetExitCodeProcess(g_process, &status);
  CloseHandle(g_process);
  g_process = nullptr;
  Report("exit " + std::to_string(status), "");
}

// Ends the program if it has not ended in time, so that a read of its output
// ends too.
DWORD WINAPI Watchdog(void* process) {
  if (WaitForSingleObject(process, kTimeoutMilliseconds) == WAIT_TIMEOUT)
    TerminateProcess(process, 3);
  return 0;
}

// The program started by a CGI module: standard input and output anonymous
// pipes (or no input at all).
void Cgi(const std::string& kind, const std::string& body) {
  SECURITY_ATTRIBUTES inheritable = Inheritable();
  HANDLE input = nullptr;
  HANDLE body_writer = nullptr;
  if (kind == "pipe") {
    if (!CreatePipe(&input, &body_writer, &inheritable, 0)) Fail("cannot create a pipe");
    SetHandleInformation(body_writer, HANDLE_FLAG_INHERIT, 0);
  } else if (kind == "nul") {
    input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                        OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) Fail("cannot open NUL");
  } else if (kind != "none") {
    Fail("unknown standard input " + kind);
  }
  HANDLE output_reader = nullptr;
  HANDLE output = nullptr;
  if (!CreatePipe(&output_reader, &output, &inheritable, 0)) Fail("cannot create a pipe");
  SetHandleInformation(output_reader, HANDLE_FLAG_INHERIT, 0);
  g_process = Start(g_program, input, output);
  HANDLE watchdog = CreateThread(nullptr, 0, Watchdog, g_process, 0, nullptr);
  if (watchdog == nullptr) Fail("cannot start a thread");
  CloseHandle(output);
  if (input != nullptr) CloseHandle(input);
  if (body_writer != nullptr) {
    DWORD written = 0;
    if (!body.empty() &&
        !WriteFile(body_writer, body.data(), static_cast<DWORD>(body.size()), &written, nullptr))
      Fail("cannot write the body");
    CloseHandle(body_writer);
  }
  std::string answer;
  char buffer[8192];
  DWORD count = 0;
  while (ReadFile(output_reader, buffer, sizeof buffer, &count, nullptr) && count > 0)
    answer.append(buffer, count);
  CloseHandle(output_reader);
  WaitForSingleObject(watchdog, INFINITE);
  CloseHandle(watchdog);
  DWORD status = 0;
  GetExitCodeProcess(g_process, &status);
  CloseHandle(g_process);
  g_process = nullptr;
  Report("cgi " + std::to_string(answer.size()) + " " + std::to_string(status), answer);
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fastcgi_pipe_driver PROGRAM PLAN OUTPUT\n");
    return 2;
  }
  g_program = argv[1];
  FILE* plan = std::fopen(argv[2], "rb");
  g_output = std::fopen(argv[3], "wb");
  if (plan == nullptr || g_output == nullptr) Fail("cannot open the plan or the output");
  g_io = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::string line;
  for (int c; (c = std::fgetc(plan)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    std::vector<std::string> step = Words(line);
    line.clear();
    ++g_step;
    if (step.empty()) continue;
    const std::string& verb = step[0];
    if (verb == "start") {
      StartFastCgi(step.size() > 1 ? step[1] : std::string());
      g_messages = step.size() > 1 && step[1] == "message";
    } else if (verb == "connect") {
      Connect(g_messages);
    } else if (verb == "write" && step.size() >= 2) {
      Write(FromHex(step[1]), step.size() > 2 ? std::strtoul(step[2].c_str(), nullptr, 10) : ~0u);
    } else if (verb == "read" && step.size() == 2) {
      Read(std::atoi(step[1].c_str()));
    } else if (verb == "drain") {
      Drain();
    } else if (verb == "close") {
      CloseHandle(g_client);
      g_client = INVALID_HANDLE_VALUE;
    } else if (verb == "pause" && step.size() == 2) {
      Sleep(std::strtoul(step[1].c_str(), nullptr, 10));
    } else if (verb == "stop") {
      SetEvent(g_shutdown);
    } else if (verb == "exit") {
      Exit();
    } else if (verb == "cgi" && step.size() >= 2) {
      Cgi(step[1], step.size() > 2 ? FromHex(step[2]) : std::string());
    } else {
      Fail("unknown step: " + verb);
    }
  }
  std::fclose(g_output);
  return 0;
}
