// Helpers shared by the Windows files of the platform layer. Included only by
// them: it brings in <windows.h>.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// <windows.h> maps this name to its own A/W functions; the layer has its own.
#undef ReplaceFile

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/failure.h"

namespace Platform::Win32 {

// The largest piece that one ReadFile or WriteFile call takes.
constexpr size_t kMaxTransfer = 1u << 30;

// Writes all of `bytes` to `handle`, in pieces of at most `max_piece` bytes.
// With an `event`, every piece is overlapped I/O waited for on that event, as
// a handle made for overlapped I/O requires; without one, every call waits
// itself, at the handle's file position. False when a write fails or takes
// nothing; GetLastError() tells why.
bool WriteAll(HANDLE handle, std::string_view bytes, HANDLE event = nullptr,
              size_t max_piece = kMaxTransfer);

// The failure of that number, described by the system; the failure of the
// last call that failed.
Errors::Failure SystemFailure(DWORD error);
Errors::Failure LastFailure();

// `text` in the system's single-byte code page, into `narrow`; what the code
// page cannot spell becomes its default character.
Errors::Failure SystemCodePageText(const std::wstring& text, std::string& narrow);

}  // namespace Platform::Win32
