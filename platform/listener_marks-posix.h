// What a listening socket is besides listening, on POSIX systems: an HTTP
// one (of GLYPHOR_HTTP, or passed by systemd under the name "http"), or one
// of the program's own (of GLYPHOR_LISTEN or GLYPHOR_HTTP: no other program
// holds it, so the last close of this program's processes ends its listen
// queue, resetting what waits there). A reload hands the marks on with the
// sockets. Used by listeners-posix.cc, socket_activation-posix.cc,
// reload-posix.cc, peer_filter-posix.cc and connection_loop-posix.cc.
#pragma once

#include <string>
#include <vector>

namespace Platform {

enum class ListenerMark { kHttp, kOwn };
constexpr ListenerMark kListenerMarks[] = {ListenerMark::kHttp, ListenerMark::kOwn};

void MarkListener(int fd, ListenerMark mark);
bool HasMark(int fd, ListenerMark mark);

// The variable in which a reload names the sockets with `mark` among those
// it hands on: "PID:FD,FD,..." (handed_on-posix.h).
const char* HandedOnMarkVariable(ListenerMark mark);
// Those of `listeners` with `mark`, comma-separated, for that variable;
// empty for none.
std::string MarkedListenersText(const std::vector<int>& listeners, ListenerMark mark);
// Marks the sockets that a reload named for this process, and clears the
// variables.
void TakeHandedOnMarks();

}  // namespace Platform
