// The health check's exchange on POSIX systems (check_connection.h): one
// connection, non-blocking, every step within one deadline.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/check_connection.h"
#include "platform/listen_address-posix.h"
#include "platform/monotonic_clock-posix.h"

namespace Platform {

namespace {

// Waits until `fd` is ready for `events` or the deadline has passed.
bool WaitFor(int fd, short events, long long deadline) {
  for (;;) {
    const long long left = deadline - MonotonicMilliseconds();
    if (left <= 0) return false;
    pollfd watched = {fd, events, 0};
    const int n = poll(&watched, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Exchange ExchangeWith(std::string_view address_text, std::string_view request,
                      bool (*complete)(std::string_view received), int seconds) {
  Exchange exchange;
  ListenAddress address;
  if (!ParseListenAddress(address_text, address, exchange.trouble)) return exchange;
  address = Reachable(address);
  const std::string timed_out = "no answer within " + std::to_string(seconds) + " seconds";
  const long long deadline = MonotonicMilliseconds() + seconds * 1000LL;
  const int fd = socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    exchange.trouble = strerror(errno);
    return exchange;
  }
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.size) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      socklen_t size = sizeof error;
      if (!WaitFor(fd, POLLOUT, deadline)) {
        error = ETIMEDOUT;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
        error = errno;
      }
    }
  }
  if (error != 0) {
    exchange.trouble = error == ETIMEDOUT      ? timed_out
                       : error == ECONNREFUSED ? "connection refused"
                                               : std::string("cannot connect: ") + strerror(error);
    close(fd);
    return exchange;
  }
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFor(fd, POLLOUT, deadline)) {
        exchange.trouble = timed_out;
        close(fd);
        return exchange;
      }
    } else if (n < 0 && errno != EINTR) {
      break;  // the responder closed: what it sent, if anything, is read below
    }
  }
  char buffer[16384];
  while (!complete(exchange.received)) {
    if (!WaitFor(fd, POLLIN, deadline)) {
      exchange.trouble = timed_out;
      close(fd);
      return exchange;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      exchange.received.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  close(fd);
  exchange.answered = true;
  return exchange;
}

}  // namespace Platform
