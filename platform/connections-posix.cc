// FastCGI connections on POSIX systems: a listening socket as standard input,
// every accepted connection served from one poll loop.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/connections.h"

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
  std::string out;  // answer bytes not yet sent
  size_t sent = 0;
  bool closing = false;  // close once `out` has gone out
};

// Sends what the socket takes now. False when the peer is gone.
bool Flush(Peer& peer) {
  while (peer.sent < peer.out.size()) {
    ssize_t n =
        send(peer.fd, peer.out.data() + peer.sent, peer.out.size() - peer.sent, MSG_NOSIGNAL);
    if (n > 0) {
      peer.sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  peer.out.clear();
  peer.sent = 0;
  return true;
}

bool Pending(const Peer& peer) {
  return peer.sent < peer.out.size();
}

// Blocks the stop signals everywhere but inside ppoll, so that a stop never
// interrupts a request: it is seen when the loop waits next. Returns the mask
// to wait with.
sigset_t CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = [](int) { g_stop = 1; };
  sigemptyset(&action.sa_mask);
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : kStopSignals) {
    sigaction(s, &action, nullptr);
    sigaddset(&stops, s);
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t waiting;
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  for (int s : kStopSignals) sigdelset(&waiting, s);
  return waiting;
}

std::vector<Peer> g_peers;
size_t g_open = 0;
const ConnectionEvents* g_events;
// Set when the process has no descriptor left for a new connection: the
// listener is not watched again until a connection has closed, since its
// waiting connection would wake every wait at once.
bool g_out_of_descriptors = false;

void Close(size_t id) {
  Peer& peer = g_peers[id];
  // Unread bytes at close would reset the connection, which can cost the
  // peer the answer still in flight: read them away first.
  char sink[4096];
  for (int i = 0; i < 16 && recv(peer.fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  close(peer.fd);
  peer = Peer{};
  --g_open;
  g_out_of_descriptors = false;
  g_events->closed(id);
}

// Sends what is pending, and closes the connection when the peer is gone or
// the answer that ends it has gone out.
void Write(size_t id) {
  Peer& peer = g_peers[id];
  if (!Flush(peer) || (peer.closing && !Pending(peer))) Close(id);
}

void Read(size_t id, std::vector<char>& buffer) {
  Peer& peer = g_peers[id];
  ssize_t n;
  do {
    n = recv(peer.fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) return Close(id);
  bool keep = g_events->received(id, {buffer.data(), static_cast<size_t>(n)}, peer.out);
  if (!keep) peer.closing = true;
  Write(id);
}

// A web server writes its request as soon as it has connected, so a new
// connection is read at once: most often the request is there, and the wait
// for it to be signalled is saved. After kAcceptsInARow the connections
// already open get their turn, however many more are waiting.
void Accept(size_t max_connections, std::vector<char>& buffer) {
  for (int accepted = 0; accepted < kAcceptsInARow && g_open < max_connections; ++accepted) {
    int fd = accept4(STDIN_FILENO, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        g_out_of_descriptors = g_open > 0;
      return;  // none waiting, or no room for one more: later
    }
    size_t id = 0;
    while (id < g_peers.size() && g_peers[id].fd >= 0) ++id;
    if (id == g_peers.size()) g_peers.emplace_back();
    g_peers[id].fd = fd;
    ++g_open;
    Read(id, buffer);
  }
}

// After a stop: what was answered goes out, as long as the readers take it.
void FinishSending() {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    std::vector<pollfd> fds;
    for (const Peer& peer : g_peers)
      if (peer.fd >= 0 && Pending(peer)) fds.push_back({peer.fd, POLLOUT, 0});
    if (fds.empty()) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= kStopGraceMilliseconds) return;
    if (poll(fds.data(), fds.size(), static_cast<int>(kStopGraceMilliseconds - elapsed)) < 0 &&
        errno != EINTR)
      return;
    for (size_t id = 0; id < g_peers.size(); ++id)
      if (g_peers[id].fd >= 0 && Pending(g_peers[id])) Write(id);
  }
}

}  // namespace

bool StandardInputListens() {
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(STDIN_FILENO, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening != 0;
}

void ServeConnections(const ConnectionEvents& events, size_t max_connections) {
  g_events = &events;
  const sigset_t waiting = CatchStopSignals();
  // Several processes may share the listening socket: a process that lost
  // the race for a connection must not block in accept.
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  // A server may start the program with standard output or error closed; a
  // connection accepted into that slot would then receive what the program
  // writes there (a line about a bad setting). /dev/null takes the slot first.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO})
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR | O_CLOEXEC) < 0) break;
  std::vector<char> buffer(64 * 1024);
  std::vector<pollfd> fds;
  std::vector<size_t> ids;
  while (!g_stop) {
    fds.clear();
    ids.clear();
    if (g_open < max_connections && !g_out_of_descriptors) {
      fds.push_back({STDIN_FILENO, POLLIN, 0});
      ids.push_back(SIZE_MAX);
    }
    // A connection whose answer has not gone out is not read from until it
    // has: a peer that does not read cannot make the process hold more.
    for (size_t id = 0; id < g_peers.size(); ++id) {
      if (g_peers[id].fd < 0) continue;
      fds.push_back(
          {g_peers[id].fd, static_cast<short>(Pending(g_peers[id]) ? POLLOUT : POLLIN), 0});
      ids.push_back(id);
    }
    if (ppoll(fds.data(), fds.size(), nullptr, &waiting) < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOMEM) continue;
      break;
    }
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      if (ids[k] == SIZE_MAX) {
        Accept(max_connections, buffer);
      } else if (g_peers[ids[k]].fd == fds[k].fd) {
        if (Pending(g_peers[ids[k]]))
          Write(ids[k]);
        else
          Read(ids[k], buffer);
      }
    }
  }
  FinishSending();
}

}  // namespace Platform
