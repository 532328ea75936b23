// HTTP answers around CGI answers, and the connection's own short pages.
#include "cgi/http_answer.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "cgi/http_date.h"
#include "cgi/http_gzip.h"

namespace Http {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// The line of `lines` that begins at `at`, without its line end; `at` moves
// past it.
std::string_view NextLine(std::string_view lines, size_t& at) {
  // With no line end left, the line runs to the end of `lines` and `at` lands two past it, which
  // ends the callers' `at < head_end` loops.
  size_t end = lines.find(kLineEnd, at);
  if (end == std::string_view::npos) end = lines.size();
  const std::string_view line = lines.substr(at, end - at);
  at = end + 2;
  return line;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The body's pieces from byte `from` of `answer`, in order: its text
// copied, its constant bytes spliced.
void AppendBody(Platform::Outgoing& out, const Platform::Outgoing& answer, size_t from) {
  const std::string_view text = answer.text;
  // Pieces come sixteen at a time; `from` advances by each piece, so the next call resumes after
  // this batch, and a call that yields none ends the body.
  std::string_view pieces[16];
  for (size_t count; (count = Platform::OutgoingPieces(answer, from, pieces, 16)) > 0;) {
    for (size_t i = 0; i < count; ++i) {
      const std::string_view piece = pieces[i];
      // A piece lying inside the answer's own text is copied; any other is constant bytes,
      // recorded as a splice at the current end of `out.text` instead of copied.
      if (piece.data() >= text.data() && piece.data() < text.data() + text.size())
        out.text += piece;
      else
        out.splices.push_back({out.text.size(), piece});
      from += piece.size();
    }
  }
}

// 64-bit FNV-1a, over the pieces of a body.
struct Hash {
  uint64_t value = 14695981039346656037ull;
  void Add(std::string_view bytes) {
    for (unsigned char b : bytes) {
      value ^= b;
      value *= 1099511628211ull;
    }
  }
};

// A strong tag: the hash in hexadecimal, and a suffix, quoted.
struct Tag {
  char text[32];
  size_t size = 0;
  std::string_view View() const { return {text, size}; }
};

Tag QuotedTag(uint64_t value, std::string_view suffix) {
  static const char kHex[] = "0123456789abcdef";
  Tag tag;
  tag.text[tag.size++] = '"';
  // Sixteen hexadecimal digits, highest nibble first, from shift 60 down to 0.
  for (int shift = 60; shift >= 0; shift -= 4) tag.text[tag.size++] = kHex[(value >> shift) & 15];
  // The quote and sixteen digits take 17 bytes, so the suffix is cut to 32 - 17 - 1 = 14 and the
  // closing quote still fits; "-gzip" makes a tag of 23.
  for (char c : suffix.substr(0, sizeof tag.text - tag.size - 1)) tag.text[tag.size++] = c;
  tag.text[tag.size++] = '"';
  return tag;
}

// The tag of constant bytes (a picture), kept by their address: constant
// bytes stay where they are, unchanged, for the life of the process.
std::string_view ConstantTag(std::string_view constant) {
  // Keyed by address and hashed again when the size stored for that address differs; the returned
  // view points into the map's element, which stays in place as the map grows.
  static std::unordered_map<const char*, std::pair<size_t, Tag>> tags;
  auto [it, made] = tags.try_emplace(constant.data());
  if (made || it->second.first != constant.size()) {
    Hash hash;
    hash.Add(constant);
    it->second = {constant.size(), QuotedTag(hash.value, "")};
  }
  return it->second.second.View();
}

// The catalogue page, once made: its bytes, their tag, and their gzip with
// its tag. A page whose bytes differ from the last takes its place.
struct PageCache {
  std::string bytes;
  std::string tag;
  std::string gzipped;
  std::string gzipped_tag;
};
// Made on first use, as every static of the HTTP files: a CGI process
// neither builds nor destroys them.
PageCache& Page() {
  static PageCache page;
  return page;
}

const PageCache& CachedPage(const Platform::Outgoing& answer, size_t from, size_t size) {
  // Only a page of the same size can match; its pieces are then compared in order against the
  // stored bytes at a running offset, stopping at the first difference.
  bool same = Page().bytes.size() == size;
  std::string_view pieces[16];
  for (size_t at = from, offset = 0, count;
       same && (count = Platform::OutgoingPieces(answer, at, pieces, 16)) > 0;) {
    for (size_t i = 0; i < count && same; ++i) {
      same = Page().bytes.compare(offset, pieces[i].size(), pieces[i]) == 0;
      offset += pieces[i].size();
      at += pieces[i].size();
    }
  }
  if (same) return Page();
  // Built in a local and moved in at once, so the cached bytes and tags change together.
  PageCache page;
  page.bytes = Platform::OutgoingBytes(answer).substr(from);
  Hash hash;
  hash.Add(page.bytes);
  page.tag = QuotedTag(hash.value, "").View();
  // When gzip fails, `gzipped` is left empty, and AppendCgiAnswer reads an empty `gzipped` as no
  // gzip offered.
  if (Gzip(page.bytes, page.gzipped)) {
    page.gzipped_tag = QuotedTag(hash.value, "-gzip").View();
  } else {
    page.gzipped.clear();
  }
  Page() = std::move(page);
  return Page();
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

// The header lines every answer ends with, and the blank line.
void AppendCommonLines(std::string& text, const AnswerFrame& frame) {
  text += "Date: ";
  text += DateNow();
  text += kLineEnd;
  // `close` wins over `keep_alive`; with neither set, no Connection line is written.
  if (frame.close)
    text += "Connection: close\r\n";
  else if (frame.keep_alive)
    text += "Connection: keep-alive\r\n";
  // The blank line ends the head, so every other header line must be appended before this call.
  text += kLineEnd;
}

void AppendDecimal(std::string& text, size_t value) {
  // Twenty digits hold the largest 64-bit value; digits are made lowest first and appended in
  // reverse, and the do-while writes "0" for zero.
  char digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) text += digits[--count];
}

void AppendLength(std::string& text, size_t length) {
  text += "Content-Length: ";
  AppendDecimal(text, length);
  text += kLineEnd;
}

}  // namespace

bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters fold: "Gzip" matches "gzip", while bytes outside A to Z compare as they
    // are.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool AcceptsGzip(std::string_view value) {
  // The first gzip or "*" item decides: "br, gzip;q=0.5" skips br and accepts on "0.5", while
  // "gzip;q=0" refuses at once.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semicolon = item.find(';');
    const std::string_view coding = Trimmed(item.substr(0, semicolon));
    if (!SameLetters(coding, "gzip") && coding != "*") continue;
    if (semicolon == std::string_view::npos) return true;
    // "q=0", "q=0.0"...: not acceptable.
    std::string_view q = Trimmed(item.substr(semicolon + 1));
    // A first parameter other than q leaves the coding accepted.
    if (q.size() < 2 || (q[0] != 'q' && q[0] != 'Q') || q[1] != '=') return true;
    q.remove_prefix(2);
    // Any byte but "0" or "." marks a nonzero weight: "0.001" accepts, "0.000" refuses.
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

bool NoneMatchNames(std::string_view value, std::string_view etag) {
  value = Trimmed(value);
  // A lone "*" matches whatever tag the answer has.
  if (value == "*") return true;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = Trimmed(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    // A weak tag matches its strong one here: If-None-Match compares weakly.
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    // Compared byte for byte, quotes included, as `etag` carries its quotes.
    if (item == etag) return true;
  }
  return false;
}

Sent AppendCgiAnswer(Platform::Outgoing& out, const Platform::Outgoing& cgi,
                     const AnswerFrame& frame) {
  const std::string_view text = cgi.text;
  size_t head_end = text.find("\r\n\r\n");
  size_t body_from = head_end + 4;
  // Without a blank line the whole text is head and the body is only what lies beyond it; both
  // ends are overwritten here, so the wrapped npos + 4 is never used.
  if (head_end == std::string_view::npos) head_end = body_from = text.size();
  // The size counts spliced bytes too, so the body can be longer than the text after the head.
  const size_t body_size = Platform::OutgoingSize(cgi) - body_from;
  const std::string_view cgi_head = text.substr(0, head_end);

  // The status the CGI header lines give, 200 without a Status line.
  int status = 200;
  std::string_view reason = "OK";
  for (size_t at = 0; at < head_end;) {
    const std::string_view line = NextLine(cgi_head, at);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !SameLetters(line.substr(0, colon), "Status")) continue;
    const std::string_view value = Trimmed(line.substr(colon + 1));
    // Three digits followed by more: "404 Not Found" gives 404 and "Not Found"; a later Status
    // line overrides an earlier one.
    if (value.size() >= 3 && value.find_first_not_of("0123456789") == 3) {
      status = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
      reason = Trimmed(value.substr(3));
    }
  }

