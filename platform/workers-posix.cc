// The supervisor of several processes on one listening socket, on POSIX
// systems: it forks the workers, serves nothing itself, and waits for
// signals only (a worker that ended, a stop).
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

#include "platform/platform.h"

namespace Platform {

namespace {

constexpr size_t kMostWorkers = 256;

// A worker that takes the place of one that ended starts at least this long
// after the last start: a worker that fails at once costs a few forks a
// second, not a loop of them.
constexpr long kRestartGapMilliseconds = 250;

long MillisecondsSince(const timespec& then) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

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

class Supervisor {
 public:
  Supervisor(size_t count, const sigset_t& stops, const ConnectionEvents& events);
  // True in a worker; false in the supervisor once every worker has ended.
  bool Run();

 private:
  bool Start(size_t slot);
  bool StartDue();
  int Wait();
  void Reap();
  void PassOnStop(int number);
  bool Running() const;

  const ConnectionEvents& events;
  const pid_t self = getpid();
  std::vector<pid_t> pids;      // by slot, the worker's process; 0 for none
  std::vector<char> start_due;  // by slot, whether a new worker is to start there
  sigset_t watched;             // the stops and SIGCHLD
  bool stopping = false;
  timespec last_start = {};
};

Supervisor::Supervisor(size_t count, const sigset_t& stops, const ConnectionEvents& events)
    : events(events), pids(count, 0), start_due(count, 0), watched(stops) {
  // Blocked before the first fork, so that no worker's end goes unseen.
  sigaddset(&watched, SIGCHLD);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
}

bool Supervisor::Running() const {
  return std::any_of(pids.begin(), pids.end(), [](pid_t pid) { return pid > 0; });
}

// Forks the worker of `slot`. True in the new worker.
bool Supervisor::Start(size_t slot) {
  start_due[slot] = 0;
  clock_gettime(CLOCK_MONOTONIC, &last_start);
  const pid_t pid = fork();
  if (pid < 0) {
    Say("cannot start worker " + std::to_string(slot + 1) + ": " + strerror(errno));
    start_due[slot] = 1;
    return false;
  }
  if (pid > 0) {
    pids[slot] = pid;
    return false;
  }
  // A worker whose supervisor has gone is told to stop; if it went before
  // the worker could ask for that, the worker stops at once. The stop is
  // seen when the worker first waits, as any stop is.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != self) kill(getpid(), SIGTERM);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &child, nullptr);
  if (events.serving) events.serving(slot);
  return true;
}

// Starts the worker of the first slot that waits for one, once the gap
// since the last start has passed. True in the new worker.
bool Supervisor::StartDue() {
  auto slot = std::find(start_due.begin(), start_due.end(), 1);
  if (stopping || slot == start_due.end() ||
      MillisecondsSince(last_start) < kRestartGapMilliseconds)
    return false;
  return Start(static_cast<size_t>(slot - start_due.begin()));
}

// Waits for a signal, or until a new worker is due. The signal's number, or
// 0 when none came.
int Supervisor::Wait() {
  const bool due = !stopping && std::find(start_due.begin(), start_due.end(), 1) != start_due.end();
  timespec timeout = {};
  if (due) {
    const long left = std::max(0L, kRestartGapMilliseconds - MillisecondsSince(last_start));
    timeout = {left / 1000, (left % 1000) * 1000000 + 1000000};
  }
  siginfo_t info;
  const int number = sigtimedwait(&watched, &info, due ? &timeout : nullptr);
  return number > 0 ? number : 0;
}

void Supervisor::Reap() {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    auto slot = std::find(pids.begin(), pids.end(), pid);
    if (slot == pids.end()) continue;
    *slot = 0;
    // A worker that exits with status 0 has been stopped: nothing takes
    // its place.
    if (stopping || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) continue;
    const size_t index = static_cast<size_t>(slot - pids.begin());
    Say("worker " + std::to_string(index + 1) + " (process " + std::to_string(pid) + ") " +
        HowItEnded(status) + "; a new worker takes its place");
    start_due[index] = 1;
    if (events.replaced) events.replaced(index);
  }
}

void Supervisor::PassOnStop(int number) {
  stopping = true;
  for (pid_t pid : pids)
    if (pid > 0) kill(pid, number);
}

bool Supervisor::Run() {
  for (size_t slot = 0; slot < pids.size(); ++slot)
    if (Start(slot)) return true;
  for (;;) {
    if (StartDue()) return true;
    const bool due = std::find(start_due.begin(), start_due.end(), 1) != start_due.end();
    if (!Running() && (stopping || !due)) return false;
    const int number = Wait();
    if (number == SIGCHLD) {
      Reap();
    } else if (number > 0) {
      PassOnStop(number);
    }
  }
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

bool SuperviseWorkers(size_t count, const sigset_t& stops, const ConnectionEvents& events) {
  Supervisor supervisor(count, stops, events);
  return supervisor.Run();
}

}  // namespace Platform
