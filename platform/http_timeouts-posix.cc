// The deadlines of HTTP connections (http_timeouts-posix.h).
#include "platform/http_timeouts-posix.h"

#include <climits>
#include <cstdint>
#include <string>

#include "platform/decimal_setting.h"
#include "platform/monotonic_clock-posix.h"
#include "platform/platform.h"

namespace Platform {

namespace {

constexpr uint64_t kLongestSeconds = 86400;

int64_t g_request_ms = 60000, g_keepalive_ms = 75000, g_send_ms = 60000;

struct Deadline {
  bool http = false;
  bool in_request = false;  // `at` is its request's deadline, which bytes do not move
  int64_t at = 0;           // milliseconds on the monotonic clock; 0: none
};
// By connection id. Made on first use: a CGI process never touches it.
std::vector<Deadline>& Deadlines() {
  static std::vector<Deadline> deadlines;
  return deadlines;
}

// No deadline comes before this one (INT64_MAX: none is set). A deadline
// that moves later or is forgotten leaves it as it is, so that it may come
// before the nearest deadline: once it has passed, a look at every deadline
// finds the nearest again. A wait thus looks at the deadlines only when one
// may have passed, however many connections are open.
int64_t g_none_before = INT64_MAX;

void Set(Deadline& d, int64_t at) {
  d.at = at;
  if (at < g_none_before) g_none_before = at;
}

// Finds the nearest deadline again, once g_none_before has passed: in
// PassedDeadlines alone.
void FindNearest() {
  g_none_before = INT64_MAX;
  for (const Deadline& d : Deadlines())
    if (d.http && d.at < g_none_before) g_none_before = d.at;
}

int64_t ReadSeconds(const char* name, int64_t default_ms) {
  const std::string text = EnvironmentVariable(name);
  if (text.empty()) return default_ms;
  uint64_t seconds = 0;
  if (ReadDecimalSetting(text, kLongestSeconds, seconds) && seconds > 0)
    return static_cast<int64_t>(seconds) * 1000;
  Say(std::string(name) + " is not a number of seconds from 1 to 86400: " +
      std::to_string(default_ms / 1000) + " is used");
  return default_ms;
}

Deadline* Of(size_t id) {
  return id < Deadlines().size() && Deadlines()[id].http ? &Deadlines()[id] : nullptr;
}

// An answer waiting to go out gives the client the send time from now;
// otherwise a request in progress keeps the deadline it got at its first
// byte, and a kept connection waits for its next request.
void Update(Deadline& d, bool idle, bool pending, int64_t now) {
  if (pending) {
    Set(d, now + g_send_ms);
    d.in_request = false;
  } else if (!idle) {
    if (!d.in_request) Set(d, now + g_request_ms);
    d.in_request = true;
  } else {
    Set(d, now + g_keepalive_ms);
    d.in_request = false;
  }
}

}  // namespace

void ReadHttpTimeouts() {
  g_request_ms = ReadSeconds("GLYPHOR_HTTP_REQUEST_TIMEOUT", g_request_ms);
  g_keepalive_ms = ReadSeconds("GLYPHOR_HTTP_KEEPALIVE_TIMEOUT", g_keepalive_ms);
  g_send_ms = ReadSeconds("GLYPHOR_HTTP_SEND_TIMEOUT", g_send_ms);
}

void StartDeadline(size_t id, bool http) {
  if (id >= Deadlines().size()) Deadlines().resize(id + 1);
  Deadlines()[id] = Deadline{};
  if (!http) return;
  Deadlines()[id].http = true;
  Deadlines()[id].in_request = true;
  Set(Deadlines()[id], MonotonicMilliseconds() + g_request_ms);
}

void NoteReceived(size_t id, bool idle, bool pending) {
  if (Deadline* d = Of(id)) Update(*d, idle, pending, MonotonicMilliseconds());
}

void NoteSent(size_t id, bool idle, bool pending) {
  if (Deadline* d = Of(id)) Update(*d, idle, pending, MonotonicMilliseconds());
}

void ForgetDeadline(size_t id) {
  if (id < Deadlines().size()) Deadlines()[id] = Deadline{};
}

// A bound that has passed gives 0: the look at the passed deadlines that
// comes first in the next round finds the nearest again.
int MillisecondsToDeadline() {
  if (g_none_before == INT64_MAX) return -1;
  const int64_t left = g_none_before - MonotonicMilliseconds();
  return left <= 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
}

std::vector<size_t> PassedDeadlines() {
  std::vector<size_t> passed;
  const int64_t now = MonotonicMilliseconds();
  if (g_none_before > now) return passed;
  for (size_t id = 0; id < Deadlines().size(); ++id) {
    if (!Deadlines()[id].http || Deadlines()[id].at > now) continue;
    passed.push_back(id);
    Deadlines()[id] = Deadline{};
  }
  FindNearest();
  return passed;
}

}  // namespace Platform
