// What the HTTP listening sockets need (http_listeners-posix.h).
#include "platform/http_listeners-posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace Platform {

std::string PeerAddressText(const sockaddr_storage& peer) {
  // The buffer starts empty, so a family other than IPv4 or IPv6 returns "". INET6_ADDRSTRLEN is
  // large enough for either form.
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    // An IPv4-mapped address (::ffff:a.b.c.d) keeps its IPv4 bytes in s6_addr[12..15]. Copying
    // them out shows such a peer as plain dotted IPv4, just as an IPv4 socket would.
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
      in_addr ipv4;
      std::memcpy(&ipv4, address.s6_addr + 12, 4);
      inet_ntop(AF_INET, &ipv4, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &address, text, sizeof text);
    }
  }
  return text;
}

}  // namespace Platform
