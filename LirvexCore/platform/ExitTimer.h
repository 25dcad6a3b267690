#pragma once

#include <chrono>

namespace lirvex {

// Ends the running process at a moment of the steady clock, from a timer signal (SIGALRM) rather
// than a watching thread, so that binding a short-lived process to its deadline costs it a few
// system calls and no thread start. What must not be cut short (an answer whose first bytes are out) runs under a
// `Hold`: the end does not come while one stands. The process has one such timer, and the
// program that arms it leaves SIGALRM to it.
namespace ExitTimer {

using Clock = std::chrono::steady_clock;

// At `at` the process ends with `status` through _exit, answering nothing more and running none
// of its exit handlers, unless a hold stands then: that end does not come at all, and whatever
// waits for the process bounds the rest of its run. Arming again moves the moment. False when the
// timer could not be set up; nothing ends the process then.
bool arm(Clock::time_point at, int status);

// While one lives, the armed timer does not end the process. One made after the end has begun
// is not held: whatever was to happen under it must not start. Holds are not nested; one made
// while another stands (on any thread) counts as held and leaves the first to end the hold.
class Hold {
public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    bool held() const { return held_; }

private:
    bool held_ = false;
    bool owner_ = false;
};

}  // namespace ExitTimer
}  // namespace lirvex
