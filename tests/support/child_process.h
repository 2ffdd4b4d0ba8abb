// Test programs that start a copy of themselves as a helper process.
#pragma once

#include <string>
#include <vector>

namespace gpbus::test {

// Runs this test program again with the given arguments, which main hands
// to RunChildMode instead of running the tests. Returns the child's exit
// code; with wait false returns at once and the child is waited for by
// WaitForChildren.
int RunSelf(const std::vector<std::string>& args, bool wait = true);
void WaitForChildren();

#if !defined(_WIN32)
// Starts this test program with args and returns the child's pid (negative
// when it could not), for a test that kills it or waits for it itself.
int StartSelf(const std::vector<std::string>& args);
#endif

// Handles the child modes; returns -1 when argv holds none.
//   --hold-lock NAME MS MARKER [RELEASE]
//                               takes the named lock, creates the file
//                               MARKER, sleeps MS (with RELEASE: until the
//                               file RELEASE exists, MS at most) and exits
//                               without releasing it (the lock is abandoned)
//   --outp REG VALUE            ieee488_outp(REG, VALUE)
//   --inp REG                   exits with ieee488_inp(REG)
//   --open MARKER               opens the library (ieee488_boardselect(0),
//                               which touches no board), creates MARKER, exits
//   --hold-record NAME BYTE MARKER RELEASE
//                               opens the named lock, writes BYTE to the
//                               first byte of its record under the lock,
//                               creates MARKER, waits until RELEASE exists
//                               (two minutes at most) and exits without
//                               closing the lock
int RunChildMode(int argc, char** argv);

// A test program's own child mode, tried before the modes above when argv[1]
// is its name; a static object of the test's file registers it.
using ChildModeFn = int (*)(int argc, char** argv);
struct ChildMode {
  ChildMode(const char* name, ChildModeFn run);
};

// A file name for markers, unique for this process.
std::string TempPath(const std::string& stem);
bool FileExists(const std::string& path);

#ifndef _WIN32
// A port driver that takes connections at path and never answers one: the
// listening socket (-1 on failure), which the test closes.
int ListenWithoutAnswering(const std::string& path);
#endif

}  // namespace gpbus::test
