// A program on the shipped shared library that ends while it holds a board,
// for the tests of what the next program finds:
//
//   exit_holding hold MARKER        ieee488_lockboard(0), creates MARKER and
//                                   returns from main still holding it
//   exit_holding in-call ADDR GO    a thread reads from ADDR (which never
//                                   talks) while main waits for the file GO,
//                                   then returns from main, the read still
//                                   under way
//
// Each returns 0; anything else is a failure of the program itself.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gpbuslib.h"

namespace {

bool Exists(const char* path) {
  if (std::FILE* f = std::fopen(path, "r")) {
    std::fclose(f);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) {
    if (ieee488_lockboard(0) != 0) return 3;
    if (std::FILE* marker = std::fopen(argv[2], "w")) std::fclose(marker);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "in-call") == 0) {
    const int address = std::atoi(argv[2]);
    ieee488_settimeout(600000);
    std::thread([address] {
      char buffer[16];
      uint32_t count = 0, status = 0;
      ieee488_enter(buffer, sizeof buffer, &count, address, &status);
    }).detach();
    // A guard against a parent that never says go, not a window the test waits.
    for (int waited = 0; waited < 120000 && !Exists(argv[3]); waited += 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }
  return 2;
}
