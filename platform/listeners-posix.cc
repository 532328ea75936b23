// The listening sockets a process serves (listeners-posix.h), and where they
// come from: standard input, systemd, a reload, or the program's own
// addresses.
#include "platform/listeners-posix.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sysexits.h>
#include <unistd.h>

#include <string>

#include "platform/connections.h"
#include "platform/decimal_setting.h"
#include "platform/handed_on-posix.h"
#include "platform/hex_escaped.h"
#include "platform/http_listeners-posix.h"
#include "platform/ignore_new_connections-posix.h"
#include "platform/is_listening-posix.h"
#include "platform/list_entries.h"
#include "platform/listen_address-posix.h"
#include "platform/listener_marks-posix.h"
#include "platform/open_listener-posix.h"
#include "platform/platform.h"
#include "platform/socket_activation-posix.h"
#include "platform/standard_descriptors-posix.h"
#include "platform/started_as_cgi.h"

namespace Platform {

namespace {

constexpr char kListenVariable[] = "GLYPHOR_LISTEN";

std::vector<int> g_listeners;

// The sockets a reload handed on, when the variable names this process.
// False when it names this process and its sockets cannot all be served.
bool TakeInheritedSockets() {
  std::string descriptors;
  if (!TakeHandedOn(kInheritedSocketsVariable, descriptors)) return true;
  for (const std::string& entry : ListEntries(descriptors)) {
    uint64_t fd = 0;
    if (!ReadDecimalSetting(entry, 1 << 20, fd) || !IsListeningSocket(static_cast<int>(fd)) ||
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) {
      Say(std::string(kInheritedSocketsVariable) + " names descriptor " + Quoted(entry, 16) +
          ", which is not a listening socket: nothing is served");
      return false;
    }
    g_listeners.push_back(static_cast<int>(fd));
  }
  return true;
}

// Opens every address of GLYPHOR_LISTEN and of GLYPHOR_HTTP (the HTTP
// ones), or none: 0, or the exit status after a line that names the setting
// and the cause.
int OpenOwnAddresses(const std::string& list, const std::string& http_list) {
  FillClosedStandardDescriptors();
  std::vector<ListenAddress> addresses;
  std::vector<bool> http;
  for (const bool is_http : {false, true}) {
    const std::string& own = is_http ? http_list : list;
    if (own.empty()) continue;
    for (const std::string& entry : ListEntries(own)) {
      ListenAddress address;
      std::string error;
      if (!ParseListenAddress(entry, address, error)) {
        Say(std::string(is_http ? kHttpVariable : kListenVariable) + ": " + error);
        return EX_CONFIG;
      }
      addresses.push_back(address);
      http.push_back(is_http);
    }
  }
  SocketFileAccess access;
  std::string error;
  if (!ReadSocketFileAccess(access, error)) {
    Say(std::string(kListenVariable) + ": " + error);
    return EX_CONFIG;
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    const ListenAddress& address = addresses[i];
    const int fd = OpenListener(address, access, error);
    if (fd < 0) {
      Say(std::string(http[i] ? kHttpVariable : kListenVariable) + ": cannot listen on " +
          address.text + ": " + error);
      for (int opened : g_listeners) close(opened);
      g_listeners.clear();
      return EX_OSERR;
    }
    g_listeners.push_back(fd);
    MarkListener(fd, ListenerMark::kOwn);
    if (http[i]) MarkListener(fd, ListenerMark::kHttp);
  }
  return 0;
}

}  // namespace

const std::vector<int>& ListeningSockets() {
  return g_listeners;
}

void CloseListeningSockets() {
  for (int fd : g_listeners) close(fd);
  g_listeners.clear();
}

Adopted AdoptListeningSockets() {
  if (!TakeInheritedSockets()) return {Listening::kFailed, EX_CONFIG};
  // A reload hands on the sockets of GLYPHOR_LISTEN too.
  const bool reloaded = !g_listeners.empty();
  if (reloaded) {
    TakeHandedOnMarks();
  }
  if (IsListeningSocket(STDIN_FILENO)) {
    // The program that passed it may have held it through the stop of an
    // earlier one, which left it ignoring new connections.
    TakeNewConnectionsAgain(STDIN_FILENO);
    g_listeners.insert(g_listeners.begin(), STDIN_FILENO);
  }
  const bool cgi = StartedAsCgi();
  // A CGI program may find variables a web server left in the environment
  // it passed on: only its standard input decides.
  if (cgi && g_listeners.empty()) return {Listening::kNone, 0};
  if (TakeActivatedSockets(g_listeners) == Passed::kFailed) return {Listening::kFailed, EX_CONFIG};
  const std::string own = EnvironmentVariable(kListenVariable);
  const std::string own_http = EnvironmentVariable(kHttpVariable);
  if ((!own.empty() || !own_http.empty()) && !reloaded) {
    if (!g_listeners.empty()) {
      Say(std::string(own.empty() ? kHttpVariable : kListenVariable) +
          " is set, but listening sockets were passed to the program: those are served, and its "
          "addresses are not opened");
    } else if (const int status = OpenOwnAddresses(own, own_http)) {
      return {Listening::kFailed, status};
    }
  }
  return {g_listeners.empty() ? Listening::kNone : Listening::kServe, 0};
}

}  // namespace Platform
