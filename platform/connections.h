// Connections from a FastCGI server: accepted on the listening sockets the
// program was handed or opened itself (on Windows the pipe the server
// handed it as standard input). One implementation per platform, as sibling
// files: connections-posix.cc, connections-win32.cc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// What the process was handed to serve.
enum class Listening {
  kNone,    // nothing: the process is a CGI program
  kServe,   // ServeConnections serves it
  kFailed,  // something it cannot serve: a line on standard error said why,
            // and the process ends with `status` (never a CGI answer)
};
struct Adopted {
  Listening listening;
  int status;  // with kFailed: EX_CONFIG for a setting, EX_OSERR for the system
};

// Takes the listening endpoints a FastCGI server handed the program, or opens
// its own. On POSIX systems: standard input when it is a listening socket,
// every socket systemd passed by socket activation (LISTEN_PID, LISTEN_FDS
// and LISTEN_FDNAMES are then cleared), those a reload handed on, and when
// none was passed the addresses of GLYPHOR_LISTEN. On Windows the server end
// of a named pipe, named in the environment. A CGI request never has one,
// and a process started as CGI opens none.
Adopted AdoptListeningSockets();

// What goes back on a connection, in order: the bytes of `text`, with
// constant bytes (ones that live as long as the process, such as a picture)
// in their places between them, sent from where they lie instead of copied.
struct Outgoing {
  struct Splice {
    size_t at;  // how many bytes of `text` go before it
    std::string_view bytes;
  };
  std::string text;
  std::vector<Splice> splices;  // `at` rising, none past the end of `text`
};
size_t OutgoingSize(const Outgoing& out);
void ClearOutgoing(Outgoing& out);
// The pieces of `out` from byte `from` on, in order and none empty, at most
// `most` of them; returns how many.
size_t OutgoingPieces(const Outgoing& out, size_t from, std::string_view* pieces, size_t most);
// All of `out` in one text.
std::string OutgoingBytes(const Outgoing& out);

// A connection's number: small, and given again once its connection ended.
using ConnectionId = size_t;

// What a connection speaks, and who is at its other end.
struct OpenedConnection {
  bool http;              // HTTP/1.1 (a listener of GLYPHOR_HTTP...), not FastCGI
  bool trusted;           // a peer that FCGI_WEB_SERVER_ADDRS lets in
  std::string_view peer;  // its address as text, empty for none (a Unix socket)
};

struct ConnectionEvents {
  // Bytes arrived on a connection. What to send back goes into `out` (empty on
  // entry), and goes out in one gathering write where the platform has one; a
  // false result closes the connection once `out` has gone out.
  bool (*received)(ConnectionId id, std::string_view bytes, Outgoing& out);
  // The connection ended, from either side; nothing more comes from it.
  void (*closed)(ConnectionId id);
  // The rest may be null. How many processes serve the connections (1
  // without workers), said once in the first process before any worker
  // starts.
  void (*processes)(size_t count);
  // In each process that serves connections, before it waits for the
  // first: its number, from 0 to the count less 1. A worker that takes the
  // place of one that ended has that one's number.
  void (*serving)(size_t number);
  // In the first process: the worker of that number ended unexpectedly, and
  // a new one is to take its place.
  void (*replaced)(size_t number);
  // A connection was accepted, and the process serves it.
  void (*accepted)();
  // Whether no request is in progress on the connection: after a reload the
  // old processes close such connections. Null: every connection is.
  bool (*idle)(ConnectionId id);
  // A connection was accepted, before its first bytes: what it is.
  void (*opened)(ConnectionId id, const OpenedConnection& connection);
};

// Accepts connections on what AdoptListeningSockets took and serves them,
// all at once, until the server asks the program to stop (on POSIX systems
// SIGTERM, SIGINT or SIGUSR1; on Windows the server's shutdown event). A
// stop lets the bytes being handled finish and what they answered go out,
// then returns; on POSIX systems it first takes the connections waiting in
// the listen queues, and answers the requests that arrive on the
// connections it has, for a few seconds at most. At most `max_connections`
// are open at a time (on Windows one: the pipe has one instance). On POSIX
// systems GLYPHOR_PROCESSES may ask for several worker processes, each
// serving this way (the function returns in each); the first process then
// serves nothing, and returns once a stop has ended every worker. SIGHUP
// reloads: the program file starts again in the first process on the same
// sockets, and the old processes close each connection right after its last
// answer and return once their connections have ended. Returns the status
// the process exits with: 0 after a stop or a reload, EX_OSERR when waiting
// failed (a line on standard error says why, and a supervisor replaces such
// a worker).
int ServeConnections(const ConnectionEvents& events, size_t max_connections);

// Whether the process is to let its kept connections go: a reload or a stop
// has begun (on Windows never). An answer then tells its client to close.
bool LettingConnectionsGo();

}  // namespace Platform
