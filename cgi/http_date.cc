// Dates in the Gregorian calendar, UTC, from seconds since 1970.
#include "cgi/http_date.h"

#include <ctime>

namespace Http {

namespace {

constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  int64_t year;
  int month, day, hour, minute, second, weekday;  // month 1-12, weekday 0 = Thursday
};

// Days since 1970-01-01 to the civil date (the proleptic Gregorian
// calendar, by 400-year eras).
Civil CivilOf(int64_t seconds) {
  int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  Civil c{};
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest / 60 % 60);
  c.second = static_cast<int>(rest % 60);
  c.weekday = static_cast<int>(((days % 7) + 7) % 7);
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

void Two(std::string& s, int n) {
  s += static_cast<char>('0' + n / 10);
  s += static_cast<char>('0' + n % 10);
}

void Clock(std::string& s, const Civil& c) {
  Two(s, c.hour);
  s += ':';
  Two(s, c.minute);
  s += ':';
  Two(s, c.second);
}

// "06 Nov 1994" with `between` in place of the blanks.
void DayMonthYear(std::string& s, const Civil& c, char between) {
  Two(s, c.day);
  s += between;
  s += kMonths[c.month - 1];
  s += between;
  s += std::to_string(c.year);
}

int64_t Now() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

std::string DateText(int64_t seconds) {
  const Civil c = CivilOf(seconds);
  std::string s = kDays[c.weekday];
  s += ", ";
  DayMonthYear(s, c, ' ');
  s += ' ';
  Clock(s, c);
  s += " GMT";
  return s;
}

std::string LogTimeText(int64_t seconds) {
  const Civil c = CivilOf(seconds);
  std::string s;
  DayMonthYear(s, c, '/');
  s += ':';
  Clock(s, c);
  s += " +0000";
  return s;
}

namespace {

// `make`'s text for now, made again when the second has changed.
struct PerSecond {
  int64_t made = -1;
  std::string text;
};

const std::string& ForNow(PerSecond& kept, std::string (*make)(int64_t)) {
  const int64_t now = Now();
  if (now != kept.made) {
    kept.text = make(now);
    kept.made = now;
  }
  return kept.text;
}

}  // namespace

const std::string& DateNow() {
  static PerSecond date;
  return ForNow(date, DateText);
}

const std::string& LogTimeNow() {
  static PerSecond time;
  return ForNow(time, LogTimeText);
}

}  // namespace Http