  const PageCache* page = nullptr;
  std::string_view tag;
  // Declared out here so that `tag`, a view into it, stays valid after the branch that fills it.
  Tag made;
  bool gzipped = false;
  // Only cacheable 200 answers get a tag, so only they can turn into a 304.
  if (frame.cacheable && status == 200) {
    if (frame.page) {
      page = &CachedPage(cgi, body_from, body_size);
      gzipped = frame.accepts_gzip && !page->gzipped.empty();
      tag = gzipped ? page->gzipped_tag : page->tag;
    } else if (cgi.splices.size() == 1 && cgi.splices[0].at == body_from &&
               text.size() == body_from) {
      // A body that is one constant splice and nothing else takes its tag from ConstantTag, hashed
      // once per address.
      tag = ConstantTag(cgi.splices[0].bytes);
    } else {
      // Otherwise every body piece, text and splice alike, is hashed in order.
      Hash hash;
      std::string_view pieces[16];
      for (size_t at = body_from, count;
           (count = Platform::OutgoingPieces(cgi, at, pieces, 16)) > 0;)
        for (size_t i = 0; i < count; ++i) {
          hash.Add(pieces[i]);
          at += pieces[i].size();
        }
      made = QuotedTag(hash.value, "");
      tag = made.View();
    }
  }
  const bool not_modified = !tag.empty() && NoneMatchNames(frame.if_none_match, tag);

