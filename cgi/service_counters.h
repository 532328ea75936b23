// The service's counters: what the processes of one start of the FastCGI
// responder have done, summed over all its workers. They live in memory that
// the first process sets up before it starts the workers, and each count is
// changed with one lock-free atomic addition: exact however many workers add
// at once, and kept when a worker ends and another takes its place. Without
// StartServiceCounters nothing is counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace CgiLayer {

// What an answer counts as. The application says which of the first three
// it gives; an error page is kError whatever it said; kNotCounted leaves the
// request out of every count.
enum class AnswerKind : uint8_t { kPicture, kPage, kExport, kError, kNotCounted };
constexpr size_t kAnswerKinds = 4;

// The upper bounds of the buckets of request durations, in microseconds;
// a last bucket takes every duration.
constexpr uint32_t kDurationBounds[] = {50,    100,   250,   500,    1000,   2500,   5000,
                                        10000, 25000, 50000, 100000, 250000, 500000, 1000000};
constexpr size_t kDurationBuckets = std::size(kDurationBounds) + 1;

// How many different error numbers are counted each on its own; the
// numbers beyond them are counted together.
constexpr size_t kErrorNumbers = 64;

// The most processes whose requests in progress are told apart.
constexpr size_t kMostProcesses = 256;

// The counts at one moment.
struct ServiceStatus {
  int64_t start_milliseconds = 0;  // when the counting began, in Unix time
  uint64_t accepted_connections = 0;
  uint64_t requests[kAnswerKinds] = {};
  std::vector<std::pair<int32_t, uint64_t>> errors;  // by number, those that occurred
  uint64_t other_errors = 0;                         // numbers beyond kErrorNumbers
  // How many requests took at most each bound; the last, all of them.
  uint64_t durations[kDurationBuckets] = {};
  uint64_t duration_nanoseconds = 0;  // their sum
  uint64_t body_bytes = 0;            // of the requests' bodies
  uint64_t answer_bytes = 0;          // of their answers, header lines included
  uint64_t active_requests = 0;       // being answered now
  uint64_t processes = 0;             // that serve requests
  uint64_t worker_restarts = 0;       // workers that took the place of one that ended
};

// Sets the counters up, their start now (after a reload, takes those the
// program before left, with their start). In the process that serves the
// connections, before it starts any worker. False when the system gave no
// memory for them: nothing is counted then.
bool StartServiceCounters();
bool ServiceCountersOn();

// What the answer of the request being served counts as.
void CountAnswerAs(AnswerKind kind);
// What the last request served was answered as (kNotCounted until the
// application said).
AnswerKind AnsweredAs();
// The request being served failed with that number: its answer is an error.
void CountFailure(int32_t number);

// Around each request a process serves (a request in memory). Its duration
// runs from the first to the second.
void BeginRequestCount();
void EndRequestCount(size_t body_bytes, size_t answer_bytes);

// What the connections report (Platform::ConnectionEvents).
void CountProcesses(size_t count);
void CountServing(size_t number);
void CountReplacedWorker(size_t number);
void CountAcceptedConnection();

// The counts now. The request being served is among the active requests
// only when it is counted: the status page's own request is not.
ServiceStatus ReadServiceStatus();

}  // namespace CgiLayer
