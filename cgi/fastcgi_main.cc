// The program as a FastCGI responder, and an HTTP server on the HTTP
// listeners: request after request in one process.
#include "cgi/fastcgi_main.h"

#include <new>
#include <vector>

#include "cgi/fastcgi_connection.h"
#include "cgi/http_connections.h"
#include "cgi/service_counters.h"
#include "platform/connections.h"
#include "platform/platform.h"

namespace CgiLayer {

namespace {

std::vector<FastCgi::Connection> g_connections;
AppEntry g_app;

void AnswerInMemory(MemoryRequest& request) {
  ServeMemoryRequest(request, g_app);
}

// The boundary of a connection. A request answers its own failures, that
// of memory included (ServeRequest); what is left to fail here is the room
// for the connection's own bytes: its records, its requests in progress,
// what goes back. Without it the connection goes, and the others stay.
bool Received(Platform::ConnectionId id, std::string_view bytes, Platform::Outgoing& out) {
  if (IsHttpConnection(id)) return HttpReceived(id, bytes, out, AnswerInMemory);
  try {
    if (id >= g_connections.size()) g_connections.resize(id + 1);
    return FastCgi::Receive(g_connections[id], bytes, out, AnswerInMemory);
  } catch (const std::bad_alloc&) {
    Platform::ClearOutgoing(out);
    if (id < g_connections.size()) g_connections[id] = FastCgi::Connection{};
    return false;
  }
}

void Closed(Platform::ConnectionId id) {
  HttpClosed(id);
  if (id < g_connections.size()) g_connections[id] = FastCgi::Connection{};
}

bool Idle(Platform::ConnectionId id) {
  if (IsHttpConnection(id)) return HttpIdle(id);
  return id >= g_connections.size() ||
         (g_connections[id].partial.empty() && g_connections[id].requests.empty());
}

}  // namespace

void FastCgiMain(AppEntry app) {
  g_app = app;
  Platform::BoundHeap();
  static const Platform::ConnectionEvents events = {Received,
                                                    Closed,
                                                    CountProcesses,
                                                    CountServing,
                                                    CountReplacedWorker,
                                                    CountAcceptedConnection,
                                                    Idle,
                                                    HttpOpened};
  Platform::ExitProcess(Platform::ServeConnections(events, FastCgi::MaxConnections()));
}

}  // namespace CgiLayer
