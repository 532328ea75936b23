// Which peers may connect (peer_filter-posix.h).
#include "platform/peer_filter-posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/hex_escaped.h"
#include "platform/list_entries.h"
#include "platform/listener_marks-posix.h"
#include "platform/listeners-posix.h"
#include "platform/platform.h"

namespace Platform {

namespace {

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

// Whether the list is set, and the addresses it allows.
bool g_restricted = false;
std::vector<Address> g_allowed_addresses;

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

}  // namespace

void ReadAllowedPeers() {
  const std::string list = EnvironmentVariable(kAddressesVariable);
  bool any_tcp = false, any_fastcgi = false;
  for (int listener : ListeningSockets()) {
    // An HTTP listener takes every client; the list only says which ones
    // may ask for what only the web server may.
    if (HasMark(listener, ListenerMark::kHttp)) continue;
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
  g_restricted = true;
  for (const std::string& entry : ListEntries(list)) {
    in_addr ipv4;
    in6_addr ipv6;
    if (inet_pton(AF_INET, entry.c_str(), &ipv4) == 1) {
      g_allowed_addresses.push_back(Mapped(ipv4));
    } else if (inet_pton(AF_INET6, entry.c_str(), &ipv6) == 1) {
      g_allowed_addresses.push_back(FromIpv6(ipv6));
    } else {
      g_allowed_addresses.clear();
      Say(std::string(kAddressesVariable) + " holds " + Quoted(entry, 64) +
          ", which is not an IPv4 or IPv6 address: every connection is closed");
      return;
    }
  }
  if (!any_tcp && any_fastcgi)
    Say(std::string(kAddressesVariable) +
        " is set, but what the program listens on is not a TCP socket: its peers have no address "
        "to check, and every connection is closed");
}

bool PeerAdmitted(const sockaddr_storage& peer) {
  if (!g_restricted) return true;
  Address address;
  if (!AddressOf(peer, address)) return false;
  for (const Address& entry : g_allowed_addresses)
    if (entry == address) return true;
  return false;
}

}  // namespace Platform
