#pragma once

// Checks on a program that diagnosis stopped and traced.

#include <sys/types.h>

#include <string>

namespace vesk::testing {

// Waits, 3 s at most, until pid runs program: its exe is that path, or has that file
// name when program is a bare name ("xz"). Fails the test otherwise.
void waitForExec(pid_t pid, const std::string& program);

// After diagnosis the target runs on: no thread of it traced, none stopped.
void expectReleased(pid_t pid);

}  // namespace vesk::testing
