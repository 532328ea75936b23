// The program's own listening sockets (open_listener-posix.h).
#include "platform/open_listener-posix.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string_view>

#include "platform/decimal_setting.h"
#include "platform/hex_escaped.h"
#include "platform/platform.h"

namespace Platform {

namespace {

// The number of the entry `name` of an account file (/etc/passwd,
// /etc/group: "name:password:number:..."), as the system's own files hold
// it. A program linked statically has no resolver for other account
// databases: a number always works.
bool LookUpId(const char* file, const std::string& name, unsigned& id) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = ReadBytes(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  close(fd);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':')
      continue;
    const size_t number_at = line.find(':', name.size() + 1);
    if (number_at == std::string_view::npos) return false;
    const size_t number_end = line.find(':', number_at + 1);
    uint64_t number = 0;
    if (!ReadDecimalSetting(line.substr(number_at + 1, number_end - number_at - 1), UINT32_MAX - 1,
                            number))
      return false;
    id = static_cast<unsigned>(number);
    return true;
  }
  return false;
}

bool ReadId(const char* variable, const char* file, bool& set, unsigned& id, std::string& error) {
  const std::string value = EnvironmentVariable(variable);
  if (value.empty()) return true;
  uint64_t number = 0;
  if (ReadDecimalSetting(value, UINT32_MAX - 1, number)) {
    id = static_cast<unsigned>(number);
  } else if (!LookUpId(file, value, id)) {
    error = std::string(variable) + " holds " + Quoted(value, 64) +
            ", which is neither a number nor a name in " + file;
    return false;
  }
  set = true;
  return true;
}

std::string Cause(int error) {
  return strerror(error);
}

// Makes room for a Unix socket at `path`: a socket file that no process
// listens on any more is removed. False with `error` when the path holds
// something else, or a socket that answers.
bool ClearSocketPath(const ListenAddress& address, std::string& error) {
  const char* path = reinterpret_cast<const sockaddr_un*>(&address.address)->sun_path;
  struct stat status;
  if (lstat(path, &status) != 0) {
    if (errno == ENOENT) return true;
    error = Cause(errno);
    return false;
  }
  if (!S_ISSOCK(status.st_mode)) {
    error = "the path exists and is not a socket";
    return false;
  }
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    error = Cause(errno);
    return false;
  }
  const bool answered =
      connect(probe, reinterpret_cast<const sockaddr*>(&address.address), address.size) == 0;
  close(probe);
  if (answered) {
    error = "another process listens on it";
    return false;
  }
  if (unlink(path) != 0 && errno != ENOENT) {
    error = Cause(errno);
    return false;
  }
  return true;
}

}  // namespace

bool ReadSocketFileAccess(SocketFileAccess& access, std::string& error) {
  if (!ReadId("GLYPHOR_LISTEN_OWNER", "/etc/passwd", access.set_owner, access.owner, error) ||
      !ReadId("GLYPHOR_LISTEN_GROUP", "/etc/group", access.set_group, access.group, error))
    return false;
  const std::string mode = EnvironmentVariable("GLYPHOR_LISTEN_MODE");
  if (mode.empty()) return true;
  unsigned value = 0;
  for (char c : mode) {
    if (c < '0' || c > '7' || value > 0777) {
      value = 010000;
      break;
    }
    value = value * 8 + static_cast<unsigned>(c - '0');
  }
  if (value > 0777) {
    error = "GLYPHOR_LISTEN_MODE holds " + Quoted(mode, 64) +
            ", which is not an octal mode from 0 to 0777 (such as 0660)";
    return false;
  }
  access.set_mode = true;
  access.mode = value;
  return true;
}

int OpenListener(const ListenAddress& address, const SocketFileAccess& access, std::string& error) {
  const int family = address.address.ss_family;
  if (address.unix_path && !ClearSocketPath(address, error)) return -1;
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Cause(errno);
    return -1;
  }
  const int on = 1;
  const char* path = reinterpret_cast<const sockaddr_un*>(&address.address)->sun_path;
  // The file of a Unix socket takes no connection before it has its owner
  // and mode: it is made with none, and given them before the socket
  // listens.
  const mode_t mask = address.unix_path && access.set_mode ? umask(0777) : 0;
  const bool ok =
      (family == AF_UNIX || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) &&
      (family != AF_INET6 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0) &&
      bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.size) == 0;
  const int bind_error = errno;
  if (address.unix_path && access.set_mode) umask(mask);
  if (!ok) {
    error = Cause(bind_error);
    close(fd);
    return -1;
  }
  if (address.unix_path &&
      (((access.set_owner || access.set_group) &&
        chown(path, access.set_owner ? access.owner : static_cast<uid_t>(-1),
              access.set_group ? access.group : static_cast<gid_t>(-1)) != 0) ||
       (access.set_mode && chmod(path, access.mode) != 0))) {
    error = Cause(errno);
    unlink(path);
    close(fd);
    return -1;
  }
  if (listen(fd, SOMAXCONN) != 0) {
    error = Cause(errno);
    if (address.unix_path) unlink(path);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace Platform
