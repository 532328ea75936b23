// The service's counters: exact when several processes count at once in the
// memory they share, every error number kept apart up to the table's size,
// and the request being served left out of the active ones only when it is
// not counted.
#include "cgi/service_counters.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "cgi/memory_request.h"
#include "errors/failure.h"

using namespace CgiLayer;

namespace {

// One request in memory whose answer counts as `kind`, or fails with
// `failure` when it is not 0.
AnswerKind g_kind;
int32_t g_failure;

void Serve(AnswerKind kind, int32_t failure = 0, size_t body = 0) {
  g_kind = kind;
  g_failure = failure;
  MemoryRequest request;
  request.params = {{"REQUEST_METHOD", "GET"}};
  request.body.assign(body, 'x');
  ServeMemoryRequest(request, [] {
    CountAnswerAs(g_kind);
    return Errors::Failure{g_failure, "failed"};
  });
}

TEST(ServiceCounters, ExactAcrossProcesses) {
  ASSERT_TRUE(StartServiceCounters());
  constexpr int kProcesses = 4, kEach = 20000;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CountServing(static_cast<size_t>(p));
      for (int i = 0; i < kEach; ++i) {
        CountAcceptedConnection();
        Serve(i % 2 ? AnswerKind::kPicture : AnswerKind::kPage, i % 10 == 0 ? 6 : 0, 3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const ServiceStatus s = ReadServiceStatus();
  const uint64_t all = uint64_t{kProcesses} * kEach;
  EXPECT_EQ(s.accepted_connections, all);
  EXPECT_EQ(s.requests[static_cast<size_t>(AnswerKind::kError)], all / 10);
  EXPECT_EQ(s.requests[static_cast<size_t>(AnswerKind::kPicture)], all / 2);
  EXPECT_EQ(s.requests[static_cast<size_t>(AnswerKind::kPage)], all / 2 - all / 10);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0], std::make_pair(6, all / 10));
  EXPECT_EQ(s.durations[kDurationBuckets - 1], all);
  EXPECT_EQ(s.body_bytes, 3 * all);
  EXPECT_EQ(s.active_requests, 0u);
}

TEST(ServiceCounters, ErrorNumbersKeptApart) {
  ASSERT_TRUE(StartServiceCounters());
  // More numbers than the table holds, negative ones and numbers that fall
  // on the same slot among them (0 is no failure here); each occurs as
  // often as its place says.
  std::vector<int32_t> numbers = {-2147483647 - 1, -1, -32, 2147483647};
  for (int32_t n = 1; numbers.size() < kErrorNumbers + 6; ++n)
    numbers.push_back(n * static_cast<int32_t>(kErrorNumbers / 2));
  for (size_t i = 0; i < numbers.size(); ++i)
    for (size_t k = 0; k <= i % 3; ++k) Serve(AnswerKind::kPicture, numbers[i]);
  const ServiceStatus s = ReadServiceStatus();
  ASSERT_EQ(s.errors.size(), kErrorNumbers);
  uint64_t kept = 0;
  for (size_t i = 0; i < kErrorNumbers; ++i) {
    const auto& [number, count] = s.errors[i];
    if (i) {
      EXPECT_LT(s.errors[i - 1].first, number);
    }
    size_t place = 0;
    while (numbers[place] != number) ++place;
    EXPECT_EQ(count, place % 3 + 1) << number;
    kept += count;
  }
  uint64_t all = 0;
  for (size_t i = 0; i < numbers.size(); ++i) all += i % 3 + 1;
  EXPECT_EQ(s.other_errors, all - kept);
  EXPECT_EQ(s.requests[static_cast<size_t>(AnswerKind::kError)], all);
}

// A request left out of the counts (the status page's) adds nothing, and
// sees itself not among the active requests; a counted one does.
TEST(ServiceCounters, UncountedRequest) {
  ASSERT_TRUE(StartServiceCounters());
  static AnswerKind current;
  static uint64_t seen;
  uint64_t active_seen[2];
  for (AnswerKind kind : {AnswerKind::kNotCounted, AnswerKind::kPage}) {
    current = kind;
    MemoryRequest request;
    ServeMemoryRequest(request, [] {
      CountAnswerAs(current);
      seen = ReadServiceStatus().active_requests;
      return Errors::Failure{};
    });
    active_seen[kind == AnswerKind::kPage] = seen;
  }
  EXPECT_EQ(active_seen[0], 0u);
  EXPECT_EQ(active_seen[1], 1u);
  const ServiceStatus s = ReadServiceStatus();
  EXPECT_EQ(s.durations[kDurationBuckets - 1], 1u);
  EXPECT_EQ(s.requests[static_cast<size_t>(AnswerKind::kPage)], 1u);
  EXPECT_EQ(s.active_requests, 0u);
}

// A worker that ended while it answered a request leaves none in progress.
TEST(ServiceCounters, ReplacedWorkerIsNotBusy) {
  ASSERT_TRUE(StartServiceCounters());
  CountProcesses(3);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CountServing(2);
    MemoryRequest request;
    ServeMemoryRequest(request, []() -> Errors::Failure { _exit(0); });
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(ReadServiceStatus().active_requests, 1u);
  CountReplacedWorker(2);
  const ServiceStatus s = ReadServiceStatus();
  EXPECT_EQ(s.active_requests, 0u);
  EXPECT_EQ(s.worker_restarts, 1u);
  EXPECT_EQ(s.processes, 3u);
}

}  // namespace
