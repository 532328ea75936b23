// The addresses of GLYPHOR_LISTEN and of --check (listen_address-posix.h).
#include "platform/listen_address-posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include "platform/decimal_setting.h"
#include "platform/hex_escaped.h"
#include "platform/platform.h"

namespace Platform {

namespace {

// The port after a colon: 1 to 65535, digits only.
bool ReadPort(std::string_view text, in_port_t& port) {
  uint64_t number = 0;
  // ReadDecimalSetting refuses empty text, signs and anything above 65535; zero is refused here.
  if (!ReadDecimalSetting(text, 65535, number) || number == 0) return false;
  // The port is stored in network byte order, as sin_port and sin6_port expect.
  port = htons(static_cast<uint16_t>(number));
  return true;
}

constexpr char kForms[] =
    "HOST:PORT with a numeric IPv4 address, [IPV6]:PORT, or the absolute path of a Unix socket";

}  // namespace

bool ParseListenAddress(std::string_view text, ListenAddress& address, std::string& error) {
  // Resetting zeroes every unused byte of the address, the zero that ends a Unix path included,
  // and leaves unix_path false for the network forms.
  address = ListenAddress{};
  address.text = std::string(text);
  const std::string shown = Quoted(text, 120);
  if (text.empty()) {
    error = "an empty address: expected " + std::string(kForms);
    return false;
  }
  if (text[0] == '/') {
    sockaddr_un& unix_address = reinterpret_cast<sockaddr_un&>(address.address);
    // The path needs room for its ending zero, so it may be at most sizeof sun_path - 1 bytes. A
    // zero byte inside it would cut it short, so it is refused with the same message.
    if (text.size() >= sizeof unix_address.sun_path || text.find('\0') != std::string_view::npos) {
      error = shown + " is too long for a Unix socket's path (at most " +
              std::to_string(sizeof unix_address.sun_path - 1) + " bytes)";
      return false;
    }
    unix_address.sun_family = AF_UNIX;
    std::memcpy(unix_address.sun_path, text.data(), text.size());
    // The size counts the path and its ending zero, not the whole sockaddr_un.
    address.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    address.unix_path = true;
    return true;
  }
  // Splitting at the last colon leaves an IPv6 address's colons in the host: "[::1]:8080" gives
  // host "[::1]" and port "8080".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    error = shown + " has no port: expected " + std::string(kForms);
    return false;
  }
  std::string_view host = text.substr(0, colon);
  in_port_t port = 0;
  if (!ReadPort(text.substr(colon + 1), port)) {
    error = shown + " has no port from 1 to 65535 after its last colon";
    return false;
  }
  // The size check refuses "[]". An unbracketed IPv6 address such as "::1:80" falls through to the
  // IPv4 parse, which fails.
  if (!host.empty() && host.front() == '[' && host.back() == ']' && host.size() > 2) {
    sockaddr_in6& ipv6 = reinterpret_cast<sockaddr_in6&>(address.address);
    // inet_pton reads a zero-terminated string, hence the copies of the host.
    const std::string inside(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inside.c_str(), &ipv6.sin6_addr) != 1) {
      error = shown + " has no numeric IPv6 address between its brackets";
      return false;
    }
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = port;
    address.size = sizeof ipv6;
    return true;
  }
  sockaddr_in& ipv4 = reinterpret_cast<sockaddr_in&>(address.address);
  const std::string host_text(host);
  if (inet_pton(AF_INET, host_text.c_str(), &ipv4.sin_addr) != 1) {
    error = shown + " is not a numeric address (names are not looked up): expected " +
            std::string(kForms);
    return false;
  }
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = port;
  address.size = sizeof ipv4;
  return true;
}

ListenAddress Reachable(const ListenAddress& address) {
  ListenAddress reached = address;
  if (address.address.ss_family == AF_INET) {
    in_addr& host = reinterpret_cast<sockaddr_in&>(reached.address).sin_addr;
    if (host.s_addr == htonl(INADDR_ANY)) host.s_addr = htonl(INADDR_LOOPBACK);
  } else if (address.address.ss_family == AF_INET6) {
    in6_addr& host = reinterpret_cast<sockaddr_in6&>(reached.address).sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&host)) host = in6addr_loopback;
  }
  return reached;
}

}  // namespace Platform
