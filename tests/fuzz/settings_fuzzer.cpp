// Fuzzes the settings reader and board discovery: the input is ZAN488.INI,
// served from memory in place of the file; each run reads a few values
// into buffers of a size the input chooses (each its own allocation, so
// that a write past it is caught by AddressSanitizer), then opens the
// library anew on an in-process bench, which reads every setting and runs
// the read-back tests of the ports the file names.
//
// Input: one byte gives the buffer size (0 to 255), one the length (0 to
// 15) of a name taken from the bytes that follow, asked for as a section
// and as a key; the rest is the file.
#include <errno.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/ini_number.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "platform/platform.h"
#include "platform/system_calls.h"
#include "support/sim_bench.h"

namespace {

using namespace gpbus;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<char> g_file;

// Every open of the settings file reads the input: a file in memory, which
// the reader finds regular as it checks what it opened.
int OpenInput(const char*, int, ...) {
  if (g_file.empty()) {  // no file
    errno = ENOENT;
    return -1;
  }
  const int fd = memfd_create("ZAN488.INI", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (write(fd, g_file.data(), g_file.size()) != static_cast<ssize_t>(g_file.size()) || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Board 0 and 2 as the driver reports them, board 1 only where the file names it.
test::InProcessBench* Bench() {
  static test::InProcessBench* bench = [] {
    sim::BenchLayout layout = sim::DefaultBench();
    layout.boards.push_back(sim::BoardLayout{1, "plain", 0x2E1, 2, false, -1});
    layout.boards.push_back(sim::BoardLayout{2, "plain", 0x300, 1, true, -1});
    platform::SetSystemCall(&platform::SystemCalls::open, OpenInput);
    setenv("GPBUS_WINDIR", "/nonexistent/gpbus-windir", 1);  // no directory to look through
    return new test::InProcessBench(layout, 2);
  }();
  return bench;
}

// A value read into a buffer of exactly size bytes: NUL-terminated, at
// most size - 1 long, with no NUL inside.
void ReadInto(const char* section, const char* key, const char* fallback, std::uint32_t size) {
  std::unique_ptr<char[]> out(new char[size == 0 ? 1 : size]);
  const std::uint32_t n = platform::ReadProfileString(section, key, fallback, out.get(), size, "ZAN488.INI");
  if (size == 0) {
    Check(n == 0);
    return;
  }
  Check(n < size && out[n] == '\0' && std::strlen(out.get()) == n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Bench();
  const std::uint32_t buffer = data[0];
  const std::size_t name_length = std::min<std::size_t>(data[1] & 0x0F, size - 2);
  const std::string name(reinterpret_cast<const char*>(data) + 2, name_length);
  g_file.assign(data + 2 + name_length, data + size);

  const char* const sections[] = {"GPIB0", "GPIB3", "CONFIG", "", name.c_str()};
  const char* const keys[] = {"IO", "TIMEOUT", "FD", "", name.c_str()};
  for (const char* section : sections) {
    for (const char* key : keys) ReadInto(section, key, "fallback ", buffer);
  }
  ReadInto(name.c_str(), name.c_str(), nullptr, buffer);
  ReadIniNumber(name.c_str(), name.c_str(), 7);

  ResetLibraryState();
  EnsureOpen();
  bool any = false;
  for (const BoardState& board : g_boards) any = any || board.port_base != 0 || board.foreign_board >= 0;
  Check(any);  // the fallback board at least
  return 0;
}
