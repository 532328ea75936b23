// FastCGI connections on POSIX systems: a listening socket as standard input
// (TCP over IPv4 or IPv6, or a Unix socket; or one that systemd passed),
// every accepted connection served from one poll loop, in one process or in
// each of several workers (GLYPHOR_PROCESSES).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/connections.h"
#include "platform/platform.h"
#include "platform/socket_activation-posix.h"
#include "platform/workers-posix.h"

namespace Platform {

namespace {

volatile sig_atomic_t g_stop = 0;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGUSR1};

// How long a stopping process keeps sending answers to slow readers.
constexpr int kStopGraceMilliseconds = 5000;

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

// Blocks the stop signals everywhere but inside the wait, so that a stop
// never interrupts a request: it is seen when the loop waits next. Returns
// the mask to wait with.
sigset_t CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = [](int) { g_stop = 1; };
  sigemptyset(&action.sa_mask);
  for (int s : kStopSignals) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const sigset_t stops = StopSignals();
  sigset_t waiting;
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  for (int s : kStopSignals) sigdelset(&waiting, s);
  return waiting;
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
class PeerFilter {
 public:
  // Reads the variable once, and says on standard error what the list and
  // the listening socket on standard input leave open or shut.
  PeerFilter();

  // Whether a connection from `peer` (as accept() gave it) may be served.
  bool Admits(const sockaddr_storage& peer) const;

 private:
  bool restricted = false;
  std::vector<Address> allowed;
};

PeerFilter::PeerFilter() {
  const std::string list = EnvironmentVariable(kAddressesVariable);
  sockaddr_storage listener = {};
  socklen_t size = sizeof listener;
  Address bound;
  const bool tcp = getsockname(STDIN_FILENO, reinterpret_cast<sockaddr*>(&listener), &size) == 0 &&
                   AddressOf(listener, bound);
  if (list.empty()) {
    if (tcp && !IsLoopback(bound)) {
      const bool ipv4 = listener.ss_family == AF_INET;
      char text[INET6_ADDRSTRLEN] = "";
      inet_ntop(listener.ss_family,
                ipv4 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(listener).sin_addr)
                     : &reinterpret_cast<sockaddr_in6&>(listener).sin6_addr,
                text, sizeof text);
      const unsigned port = ntohs(ipv4 ? reinterpret_cast<sockaddr_in&>(listener).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(listener).sin6_port);
      Say(std::string("listening on ") + text + " port " + std::to_string(port) +
          ", not a loopback address, with " + kAddressesVariable +
          " unset: any peer that reaches the port may send requests; set " + kAddressesVariable +
          " to the web server's addresses (comma-separated) to serve those only");
    }
    return;
  }
  restricted = true;
  size_t at = 0;
  for (;;) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    size_t first = at, last = end;
    while (first < last && (list[first] == ' ' || list[first] == '\t')) ++first;
    while (last > first && (list[last - 1] == ' ' || list[last - 1] == '\t')) --last;
    const std::string entry = list.substr(first, last - first);
    in_addr ipv4;
    in6_addr ipv6;
    if (inet_pton(AF_INET, entry.c_str(), &ipv4) == 1) {
      allowed.push_back(Mapped(ipv4));
    } else if (inet_pton(AF_INET6, entry.c_str(), &ipv6) == 1) {
      allowed.push_back(FromIpv6(ipv6));
    } else {
      allowed.clear();
      Say(std::string(kAddressesVariable) + " holds \"" + Printable(entry) +
          "\", which is not an IPv4 or IPv6 address: every connection is closed");
      return;
    }
    if (end == list.size()) break;
    at = end + 1;
  }
  if (!tcp)
    Say(std::string(kAddressesVariable) +
        " is set, but standard input is not a TCP socket: its peers have no address to check, "
        "and every connection is closed");
}

bool PeerFilter::Admits(const sockaddr_storage& peer) const {
  if (!restricted) return true;
  Address address;
  if (!AddressOf(peer, address)) return false;
  for (const Address& entry : allowed)
    if (entry == address) return true;
  return false;
}

