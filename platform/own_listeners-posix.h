// The listening sockets this program opened itself, on POSIX systems: those
// of GLYPHOR_LISTEN and GLYPHOR_HTTP, and those a reload handed on as such.
// No other program holds them, so the last close of this program's
// processes ends their listen queues, resetting what waits there; the
// sockets systemd passed are held by systemd as well. Used by
// listeners-posix.cc, reload-posix.cc and connection_loop-posix.cc.
#pragma once

#include <string>
#include <vector>

namespace Platform {

// The variable in which a reload names the program's own sockets among
// those it hands on: "PID:FD,FD,..." (handed_on-posix.h).
constexpr char kInheritedOwnVariable[] = "GLYPHOR_INHERITED_OWN";

void MarkOwnListener(int fd);
bool IsOwnListener(int fd);
// The own ones among `listeners`, comma-separated, for kInheritedOwnVariable;
// empty for none.
std::string OwnListenersText(const std::vector<int>& listeners);
// Marks the sockets kInheritedOwnVariable names for this process, and
// clears the variable.
void TakeInheritedOwnMarks();

}  // namespace Platform
