// How a request's body makes room as it arrives.
#include "cgi/body_bytes.h"

#include <algorithm>

namespace CgiLayer {

namespace {

constexpr size_t kFirstBodyReserve = 1 << 20;

}  // namespace

void GrowBody(BodyBytes& body, size_t needed, size_t limit) {
  if (needed <= body.capacity()) return;
  // The first step takes up to a mebibyte: pages are touched only as bytes
  // arrive.
  size_t grown = std::max({needed, 2 * body.capacity(), kFirstBodyReserve});
  // From half the limit on, the next step would pass it: go there at once
  // rather than copy the body once more.
  body.reserve(grown >= limit / 2 ? std::max(limit, needed) : grown);
}

}  // namespace CgiLayer
