// The supervisor of several processes on the listening sockets, on POSIX
// systems: it forks the workers, serves nothing itself, and waits for
// signals only (a worker that ended, a stop, a reload).
#include "platform/workers-posix.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/decimal_setting.h"
#include "platform/listeners-posix.h"
#include "platform/monotonic_clock-posix.h"
#include "platform/platform.h"
#include "platform/reload-posix.h"

namespace Platform {

namespace {

constexpr size_t kMostWorkers = 256;

// A worker that takes the place of one that ended starts at least this long
// after the last start: a worker that fails at once costs a few forks a
// second, not a loop of them.
constexpr long kRestartGapMilliseconds = 250;

// The processors this process may run on (its affinity mask).
size_t ProcessorsAllowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

bool IsAuto(const std::string& value) {
  if (value.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if ((value[i] | 0x20) != "auto"[i]) return false;
  return true;
}

// How a worker ended, from its wait status.
std::string HowItEnded(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  const int number = WTERMSIG(status);
  const char* name = sigabbrev_np(number);
  return "was ended by signal " + std::to_string(number) +
         (name ? std::string(" (SIG") + name + ")" : std::string()) +
         (WCOREDUMP(status) ? ", core dumped" : "");
}

// The supervisor's state: by slot, each worker's process (0 for none) and
// whether a new worker is to start there.
const ConnectionEvents* g_events = nullptr;
pid_t g_self = 0;
std::vector<pid_t> g_pids;
std::vector<char> g_start_due;
sigset_t g_watched;  // the stops, SIGHUP and SIGCHLD
bool g_stopping = false;
int64_t g_last_start = 0;

bool Running() {
  return std::any_of(g_pids.begin(), g_pids.end(), [](pid_t pid) { return pid > 0; });
}

bool Due() {
  return std::find(g_start_due.begin(), g_start_due.end(), 1) != g_start_due.end();
}

// Forks the worker of `slot`. True in the new worker.
bool Start(size_t slot) {
  g_start_due[slot] = 0;
  g_last_start = MonotonicMilliseconds();
  const pid_t pid = fork();
  if (pid < 0) {
    Say("cannot start worker " + std::to_string(slot + 1) + ": " + strerror(errno));
    g_start_due[slot] = 1;
    return false;
  }
  if (pid > 0) {
    g_pids[slot] = pid;
    return false;
  }
  // A worker whose supervisor has gone is told to stop; if it went before
  // the worker could ask for that, the worker stops at once. The stop is
  // seen when the worker first waits, as any stop is.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != g_self) kill(getpid(), SIGTERM);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &child, nullptr);
  if (g_events->serving) g_events->serving(slot);
  return true;
}

// Starts the worker of the first slot that waits for one, once the gap
// since the last start has passed. True in the new worker.
bool StartDue() {
  auto slot = std::find(g_start_due.begin(), g_start_due.end(), 1);
  if (g_stopping || slot == g_start_due.end() ||
      MillisecondsSince(g_last_start) < kRestartGapMilliseconds)
    return false;
  return Start(static_cast<size_t>(slot - g_start_due.begin()));
}

// Waits for a signal, or until a new worker is due. The signal's number, or
// 0 when none came.
int Wait() {
  const bool due = !g_stopping && Due();
  timespec timeout = {};
  if (due) {
    const long left = static_cast<long>(
        std::max<int64_t>(0, kRestartGapMilliseconds - MillisecondsSince(g_last_start)));
    timeout = {left / 1000, (left % 1000) * 1000000 + 1000000};
  }
  siginfo_t info;
  const int number = sigtimedwait(&g_watched, &info, due ? &timeout : nullptr);
  return number > 0 ? number : 0;
}

void Reap() {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    auto slot = std::find(g_pids.begin(), g_pids.end(), pid);
    if (slot == g_pids.end()) continue;
    *slot = 0;
    // A worker that exits with status 0 has been stopped: nothing takes
    // its place.
    if (g_stopping || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) continue;
    const size_t index = static_cast<size_t>(slot - g_pids.begin());
    Say("worker " + std::to_string(index + 1) + " (process " + std::to_string(pid) + ") " +
        HowItEnded(status) + "; a new worker takes its place");
    g_start_due[index] = 1;
    if (g_events->replaced) g_events->replaced(index);
  }
}

// A reload: the workers finish what they have and end, and the program file
// starts again in this process on the same sockets (its workers are then
// the new generation). When it cannot, new workers of this program take the
// old ones' places at once. True in such a new worker.
bool RetireWorkersAndRestart() {
  for (size_t slot = 0; slot < g_pids.size(); ++slot) {
    if (g_pids[slot] > 0) kill(g_pids[slot], SIGHUP);
    g_pids[slot] = 0;
    g_start_due[slot] = 0;
  }
  StartProgramAgain();
  for (size_t slot = 0; slot < g_pids.size(); ++slot)
    if (Start(slot)) return true;
  return false;
}

// The workers take every connection waiting in the listen queues before
// they close the listening sockets; the supervisor closes its copies at
// once, so that the last worker's close is the one that ends the queues.
void PassOnStop(int number) {
  g_stopping = true;
  for (pid_t pid : g_pids)
    if (pid > 0) kill(pid, number);
  CloseListeningSockets();
}

}  // namespace

size_t WorkersWanted() {
  const std::string value = EnvironmentVariable("GLYPHOR_PROCESSES");
  if (value.empty()) return 1;
  if (IsAuto(value)) return std::min(ProcessorsAllowed(), kMostWorkers);
  uint64_t count = 0;
  if (ReadDecimalSetting(value, kMostWorkers, count) && count >= 1)
    return static_cast<size_t>(count);
  Say("GLYPHOR_PROCESSES is neither a number from 1 to 256 nor auto: one process serves");
  return 1;
}

Supervised SuperviseWorkers(size_t count, const sigset_t& stops, const ConnectionEvents& events) {
  g_events = &events;
  g_self = getpid();
  g_pids.assign(count, 0);
  g_start_due.assign(count, 0);
  g_watched = stops;
  // Blocked before the first fork, so that no worker's end goes unseen.
  sigaddset(&g_watched, SIGCHLD);
  sigaddset(&g_watched, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &g_watched, nullptr) != 0) {
    Say(std::string("cannot watch the workers (sigprocmask): ") + strerror(errno));
    return Supervised::kFailed;
  }
  for (size_t slot = 0; slot < count; ++slot)
    if (Start(slot)) return Supervised::kWorker;
  for (;;) {
    if (StartDue()) return Supervised::kWorker;
    if (!Running() && (g_stopping || !Due())) return Supervised::kStopped;
    const int number = Wait();
    if (number == SIGCHLD) {
      Reap();
    } else if (number == SIGHUP) {
      if (!g_stopping && RetireWorkersAndRestart()) return Supervised::kWorker;
    } else if (number > 0) {
      PassOnStop(number);
    }
  }
}

}  // namespace Platform
