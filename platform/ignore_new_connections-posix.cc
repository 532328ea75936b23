// Ignoring a TCP listener's new connections (ignore_new_connections-posix.h),
// with a socket filter: a socket's filter sees each segment from its TCP
// header on.
#include "platform/ignore_new_connections-posix.h"

#include <errno.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Platform {

namespace {

constexpr unsigned kFlagsOffset = 13;  // the TCP header's flags byte
constexpr unsigned kSynFlag = 0x02;
constexpr unsigned kKeepAll = 0xFFFFFFFF;  // a filter's verdict: the whole segment

bool IsTcp(int listener) {
  sockaddr_storage address;
  socklen_t size = sizeof address;
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) return false;
  return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

void Attach(int listener, sock_filter* code, unsigned short count) {
  const sock_fprog program = {count, code};
  setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

}  // namespace

void IgnoreNewConnections(int listener) {
  if (!IsTcp(listener)) return;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kFlagsOffset),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kSynFlag, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),         // a SYN: dropped
      BPF_STMT(BPF_RET | BPF_K, kKeepAll),  // anything else: kept whole
  };
  Attach(listener, code, sizeof code / sizeof code[0]);
}

void TakeNewConnectionsAgain(int listener) {
  // Fails with ENOENT on a socket without a filter.
  int none = 0;
  if (!IsTcp(listener) ||
      setsockopt(listener, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none) == 0 ||
      errno == ENOENT)
    return;
  // Where a filter cannot be taken off (an emulator that does not pass the
  // option on), one that keeps every segment takes the place of the last.
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, kKeepAll)};
  Attach(listener, code, 1);
}

}  // namespace Platform