// Everything the connection loop keeps between its waits.
//
// A process alone on the listener waits in ppoll. A worker, one of several
// processes on the listener, waits in epoll instead, the listener watched
// with EPOLLEXCLUSIVE: a new connection wakes one waiting worker, not all,
// and a busy worker is passed over. A worker accepts one connection per
// wake, so that the next goes to another worker while this one serves, and
// then goes to the back of the listener's queue of waiting workers (its
// watch taken out, and put back before it waits): connections that come
// while all are idle go to each in turn, and kept connections end up spread
// over the workers instead of all held by the first.
class Loop {
 public:
  Loop(const ConnectionEvents& events, const PeerFilter& peers_allowed, size_t max_connections,
       const sigset_t& waiting, bool worker)
      : events(events),
        peers_allowed(peers_allowed),
        max_connections(max_connections),
        waiting(waiting),
        accepts_in_a_row(worker ? 1 : kAcceptsInARow),
        epoll_fd(worker ? epoll_create1(EPOLL_CLOEXEC) : -1) {}

  // Waits until a connection or the listener is ready, and serves what is.
  // False when waiting has failed for good.
  bool WaitAndDispatch();
  // After a stop: what was answered goes out, as long as the readers take it.
  void FinishSending();

 private:
  bool WatchesListener() const;
  void Watch();
  void WatchInEpoll();
  bool WaitInEpoll();
  void Dispatch(size_t id, int fd);
  void Accept();
  void Read(size_t id);
  void Write(size_t id);
  void Close(size_t id);

  const ConnectionEvents& events;
  const PeerFilter& peers_allowed;
  const size_t max_connections;
  const sigset_t waiting;  // the signal mask to wait with: the stops let through
  const int accepts_in_a_row;
  std::vector<Peer> peers;  // by connection id; a free slot has fd -1
  size_t open_connections = 0;
  // Set when the process has no descriptor left for a new connection: the
  // listener is not watched again until a connection has closed, since its
  // waiting connection would wake every wait at once.
  bool out_of_descriptors = false;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
  // What one wait watches: the descriptors, and for each its connection id
  // (SIZE_MAX for the listener).
  std::vector<pollfd> fds;
  std::vector<size_t> ids;
  // A worker's epoll instance (-1 in a process alone), whether it holds the
  // listener, by connection id the events it holds the connection for (0:
  // not held), and what one wait returns.
  const int epoll_fd;
  bool listener_held = false;
  std::vector<uint32_t> held;
  std::vector<epoll_event> ready = std::vector<epoll_event>(64);
};

