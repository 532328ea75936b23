// The program's version information, read at run time from its own version
// resource.
#include <cstring>
#include <string>

#include "platform/platform-win32.h"
#include "platform/platform.h"

namespace Platform {

using Win32::LastFailure;
using Win32::SystemFailure;

namespace {

// One block of a version resource: a header of three 16-bit words (the
// block's length in bytes, its value's length, 1 for a text value), a key
// of UTF-16 characters ending with a zero, then the value and the child
// blocks, each starting on a 4-byte boundary of the resource.
struct VersionBlock {
  std::wstring key;
  size_t value;  // offset of the value
  size_t value_bytes;
  size_t children;  // offset of the first child
  size_t end;
};

size_t Align4(size_t offset) {
  return (offset + 3) & ~size_t{3};
}

WORD WordAt(const BYTE* data, size_t offset) {
  WORD word;
  std::memcpy(&word, data + offset, sizeof word);
  return word;
}

// Reads the block at `offset`; false when it does not fit before `limit`.
bool ReadVersionBlock(const BYTE* data, size_t offset, size_t limit, VersionBlock& block) {
  if (offset + 6 > limit) return false;
  WORD length = WordAt(data, offset);
  WORD value_length = WordAt(data, offset + 2);
  bool text = WordAt(data, offset + 4) == 1;
  if (length < 6 || offset + length > limit) return false;
  block.end = offset + length;
  block.key.clear();
  size_t at = offset + 6;
  for (;; at += 2) {
    if (at + 2 > block.end) return false;
    WCHAR c = WordAt(data, at);
    if (c == 0) break;
    block.key += c;
  }
  block.value = Align4(at + 2);
  if (block.value > block.end) block.value = block.end;
  block.value_bytes = text ? value_length * size_t{2} : value_length;
  if (block.value_bytes > block.end - block.value) block.value_bytes = block.end - block.value;
  block.children = Align4(block.value + block.value_bytes);
  return true;
}

// The text value of the first string named `name` in the string tables.
bool FindVersionString(const BYTE* data, const VersionBlock& root, const wchar_t* name,
                       std::wstring& value) {
  VersionBlock info, table, string;
  for (size_t i = root.children; ReadVersionBlock(data, i, root.end, info); i = Align4(info.end)) {
    if (info.key != L"StringFileInfo") continue;
    for (size_t t = info.children; ReadVersionBlock(data, t, info.end, table);
         t = Align4(table.end)) {
      for (size_t s = table.children; ReadVersionBlock(data, s, table.end, string);
           s = Align4(string.end)) {
        if (string.key != name) continue;
        value.clear();
        for (size_t c = string.value; c + 2 <= string.value + string.value_bytes; c += 2) {
          WCHAR character = WordAt(data, c);
          if (character == 0) break;
          value += character;
        }
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// The fixed file version gives the numbers, the string "LegalCopyright" the
// legal notice.
Errors::Failure ProgramVersion(VersionInfo& version) {
  HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(VS_VERSION_INFO), RT_VERSION);
  if (!resource) return LastFailure();
  HGLOBAL loaded = LoadResource(nullptr, resource);
  if (!loaded) return LastFailure();
  const BYTE* data = static_cast<const BYTE*>(LockResource(loaded));
  size_t size = SizeofResource(nullptr, resource);
  VersionBlock root;
  VS_FIXEDFILEINFO fixed;
  std::wstring notice;
  if (!data || !ReadVersionBlock(data, 0, size, root) || root.key != L"VS_VERSION_INFO" ||
      root.value_bytes < sizeof fixed)
    return SystemFailure(ERROR_INVALID_DATA);
  std::memcpy(&fixed, data + root.value, sizeof fixed);
  if (fixed.dwSignature != 0xFEEF04BD || !FindVersionString(data, root, L"LegalCopyright", notice))
    return SystemFailure(ERROR_INVALID_DATA);
  version.major = HIWORD(fixed.dwFileVersionMS);
  version.minor = LOWORD(fixed.dwFileVersionMS);
  version.revision = HIWORD(fixed.dwFileVersionLS);
  return Win32::SystemCodePageText(notice, version.legal_notice);
}

}  // namespace Platform
