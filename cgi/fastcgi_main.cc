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

bool Received(Platform::ConnectionId id, std::string_view bytes, Platform::Outgoing& out) {
  if (IsHttpConnection(id)) return HttpReceived(id, bytes, out, AnswerInMemory);
  if (id >= g_connections.size()) g_connections.resize(id + 1);
  try {
    return FastCgi::Receive(g_connections[id], bytes, out, AnswerInMemory);
  } catch (const std::bad_alloc&) {
    // No room for what the connection sent: it goes, the others stay.
    Platform::ClearOutgoing(out);
    g_connections[id] = FastCgi::Connection{};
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
  Platform::ExitProcess(Platform::ServeConnections(events, FastCgi::kMaxConnections));
}

}  // namespace CgiLayer
