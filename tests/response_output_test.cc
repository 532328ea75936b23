#include "cgi/response_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "cgi/environment.h"

using namespace CgiLayer;

namespace {

// Reads `fd` to its end, at most `bite` bytes at a time, and closes it.
std::string ReadAll(int fd, size_t bite) {
  std::string bytes;
  std::vector<char> buffer(bite);
  ssize_t n;
  while ((n = read(fd, buffer.data(), bite)) > 0) bytes.append(buffer.data(), n);
  close(fd);
  return bytes;
}

// Runs `write` with standard output redirected to a pipe; returns the bytes.
template <typename Write>
std::string StdoutOf(Write write) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  StdOut = fds[1];
  write();
  close(fds[1]);
  return ReadAll(fds[0], 65536);
}

// Runs `write(fd)` in a child process, with `fd` a pipe that a slow reader
// empties in small bites, and a timer signal interrupting the child every
// 100 microseconds: a blocking write returns short when a signal arrives
// after some bytes went out, and fails with EINTR when none did, so writes
// must be resumed where they stopped. Returns what arrived; the child must
// report success.
template <typename Write>
std::string SlowlyReadOutputOf(Write write) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigaction(SIGALRM, &action, nullptr);  // no SA_RESTART
    itimerval timer = {{0, 100}, {0, 100}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    _exit(write(fds[1]) ? 0 : 1);
  }
  close(fds[1]);
  std::string got;
  char buffer[3000];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    got.append(buffer, n);
    usleep(20);
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
  return got;
}

TEST(HtmlPage, FrameIsExact) {
  std::string page = StdoutOf([] {
    EmitLine("dropped");
    BeginHtmlPage("T");
    EndHtmlPage();
  });
  EXPECT_EQ(page,
            "Status: 200 OK\r\nContent-type: text/html\r\n\r\n"
            "<HTML><HEAD><TITLE>T</TITLE></HEAD>\r\n<BODY>\r\n</BODY></HTML>\r\n\r\n");
  EXPECT_EQ(OutputBuffer, "");

  page = StdoutOf([] {
    BeginHtmlPage("<b>&amp;</b>");
    EmitLine("line");
    EmitLine("");
    EmitText("");
    EndHtmlPage();
  });
  EXPECT_NE(page.find("<TITLE><b>&amp;</b></TITLE>"), std::string::npos);
  EXPECT_NE(page.find("<BODY>\r\nline\r\n\r\n</BODY></HTML>\r\n\r\n"), std::string::npos);
}

TEST(WriteStdout, WritesEveryByteValueUnchanged) {
  std::string all;
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(StdoutOf([&] { EXPECT_TRUE(WriteStdoutRaw(all)); }), all);
  EXPECT_EQ(StdoutOf([] { EXPECT_TRUE(WriteStdoutRaw("")); }), "");

  std::string line = "abc";
  EXPECT_EQ(StdoutOf([&] { WriteStdoutLine(line); }), "abc\r\n");
  EXPECT_EQ(line, "abc\r\n");  // the caller's text keeps the line end
}

TEST(WriteStdout, LargeAnswerArrivesWhole) {
  // Larger than a pipe's buffer: the writer must go on after short writes.
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  EXPECT_TRUE(SlowlyReadOutputOf([&](int fd) {
                StdOut = fd;
                return WriteStdoutRaw(big);
              }) == big);
}

TEST(EmitConstant, ConstantTextGoesOutInItsPlace) {
  static const char kConstant[] = "<constant>";
  EXPECT_EQ(StdoutOf([] {
              BeginHtmlPage("T");
              EmitLine("before");
              EmitConstant(kConstant);
              EmitConstant("second");  // only the first is sent in place
              EmitLine("after");
              EndHtmlPage();
            }),
            "Status: 200 OK\r\nContent-type: text/html\r\n\r\n"
            "<HTML><HEAD><TITLE>T</TITLE></HEAD>\r\n<BODY>\r\nbefore\r\n<constant>secondafter"
            "\r\n</BODY></HTML>\r\n\r\n");
  EXPECT_EQ(OutputBuffer, "");
  EXPECT_TRUE(SplicedText.empty());

  // A page begun afresh (the error page after a failure) forgets constant
  // text that the abandoned answer referred to.
  EXPECT_EQ(StdoutOf([] {
              EmitText("abandoned");
              EmitConstant(kConstant);
              BeginHtmlPage("E");
              EndHtmlPage();
            }),
            "Status: 200 OK\r\nContent-type: text/html\r\n\r\n"
            "<HTML><HEAD><TITLE>E</TITLE></HEAD>\r\n<BODY>\r\n</BODY></HTML>\r\n\r\n");
}

TEST(WritePieces, LargePiecesArriveWholeAndInOrder) {
  // Each piece is larger than a pipe's buffer, and the reader takes small
  // bites: writes stop in the middle of pieces and must resume there.
  std::string a(300000, 'a'), b(200001, 'b'), c(70000, 'c');
  for (size_t i = 0; i < a.size(); i += 13) a[i] = static_cast<char>(i);
  const std::string_view cases[][4] = {
      {a, b, c, ""}, {"", a, "", c}, {"x", "", "", "y"}, {"", "", "", ""}};
  for (const auto& pieces : cases) {
    std::string expected;
    for (std::string_view piece : pieces) expected += piece;
    std::string got =
        SlowlyReadOutputOf([&](int fd) { return Platform::WritePieces(fd, pieces, 4); });
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
  const std::string_view lost[] = {"lost", "too"};
  EXPECT_FALSE(Platform::WritePieces(-1, lost, 2));
}

TEST(WriteStdout, FailureIsReportedNotRaised) {
  StdOut = -1;
  EXPECT_FALSE(WriteStdoutRaw("lost"));
}

}  // namespace
