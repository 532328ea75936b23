// What a reload hands on to the program it starts, on POSIX systems: values
// of the environment in the form "PID:REST", where PID is the process (the
// same across exec), so that a later program that finds a stale value (one
// that it inherited instead) leaves it alone. Used by reload-posix.cc and by
// those who take what it handed on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// "PID:" and `rest`, with this process's id.
std::string HandedOnValue(std::string_view rest);

// Takes the variable `name` out of the environment. True, with what follows
// "PID:" in `rest`, when it was set and names this process.
bool TakeHandedOn(const char* name, std::string& rest);

// `descriptors` comma-separated ("FD,FD,..."), for a value's rest; empty
// for none.
std::string DescriptorsText(const std::vector<int>& descriptors);

// The descriptors the variable `name` lists for this process (TakeHandedOn),
// in order; none when it is not set or names another process. An entry that
// is not a descriptor number is left out.
std::vector<int> TakeHandedOnDescriptors(const char* name);

}  // namespace Platform
