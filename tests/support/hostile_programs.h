#pragma once

// Programs a local user could run to turn diagnosis against vesk, built by the
// tests with cc into a directory anyone can read. Each builder returns the program's
// path, or "" with the reason in *error.

#include <string>
#include <vector>

namespace vesk::testing {

// argv run as nobody:nogroup without supplementary groups, keeping the pid (setpriv
// executes argv in its place).
std::vector<std::string> asNobodyArgv(std::vector<std::string> argv);

// Makes dir readable and searchable by everyone.
void shareDir(const std::string& dir);

// A program spinning in spin_in_lib of its own stripped libspin.so, which has no
// build-id and names spin.debug beside it as its debug file; spin.debug is a FIFO
// when linkTarget is empty, else a link to linkTarget.
std::string buildDebugLinkSpinner(const std::string& dir, const std::string& linkTarget,
                                  std::string* error);

// The mangled name of f(B<B<...<A,A>...>, ...>) nested levels deep, with A spelled
// leaf: each level adds seven bytes and doubles the demangled text.
std::string demangleBomb(int levels, char leaf);
// Four threads, each spinning in a function whose name demangles to gigabytes.
std::string buildDemangleBombs(const std::string& dir, std::string* error);

// One thread that spins for spinIterations, then vforks, over and over; each child
// waits while its parent is traced.
std::string buildVforker(const std::string& dir, std::string* error, long spinIterations = 1000000);

// A program called python3 that spins and exports _PyRuntime, Py_Version (3.11) and
// PyCode_Type over interpreter and thread lists that point at themselves.
std::string buildFakePython(const std::string& dir, std::string* error);

}  // namespace vesk::testing
