// A reload on POSIX systems: the program file started again in this process
// (SIGHUP), on the same listening sockets, with the shared memory handed on.
// Used by connections-posix.cc and workers-posix.cc.
#pragma once

namespace Platform {

// Notes the path of the program file while it is still the one that runs:
// after a new version is renamed into place, /proc/self/exe names a deleted
// file, and the path names the new one.
void NoteProgramPath();

// Executes the noted program file in this process, with the environment as
// it is, the listening sockets and the shared memory handed on (their
// descriptors kept open across exec). Returns only when that failed, after a
// line on standard error; the sockets are then closed on exec again.
void StartProgramAgain();

}  // namespace Platform
