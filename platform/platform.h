// What the program needs from the operating system. One implementation per
// platform, as sibling files: platform-posix.cc, platform-win32.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/failure.h"

namespace Platform {

// An open standard stream of the process.
using Handle = intptr_t;

Handle StdInputHandle();
Handle StdOutputHandle();
Handle StdErrorHandle();

// Reads at most `size` bytes. Returns the count read; 0 at the end of the
// input or when the read fails.
size_t ReadBytes(Handle handle, char* buffer, size_t size);

// Writes all `size` bytes, going on after short writes. Returns false when a
// write fails; nothing reports what was lost.
bool WriteBytes(Handle handle, const char* bytes, size_t size);

// One line on standard error (the server's error log or the journal): the
// program's name, ": ", the text and a line end, in one write. SaidLine is
// that line without writing it, for a log kept elsewhere.
void Say(std::string_view text);
std::string SaidLine(std::string_view text);

// Writes the pieces one after the other, as a single write where the
// platform can gather them, going on after short writes. Returns false when a
// write fails.
bool WritePieces(Handle handle, const std::string_view* pieces, size_t count);

// Moves the output position to byte 0, and ends the output at the current
// position. Both fail silently on a stream that cannot seek (a pipe).
void RewindOutput(Handle handle);
void CutOutput(Handle handle);

// The value of an environment variable; the empty text when it is absent.
std::string EnvironmentVariable(const char* name);
// Whether the variable is there at all, empty or not.
bool HasEnvironmentVariable(const char* name);

// The directory that holds the program file, without a trailing separator
// (unless it is a root directory), into `directory`; and the separator to put
// before a name. A failure carries the platform's number and description.
Errors::Failure ProgramDirectory(std::string& directory);
std::string JoinPath(const std::string& directory, const std::string& name);

// Creates or replaces the file at `path` so that it holds exactly `bytes`.
// Readers see the old file or the whole new one, never a part: the bytes go
// to a temporary file beside the target, which then replaces it. A failure
// carries the platform's number and description and leaves the target as it
// was, with no temporary file behind.
Errors::Failure ReplaceFile(const std::string& path, std::string_view bytes);

// The first `most` bytes of the file at `path`, as they are. False when it
// cannot be opened or read: `bytes` is then empty.
bool ReadSmallFile(const char* path, size_t most, std::string& bytes);

// The program's version information.
struct VersionInfo {
  std::string legal_notice;  // single-byte text
  int major, minor, revision;
};
// Into `version`; a failure (Windows: no readable version resource) carries
// the platform's number and description.
Errors::Failure ProgramVersion(VersionInfo& version);

// For a process that serves request after request: the allocator gives back
// what a request freed instead of keeping room for the largest request so
// far. Called once, before the first request.
void BoundHeap();

// Ends the process at once with the given status.
[[noreturn]] void ExitProcess(int status);

}  // namespace Platform
