// The connection loop on POSIX systems (connection_loop-posix.h).
//
// Each process waits in epoll, which hands back only what is ready: a wait
// costs the same with thousands of idle kept connections as with none. A
// worker, one of several processes on the listeners, watches each listener
// with EPOLLEXCLUSIVE: a new connection wakes one waiting worker, not all,
// and a busy worker is passed over. A worker accepts one connection per
// wake, so that the next goes to another worker while this one serves, and
// then goes to the back of the listeners' queues of waiting workers (its
// watches taken out, and put back before it waits): connections that come
// while all are idle go to each in turn, and kept connections end up spread
// over the workers instead of all held by the first.
#include "platform/connection_loop-posix.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/http_listeners-posix.h"
#include "platform/http_timeouts-posix.h"
#include "platform/ignore_new_connections-posix.h"
#include "platform/listener_marks-posix.h"
#include "platform/listeners-posix.h"
#include "platform/monotonic_clock-posix.h"
#include "platform/peer_filter-posix.h"
#include "platform/platform.h"

namespace Platform {

namespace {

// How long a stopping process goes on serving the connections it has: the
// requests it has received, and the answers to slow readers.
constexpr int64_t kStopGraceMilliseconds = 5000;

// How long a kept connection with no request in progress is left open when
// the process stops (kStopIdleGraceMilliseconds) or has retired after a
// reload (kRetireGraceMilliseconds), before it is closed. A connection that
// answers a request meanwhile is closed right after that answer: its peer
// sees it closed before it has another answer to wait for, and sends its
// next request elsewhere. An idle one is closed only with nothing arrived on
// it, but a request its peer sends at that very moment is lost: the grace
// lets the peer's next request come first, and a web server closes most
// kept connections itself (nginx after keepalive_requests or
// keepalive_timeout) before the longer grace of a reload has passed.
constexpr int64_t kStopIdleGraceMilliseconds = 1000;
constexpr int64_t kRetireGraceMilliseconds = 10000;

// How long the listen queues must stay empty before a stop closes them, and
// how long a stop takes new connections at most before it does.
constexpr int kQuietMilliseconds = 20;
constexpr int64_t kMostQuietWaitMilliseconds = 200;

// How many new connections are accepted and served before the loop waits
// again.
constexpr int kAcceptsInARow = 16;

// A connection. Its answer is made in g_out, which every connection shares,
// and most often goes out at once; only what a write leaves behind moves
// into the connection's own `out`. An idle connection holds no buffer.
struct Peer {
  int fd = -1;
  bool closing = false;           // close once its answer has gone out
  bool http = false;              // came to an HTTP listener
  bool touched = false;           // listed in g_touched (a closed one may stay listed)
  size_t size = 0;                // of its answer
  size_t sent = 0;                // of its answer, gone already
  std::unique_ptr<Outgoing> out;  // what is left to send, or null: in g_out
};

// Where each answer is made: cleared after it, keeping its room for the next.
Outgoing g_out;

Outgoing& OutOf(Peer& peer) {
  return peer.out ? *peer.out : g_out;
}

// The most pieces one gathering write takes.
constexpr size_t kPiecesPerWrite = 16;

// Sends what the socket takes now, in gathering writes. False when the peer
// is gone.
bool Flush(Peer& peer) {
  Outgoing& out = OutOf(peer);
  while (peer.sent < peer.size) {
    std::string_view pieces[kPiecesPerWrite];
    iovec vectors[kPiecesPerWrite];
    const size_t count = OutgoingPieces(out, peer.sent, pieces, kPiecesPerWrite);
    for (size_t i = 0; i < count; ++i)
      vectors[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    msghdr message = {};
    message.msg_iov = vectors;
    message.msg_iovlen = count;
    ssize_t n = sendmsg(peer.fd, &message, MSG_NOSIGNAL);
    if (n > 0) {
      peer.sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  if (peer.out)
    peer.out.reset();
  else
    ClearOutgoing(g_out);
  peer.size = peer.sent = 0;
  return true;
}

bool Pending(const Peer& peer) {
  return peer.sent < peer.size;
}

const ConnectionEvents* g_events = nullptr;
size_t g_max_connections = 0;
bool g_shared = false;  // one of several workers on the listeners
sigset_t g_waiting;     // the signal mask to wait with: the stops let through
int g_accepts_in_a_row = kAcceptsInARow;
std::vector<Peer> g_peers;       // by connection id; a free slot has fd -1
std::vector<size_t> g_free_ids;  // the free slots of g_peers
size_t g_open_connections = 0;
// Set when the process has no descriptor left for a new connection: the
// listeners are not watched again until a connection has closed, since their
// waiting connections would wake every wait at once.
bool g_out_of_descriptors = false;
std::vector<char> g_buffer;
// The process's epoll instance, whether it holds the listeners, by
// connection id the events it holds the connection for (0: not held), and
// what one wait returns. The connections accepted or served since the last
// wait are the only ones whose events may have changed (g_touched): the
// others are not looked at, however many are open.
int g_epoll_fd = -1;
bool g_listeners_held = false;
std::vector<uint32_t> g_held;
std::vector<epoll_event> g_ready;
std::vector<size_t> g_touched;
// After a reload or a stop the process takes no new connection, and closes
// each connection it has once its requests are answered: at once after an
// answer, or when its idle grace has passed (g_closing_idle). A stop also
// ends what is left when kStopGraceMilliseconds have passed. The process
// ends with its last connection.
enum class Phase { kServing, kRetired, kStopping };
Phase g_phase = Phase::kServing;
bool g_closing_idle = false;
int64_t g_phase_began = 0;

// A listener's id in a wait: above every connection id, with its place in
// the list of listening sockets below.
constexpr size_t kListenerId = size_t{1} << 31;

size_t ListenerId(size_t place) {
  return kListenerId + place;
}

// What epoll keeps for a watched descriptor and hands back when it is
// ready: the descriptor in the upper 32 bits, its id in a wait (a
// connection's id, or ListenerId) in the lower 32. The descriptor tells a
// connection that was closed earlier in the same round, and whose id a new
// connection may have taken since, from that new one.
uint64_t EpollData(size_t id, int fd) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(fd)) << 32) | static_cast<uint32_t>(id);
}
size_t IdOfEpollData(uint64_t data) {
  return static_cast<uint32_t>(data);
}
int FdOfEpollData(uint64_t data) {
  return static_cast<int>(static_cast<uint32_t>(data >> 32));
}

// The next wait brings connection `id`'s events in line with what it waits
// for now.
void Touch(size_t id) {
  if (g_peers[id].touched) return;
  g_peers[id].touched = true;
  g_touched.push_back(id);
}

void Close(size_t id) {
  Peer& peer = g_peers[id];
  // Unread bytes at close would reset the connection, which can cost the
  // peer the answer still in flight: read them away first.
  char sink[4096];
  for (int i = 0; i < 16 && recv(peer.fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  close(peer.fd);
  peer = Peer{};
  g_held[id] = 0;
  g_free_ids.push_back(id);
  ForgetDeadline(id);
  --g_open_connections;
  g_out_of_descriptors = false;
  g_events->closed(id);
}

// How long until the next end of a grace: -1 for none (while serving).
int GraceMilliseconds() {
  int64_t until = -1;
  if (g_phase == Phase::kStopping)
    until = g_closing_idle ? kStopGraceMilliseconds : kStopIdleGraceMilliseconds;
  else if (g_phase == Phase::kRetired && !g_closing_idle)
    until = kRetireGraceMilliseconds;
  if (until < 0) return -1;
  const int64_t left = until - MillisecondsSince(g_phase_began);
  return left > 0 ? static_cast<int>(left) : 0;
}

// How long the next wait may last: until the nearer of the next end of a
// grace and the next HTTP deadline, without end when there is neither.
int WaitMilliseconds() {
  const int grace = GraceMilliseconds(), deadline = MillisecondsToDeadline();
  if (grace < 0) return deadline;
  return deadline >= 0 && deadline < grace ? deadline : grace;
}

// Whether nothing is left to answer on the connection: no request in
// progress on it and no byte of a new one arrived.
bool NothingToAnswer(size_t id) {
  if (g_events->idle && !g_events->idle(id)) return false;
  char next;
  return recv(g_peers[id].fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// After a reload or a stop: closes the connection when its answers have gone
// out and nothing is left to answer.
void CloseIfDone(size_t id) {
  const Peer& peer = g_peers[id];
  if (peer.fd < 0 || Pending(peer) || !NothingToAnswer(id)) return;
  Close(id);
}

// After a reload or a stop: when the answer just made is the last one the
// connection needs, the connection is closed once it has gone out, and its
// end goes with the answer's last bytes. A peer that keeps connections (a
// web server's pool) then sees the connection closed as soon as it has the
// answer, before it could send another request on it. Over TCP the last
// part of the answer is held back (TCP_CORK) until the close adds the end
// to it; a Unix socket's peer sees the end a moment after the answer.
void CloseAfterLastAnswer(size_t id) {
  Peer& peer = g_peers[id];
  if (peer.closing || !Pending(peer) || !NothingToAnswer(id)) return;
  const int cork = 1;
  setsockopt(peer.fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  peer.closing = true;
}

// Sends what is pending, and closes the connection when the peer is gone or
// the answer that ends it has gone out; after a reload or a stop, a FastCGI
// one also when it has nothing left to answer. An HTTP answer made before
// the reload or the stop told its client nothing of a close, and the client
// may send its next request at once: the connection waits for it (and
// answers it with a close), or for the idle grace.
void Write(size_t id) {
  Peer& peer = g_peers[id];
  const size_t left = peer.size - peer.sent;
  if (!Flush(peer) || (peer.closing && !Pending(peer))) return Close(id);
  if (peer.size - peer.sent != left)
    NoteSent(id, !g_events->idle || g_events->idle(id), Pending(peer));
  if (g_phase != Phase::kServing && !peer.http) CloseIfDone(id);
}

// What the first write left of the answer in g_out moves into the
// connection's own Outgoing; without room for that, the connection goes.
void KeepRestOfAnswer(size_t id) {
  Peer& peer = g_peers[id];
  if (peer.fd < 0 || !Pending(peer) || peer.out) return;
  peer.out.reset(new (std::nothrow) Outgoing(std::move(g_out)));
  g_out = Outgoing{};
  if (!peer.out) Close(id);
}

// Reads what arrived on a connection that has nothing left to send.
void Read(size_t id) {
  Peer& peer = g_peers[id];
  ssize_t n;
  do {
    n = recv(peer.fd, g_buffer.data(), g_buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) return Close(id);
  bool keep = g_events->received(id, {g_buffer.data(), static_cast<size_t>(n)}, g_out);
  peer.size = OutgoingSize(g_out);
  if (!keep) peer.closing = true;
  NoteReceived(id, !g_events->idle || g_events->idle(id), Pending(peer));
  if (g_phase != Phase::kServing) CloseAfterLastAnswer(id);
  Write(id);
  KeepRestOfAnswer(id);
  ClearOutgoing(g_out);
}

void LeaveListeners() {
  if (!g_listeners_held) return;
  for (int listener : ListeningSockets()) epoll_ctl(g_epoll_fd, EPOLL_CTL_DEL, listener, nullptr);
  g_listeners_held = false;
}

// Accepts the next connection waiting on `listener` that a peer admitted
// may send (on an HTTP listener any peer, the filter's verdict kept for what
// only admitted peers may ask), and serves it from now on: its id, or -1
// when none is waiting or no room is left for one more (errno says which).
ptrdiff_t AcceptOne(int listener) {
  for (;;) {
    sockaddr_storage peer = {};
    socklen_t size = sizeof peer;
    const int fd =
        accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        g_out_of_descriptors = g_open_connections > 0;
      return -1;
    }
    const bool http = HasMark(listener, ListenerMark::kHttp), admitted = PeerAdmitted(peer);
    if (!admitted && !http) {
      close(fd);  // not a byte read from it
      continue;
    }
    size_t id = g_peers.size();
    if (!g_free_ids.empty()) {
      id = g_free_ids.back();
      g_free_ids.pop_back();
    } else {
      g_peers.emplace_back();
      g_held.push_back(0);
    }
    g_peers[id].fd = fd;
    g_peers[id].http = http;
    g_held[id] = 0;
    Touch(id);
    ++g_open_connections;
    if (g_events->accepted) g_events->accepted();
    if (g_events->opened) g_events->opened(id, {http, admitted, PeerAddressText(peer)});
    StartDeadline(id, http);
    return static_cast<ptrdiff_t>(id);
  }
}

// A web server writes its request as soon as it has connected, so a new
// connection is read at once: most often the request is there, and the wait
// for it to be signalled is saved. After kAcceptsInARow the connections
// already open get their turn, however many more are waiting.
void Accept(int listener) {
  for (int accepted = 0; accepted < g_accepts_in_a_row && g_open_connections < g_max_connections;
       ++accepted) {
    const ptrdiff_t id = AcceptOne(listener);
    if (id < 0) return;  // none waiting, or no room for one more: later
    if (g_shared) LeaveListeners();
    Read(static_cast<size_t>(id));
  }
}

bool WatchesListeners() {
  return g_phase == Phase::kServing && g_open_connections < g_max_connections &&
         !g_out_of_descriptors;
}

// Brings the epoll instance in line with what the next wait watches: the
// listeners while new connections are taken, and each connection for reading
// or, while its answer has not gone out, for writing (a peer that does not
// read cannot make the process hold more). A closed connection has left it
// with its socket; a worker's listeners are taken out and put back, as
// EPOLLEXCLUSIVE cannot be changed in place. A connection that epoll refused
// is tried again at the next wait. False, with errno, when a listener cannot
// be watched.
bool WatchInEpoll() {
  const bool listen = WatchesListeners();
  if (listen && !g_listeners_held) {
    const std::vector<int>& listeners = ListeningSockets();
    for (size_t k = 0; k < listeners.size(); ++k) {
      epoll_event event = {};
      event.events = g_shared ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN;
      event.data.u64 = EpollData(ListenerId(k), listeners[k]);
      if (epoll_ctl(g_epoll_fd, EPOLL_CTL_ADD, listeners[k], &event) != 0 && errno != EEXIST)
        return false;
    }
    g_listeners_held = true;
  } else if (!listen) {
    LeaveListeners();
  }
  // The refused ones stay at the front of the list, the rest is dropped.
  size_t refused = 0;
  for (size_t id : g_touched) {
    Peer& peer = g_peers[id];
    if (peer.fd < 0 || !peer.touched) continue;  // closed, or listed twice
    peer.touched = false;
    const uint32_t wanted = Pending(peer) ? EPOLLOUT : EPOLLIN;
    if (g_held[id] == wanted) continue;
    epoll_event event = {};
    event.events = wanted;
    event.data.u64 = EpollData(id, peer.fd);
    if (epoll_ctl(g_epoll_fd, g_held[id] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, peer.fd, &event) == 0) {
      g_held[id] = wanted;
    } else {
      peer.touched = true;
      g_touched[refused++] = id;
    }
  }
  g_touched.resize(refused);
  return true;
}

// Serves connection `id`, which was ready in the last wait with socket `fd`.
void Dispatch(size_t id, int fd) {
  // A connection closed earlier in this round is passed over.
  if (g_peers[id].fd != fd) return;
  Touch(id);
  if (Pending(g_peers[id]))
    Write(id);
  else
    Read(id);
}

void DispatchReady(size_t id, int fd) {
  if (id < kListenerId)
    Dispatch(id, fd);
  else if (id - kListenerId < ListeningSockets().size())
    Accept(ListeningSockets()[id - kListenerId]);
}

// A wait that failed for a passing reason is tried again.
bool Passing(int error) {
  return error == EINTR || error == EAGAIN || error == ENOMEM;
}

// Closes every connection.
void CloseAll() {
  for (size_t id = 0; id < g_peers.size(); ++id)
    if (g_peers[id].fd >= 0) Close(id);
}

// After a reload or a stop, once the idle grace has passed: each connection
// that has nothing left to answer is closed (the others as they get there);
// once a stop's grace has passed, every connection is.
void EndGrace() {
  if (g_phase == Phase::kServing || GraceMilliseconds() != 0) return;
  if (!g_closing_idle) {
    g_closing_idle = true;
    for (size_t id = 0; id < g_peers.size(); ++id) CloseIfDone(id);
  } else if (g_phase == Phase::kStopping) {
    CloseAll();
  }
}

// Closes the HTTP connections whose client kept them too long without
// moving them on.
void CloseAtDeadlines() {
  for (size_t id : PassedDeadlines())
    if (id < g_peers.size() && g_peers[id].fd >= 0) Close(id);
}

}  // namespace

bool StartConnectionLoop(const ConnectionEvents& events, size_t max_connections,
                         const sigset_t& waiting, bool shared) {
  g_events = &events;
  g_max_connections = max_connections;
  g_waiting = waiting;
  g_buffer.resize(64 * 1024);
  g_shared = shared;
  if (shared) g_accepts_in_a_row = 1;
  g_ready.resize(64);
  g_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (g_epoll_fd >= 0) return true;
  Say(std::string("cannot wait for connections (epoll_create1): ") + strerror(errno));
  return false;
}

bool WaitApartAfterFork() {
  close(g_epoll_fd);
  g_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (g_epoll_fd < 0) return false;
  g_listeners_held = false;
  for (size_t id = 0; id < g_peers.size(); ++id) {
    g_held[id] = 0;
    if (g_peers[id].fd >= 0) Touch(id);
  }
  return true;
}

bool WaitAndDispatch() {
  EndGrace();
  CloseAtDeadlines();
  if (Ended()) return true;
  if (!WatchInEpoll()) return false;
  const int count = epoll_pwait(g_epoll_fd, g_ready.data(), static_cast<int>(g_ready.size()),
                                WaitMilliseconds(), &g_waiting);
  if (count < 0) return Passing(errno);
  for (int k = 0; k < count; ++k) {
    const uint64_t data = g_ready[k].data.u64;
    DispatchReady(IdOfEpollData(data), FdOfEpollData(data));
  }
  return true;
}

void FinishSending() {
  const int64_t start = g_phase == Phase::kStopping ? g_phase_began : MonotonicMilliseconds();
  for (;;) {
    std::vector<pollfd> sending;
    for (const Peer& peer : g_peers)
      if (peer.fd >= 0 && Pending(peer)) sending.push_back({peer.fd, POLLOUT, 0});
    if (sending.empty()) return;
    const int64_t elapsed = MillisecondsSince(start);
    if (elapsed >= kStopGraceMilliseconds) return;
    if (poll(sending.data(), sending.size(), static_cast<int>(kStopGraceMilliseconds - elapsed)) <
            0 &&
        errno != EINTR)
      return;
    for (size_t id = 0; id < g_peers.size(); ++id)
      if (g_peers[id].fd >= 0 && Pending(g_peers[id])) Write(id);
  }
}

void Retire() {
  if (g_phase != Phase::kServing) return;
  LeaveListeners();
  CloseListeningSockets();
  g_phase = Phase::kRetired;
  g_closing_idle = false;
  g_phase_began = MonotonicMilliseconds();
}

void Stop() {
  if (g_phase == Phase::kStopping) return;
  LeaveListeners();
  // A listening socket closed with connections in its queue resets them,
  // and their peers have most often sent their requests already: every
  // connection that has come is taken first (not read yet), and served with
  // the others. The peers answered just before the stop may be connecting
  // again meanwhile, and nobody is answered while the queues are taken: the
  // listeners are closed once no connection has come for kQuietMilliseconds
  // (or after kMostQuietWaitMilliseconds under a stream that never pauses).
  // A TCP listener first ignores new connections, so that its queue stays
  // empty once taken, however late the close comes (this process may wait
  // for a processor between the last accept and the close). Not one that
  // systemd passed: systemd holds it too, and what comes stays in its queue
  // for the next program. (A web server that passed one on standard input
  // and holds it too has new connections wait until the program it starts
  // next takes the filter off.) Where several processes share the
  // listeners, the queue outlives this process's close unless it was the
  // last; the last one to close takes what came meanwhile.
  const int64_t began = MonotonicMilliseconds();
  std::vector<pollfd> listeners;
  for (int listener : ListeningSockets()) {
    if (listener == STDIN_FILENO || HasMark(listener, ListenerMark::kOwn))
      IgnoreNewConnections(listener);
    listeners.push_back({listener, POLLIN, 0});
  }
  while (!listeners.empty()) {
    for (const pollfd& listener : listeners)
      while (AcceptOne(listener.fd) >= 0) {
      }
    if (MillisecondsSince(began) >= kMostQuietWaitMilliseconds ||
        poll(listeners.data(), listeners.size(), kQuietMilliseconds) == 0)
      break;
  }
  CloseListeningSockets();
  g_phase = Phase::kStopping;
  g_closing_idle = false;
  g_phase_began = MonotonicMilliseconds();
}

bool Retired() {
  return g_phase == Phase::kRetired;
}

bool Ended() {
  return g_phase != Phase::kServing && g_open_connections == 0;
}

void LeaveConnections() {
  for (size_t id = 0; id < g_peers.size(); ++id) {
    if (g_peers[id].fd < 0) continue;
    // The process that serves them holds the sockets open: taken out of
    // this process's wait, or it would go on reporting them.
    if (g_held[id]) epoll_ctl(g_epoll_fd, EPOLL_CTL_DEL, g_peers[id].fd, nullptr);
    close(g_peers[id].fd);
    g_peers[id] = Peer{};
    g_held[id] = 0;
    g_free_ids.push_back(id);
    ForgetDeadline(id);
    --g_open_connections;
    g_events->closed(id);
  }
}

bool LettingConnectionsGo() {
  return g_phase != Phase::kServing;
}

}  // namespace Platform
