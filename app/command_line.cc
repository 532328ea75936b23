// The program's options (command_line.h).
#include "app/command_line.h"

#include <string>
#include <string_view>

#include "app/package_host.h"
#include "app/settings.h"
#include "build_constants.h"
#include "cgi/fastcgi_check.h"
#include "cgi/http_check.h"
#include "errors/failure.h"
#include "platform/check_connection.h"
#include "platform/hex_escaped.h"
#include "platform/list_entries.h"
#include "platform/platform.h"

namespace Glyphor {

namespace {

constexpr int kUsageError = 64;  // EX_USAGE
constexpr int kCheckSeconds = 5;

constexpr char kUsage[] =
    "Usage: " GLYPHOR_PROGRAM_NAME
    "              serve: as CGI, as a FastCGI responder, or over HTTP\n"
    "       " GLYPHOR_PROGRAM_NAME
    " --check [ADDRESS | http://HOST:PORT[/PATH] [PATH]]\n"
    "                  ask the FastCGI responder at ADDRESS, or the program over HTTP\n"
    "                  (default: the first of GLYPHOR_LISTEN, else of GLYPHOR_HTTP, else\n"
    "                  the package's socket /run/glyphor.sock) for PATH (default:\n"
    "                  GLYPHOR_PING_PATH, else with the package's socket the one of\n"
    "                  /etc/default/glyphor, else /ping); exit 0 on status 200 with\n"
    "                  the body pong, else 1; a line names what was asked\n"
    "       " GLYPHOR_PROGRAM_NAME
    " --help | --version\n"
    "\n"
    "A web server starts the program as CGI, or hands it a listening socket (standard\n"
    "input, or systemd's socket activation): then it is a FastCGI responder. With\n"
    "GLYPHOR_LISTEN set and no socket passed, it opens the addresses itself; with\n"
    "GLYPHOR_HTTP it serves HTTP/1.1 there (a socket systemd passes named http too).\n"
    "\n"
    "Settings, from the environment:\n"
    "  GLYPHOR_LISTEN          addresses to listen on, comma-separated: HOST:PORT (numeric\n"
    "                          IPv4), [IPV6]:PORT, or the absolute path of a Unix socket\n"
    "  GLYPHOR_HTTP            addresses to serve HTTP/1.1 on, in the same forms (POSIX)\n"
    "  GLYPHOR_HTTP_BODY_LIMIT the most bytes of a request body over HTTP (1048576)\n"
    "  GLYPHOR_HTTP_REQUEST_TIMEOUT, GLYPHOR_HTTP_KEEPALIVE_TIMEOUT, GLYPHOR_HTTP_SEND_TIMEOUT\n"
    "                          seconds to send a request (60), to wait on a kept\n"
    "                          connection (75), to read an answer (60)\n"
    "  GLYPHOR_ACCESS_LOG      on: a line per HTTP request on standard error (default off)\n"
    "  GLYPHOR_LISTEN_OWNER, GLYPHOR_LISTEN_GROUP, GLYPHOR_LISTEN_MODE\n"
    "                          owner, group (names or numbers) and octal mode of a Unix socket\n"
    "  GLYPHOR_PROCESSES       worker processes: 1 to 256, or auto (POSIX systems)\n"
    "  GLYPHOR_MAX_CONNECTIONS connections one process serves at once, FastCGI and HTTP\n"
    "                          together (1000); more wait in the listen queue\n"
    "  FCGI_WEB_SERVER_ADDRS   the only TCP peers that may connect over FastCGI (and ask\n"
    "                          for the status over HTTP), comma-separated\n"
    "  GLYPHOR_EXPORTS         on (default) or off: the STORE and PHP exports\n"
    "  GLYPHOR_PICTURE_MAX_AGE seconds a cache may keep a picture and the page\n"
    "  GLYPHOR_PING_PATH       a path answered with pong\n"
    "  GLYPHOR_STATUS_PATH     a path answered with the service's counts (FastCGI)\n"
    "\n"
    "Signals (FastCGI, POSIX systems): SIGTERM, SIGINT and SIGUSR1 stop after the\n"
    "requests in hand; SIGHUP starts the program file again on the same sockets.\n"
    "See the manual page glyphor2(8).\n";

void Out(std::string_view text) {
  Platform::WriteBytes(Platform::StdOutputHandle(), text.data(), text.size());
}

int UsageError(std::string_view what) {
  Platform::Say(what);
  const std::string_view usage(kUsage);
  Platform::WriteBytes(Platform::StdErrorHandle(), usage.data(), usage.size());
  return kUsageError;
}

std::string Shown(std::string_view text) {
  return Platform::Quoted(text, 120);
}

int Check(int argc, const char* const* argv) {
  // An http:// URL, or an address of either kind: one of GLYPHOR_LISTEN
  // speaks FastCGI, one of GLYPHOR_HTTP HTTP; without either, the package's
  // socket.
  std::string address = argc > 2 ? argv[2] : "", url_path;
  bool http = false;
  bool package_host = false;
  if (!address.empty()) {
    http = Http::ReadCheckUrl(std::string(address), address, url_path);
  } else {
    address = Platform::ListEntries(Platform::EnvironmentVariable("GLYPHOR_LISTEN")).front();
    if (address.empty()) {
      address = Platform::ListEntries(Platform::EnvironmentVariable("GLYPHOR_HTTP")).front();
      http = !address.empty();
    }
    package_host = address.empty();
    if (package_host) address = kPackageSocket;
  }
  ApplySettings();
  std::string path = argc > 3 ? argv[3] : url_path.empty() ? ServerSettings().ping_path : url_path;
  if (path.empty() && package_host) path = PackagePingPath();
  if (path.empty()) path = "/ping";
  const Platform::Exchange exchange =
      http ? Platform::ExchangeWith(
                 address, Http::CheckRequest(path, address[0] == '/' ? "localhost" : address),
                 Http::CheckAnswerComplete, kCheckSeconds)
           : Platform::ExchangeWith(address, FastCgi::CheckRequest(path),
                                    FastCgi::CheckAnswerComplete, kCheckSeconds);
  const std::string verdict = !exchange.answered ? exchange.trouble
                              : http             ? Http::CheckVerdict(exchange.received)
                                                 : FastCgi::CheckVerdict(exchange.received);
  const std::string asked = "--check " + Shown(address) + " " + Shown(path) + ": ";
  if (verdict.empty()) {
    Out(Platform::SaidLine(asked + "pong"));
    return 0;
  }
  Platform::Say(asked + verdict);
  return 1;
}

// The version, from where the program keeps it; a version that cannot be
// read is said on standard error, with the system's number and text.
int Version() {
  Platform::VersionInfo version;
  if (Errors::Failure failure = Platform::ProgramVersion(version); Errors::Failed(failure)) {
    Platform::Say("--version: " + failure.description + " (error " +
                  std::to_string(failure.number) + ")");
    return 1;
  }
  Out(GLYPHOR_PROGRAM_NAME " " + std::to_string(version.major) + "." +
      std::to_string(version.minor) + "." + std::to_string(version.revision) + "\n");
  return 0;
}

}  // namespace

int RunOptions(int argc, const char* const* argv) {
  const std::string_view option = argv[1];
  if (option == "--help" && argc == 2) {
    Out(kUsage);
    return 0;
  }
  if (option == "--version" && argc == 2) return Version();
  if (option == "--check" && argc <= 4) return Check(argc, argv);
  return UsageError(option == "--help" || option == "--version" || option == "--check"
                        ? "too many arguments for " + std::string(option)
                        : "unknown option " + Shown(option));
}

}  // namespace Glyphor