  std::string& head = out.text;
  head += "HTTP/1.1 ";
  if (not_modified) {
    head += "304 Not Modified\r\n";
  } else {
    AppendDecimal(head, static_cast<size_t>(status));
    head += ' ';
    head += reason.empty() ? std::string_view(ReasonPhrase(status)) : reason;
    head += kLineEnd;
  }
  // A 304 is reported with its own status and no body bytes.
  Sent sent{not_modified ? 304 : status, 0};
  // The CGI header lines, but for those the connection writes itself; of a
  // 304, the validators and what a cache keeps the stored answer by.
  for (size_t at = 0; at < head_end;) {
    const std::string_view line = NextLine(cgi_head, at);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Of a 304 only Cache-Control survives; other answers drop Status, Content-Length and
    // Connection, which this function writes itself.
    const std::string_view name = line.substr(0, colon);
    if (not_modified ? !SameLetters(name, "Cache-Control")
                     : SameLetters(name, "Status") || SameLetters(name, "Content-Length") ||
                           SameLetters(name, "Connection"))
      continue;
    head += line;
    head += kLineEnd;
  }
  if (page) {
    // The cached page varies by Accept-Encoding whether or not this answer is gzipped, so caches
    // keep the two forms apart.
    head += "Vary: Accept-Encoding\r\n";
    if (gzipped && !not_modified) head += "Content-Encoding: gzip\r\n";
  }
  if (!tag.empty()) {
    head += "ETag: ";
    head += tag;
    head += kLineEnd;
  }
  // A 304 gets no Content-Length and no body.
  if (not_modified) {
    AppendCommonLines(head, frame);
    return sent;
  }
  const size_t length = gzipped ? page->gzipped.size() : body_size;
  AppendLength(head, length);
  AppendCommonLines(head, frame);
  // A HEAD answer states the full length but sends, and reports, no body bytes.
  sent.body_bytes = frame.head ? 0 : length;
  if (frame.head) return sent;
  // The gzipped page is copied; otherwise the body's pieces go out with its constants spliced.
  if (gzipped)
    out.text += page->gzipped;
  else
    AppendBody(out, cgi, body_from);
  return sent;
}

Sent AppendStatusPage(Platform::Outgoing& out, int status, const AnswerFrame& frame) {
  // For 404 this is "404 Not Found", used as status line, title and heading.
  const std::string title = std::to_string(status) + " " + ReasonPhrase(status);
  const std::string body = "<!DOCTYPE html>\r\n<html><head><title>" + title +
                           "</title></head>\r\n<body><h1>" + title + "</h1></body></html>\r\n";
  std::string& head = out.text;
  head += "HTTP/1.1 ";
  head += title;
  head += kLineEnd;
  head += "Content-Type: text/html\r\n";
  head += "Cache-Control: no-store\r\n";
  // A 405 lists the methods allowed.
  if (status == 405) head += "Allow: GET, HEAD, POST\r\n";
  AppendLength(head, body.size());
  AppendCommonLines(head, frame);
  if (!frame.head) out.text += body;
  return {status, frame.head ? 0 : body.size()};
}

void AppendContinue(Platform::Outgoing& out) {
  // An interim answer: only its status line and the blank line, with no Date, length or body.
  out.text += "HTTP/1.1 100 Continue\r\n\r\n";
}

}  // namespace Http
