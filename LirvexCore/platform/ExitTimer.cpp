#include "LirvexCore/platform/ExitTimer.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace lirvex::ExitTimer {
namespace {

// What the process is doing as the timer sees it. The signal may reach any thread, so the
// handler and a hold settle who comes first by one atomic exchange each: either the hold begins
// and the handler leaves the process alone, or the handler takes the end and the hold is refused.
enum ExitTimerState : int {
    exitTimerRunning,  // the end may come
    exitTimerHolding,  // a hold stands
    exitTimerEnding,   // the handler is ending the process
};
std::atomic<int> exitTimerState{exitTimerRunning};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free state");

volatile std::sig_atomic_t exitTimerStatus = 0;
timer_t exitTimerID{};
bool exitTimerCreated = false;

void onExitTimer(int) {
    int running = exitTimerRunning;
    if (exitTimerState.compare_exchange_strong(running, exitTimerEnding)) ::_exit(exitTimerStatus);
}

// The steady clock is CLOCK_MONOTONIC, so its time points are the timer's own.
bool setExitTimer(Clock::time_point at) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    // A zero value would disarm the timer instead.
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value.tv_nsec = 1;
    return ::timer_settime(exitTimerID, TIMER_ABSTIME, &when, nullptr) == 0;
}

}  // namespace

bool arm(Clock::time_point at, int status) {
    exitTimerStatus = status;
    if (!exitTimerCreated) {
        struct sigaction action {};
        action.sa_handler = onExitTimer;
        // A write or wait the signal interrupts while a hold stands goes on by itself.
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGALRM, &action, nullptr) != 0) return false;
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGALRM;
        if (::timer_create(CLOCK_MONOTONIC, &event, &exitTimerID) != 0) return false;
        exitTimerCreated = true;
    }
    // The mask is inherited from whoever started the process and may block the signal; threads
    // started from here on inherit this one.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    return setExitTimer(at);
}

Hold::Hold() {
    int current = exitTimerRunning;
    if (exitTimerState.compare_exchange_strong(current, exitTimerHolding)) {
        held_ = owner_ = true;
        return;
    }
    held_ = current != exitTimerEnding;
}

Hold::~Hold() {
    // A signal of the timer still on its way as the hold ends meets a process no longer held and
    // ends it: past its moment, and after the held work, either way.
    if (owner_) exitTimerState.store(exitTimerRunning);
}

}  // namespace lirvex::ExitTimer
