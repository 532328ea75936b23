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

#include <string>

namespace Platform::Win32 {

// Raise the failure of that number, described by the system.
[[noreturn]] void RaiseError(DWORD error);
[[noreturn]] void RaiseLastError();

// Text in the system's single-byte code page; what it cannot spell becomes
// its default character.
std::string SystemCodePageText(const std::wstring& text);

}  // namespace Platform::Win32
