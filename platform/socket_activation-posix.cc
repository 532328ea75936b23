// The listening sockets passed by systemd (socket_activation-posix.h): the
// variables LISTEN_PID and LISTEN_FDS, and the sockets from descriptor 3 on.
#include "platform/socket_activation-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/decimal_setting.h"
#include "platform/hex_escaped.h"
#include "platform/is_listening-posix.h"
#include "platform/listener_marks-posix.h"
#include "platform/platform.h"

namespace Platform {

namespace {

constexpr int kFirstPassedDescriptor = 3;
// More than any socket unit passes, and few enough to check one by one.
constexpr uint64_t kMostPassed = 1024;

}  // namespace

Passed TakeActivatedSockets(std::vector<int>& sockets) {
  // Only when both are absent is nothing passed; either one alone goes on, and a missing
  // LISTEN_PID then fails the comparison with this process below.
  if (!HasEnvironmentVariable("LISTEN_PID") && !HasEnvironmentVariable("LISTEN_FDS"))
    return Passed::kNone;
  const std::string for_process = EnvironmentVariable("LISTEN_PID");
  const std::string count_text = EnvironmentVariable("LISTEN_FDS");
  const std::string names = EnvironmentVariable("LISTEN_FDNAMES");
  // Cleared before any check, so that even a failure leaves nothing for a process started later.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  const std::string self = std::to_string(getpid());
  if (for_process != self) {
    Say("socket activation: LISTEN_PID is " + Quoted(for_process, 32) + ", not this process (" +
        self + "): the sockets were passed to another process; nothing is served");
    return Passed::kFailed;
  }
  uint64_t count = 0;
  // With the limit, the count fits the int arithmetic below; LISTEN_FDS=2, for example, means
  // descriptors 3 and 4.
  if (!ReadDecimalSetting(count_text, kMostPassed, count) || count == 0) {
    Say("socket activation: LISTEN_FDS is " + Quoted(count_text, 32) +
        ", not a count of sockets from 1 to " + std::to_string(kMostPassed) +
        ": nothing is served");
    return Passed::kFailed;
  }
  for (int fd = kFirstPassedDescriptor; fd < kFirstPassedDescriptor + static_cast<int>(count);
       ++fd) {
    if (!IsListeningSocket(fd)) {
      Say("socket activation: descriptor " + std::to_string(fd) + " (of LISTEN_FDS=" + count_text +
          ") is not a listening socket (a socket unit with Accept=yes?): nothing is served");
      return Passed::kFailed;
    }
  }
  // The names, colon-separated in the order of the sockets: "http" marks an
  // HTTP one.
  std::vector<std::string> named;
  // "http:admin" splits into "http" and "admin": at 0 the colon is at 4, then the missing colon is
  // taken as the end, 10, and at becomes 11. A trailing colon adds an empty name; an empty
  // variable adds none.
  for (size_t at = 0; at <= names.size() && !names.empty();) {
    const size_t colon = std::min(names.find(':', at), names.size());
    named.push_back(names.substr(at, colon - at));
    at = colon + 1;
  }
  for (int fd = kFirstPassedDescriptor; fd < kFirstPassedDescriptor + static_cast<int>(count);
       ++fd) {
    const size_t index = static_cast<size_t>(fd - kFirstPassedDescriptor);
    // A socket with no name at its place stays unmarked.
    if (index < named.size() && named[index] == "http") MarkListener(fd, ListenerMark::kHttp);
    // Closed on exec so that no program started later holds them; a reload clears the flag again
    // before its exec.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      Say("socket activation: descriptor " + std::to_string(fd) + ": " + strerror(errno) +
          ": nothing is served");
      return Passed::kFailed;
    }
    sockets.push_back(fd);
  }
  return Passed::kTaken;
}

}  // namespace Platform
