// The HTTP connections of a process that serves connections: each one's
// state by connection id, beside the FastCGI ones (fastcgi_main.cc).
#pragma once

#include <string_view>

#include "cgi/http_connection.h"
#include "platform/connections.h"

namespace CgiLayer {

// A connection was accepted: an HTTP one is kept here from now on.
void HttpOpened(Platform::ConnectionId id, const Platform::OpenedConnection& opened);
bool IsHttpConnection(Platform::ConnectionId id);
// As Platform::ConnectionEvents's received, closed and idle, for an HTTP
// connection.
bool HttpReceived(Platform::ConnectionId id, std::string_view bytes, Platform::Outgoing& out,
                  Http::Responder respond);
void HttpClosed(Platform::ConnectionId id);
bool HttpIdle(Platform::ConnectionId id);

}  // namespace CgiLayer
