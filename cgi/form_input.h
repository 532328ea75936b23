// Form input: the POST body and the query string, split into pairs that are
// decoded when a lookup needs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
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
// A request's body, in memory once.
using BodyBytes = std::vector<char, UnfilledAllocator<char>>;

// One form field as it stands in the text it was split from (the body or the
// query string, which outlive the table), still encoded: a lookup decodes
// only what it compares or returns.
struct FormPair {
  std::string_view Name;
  std::string_view Value;
};
// Slot 0 is always empty. One slot is reserved for every "=" in the split
// texts; FormSlots counts them. Once they reach kFormSlotLimit no lookup can
// succeed, so the table is let go and only the count is kept.
extern std::vector<FormPair> FormPairs;
extern size_t FormSlots;
constexpr size_t kFormSlotLimit = 32767;
extern BodyBytes RequestBody;

// How many bytes of body a request keeps: what CONTENT_LENGTH declares for a
// POST, none for any other method. A POST that declares a negative length
// fails with an invalid argument.
size_t DeclaredBodyLength(std::string_view method, int32_t content_length);
// Makes room in a body for `needed` bytes: the buffer grows geometrically,
// but never past `limit`, the length the request declared.
void GrowBody(BodyBytes& body, size_t needed, size_t limit);

void ReadFormInput();
void SplitPairs(std::string_view text);
std::string UrlDecode(const std::string& text);
std::string FieldValue(const std::string& name);
// Upper case of the ASCII letters only, whatever the locale: field names and
// the field's command values compare in it.
std::string UpperCase(std::string text);
// Forgets the body and the pairs.
void ResetFormInput();

}  // namespace CgiLayer
