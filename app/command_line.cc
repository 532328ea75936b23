// The program's options (command_line.h).
#include "app/command_line.h"

#include <string>
#include <string_view>

#include "app/settings.h"
#include "build_constants.h"
#include "cgi/fastcgi_check.h"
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
    "              serve: as a CGI program, or as a FastCGI responder\n"
    "       " GLYPHOR_PROGRAM_NAME
    " --check [ADDRESS [PATH]]\n"
    "                  ask the FastCGI responder at ADDRESS (default: the first of\n"
    "                  GLYPHOR_LISTEN) for PATH (default: GLYPHOR_PING_PATH, else /ping);\n"
    "                  exit 0 on status 200 with the body pong, else 1 and a line\n"
    "       " GLYPHOR_PROGRAM_NAME
    " --help | --version\n"
    "\n"
    "A web server starts the program as CGI, or hands it a listening socket (standard\n"
    "input, or systemd's socket activation): then it is a FastCGI responder. With\n"
    "GLYPHOR_LISTEN set and no socket passed, it opens the addresses itself.\n"
    "\n"
    "Settings, from the environment:\n"
    "  GLYPHOR_LISTEN          addresses to listen on, comma-separated: HOST:PORT (numeric\n"
    "                          IPv4), [IPV6]:PORT, or the absolute path of a Unix socket\n"
    "  GLYPHOR_LISTEN_OWNER, GLYPHOR_LISTEN_GROUP, GLYPHOR_LISTEN_MODE\n"
    "                          owner, group (names or numbers) and octal mode of a Unix socket\n"
    "  GLYPHOR_PROCESSES       worker processes: 1 to 256, or auto (POSIX systems)\n"
    "  FCGI_WEB_SERVER_ADDRS   the only TCP peers that may connect, comma-separated\n"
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
  std::string address = argc > 2 ? argv[2] : "";
  if (address.empty()) {
    const std::string listen = Platform::EnvironmentVariable("GLYPHOR_LISTEN");
    address = Platform::ListEntries(listen).front();
    if (address.empty())
      return UsageError("--check needs an ADDRESS when GLYPHOR_LISTEN is not set");
  }
  ApplySettings();
  std::string path = argc > 3 ? argv[3] : ServerSettings().ping_path;
  if (path.empty()) path = "/ping";
  const Platform::Exchange exchange = Platform::ExchangeWith(
      address, FastCgi::CheckRequest(path), FastCgi::CheckAnswerComplete, kCheckSeconds);
  const std::string verdict =
      exchange.answered ? FastCgi::CheckVerdict(exchange.received) : exchange.trouble;
  if (verdict.empty()) return 0;
  Platform::Say("--check " + Shown(address) + " " + Shown(path) + ": " + verdict);
  return 1;
}

}  // namespace

int RunOptions(int argc, const char* const* argv) {
  const std::string_view option = argv[1];
  if (option == "--help" && argc == 2) {
    Out(kUsage);
    return 0;
  }
  if (option == "--version" && argc == 2) {
    const Platform::VersionInfo version = Platform::ProgramVersion();
    Out(GLYPHOR_PROGRAM_NAME " " + std::to_string(version.major) + "." +
        std::to_string(version.minor) + "." + std::to_string(version.revision) + "\n");
    return 0;
  }
  if (option == "--check" && argc <= 4) return Check(argc, argv);
  return UsageError(option == "--help" || option == "--version" || option == "--check"
                        ? "too many arguments for " + std::string(option)
                        : "unknown option " + Shown(option));
}

}  // namespace Glyphor
