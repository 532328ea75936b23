// The stop and reload signals of the serving loop (signals-posix.h).
#include "platform/signals-posix.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <string>

#include "platform/platform.h"

namespace Platform {

namespace {

// Set by the signal handlers and by TakePendingSignals, read by the loop; volatile sig_atomic_t
// lets a handler's write be seen by the code it interrupted.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;

// SIGUSR1 stops the loop just as SIGTERM and SIGINT do.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGUSR1};

}  // namespace

sigset_t StopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : kStopSignals) sigaddset(&stops, s);
  return stops;
}

sigset_t StopAndReloadSignals() {
  sigset_t signals = StopSignals();
  sigaddset(&signals, SIGHUP);
  return signals;
}

bool CatchStopAndReloadSignals(sigset_t& waiting) {
  struct sigaction stop = {};
  // Captureless lambdas convert to the plain function pointers that sa_handler takes.
  stop.sa_handler = [](int) { g_stop = 1; };
  sigemptyset(&stop.sa_mask);
  struct sigaction reload = stop;
  reload.sa_handler = [](int) { g_reload = 1; };
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  bool caught =
      sigaction(SIGPIPE, &ignore, nullptr) == 0 && sigaction(SIGHUP, &reload, nullptr) == 0;
  for (int s : kStopSignals) caught = caught && sigaction(s, &stop, nullptr) == 0;
  const sigset_t blocked = StopAndReloadSignals();
  // The block comes only after every handler is set; `waiting` receives the mask from before it,
  // and the stops and SIGHUP are then taken out of it, so that a wait using it lets exactly those
  // in.
  if (!caught || sigprocmask(SIG_BLOCK, &blocked, &waiting) != 0) {
    Say(std::string("cannot set up the stop signals: ") + strerror(errno));
    return false;
  }
  for (int s : kStopSignals) sigdelset(&waiting, s);
  sigdelset(&waiting, SIGHUP);
  return true;
}

void TakePendingSignals() {
  const sigset_t watched = StopAndReloadSignals();
  // A zero timeout makes each sigtimedwait a poll: it takes one pending signal, or returns -1 when
  // none is left, which ends the loop.
  const timespec now = {0, 0};
  int number;
  while ((number = sigtimedwait(&watched, nullptr, &now)) > 0) {
    if (number == SIGHUP)
      g_reload = 1;
    else
      g_stop = 1;
  }
}

bool StopAsked() {
  return g_stop != 0;
}

// Reading clears the flag, so each reload is reported once; two SIGHUPs before a call count as
// one.
bool TakeReloadAsked() {
  if (!g_reload) return false;
  g_reload = 0;
  return true;
}

}  // namespace Platform
