// FastCGI records and name-value pairs, in and out.
#include "cgi/fastcgi_records.h"

#include <algorithm>

namespace FastCgi {

namespace {

// More than nginx, lighttpd or Apache httpd send for a request without
// unusual headers (some 20 to 40).
constexpr size_t kUsualPairs = 48;

uint8_t Byte(const char* bytes, size_t i) {
  return static_cast<uint8_t>(bytes[i]);
}

}  // namespace

void AppendHeader(std::string& out, uint8_t type, uint16_t request_id, size_t content_length) {
  const char header[kHeaderSize] = {1,
                                    static_cast<char>(type),
                                    static_cast<char>(request_id >> 8),
                                    static_cast<char>(request_id & 0xFF),
                                    static_cast<char>(content_length >> 8),
                                    static_cast<char>(content_length & 0xFF),
                                    0,
                                    0};
  out.append(header, kHeaderSize);
}

namespace {

void AppendLength(std::string& out, size_t length) {
  if (length < 128) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(((length >> 24) & 0x7F) | 0x80);
  out += static_cast<char>((length >> 16) & 0xFF);
  out += static_cast<char>((length >> 8) & 0xFF);
  out += static_cast<char>(length & 0xFF);
}

// Reads one length at `at`, moving past it; false when the bytes end first.
bool ReadLength(std::string_view bytes, size_t& at, size_t& length) {
  if (at >= bytes.size()) return false;
  uint8_t first = static_cast<uint8_t>(bytes[at]);
  if (first < 128) {
    length = first;
    at += 1;
    return true;
  }
  if (bytes.size() - at < 4) return false;
  length = (static_cast<size_t>(first & 0x7F) << 24) | (size_t{Byte(bytes.data(), at + 1)} << 16) |
           (size_t{Byte(bytes.data(), at + 2)} << 8) | Byte(bytes.data(), at + 3);
  at += 4;
  return true;
}

}  // namespace

Header ReadHeader(const char* bytes) {
  return {Byte(bytes, 0), Byte(bytes, 1),
          static_cast<uint16_t>(Byte(bytes, 2) << 8 | Byte(bytes, 3)),
          static_cast<uint16_t>(Byte(bytes, 4) << 8 | Byte(bytes, 5)), Byte(bytes, 6)};
}

void AppendRecords(std::string& out, uint8_t type, uint16_t request_id, std::string_view content) {
  do {
    size_t size = std::min(content.size(), kMaxContent);
    AppendHeader(out, type, request_id, size);
    out.append(content.data(), size);
    content.remove_prefix(size);
  } while (!content.empty());
}

void AppendEndRequest(std::string& out, uint16_t request_id, uint32_t app_status,
                      uint8_t protocol_status) {
  AppendHeader(out, kEndRequest, request_id, 8);
  const char body[8] = {static_cast<char>(app_status >> 24),
                        static_cast<char>((app_status >> 16) & 0xFF),
                        static_cast<char>((app_status >> 8) & 0xFF),
                        static_cast<char>(app_status & 0xFF),
                        static_cast<char>(protocol_status),
                        0,
                        0,
                        0};
  out.append(body, 8);
}

bool ReadPairs(std::string_view bytes, Pairs& pairs) {
  // Room at once for as many variables as a web server sends with a request,
  // instead of moving every pair again each time the list grows.
  if (pairs.empty()) pairs.reserve(kUsualPairs);
  size_t at = 0;
  while (at < bytes.size()) {
    size_t name_length, value_length;
    if (!ReadLength(bytes, at, name_length) || !ReadLength(bytes, at, value_length)) return false;
    if (name_length > bytes.size() - at || value_length > bytes.size() - at - name_length)
      return false;
    pairs.emplace_back(bytes.substr(at, name_length), bytes.substr(at + name_length, value_length));
    at += name_length + value_length;
  }
  return true;
}

void AppendPair(std::string& out, std::string_view name, std::string_view value) {
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out += name;
  out += value;
}

}  // namespace FastCgi
