// What goes back on a connection: text, and constant bytes in their places.
#include "platform/connections.h"
#include "platform/kept_room.h"

namespace Platform {

size_t OutgoingSize(const Outgoing& out) {
  size_t size = out.text.size();
  for (const Outgoing::Splice& splice : out.splices) size += splice.bytes.size();
  return size;
}

namespace {

// The room an Outgoing's text keeps for the next answer once it is cleared:
// what the usual answers take (the catalogue page is about 17 KB). A larger
// answer's room is given back, so that a connection does not keep the
// largest it ever sent. (The splices are a few views per answer.)
constexpr size_t kKeptText = 32 * 1024;

}  // namespace

void ClearOutgoing(Outgoing& out) {
  ClearKeepingRoom(out.text, kKeptText);
  out.splices.clear();
}

size_t OutgoingPieces(const Outgoing& out, size_t from, std::string_view* pieces, size_t most) {
  size_t count = 0, at = 0;
  // Takes the part of `piece` from `from` on, counting the bytes passed.
  auto take = [&](std::string_view piece) {
    if (from >= piece.size()) {
      from -= piece.size();
      return;
    }
    piece.remove_prefix(from);
    from = 0;
    if (count < most) pieces[count++] = piece;
  };
  const std::string_view text = out.text;
  for (const Outgoing::Splice& splice : out.splices) {
    take(text.substr(at, splice.at - at));
    take(splice.bytes);
    at = splice.at;
  }
  take(text.substr(at));
  return count;
}

std::string OutgoingBytes(const Outgoing& out) {
  std::string bytes;
  bytes.reserve(OutgoingSize(out));
  std::string_view pieces[64];
  for (size_t from = 0, count; (count = OutgoingPieces(out, from, pieces, 64)) > 0;)
    for (size_t i = 0; i < count; ++i) {
      bytes += pieces[i];
      from += pieces[i].size();
    }
  return bytes;
}

}  // namespace Platform
