// The texts around HTTP answers: dates and access log lines.
#include <gtest/gtest.h>

#include "cgi/http_access_log.h"
#include "cgi/http_date.h"

namespace {

// Each case gives one instant in seconds and both of its expected texts, so the header form
// (weekday, day, month, year, time, GMT) and the access log form (day/month/year:time, zero
// offset) are checked against the same value.
TEST(HttpDate, WritesDatesInBothForms) {
  struct Case {
    int64_t seconds;
    const char* date;
    const char* log;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT", "01/Jan/1970:00:00:00 +0000"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT", "06/Nov/1994:08:49:37 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "29/Feb/2000:00:00:00 +0000"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT", "31/Dec/2099:23:59:59 +0000"},
      {1796083200, "Tue, 01 Dec 2026 00:00:00 GMT", "01/Dec/2026:00:00:00 +0000"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Http::DateText(k.seconds), k.date);
    EXPECT_EQ(Http::LogTimeText(k.seconds), k.log);
  }
}

// The first call passes an empty referer, which the line shows as a quoted "-". In the second, the
// empty address, empty request and zero length also become "-", and quotes, backslashes, newlines
// and high bytes from the client become upper-case percent escapes.
TEST(HttpAccessLog, WritesOneCombinedLine) {
  EXPECT_EQ(Http::AccessLogLine({"192.0.2.1", "GET /?gif=3 HTTP/1.1", 200, 245, "", "curl/7.88"},
                                "06/Nov/1994:08:49:37 +0000"),
            "192.0.2.1 - - [06/Nov/1994:08:49:37 +0000] \"GET /?gif=3 HTTP/1.1\" 200 245 \"-\" "
            "\"curl/7.88\"\n");
  // Whatever a client sends stays inside its quotes, on one line.
  EXPECT_EQ(Http::AccessLogLine({"", "", 400, 0, "a\"b\\c", "x\ny\xff"}, "T"),
            "- - - [T] \"-\" 400 - \"a%22b%5Cc\" \"x%0Ay%FF\"\n");
}

}  // namespace
