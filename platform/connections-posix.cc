// FastCGI connections on POSIX systems: the listening sockets of
// listeners-posix.cc (TCP over IPv4 or IPv6, or Unix sockets: standard
// input, those systemd passed, the program's own), every accepted connection
// served from one poll loop, in one process or in each of several workers
// (GLYPHOR_PROCESSES).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/connections.h"
#include "platform/http_listeners-posix.h"
#include "platform/http_timeouts-posix.h"
#include "platform/listen_address-posix.h"
#include "platform/listeners-posix.h"
#include "platform/platform.h"
#include "platform/reload-posix.h"
#include "platform/workers-posix.h"

namespace Platform {

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGUSR1};

// How long a stopping process keeps sending answers to slow readers.
constexpr int kStopGraceMilliseconds = 5000;

// How long the old processes of a reload go on serving their kept
// connections as before. A web server that closes a kept connection itself
// (nginx after keepalive_requests, 1000, or keepalive_timeout) loses nothing;
// one that a process closes may have sent a request on it meanwhile, and
// must send it again.
constexpr long kRetireGraceMilliseconds = 10000;

// How many new connections are accepted and served before the loop waits
// again.
constexpr int kAcceptsInARow = 16;

struct Peer {
  int fd = -1;
  Outgoing out;          // what to send
  size_t size = 0;       // of `out`
  size_t sent = 0;       // of `out`, gone already
  bool closing = false;  // close once `out` has gone out
};

// The most pieces one gathering write takes.
constexpr size_t kPiecesPerWrite = 16;

// Sends what the socket takes now, in gathering writes. False when the peer
// is gone.
bool Flush(Peer& peer) {
  while (peer.sent < peer.size) {
    std::string_view pieces[kPiecesPerWrite];
    iovec vectors[kPiecesPerWrite];
    const size_t count = OutgoingPieces(peer.out, peer.sent, pieces, kPiecesPerWrite);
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
  ClearOutgoing(peer.out);
  peer.size = peer.sent = 0;
  return true;
}

bool Pending(const Peer& peer) {
  return peer.sent < peer.size;
}

sigset_t StopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : kStopSignals) sigaddset(&stops, s);
  return stops;
}

// The stops and SIGHUP: the signals the loop takes itself.
sigset_t StopAndReloadSignals() {
  sigset_t signals = StopSignals();
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Blocks the stop signals and SIGHUP (a reload) everywhere but inside the
// wait, so that neither interrupts a request: each is seen when the loop
// waits next, or, when the wait finds something ready at once, taken from
// the pending ones after the round (TakePendingSignals). Sets `waiting` to
// the mask to wait with; false, after a line, when the system refused.
bool CatchStopSignals(sigset_t& waiting) {
  struct sigaction action = {};
  action.sa_handler = [](int) { g_stop = 1; };
  sigemptyset(&action.sa_mask);
  struct sigaction reload = action;
  reload.sa_handler = [](int) { g_reload = 1; };
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  bool caught =
      sigaction(SIGPIPE, &ignore, nullptr) == 0 && sigaction(SIGHUP, &reload, nullptr) == 0;
  for (int s : kStopSignals) caught = caught && sigaction(s, &action, nullptr) == 0;
  const sigset_t blocked = StopAndReloadSignals();
  if (!caught || sigprocmask(SIG_BLOCK, &blocked, &waiting) != 0) {
    Say(std::string("cannot set up the stop signals: ") + strerror(errno));
    return false;
  }
  for (int s : kStopSignals) sigdelset(&waiting, s);
  sigdelset(&waiting, SIGHUP);
  return true;
}

// A stop or a reload that came while connections were being served, taken
// from the pending signals. The wait lets a blocked signal in only when
// nothing is ready: under a steady stream of connections something always
// is, and the signal would stay pending for as long as the stream lasts.
// `watched` holds the stops and SIGHUP.
void TakePendingSignals(const sigset_t& watched) {
  const timespec now = {0, 0};
  int number;
  while ((number = sigtimedwait(&watched, nullptr, &now)) > 0) {
    if (number == SIGHUP)
      g_reload = 1;
    else
      g_stop = 1;
  }
}

// A server may start the program with standard output or error closed; a
// connection accepted into that slot would then receive what the program
// writes there (a line about a bad setting). /dev/null takes the slot first.
void FillClosedOutputs() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO})
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR | O_CLOEXEC) < 0) break;
}