void Loop::Close(size_t id) {
  Peer& peer = peers[id];
  // Unread bytes at close would reset the connection, which can cost the
  // peer the answer still in flight: read them away first.
  char sink[4096];
  for (int i = 0; i < 16 && recv(peer.fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  close(peer.fd);
  peer = Peer{};
  held[id] = 0;
  --open_connections;
  out_of_descriptors = false;
  events.closed(id);
}

// Sends what is pending, and closes the connection when the peer is gone or
// the answer that ends it has gone out.
void Loop::Write(size_t id) {
  Peer& peer = peers[id];
  if (!Flush(peer) || (peer.closing && !Pending(peer))) Close(id);
}

void Loop::Read(size_t id) {
  Peer& peer = peers[id];
  ssize_t n;
  do {
    n = recv(peer.fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) return Close(id);
  bool keep = events.received(id, {buffer.data(), static_cast<size_t>(n)}, peer.out);
  peer.size = OutgoingSize(peer.out);
  if (!keep) peer.closing = true;
  Write(id);
}

// A web server writes its request as soon as it has connected, so a new
// connection is read at once: most often the request is there, and the wait
// for it to be signalled is saved. After kAcceptsInARow the connections
// already open get their turn, however many more are waiting.
void Loop::Accept() {
  for (int accepted = 0; accepted < accepts_in_a_row && open_connections < max_connections;
       ++accepted) {
    sockaddr_storage peer = {};
    socklen_t size = sizeof peer;
    int fd = accept4(STDIN_FILENO, reinterpret_cast<sockaddr*>(&peer), &size,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        out_of_descriptors = open_connections > 0;
      return;  // none waiting, or no room for one more: later
    }
    if (!peers_allowed.Admits(peer)) {
      close(fd);  // not a byte read from it
      continue;
    }
    size_t id = 0;
    while (id < peers.size() && peers[id].fd >= 0) ++id;
    if (id == peers.size()) {
      peers.emplace_back();
      held.push_back(0);
    }
    peers[id].fd = fd;
    held[id] = 0;
    ++open_connections;
    if (events.accepted) events.accepted();
    if (listener_held && epoll_ctl(epoll_fd, EPOLL_CTL_DEL, STDIN_FILENO, nullptr) == 0)
      listener_held = false;
    Read(id);
  }
}

bool Loop::WatchesListener() const {
  return open_connections < max_connections && !out_of_descriptors;
}

// Fills `fds` and `ids` with what the next wait watches.
void Loop::Watch() {
  fds.clear();
  ids.clear();
  if (WatchesListener()) {
    fds.push_back({STDIN_FILENO, POLLIN, 0});
    ids.push_back(SIZE_MAX);
  }
  // A connection whose answer has not gone out is not read from until it
  // has: a peer that does not read cannot make the process hold more.
  for (size_t id = 0; id < peers.size(); ++id) {
    if (peers[id].fd < 0) continue;
    fds.push_back({peers[id].fd, static_cast<short>(Pending(peers[id]) ? POLLOUT : POLLIN), 0});
    ids.push_back(id);
  }
}

// Brings the epoll instance in line with what the next wait watches, as
// Watch() does for ppoll. A closed connection has left it with its socket;
// the listener is taken out and put back, as EPOLLEXCLUSIVE cannot be
// changed in place.
void Loop::WatchInEpoll() {
  const bool listen = WatchesListener();
  if (listen != listener_held) {
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = UINT32_MAX;
    if (epoll_ctl(epoll_fd, listen ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, STDIN_FILENO, &event) == 0)
      listener_held = listen;
  }
  for (size_t id = 0; id < peers.size(); ++id) {
    if (peers[id].fd < 0) continue;
    const uint32_t wanted = Pending(peers[id]) ? EPOLLOUT : EPOLLIN;
    if (held[id] == wanted) continue;
    epoll_event event = {};
    event.events = wanted;
    event.data.u64 = (static_cast<uint64_t>(peers[id].fd) << 32) | id;
    if (epoll_ctl(epoll_fd, held[id] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, peers[id].fd, &event) == 0)
      held[id] = wanted;
  }
}

bool Loop::WaitInEpoll() {
  WatchInEpoll();
  const int count =
      epoll_pwait(epoll_fd, ready.data(), static_cast<int>(ready.size()), -1, &waiting);
  if (count < 0) return errno == EINTR || errno == EAGAIN || errno == ENOMEM;
  for (int k = 0; k < count; ++k) {
    const uint64_t data = ready[k].data.u64;
    const uint32_t id = static_cast<uint32_t>(data);
    if (id == UINT32_MAX)
      Accept();
    else
      Dispatch(id, static_cast<int>(data >> 32));
  }
  return true;
}

// Serves connection `id`, which was ready in the last wait with socket `fd`.
void Loop::Dispatch(size_t id, int fd) {
  // A connection closed earlier in this round is passed over.
  if (peers[id].fd != fd) return;
  if (Pending(peers[id]))
    Write(id);
  else
    Read(id);
}

bool Loop::WaitAndDispatch() {
  if (epoll_fd >= 0) return WaitInEpoll();
  Watch();
  if (ppoll(fds.data(), fds.size(), nullptr, &waiting) < 0)
    return errno == EINTR || errno == EAGAIN || errno == ENOMEM;
  for (size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents == 0) continue;
    if (ids[k] == SIZE_MAX)
      Accept();
    else
      Dispatch(ids[k], fds[k].fd);
  }
  return true;
}

void Loop::FinishSending() {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    fds.clear();
    for (const Peer& peer : peers)
      if (peer.fd >= 0 && Pending(peer)) fds.push_back({peer.fd, POLLOUT, 0});
    if (fds.empty()) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= kStopGraceMilliseconds) return;
    if (poll(fds.data(), fds.size(), static_cast<int>(kStopGraceMilliseconds - elapsed)) < 0 &&
        errno != EINTR)
      return;
    for (size_t id = 0; id < peers.size(); ++id)
      if (peers[id].fd >= 0 && Pending(peers[id])) Write(id);
  }
}

}  // namespace

bool AdoptListeningSocket() {
  TakeActivatedSocket();
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening != 0;
}

void ServeConnections(const ConnectionEvents& events, size_t max_connections) {
  const sigset_t waiting = CatchStopSignals();
  // Several processes may share the listening socket: a process that lost
  // the race for a connection must not block in accept.
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  FillClosedOutputs();
  // Said once, before any worker starts.
  const PeerFilter peers_allowed;
  const size_t workers = WorkersWanted();
  if (events.processes) events.processes(workers);
  if (workers > 1) {
    if (!SuperviseWorkers(workers, StopSignals(), events)) return;
  } else if (events.serving) {
    events.serving(0);
  }
  Loop loop(events, peers_allowed, max_connections, waiting, workers > 1);
  while (!g_stop && loop.WaitAndDispatch()) {
  }
  loop.FinishSending();
}

}  // namespace Platform
