// A request's body, in memory once, and how its room grows as it arrives.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace CgiLayer {

// Room for bytes that grows without being filled first: a body's bytes are
// written by the read that brings them, so zeroing them before would only
// cost a pass over the body.
template <typename T>
struct UnfilledAllocator : std::allocator<T> {
  using value_type = T;
  UnfilledAllocator() = default;
  template <typename U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using BodyBytes = std::vector<char, UnfilledAllocator<char>>;

// Makes room in a body for `needed` bytes: the buffer grows geometrically,
// but never past `limit`, the length the request declared.
void GrowBody(BodyBytes& body, size_t needed, size_t limit);

}  // namespace CgiLayer