constexpr char kAddressesVariable[] = "FCGI_WEB_SERVER_ADDRS";

// An IPv4 or IPv6 address in 16 bytes, IPv4 as an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d): an IPv4 peer reaching an IPv6 socket compares equal to
// the same peer on an IPv4 socket.
using Address = std::array<unsigned char, 16>;

Address Mapped(const in_addr& ipv4) {
  Address address = {};
  address[10] = address[11] = 0xff;
  std::memcpy(address.data() + 12, &ipv4, 4);
  return address;
}

Address FromIpv6(const in6_addr& ipv6) {
  Address address;
  std::memcpy(address.data(), &ipv6, 16);
  return address;
}

bool IsMapped(const Address& address) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kPrefix, sizeof kPrefix) == 0;
}

// 127.0.0.0/8 and ::1.
bool IsLoopback(const Address& address) {
  static const Address kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == kIpv6Loopback || (IsMapped(address) && address[12] == 127);
}

// The address of a socket's end, when it is one of IPv4 or IPv6.
bool AddressOf(const sockaddr_storage& end, Address& address) {
  if (end.ss_family == AF_INET) {
    address = Mapped(reinterpret_cast<const sockaddr_in&>(end).sin_addr);
    return true;
  }
  if (end.ss_family == AF_INET6) {
    address = FromIpv6(reinterpret_cast<const sockaddr_in6&>(end).sin6_addr);
    return true;
  }
  return false;
}

// Text for a line on standard error, between quotes: at most 64 bytes, then
// "...", every byte outside printable ASCII and the quote and percent signs
// as %XX.
std::string Printable(std::string_view text) {
  return HexEscaped(text.substr(0, 64), "\"%") + (text.size() > 64 ? "..." : "");
}

// Which peers may connect, from FCGI_WEB_SERVER_ADDRS: unset or empty,
// every peer; otherwise only a TCP peer whose address is in the list, and
// none at all when an entry of the list is not an address (a list that
// cannot be read must not open the door to everyone).
bool g_peers_restricted = false;
std::vector<Address> g_peers_allowed;

// Says on standard error that a TCP listener bound to a address other than
// a loopback one takes any peer that reaches its port.
void WarnOpenListener(const sockaddr_storage& listener) {
  const bool ipv4 = listener.ss_family == AF_INET;
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(listener.ss_family,
            ipv4
                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(listener).sin_addr)
                : &reinterpret_cast<const sockaddr_in6&>(listener).sin6_addr,
            text, sizeof text);
  const unsigned port = ntohs(ipv4 ? reinterpret_cast<const sockaddr_in&>(listener).sin_port
                                   : reinterpret_cast<const sockaddr_in6&>(listener).sin6_port);
  Say(std::string("listening on ") + text + " port " + std::to_string(port) +
      ", not a loopback address, with " + kAddressesVariable +
      " unset: any peer that reaches the port may send requests; set " + kAddressesVariable +
      " to the web server's addresses (comma-separated) to serve those only");
}

