// The service's counters, in memory shared by the processes of one start.
#include "cgi/service_counters.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>

#include "platform/shared_memory.h"

namespace CgiLayer {

namespace {

using Count = std::atomic<uint64_t>;
static_assert(Count::is_always_lock_free, "counts shared between processes need lock-free atomics");

// One error number and how often it occurred. The key is the number plus
// 2^32, so that zero, which the memory starts with, is a free slot.
struct ErrorSlot {
  std::atomic<int64_t> key;
  Count count;
};

// Every count of the service, laid out once in the shared memory. Each
// process only adds to the counts (relaxed: no count orders another, except
// an error slot's count, which orders its key), and sets its own flag of a
// request in progress.
struct Counters {
  int64_t start_milliseconds;  // written before any worker starts
  Count processes;
  Count accepted_connections;
  Count requests[kAnswerKinds];
  ErrorSlot errors[kErrorNumbers];
  Count other_errors;
  Count durations[kDurationBuckets];  // each bucket on its own
  Count duration_nanoseconds;
  Count body_bytes;
  Count answer_bytes;
  Count worker_restarts;
  std::atomic<uint32_t> busy[kMostProcesses];  // by process number
};

constexpr auto kRelaxed = std::memory_order_relaxed;

Counters* g_counters = nullptr;
size_t g_number = 0;  // this process's number
// The request being served.
AnswerKind g_kind = AnswerKind::kNotCounted;
int32_t g_failure = 0;
std::chrono::steady_clock::time_point g_began;

void Add(Count& count, uint64_t value) {
  count.fetch_add(value, kRelaxed);
}

void CountError(int32_t number) {
  const int64_t key = int64_t{number} + (int64_t{1} << 32);
  const size_t first = static_cast<uint32_t>(number) % kErrorNumbers;
  for (size_t i = 0; i < kErrorNumbers; ++i) {
    ErrorSlot& slot = g_counters->errors[(first + i) % kErrorNumbers];
    int64_t found = slot.key.load(kRelaxed);
    // A free slot is taken by the first process to claim it; one that lost
    // the race sees the winner's number.
    if (found == 0 && slot.key.compare_exchange_strong(found, key, kRelaxed)) found = key;
    // Released, so that a reader who sees the count sees the key with it:
    // on a processor with a weaker memory order than x86's (arm64), the
    // key's store could otherwise reach the reader after the count's.
    if (found == key) {
      slot.count.fetch_add(1, std::memory_order_release);
      return;
    }
  }
  Add(g_counters->other_errors, 1);
}

size_t BucketOf(uint64_t nanoseconds) {
  size_t bucket = 0;
  while (bucket < std::size(kDurationBounds) &&
         nanoseconds > uint64_t{kDurationBounds[bucket]} * 1000)
    ++bucket;
  return bucket;
}

}  // namespace

bool StartServiceCounters() {
  bool handed_on = false;
  void* memory = Platform::SharedMemory(sizeof(Counters), handed_on);
  if (memory == nullptr) return false;
  // After a reload the counts go on from where the program before left them.
  if (handed_on) {
    g_counters = static_cast<Counters*>(memory);
    return true;
  }
  g_counters = new (memory) Counters();
  g_counters->start_milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
  g_counters->processes.store(1, kRelaxed);
  return true;
}

bool ServiceCountersOn() {
  return g_counters != nullptr;
}

void CountAnswerAs(AnswerKind kind) {
  g_kind = kind;
}

AnswerKind AnsweredAs() {
  return g_kind;
}

void CountFailure(int32_t number) {
  g_kind = AnswerKind::kError;
  g_failure = number;
}

void BeginRequestCount() {
  g_kind = AnswerKind::kNotCounted;
  if (!g_counters) return;
  g_counters->busy[g_number].store(1, kRelaxed);
  g_began = std::chrono::steady_clock::now();
}

void EndRequestCount(size_t body_bytes, size_t answer_bytes) {
  if (!g_counters) return;
  if (g_kind != AnswerKind::kNotCounted) {
    const uint64_t nanoseconds =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - g_began)
                                  .count());
    Add(g_counters->requests[static_cast<size_t>(g_kind)], 1);
    if (g_kind == AnswerKind::kError) CountError(g_failure);
    Add(g_counters->durations[BucketOf(nanoseconds)], 1);
    Add(g_counters->duration_nanoseconds, nanoseconds);
    Add(g_counters->body_bytes, body_bytes);
    Add(g_counters->answer_bytes, answer_bytes);
  }
  g_counters->busy[g_number].store(0, kRelaxed);
}

void CountProcesses(size_t count) {
  if (g_counters) g_counters->processes.store(count, kRelaxed);
}

void CountServing(size_t number) {
  g_number = number < kMostProcesses ? number : kMostProcesses - 1;
}

// The worker that ended may have been answering a request: it is not any
// more.
void CountReplacedWorker(size_t number) {
  if (!g_counters) return;
  if (number < kMostProcesses) g_counters->busy[number].store(0, kRelaxed);
  Add(g_counters->worker_restarts, 1);
}

void CountAcceptedConnection() {
  if (g_counters) Add(g_counters->accepted_connections, 1);
}

ServiceStatus ReadServiceStatus() {
  ServiceStatus status;
  if (!g_counters) return status;
  const Counters& c = *g_counters;
  status.start_milliseconds = c.start_milliseconds;
  status.accepted_connections = c.accepted_connections.load(kRelaxed);
  for (size_t k = 0; k < kAnswerKinds; ++k) status.requests[k] = c.requests[k].load(kRelaxed);
  for (const ErrorSlot& slot : c.errors) {
    // Acquired, and before the key: a count seen brings the key that was
    // claimed before it (see CountError). A slot just claimed has no count
    // yet.
    const uint64_t count = slot.count.load(std::memory_order_acquire);
    if (count > 0)
      status.errors.emplace_back(static_cast<int32_t>(slot.key.load(kRelaxed) - (int64_t{1} << 32)),
                                 count);
  }
  std::sort(status.errors.begin(), status.errors.end());
  status.other_errors = c.other_errors.load(kRelaxed);
  uint64_t total = 0;
  for (size_t b = 0; b < kDurationBuckets; ++b)
    status.durations[b] = total += c.durations[b].load(kRelaxed);
  status.duration_nanoseconds = c.duration_nanoseconds.load(kRelaxed);
  status.body_bytes = c.body_bytes.load(kRelaxed);
  status.answer_bytes = c.answer_bytes.load(kRelaxed);
  status.processes = c.processes.load(kRelaxed);
  status.worker_restarts = c.worker_restarts.load(kRelaxed);
  for (size_t n = 0; n < kMostProcesses; ++n)
    if (n != g_number || g_kind != AnswerKind::kNotCounted)
      status.active_requests += c.busy[n].load(kRelaxed);
  return status;
}

}  // namespace CgiLayer
