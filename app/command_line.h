// The program's options, for a program started at a terminal or by a health
// check, never by a web server as CGI (whose query words arrive as
// arguments): --help, --version and --check.
#pragma once

namespace Glyphor {

// Runs the option the arguments name and returns the exit status: 0 for
// --help and --version, 0 or 1 for --check, 64 (EX_USAGE) with the usage on
// standard error for anything else.
int RunOptions(int argc, const char* const* argv);

}  // namespace Glyphor
