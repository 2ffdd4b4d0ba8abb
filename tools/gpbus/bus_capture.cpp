// --vcd FILE: the simulated bench's bus lines written as a Value Change
// Dump once the command is over, for waveform viewers and protocol
// decoders. The file is opened before the command runs, so that a path
// that cannot be written fails before anything happens on the bus.
#include <cerrno>
#include <cstring>

#include "bench_link.h"
#include "tool.h"

namespace gpbus::tool {

bool OpenBusCapture(const std::string& path, std::FILE** file, std::string* error) {
  *file = std::fopen(path.c_str(), "w");
  if (*file != nullptr) return true;
  *error = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}

bool WriteBusCapture(const Session& session, const std::string& path, std::FILE* file, std::string* error) {
  std::string dump;
  const bool got = session.simulated && ReadBenchVcd(session.board, &dump);
  const bool written = got && std::fwrite(dump.data(), 1, dump.size(), file) == dump.size();
  const bool closed = std::fclose(file) == 0;
  if (!got) {
    *error = "no bus capture in " + path + ": the port driver is not a simulated bench";
  } else if (!written || !closed) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
  }
  return got && written && closed;
}

}  // namespace gpbus::tool
