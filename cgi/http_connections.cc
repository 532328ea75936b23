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
std::vector<Slot> g_slots;

}  // namespace

void HttpOpened(Platform::ConnectionId id, const Platform::OpenedConnection& opened) {
  if (id < g_slots.size() && g_slots[id].open) HttpClosed(id);
  if (!opened.http) return;
  if (id >= g_slots.size()) g_slots.resize(id + 1);
  Slot& slot = g_slots[id];
  slot.open = true;
  slot.connection.peer.assign(opened.peer);
  slot.connection.trusted = opened.trusted;
}

bool IsHttpConnection(Platform::ConnectionId id) {
  return id < g_slots.size() && g_slots[id].open;
}

bool HttpReceived(Platform::ConnectionId id, std::string_view bytes, Platform::Outgoing& out,
                  Http::Responder respond) {
  try {
    return Http::Receive(g_slots[id].connection, bytes, out, respond);
  } catch (const std::bad_alloc&) {
    // No room for what the connection sent: it goes, the others stay.
    Platform::ClearOutgoing(out);
    HttpClosed(id);
    return false;
  }
}

void HttpClosed(Platform::ConnectionId id) {
  if (id >= g_slots.size()) return;
  Http::Reset(g_slots[id].connection);
  g_slots[id].open = false;
}

bool HttpIdle(Platform::ConnectionId id) {
  return Http::Idle(g_slots[id].connection);
}

}  // namespace CgiLayer
