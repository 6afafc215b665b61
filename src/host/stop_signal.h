// The request to end: the host sends SIGTERM some time before it ends the
// sandbox (a person may send it too). One thread waits for it; every other
// thread has it blocked, so it never interrupts a system call or runs a
// handler at an unsafe moment.
#pragma once

#include <chrono>

namespace host {

// How long the stop may take, from the signal to the end: the host gives a
// runtime little time after SIGTERM before it kills the sandbox.
inline constexpr std::chrono::milliseconds kStopBound{300};

// Blocks SIGTERM in the calling thread, so in every thread started after it,
// and starts the thread that waits for it. On SIGTERM that thread logs one
// line, runs base::processStop() within kStopBound and ends the process as
// an unhandled SIGTERM would. Call it first, before any other thread exists.
void startStopOnSigterm();

}  // namespace host
