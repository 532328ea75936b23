// The platform layer on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <utility>

#include "build_constants.h"
#include "errors/failure.h"
#include "platform/platform.h"

namespace Platform {

namespace {

// The failure of a system call, as the system numbers and describes it.
Errors::Failure ErrnoFailure(int error) {
  return {error, strerror(error)};
}

}  // namespace

Handle StdInputHandle() {
  return STDIN_FILENO;
}
Handle StdOutputHandle() {
  return STDOUT_FILENO;
}
Handle StdErrorHandle() {
  return STDERR_FILENO;
}

size_t ReadBytes(Handle handle, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = read(static_cast<int>(handle), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool WriteBytes(Handle handle, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(static_cast<int>(handle), bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // no progress and no error: give up rather than spin
      errno = EIO;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WritePieces(Handle handle, const std::string_view* pieces, size_t count) {
  constexpr size_t kMaxPieces = 8;
  if (count > kMaxPieces)
    return WritePieces(handle, pieces, kMaxPieces) &&
           WritePieces(handle, pieces + kMaxPieces, count - kMaxPieces);
  iovec vectors[kMaxPieces];
  int used = 0;
  for (size_t i = 0; i < count; ++i)
    if (!pieces[i].empty())
      vectors[used++] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  iovec* next = vectors;
  while (used > 0) {
    ssize_t n = writev(static_cast<int>(handle), next, used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Skip what went out: whole pieces, then the written part of the next.
    size_t done = static_cast<size_t>(n);
    while (used > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --used;
    }
    if (used > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return true;
}

void RewindOutput(Handle handle) {
  lseek(static_cast<int>(handle), 0, SEEK_SET);
}

void CutOutput(Handle handle) {
  // Only a file can be cut (lseek fails on a pipe or a socket). A file that
  // refuses keeps its old tail after the error page, which stays whole.
  off_t position = lseek(static_cast<int>(handle), 0, SEEK_CUR);
  if (position < 0) return;
  int cut = ftruncate(static_cast<int>(handle), position);
  static_cast<void>(cut);
}

std::string EnvironmentVariable(const char* name) {
  const char* value = getenv(name);
  return value ? std::string(value) : std::string();
}

bool HasEnvironmentVariable(const char* name) {
  return getenv(name) != nullptr;
}

// Looked up once: an export asks for it once per file.
Errors::Failure ProgramDirectory(std::string& directory) {
  static std::string found;
  if (found.empty()) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
      return ErrnoFailure(n < 0 ? errno : ENAMETOOLONG);
    std::string read(path, static_cast<size_t>(n));
    size_t slash = read.rfind('/');
    read.erase(slash == 0 ? 1 : slash);
    found = std::move(read);
  }
  directory = found;
  return {};
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

Errors::Failure ReplaceFile(const std::string& path, std::string_view bytes) {
  // A target that could not be opened for writing is not replaced either: a
  // read-only file stays as it is. (A link is replaced, never followed.)
  int probe = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (probe >= 0) {
    close(probe);
  } else if (errno != ENOENT && errno != ELOOP) {
    return ErrnoFailure(errno);
  }
  std::string temporary = path + ".tmp-" + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoFailure(errno);
  int error = WriteBytes(fd, bytes.data(), bytes.size()) ? 0 : errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return ErrnoFailure(error);
  }
  return {};
}

Errors::Failure ProgramVersion(VersionInfo& version) {
  version = {GLYPHOR_LEGAL_NOTICE, GLYPHOR_VERSION_MAJOR, GLYPHOR_VERSION_MINOR,
             GLYPHOR_VERSION_REVISION};
  return {};
}

// glibc raises both thresholds below whenever a block it had mapped on its
// own is freed, up to that block's size (to 32 MiB, and the top it keeps to
// twice that): after one large body, every later one comes from the heap and
// the freed room stays with the process, touched a little further by each
// request. Set, they stay where they are: a block of 128 KiB or more is
// mapped on its own and unmapped when freed, and free room at the heap's top
// beyond 128 KiB goes back to the system.
void BoundHeap() {
#if defined(__GLIBC__)
  constexpr int kLargeBlock = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  mallopt(M_TRIM_THRESHOLD, kLargeBlock);
#endif
}

void ExitProcess(int status) {
  _exit(status);
}

}  // namespace Platform