// Reads the variable once, and says on standard error what the list and the
// listening sockets leave open or shut.
void ReadPeersAllowed() {
  const std::string list = EnvironmentVariable(kAddressesVariable);
  bool any_tcp = false, any_fastcgi = false;
  for (int listener : ListeningSockets()) {
    // An HTTP listener takes every client; the list only says which ones
    // may ask for what only the web server may.
    if (IsHttpListener(listener)) continue;
    any_fastcgi = true;
    sockaddr_storage bound = {};
    socklen_t size = sizeof bound;
    Address address;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
        !AddressOf(bound, address))
      continue;
    any_tcp = true;
    if (list.empty() && !IsLoopback(address)) WarnOpenListener(bound);
  }
  if (list.empty()) return;
  g_peers_restricted = true;
  for (const std::string& entry : ListEntries(list)) {
    in_addr ipv4;
    in6_addr ipv6;
    if (inet_pton(AF_INET, entry.c_str(), &ipv4) == 1) {
      g_peers_allowed.push_back(Mapped(ipv4));
    } else if (inet_pton(AF_INET6, entry.c_str(), &ipv6) == 1) {
      g_peers_allowed.push_back(FromIpv6(ipv6));
    } else {
      g_peers_allowed.clear();
      Say(std::string(kAddressesVariable) + " holds \"" + Printable(entry) +
          "\", which is not an IPv4 or IPv6 address: every connection is closed");
      return;
    }
  }
  if (!any_tcp && any_fastcgi)
    Say(std::string(kAddressesVariable) +
        " is set, but what the program listens on is not a TCP socket: its peers have no address "
        "to check, and every connection is closed");
}

// Whether a connection from `peer` (as accept() gave it) may be served.
bool PeerAdmitted(const sockaddr_storage& peer) {
  if (!g_peers_restricted) return true;
  Address address;
  if (!AddressOf(peer, address)) return false;
  for (const Address& entry : g_peers_allowed)
    if (entry == address) return true;
  return false;
}

// The connection loop and everything it keeps between its waits.
//
// A process alone on the listeners waits in ppoll. A worker, one of several
// processes on the listeners, waits in epoll instead, each listener watched
// with EPOLLEXCLUSIVE: a new connection wakes one waiting worker, not all,
// and a busy worker is passed over. A worker accepts one connection per
// wake, so that the next goes to another worker while this one serves, and
// then goes to the back of the listeners' queues of waiting workers (its
// watches taken out, and put back before it waits): connections that come
// while all are idle go to each in turn, and kept connections end up spread
// over the workers instead of all held by the first.
const ConnectionEvents* g_events = nullptr;
size_t g_max_connections = 0;
sigset_t g_waiting;  // the signal mask to wait with: the stops let through
int g_accepts_in_a_row = kAcceptsInARow;
std::vector<Peer> g_peers;  // by connection id; a free slot has fd -1
size_t g_open_connections = 0;
// Set when the process has no descriptor left for a new connection: the
// listeners are not watched again until a connection has closed, since their
// waiting connections would wake every wait at once.
bool g_out_of_descriptors = false;
std::vector<char> g_buffer;
// What one wait watches: the descriptors, and for each its connection id
// (for a listener, kListenerId and its place in the list).
std::vector<pollfd> g_fds;
std::vector<size_t> g_ids;
// A worker's epoll instance (-1 in a process alone), whether it holds the
// listeners, by connection id the events it holds the connection for (0:
// not held), and what one wait returns.
int g_epoll_fd = -1;
bool g_listeners_held = false;
// After a reload: the process serves no new connection, serves its kept
// connections as before for kRetireGraceMilliseconds, then closes each once
// no request is in progress on it (g_closing_kept), and ends with the last.
bool g_retiring = false;
bool g_closing_kept = false;
timespec g_retired_at = {};
std::vector<uint32_t> g_held;
std::vector<epoll_event> g_ready;

// A listener's id in a wait: above every connection id, with its place in
// the list of listening sockets below.
constexpr size_t kListenerId = size_t{1} << 31;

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
  ForgetDeadline(id);
  --g_open_connections;
  g_out_of_descriptors = false;
  g_events->closed(id);
}

long MillisecondsSince(const timespec& then) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

// How long the next wait may last: without end, except while the old
// processes of a reload serve their kept connections as before.
int WaitMilliseconds() {
  const int deadline = MillisecondsToDeadline();
  if (!g_retiring || g_closing_kept) return deadline;
  const long left = kRetireGraceMilliseconds - MillisecondsSince(g_retired_at);
  const int grace = left > 0 ? static_cast<int>(left) : 0;
  return deadline >= 0 && deadline < grace ? deadline : grace;
}

