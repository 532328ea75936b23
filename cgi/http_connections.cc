// The HTTP connections by connection id.
#include "cgi/http_connections.h"

#include <new>
#include <vector>

namespace CgiLayer {

namespace {

// By connection id; a connection that is not an HTTP one has `open` false.
struct Slot {
  bool open = false;
  Http::Connection connection;
};
// Made on first use: a CGI process never touches it.
std::vector<Slot>& Slots() {
  static std::vector<Slot> slots;
  return slots;
}

}  // namespace

void HttpOpened(Platform::ConnectionId id, const Platform::OpenedConnection& opened) {
  if (id < Slots().size() && Slots()[id].open) HttpClosed(id);
  if (!opened.http) return;
  if (id >= Slots().size()) Slots().resize(id + 1);
  Slot& slot = Slots()[id];
  slot.open = true;
  slot.connection.peer.assign(opened.peer);
  slot.connection.trusted = opened.trusted;
}

bool IsHttpConnection(Platform::ConnectionId id) {
  return id < Slots().size() && Slots()[id].open;
}

bool HttpReceived(Platform::ConnectionId id, std::string_view bytes, Platform::Outgoing& out,
                  Http::Responder respond) {
  try {
    return Http::Receive(Slots()[id].connection, bytes, out, respond);
  } catch (const std::bad_alloc&) {
    // No room for what the connection sent: it goes, the others stay.
    Platform::ClearOutgoing(out);
    HttpClosed(id);
    return false;
  }
}

void HttpClosed(Platform::ConnectionId id) {
  if (id >= Slots().size()) return;
  Http::Reset(Slots()[id].connection);
  Slots()[id].open = false;
}

bool HttpIdle(Platform::ConnectionId id) {
  return Http::Idle(Slots()[id].connection);
}

}  // namespace CgiLayer
