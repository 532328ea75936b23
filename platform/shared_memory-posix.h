// The shared memory's descriptor on POSIX systems, which a reload hands on
// (reload-posix.cc).
#pragma once

namespace Platform {

// The descriptor behind the memory of SharedMemory, -1 when there is none.
int SharedMemoryDescriptor();

// The variable in which a reload hands it on: "PID:FD".
constexpr char kHandedOnMemoryVariable[] = "GLYPHOR_INHERITED_MEMORY";

}  // namespace Platform
