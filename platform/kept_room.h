// How much room a buffer that serves request after request keeps for the
// next one: up to a bound it keeps its room, which saves the next request an
// allocation; beyond it, the room goes back, so that a process does not hold
// the largest request it ever served. For std::string and std::vector.
#pragma once

#include <cstddef>

namespace Platform {

// The bytes a buffer holds room for.
template <typename Buffer>
size_t RoomOf(const Buffer& buffer) {
  return buffer.capacity() * sizeof(typename Buffer::value_type);
}

// Empties `buffer`, keeping its room when it is at most `kept` bytes.
template <typename Buffer>
void ClearKeepingRoom(Buffer& buffer, size_t kept) {
  if (RoomOf(buffer) > kept)
    Buffer().swap(buffer);
  else
    buffer.clear();
}

// Keeps what `buffer` holds, and gives its room back when it is more than
// `kept` bytes: the buffer then has just the room of what it holds.
template <typename Buffer>
void KeepRoomAtMost(Buffer& buffer, size_t kept) {
  if (RoomOf(buffer) > kept) Buffer(buffer).swap(buffer);
}

}  // namespace Platform
