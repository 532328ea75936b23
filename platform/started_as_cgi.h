// Whether the process runs as a CGI program: what decides that a process
// takes no options and opens no address of its own.
#pragma once

namespace Platform {

// Whether a web server started the process as a CGI program: its
// environment holds GATEWAY_INTERFACE or REQUEST_METHOD. Such a process
// takes no options and opens no address: a web server passes the words of a
// query without "=" as arguments.
bool StartedAsCgi();

}  // namespace Platform