// Once the grace has passed: closes the connection when its answers have
// gone out, no request is in progress on it and no byte of a new one has
// arrived.
void CloseIfDone(size_t id) {
  const Peer& peer = g_peers[id];
  if (peer.fd < 0 || Pending(peer) || (g_events->idle && !g_events->idle(id))) return;
  char next;
  if (recv(peer.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return;
  Close(id);
}

// Sends what is pending, and closes the connection when the peer is gone or
// the answer that ends it has gone out.
void Write(size_t id) {
  Peer& peer = g_peers[id];
  const size_t left = peer.size - peer.sent;
  if (!Flush(peer) || (peer.closing && !Pending(peer))) return Close(id);
  if (peer.size - peer.sent != left)
    NoteSent(id, !g_events->idle || g_events->idle(id), Pending(peer));
  if (g_closing_kept) CloseIfDone(id);
}

void Read(size_t id) {
  Peer& peer = g_peers[id];
  ssize_t n;
  do {
    n = recv(peer.fd, g_buffer.data(), g_buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) return Close(id);
  bool keep = g_events->received(id, {g_buffer.data(), static_cast<size_t>(n)}, peer.out);
  peer.size = OutgoingSize(peer.out);
  if (!keep) peer.closing = true;
  NoteReceived(id, !g_events->idle || g_events->idle(id), Pending(peer));
  Write(id);
}

void LeaveListeners() {
  if (!g_listeners_held) return;
  for (int listener : ListeningSockets()) epoll_ctl(g_epoll_fd, EPOLL_CTL_DEL, listener, nullptr);
  g_listeners_held = false;
}

// A web server writes its request as soon as it has connected, so a new
// connection is read at once: most often the request is there, and the wait
// for it to be signalled is saved. After kAcceptsInARow the connections
// already open get their turn, however many more are waiting.
void Accept(int listener) {
  for (int accepted = 0; accepted < g_accepts_in_a_row && g_open_connections < g_max_connections;
       ++accepted) {
    sockaddr_storage peer = {};
    socklen_t size = sizeof peer;
    int fd =
        accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        g_out_of_descriptors = g_open_connections > 0;
      return;  // none waiting, or no room for one more: later
    }
    const bool http = IsHttpListener(listener), admitted = PeerAdmitted(peer);
    if (!admitted && !http) {
      close(fd);  // not a byte read from it
      continue;
    }
    size_t id = 0;
    while (id < g_peers.size() && g_peers[id].fd >= 0) ++id;
    if (id == g_peers.size()) {
      g_peers.emplace_back();
      g_held.push_back(0);
    }
    g_peers[id].fd = fd;
    g_held[id] = 0;
    ++g_open_connections;
    if (g_events->accepted) g_events->accepted();
    if (g_events->opened) g_events->opened(id, {http, admitted, PeerAddressText(peer)});
    StartDeadline(id, http);
    LeaveListeners();
    Read(id);
  }
}

bool WatchesListeners() {
  return g_open_connections < g_max_connections && !g_out_of_descriptors;
}

// Fills `g_fds` and `g_ids` with what the next wait watches.
void Watch() {
  g_fds.clear();
  g_ids.clear();
  if (WatchesListeners()) {
    const std::vector<int>& listeners = ListeningSockets();
    for (size_t k = 0; k < listeners.size(); ++k) {
      g_fds.push_back({listeners[k], POLLIN, 0});
      g_ids.push_back(kListenerId + k);
    }
  }
  // A connection whose answer has not gone out is not read from until it
  // has: a peer that does not read cannot make the process hold more.
  for (size_t id = 0; id < g_peers.size(); ++id) {
    if (g_peers[id].fd < 0) continue;
    g_fds.push_back(
        {g_peers[id].fd, static_cast<short>(Pending(g_peers[id]) ? POLLOUT : POLLIN), 0});
    g_ids.push_back(id);
  }
}

// Brings the epoll instance in line with what the next wait watches, as
// Watch() does for ppoll. A closed connection has left it with its socket;
// the listeners are taken out and put back, as EPOLLEXCLUSIVE cannot be
// changed in place. False, with errno, when a listener cannot be watched.
bool WatchInEpoll() {
  const bool listen = WatchesListeners();
  if (listen && !g_listeners_held) {
    const std::vector<int>& listeners = ListeningSockets();
    for (size_t k = 0; k < listeners.size(); ++k) {
      epoll_event event = {};
      event.events = EPOLLIN | EPOLLEXCLUSIVE;
      event.data.u64 = kListenerId + k;
      if (epoll_ctl(g_epoll_fd, EPOLL_CTL_ADD, listeners[k], &event) != 0 && errno != EEXIST)
        return false;
    }
    g_listeners_held = true;
  } else if (!listen) {
    LeaveListeners();
  }
  for (size_t id = 0; id < g_peers.size(); ++id) {
    if (g_peers[id].fd < 0) continue;
    const uint32_t wanted = Pending(g_peers[id]) ? EPOLLOUT : EPOLLIN;
    if (g_held[id] == wanted) continue;
    epoll_event event = {};
    event.events = wanted;
    event.data.u64 = (static_cast<uint64_t>(g_peers[id].fd) << 32) | id;
    if (epoll_ctl(g_epoll_fd, g_held[id] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, g_peers[id].fd, &event) ==
        0)
      g_held[id] = wanted;
  }
  return true;
}

// Serves connection `id`, which was ready in the last wait with socket `fd`.
void Dispatch(size_t id, int fd) {
  // A connection closed earlier in this round is passed over.
  if (g_peers[id].fd != fd) return;
  if (Pending(g_peers[id]))
    Write(id);
  else
    Read(id);
}

void DispatchReady(size_t id, int fd) {
  if (id >= kListenerId)
    Accept(ListeningSockets()[id - kListenerId]);
  else
    Dispatch(id, fd);
}

// A wait that failed for a passing reason is tried again.
bool Passing(int error) {
  return error == EINTR || error == EAGAIN || error == ENOMEM;
}

// Waits until a connection or a listener is ready, and serves what is.
// False when waiting has failed for good, with errno.
bool WaitAndDispatch() {
  if (g_epoll_fd >= 0) {
    if (!WatchInEpoll()) return false;
    const int count = epoll_pwait(g_epoll_fd, g_ready.data(), static_cast<int>(g_ready.size()),
                                  WaitMilliseconds(), &g_waiting);
    if (count < 0) return Passing(errno);
    for (int k = 0; k < count; ++k) {
      const uint64_t data = g_ready[k].data.u64;
      DispatchReady(data >= kListenerId && data < kListenerId + ListeningSockets().size()
                        ? static_cast<size_t>(data)
                        : static_cast<uint32_t>(data),
                    static_cast<int>(data >> 32));
    }
    return true;
  }
  Watch();
  const int wait = WaitMilliseconds();
  const timespec timeout = {wait / 1000, (wait % 1000) * 1000000L};
  if (ppoll(g_fds.data(), g_fds.size(), wait < 0 ? nullptr : &timeout, &g_waiting) < 0)
    return Passing(errno);
  for (size_t k = 0; k < g_fds.size(); ++k)
    if (g_fds[k].revents != 0) DispatchReady(g_ids[k], g_fds[k].fd);
  return true;
}

// After a stop: what was answered goes out, as long as the readers take it.
void FinishSending() {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    g_fds.clear();
    for (const Peer& peer : g_peers)
      if (peer.fd >= 0 && Pending(peer)) g_fds.push_back({peer.fd, POLLOUT, 0});
    if (g_fds.empty()) return;
    const long elapsed = MillisecondsSince(start);
    if (elapsed >= kStopGraceMilliseconds) return;
    if (poll(g_fds.data(), g_fds.size(), static_cast<int>(kStopGraceMilliseconds - elapsed)) < 0 &&
        errno != EINTR)
      return;
    for (size_t id = 0; id < g_peers.size(); ++id)
      if (g_peers[id].fd >= 0 && Pending(g_peers[id])) Write(id);
  }
}

// A reload in a worker, or in the old generation of a process alone: no new
// connection; the connections end as their requests do.
void Retire() {
  LeaveListeners();
  CloseListeningSockets();
  g_retiring = true;
  clock_gettime(CLOCK_MONOTONIC, &g_retired_at);
}

// A reload in a process alone: a copy of it, out of the way of this
// process's parent (which may be systemd, which keeps the process's id),
// finishes the connections it has as the old generation, and this process
// starts the program file again on the same sockets.
void Reload() {
  const pid_t copy = fork();
  if (copy < 0) {
    Say(std::string("reload: cannot fork: ") + strerror(errno) + "; it goes on as it is");
    return;
  }
  if (copy == 0) {
    const pid_t old_generation = fork();
    if (old_generation != 0) _exit(old_generation < 0 ? 1 : 0);
    Retire();
    return;
  }
  int status = 0;
  while (waitpid(copy, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Say("reload: cannot fork the old generation; it goes on as it is");
    return;
  }
  StartProgramAgain();
  // The program did not start: the old generation serves the connections,
  // and this process leaves them (without a byte read) and serves new ones.
  for (size_t id = 0; id < g_peers.size(); ++id) {
    if (g_peers[id].fd < 0) continue;
    close(g_peers[id].fd);
    g_peers[id] = Peer{};
    --g_open_connections;
    g_events->closed(id);
  }
}

// Every listener without blocking: several processes may share one, and a
// process that lost the race for a connection must not block in accept.
bool MakeListenersNonBlocking() {
  for (int listener : ListeningSockets()) {
    const int flags = fcntl(listener, F_GETFL);
    if (flags < 0 || fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
      Say("cannot make listening socket " + std::to_string(listener) +
          " non-blocking: " + strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace

bool LettingConnectionsGo() {
  return g_retiring || g_stop;
}

int ServeConnections(const ConnectionEvents& events, size_t max_connections) {
  sigset_t waiting;
  if (!CatchStopSignals(waiting) || !MakeListenersNonBlocking()) return EX_OSERR;
  NoteProgramPath();
  FillClosedOutputs();
  // Said once, before any worker starts.
  ReadPeersAllowed();
  ReadHttpTimeouts();
  const size_t workers = WorkersWanted();
  if (events.processes) events.processes(workers);
  if (workers > 1) {
    const Supervised supervised = SuperviseWorkers(workers, StopSignals(), events);
    if (supervised != Supervised::kWorker) return supervised == Supervised::kStopped ? 0 : EX_OSERR;
  } else if (events.serving) {
    events.serving(0);
  }
  g_events = &events;
  g_max_connections = max_connections;
  g_waiting = waiting;
  g_buffer.resize(64 * 1024);
  if (workers > 1) {
    g_accepts_in_a_row = 1;
    g_ready.resize(64);
    g_epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (g_epoll_fd < 0) {
      Say(std::string("cannot wait for connections (epoll_create1): ") + strerror(errno));
      return EX_OSERR;
    }
  }
  const sigset_t watched = StopAndReloadSignals();
  while (!g_stop) {
    TakePendingSignals(watched);
    if (g_stop) break;
    if (g_reload) {
      g_reload = 0;
      if (workers > 1 && !g_retiring)
        Retire();
      else if (!g_retiring)
        Reload();
    }
    if (g_retiring && !g_closing_kept && WaitMilliseconds() == 0) {
      g_closing_kept = true;
      for (size_t id = 0; id < g_peers.size(); ++id) CloseIfDone(id);
    }
    if (g_retiring && g_open_connections == 0) break;
    // HTTP clients that kept a connection too long without moving it on.
    for (size_t id : PassedDeadlines())
      if (g_peers[id].fd >= 0) Close(id);
    if (!WaitAndDispatch()) {
      const int error = errno;
      Say(std::string("waiting for connections failed: ") + strerror(error) + " (errno " +
          std::to_string(error) + "); the process ends");
      FinishSending();
      return EX_OSERR;
    }
  }
  FinishSending();
  return 0;
}

}  // namespace Platform
