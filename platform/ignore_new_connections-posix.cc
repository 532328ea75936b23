// Ignoring a TCP listener's new connections (ignore_new_connections-posix.h),
// with a socket filter: a socket's filter sees each segment from its TCP
// header on.
#include "platform/ignore_new_connections-posix.h"

#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Platform {

namespace {

constexpr unsigned kFlagsOffset = 13;  // the TCP header's flags byte
constexpr unsigned kSynFlag = 0x02;

bool IsTcp(int listener) {
  sockaddr_storage address;
  socklen_t size = sizeof address;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) return false;
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

}  // namespace

void IgnoreNewConnections(int listener) {
  if (!IsTcp(listener)) return;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kFlagsOffset),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kSynFlag, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),           // a SYN: dropped
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),  // anything else: kept whole
  };
  const sock_fprog program = {sizeof code / sizeof code[0], code};
  setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

void TakeNewConnectionsAgain(int listener) {
  // Fails harmlessly (ENOENT) on a socket without a filter.
  int none = 0;
  setsockopt(listener, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none);
}

}  // namespace Platform
