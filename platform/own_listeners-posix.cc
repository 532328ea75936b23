// The listening sockets the program opened itself (own_listeners-posix.h).
#include "platform/own_listeners-posix.h"

#include <algorithm>

#include "platform/handed_on-posix.h"

namespace Platform {

namespace {

// Made on first use: a CGI process never touches it.
std::vector<int>& OwnListeners() {
  static std::vector<int> listeners;
  return listeners;
}

}  // namespace

void MarkOwnListener(int fd) {
  if (!IsOwnListener(fd)) OwnListeners().push_back(fd);
}

bool IsOwnListener(int fd) {
  return std::find(OwnListeners().begin(), OwnListeners().end(), fd) != OwnListeners().end();
}

std::string OwnListenersText(const std::vector<int>& listeners) {
  return DescriptorsText(listeners, IsOwnListener);
}

void TakeInheritedOwnMarks() {
  for (int fd : TakeHandedOnDescriptors(kInheritedOwnVariable)) MarkOwnListener(fd);
}

}  // namespace Platform
