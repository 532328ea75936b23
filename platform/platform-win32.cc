// The platform layer on Windows, on kernel32 alone.
//
// Paths are kept as UTF-8 inside the program and handed to the wide-character
// file functions, so a program directory whose name the system code page
// cannot spell still works. Texts that reach the answer (environment
// variables, failure descriptions, the legal notice) are in the system's
// single-byte code page.
#include "platform/platform-win32.h"

#include <string>
#include <utility>

#include "errors/failure.h"
#include "platform/platform.h"

namespace Platform {

using Win32::kMaxTransfer;
using Win32::LastFailure;
using Win32::SystemFailure;
using Win32::WriteAll;

namespace {

HANDLE AsHandle(Handle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The system's description of a failure number: trailing line ends and blanks
// dropped, the sentence's own period kept.
std::string Description(DWORD error) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string description = length ? std::string(text, length) : std::string();
  if (text) LocalFree(text);
  while (!description.empty() &&
         (description.back() == '\r' || description.back() == '\n' || description.back() == ' '))
    description.pop_back();
  if (description.empty()) description = "Unknown system error";
  return description;
}

Errors::Failure WidePath(const std::string& path, std::wstring& wide) {
  wide.clear();
  if (path.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                   static_cast<int>(path.size()), nullptr, 0);
  if (length == 0) return LastFailure();
  wide.resize(static_cast<size_t>(length));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                      wide.data(), length);
  return {};
}

// `text` in the code page `code_page` (CP_UTF8 for paths, CP_ACP for texts).
Errors::Failure NarrowText(UINT code_page, const std::wstring& text, std::string& narrow) {
  narrow.clear();
  if (text.empty()) return {};
  int length = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0, nullptr, nullptr);
  if (length == 0) return LastFailure();
  narrow.resize(static_cast<size_t>(length));
  WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                      length, nullptr, nullptr);
  return {};
}

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

}  // namespace

namespace Win32 {

Errors::Failure SystemFailure(DWORD error) {
  return {static_cast<int32_t>(error), Description(error)};
}

Errors::Failure LastFailure() {
  return SystemFailure(GetLastError());
}

Errors::Failure SystemCodePageText(const std::wstring& text, std::string& narrow) {
  return NarrowText(CP_ACP, text, narrow);
}

bool WriteAll(HANDLE handle, std::string_view bytes, HANDLE event, size_t max_piece) {
  while (!bytes.empty()) {
    DWORD piece = static_cast<DWORD>(bytes.size() < max_piece ? bytes.size() : max_piece);
    DWORD written = 0;
    if (event == nullptr) {
      if (!WriteFile(handle, bytes.data(), piece, &written, nullptr)) return false;
    } else {
      // On a handle made for synchronous I/O the call has waited already; the
      // result is there all the same.
      OVERLAPPED overlapped = {};
      overlapped.hEvent = event;
      if (!WriteFile(handle, bytes.data(), piece, nullptr, &overlapped) &&
          GetLastError() != ERROR_IO_PENDING)
        return false;
      if (!GetOverlappedResult(handle, &overlapped, &written, TRUE)) return false;
    }
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace Win32

Handle StdInputHandle() {
  return reinterpret_cast<Handle>(GetStdHandle(STD_INPUT_HANDLE));
}
Handle StdOutputHandle() {
  return reinterpret_cast<Handle>(GetStdHandle(STD_OUTPUT_HANDLE));
}
Handle StdErrorHandle() {
  return reinterpret_cast<Handle>(GetStdHandle(STD_ERROR_HANDLE));
}

size_t ReadBytes(Handle handle, char* buffer, size_t size) {
  DWORD read = 0;
  DWORD piece = static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
  if (!ReadFile(AsHandle(handle), buffer, piece, &read, nullptr)) return 0;
  return read;
}

bool WriteBytes(Handle handle, const char* bytes, size_t size) {
  return WriteAll(AsHandle(handle), {bytes, size});
}

// WriteFile has no gathering form for pipes and files alike: the pieces are
// joined first, so that the answer still goes out in one write.
bool WritePieces(Handle handle, const std::string_view* pieces, size_t count) {
  if (count == 1) return WriteBytes(handle, pieces[0].data(), pieces[0].size());
  std::string joined;
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) size += pieces[i].size();
  joined.reserve(size);
  for (size_t i = 0; i < count; ++i) joined += pieces[i];
  return WriteBytes(handle, joined.data(), joined.size());
}

void RewindOutput(Handle handle) {
  LONG high = 0;
  SetFilePointer(AsHandle(handle), 0, &high, FILE_BEGIN);
}

void CutOutput(Handle handle) {
  SetEndOfFile(AsHandle(handle));
}

std::string EnvironmentVariable(const char* name) {
  std::string value(256, '\0');
  for (;;) {
    DWORD length = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return std::string();
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // too small: `length` counts the terminating zero
  }
}

bool HasEnvironmentVariable(const char* name) {
  char one;
  SetLastError(ERROR_SUCCESS);
  return GetEnvironmentVariableA(name, &one, 1) > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

namespace {

Errors::Failure FindProgramDirectory(std::string& directory) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return LastFailure();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);  // cut short: try again with more room
  }
  if (Errors::Failure failure = NarrowText(CP_UTF8, path, directory); Errors::Failed(failure))
    return failure;
  size_t separator = directory.find_last_of("\\/");
  if (separator == std::string::npos) return {};
  // A root directory keeps its separator: "C:\", not "C:".
  bool root = separator == 0 || (separator == 2 && directory[1] == ':');
  directory.erase(root ? separator + 1 : separator);
  return {};
}

}  // namespace

// Looked up once: an export asks for it once per file.
Errors::Failure ProgramDirectory(std::string& directory) {
  static std::string found;
  if (found.empty()) {
    std::string looked_up;
    if (Errors::Failure failure = FindProgramDirectory(looked_up); Errors::Failed(failure))
      return failure;
    found = std::move(looked_up);
  }
  directory = found;
  return {};
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && IsSeparator(directory.back())) return directory + name;
  return directory + "\\" + name;
}

Errors::Failure ReplaceFile(const std::string& path, std::string_view bytes) {
  std::wstring target;
  if (Errors::Failure failure = WidePath(path, target); Errors::Failed(failure)) return failure;
  std::wstring temporary = target + L".tmp-" + std::to_wstring(GetCurrentProcessId());
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastFailure();
  DWORD error = ERROR_SUCCESS;
  if (!WriteAll(file, bytes)) error = GetLastError();
  if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
  if (error == ERROR_SUCCESS &&
      !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
    error = GetLastError();
  if (error != ERROR_SUCCESS) {
    DeleteFileW(temporary.c_str());
    return SystemFailure(error);
  }
  return {};
}

// The process heap gives freed room back by itself.
void BoundHeap() {}

void ExitProcess(int status) {
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace Platform
