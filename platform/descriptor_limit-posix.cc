// The descriptors a process may have open (descriptor_limit-posix.h).
#include "platform/descriptor_limit-posix.h"

#include <sys/resource.h>

namespace Platform {

namespace {

// What a process holds besides its connections: the standard descriptors,
// the listening sockets, the epoll instance, a reload's pipes and the log
// files an administrator may pass.
constexpr rlim_t kOwnDescriptors = 64;

}  // namespace

void MakeRoomForConnections(size_t connections) {
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  rlim_t wanted = static_cast<rlim_t>(connections) + kOwnDescriptors;
  if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) wanted = limit.rlim_max;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace Platform
