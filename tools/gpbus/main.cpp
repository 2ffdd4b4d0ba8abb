// gpbus: runs GPBUSLIB operations from the command line, as any application
// of the library would, through its exported interface.
//
//   gpbus [--trace] [--report] [--bench FILE] transmit TEXT
//
// With no port driver answering (or with --bench) it serves a simulated
// bench itself: its own gpbus-portd on a private socket, stopped when the
// command ends. --trace prints that bench's bus trace, --report what its
// boards and instruments hold afterwards.
//
// Exit status: 0 when the status word is 0, 1 when it is not, 2 for a bad
// command line, 3 when the simulated bench cannot be started.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpbuslib.h"
#include "portd/control.h"
#include "portd/portd_client.h"

namespace {

constexpr const char* kUsage =
    "usage: gpbus [--trace] [--report] [--bench FILE] transmit TEXT\n"
    "  transmit TEXT  runs a command text on board 0, e.g.\n"
    "                 gpbus transmit \"MTA LISTEN 5 DATA '*IDN?' END\"\n"
    "  --trace        prints the simulated bench's bus trace\n"
    "  --report       prints what the simulated bench's boards and instruments hold\n"
    "  --bench FILE   runs on a simulated bench described by FILE\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "gpbus: %s\n%s", why.c_str(), kUsage);
  return 2;
}

struct Options {
  bool trace = false;
  bool report = false;
  std::string bench_file;
  std::vector<std::string> words;  // the command and its arguments
};

// Options may come before or after the command; "--" ends them.
bool Parse(int argc, char** argv, Options* o, std::string* error) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      o->words.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--trace") {
      o->trace = true;
    } else if (a == "--report") {
      o->report = true;
    } else if (a == "--bench") {
      if (++i == argc) {
        *error = "--bench needs a file";
        return false;
      }
      o->bench_file = argv[i];
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      *error = "unknown option '" + a + "'";
      return false;
    }
  }
  if (o->words.empty()) {
    *error = "no command given";
    return false;
  }
  if (o->words[0] != "transmit") {
    *error = "unknown command '" + o->words[0] + "'";
    return false;
  }
  if (o->words.size() != 2) {
    *error = "transmit takes one command text";
    return false;
  }
  return true;
}

// The status word in hex with the names of its bits.
std::string DescribeStatus(std::uint32_t status) {
  static const struct {
    std::uint32_t bit;
    const char* name;
  } kBits[] = {{GPBUS_STATUS_BAD_TOKEN, "bad token"},       {GPBUS_STATUS_NOT_ADDRESSED, "not addressed"},
               {GPBUS_STATUS_MODE_ERROR, "mode error"},     {GPBUS_STATUS_TIMEOUT, "time-out"},
               {GPBUS_STATUS_NO_KEYWORD, "no keyword"},     {GPBUS_STATUS_END, "END"},
               {GPBUS_STATUS_NOT_CONTROLLER, "not controller"}};
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%02X", status);
  std::string text = std::string("status ") + hex;
  if (status == 0) return text + " (ok)";
  std::string names;
  std::uint32_t known = 0;
  for (const auto& b : kBits) {
    known |= b.bit;
    if ((status & b.bit) == 0) continue;
    if (!names.empty()) names += ", ";
    names += b.name;
  }
  if ((status & ~known) != 0) names += names.empty() ? "other bits" : ", other bits";
  return text + " (" + names + ")";
}

// A simulated bench served for this command only.
class PrivateBench {
 public:
  ~PrivateBench() { Stop(); }
  bool Start(const std::string& bench_file, std::string* error) {
    if (!gpbus::sim::MakePrivateSocket(&socket_, error)) return false;
    if (!gpbus::sim::StartDaemon(gpbus::sim::PortdProgram(), socket_, bench_file, &daemon_, error)) {
      gpbus::sim::RemovePrivateSocket(socket_);
      socket_.clear();
      return false;
    }
    setenv("GPBUS_PORTDEV", socket_.c_str(), 1);
    return true;
  }
  void Stop() {
    if (daemon_.pid > 0) gpbus::sim::StopDaemon(&daemon_);
    if (!socket_.empty()) gpbus::sim::RemovePrivateSocket(socket_);
    socket_.clear();
  }

 private:
  std::string socket_;
  gpbus::sim::Daemon daemon_;
};

// Prints a text the simulated bench serves, or says why there is none.
void PrintSimText(bool simulated, unsigned code, const char* what) {
  std::string text;
  if (!simulated || !gpbus::sim::ReadSimText(gpbus::sim::LibrarySocketPath(), code, &text)) {
    std::fprintf(stderr, "gpbus: no %s: the port driver is not a simulated bench\n", what);
    return;
  }
  std::fputs(text.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!Parse(argc, argv, &options, &error)) return Usage(error);

  PrivateBench bench;
  bool simulated = false;
  if (!options.bench_file.empty() || !gpbus::sim::SocketAnswers(gpbus::sim::LibrarySocketPath())) {
    if (!bench.Start(options.bench_file, &error)) {
      std::fprintf(stderr, "gpbus: %s\n", error.c_str());
      return 3;
    }
    std::fprintf(stderr, "gpbus: no port driver; running on the simulated bench (%s)\n",
                 options.bench_file.empty() ? "default bench" : options.bench_file.c_str());
    simulated = true;
  } else {
    // A driver answers: it is a simulated bench when it serves the bench's own requests.
    std::string probe;
    simulated = gpbus::sim::ReadSimText(gpbus::sim::LibrarySocketPath(), gpbus::sim::kSimReadReport, &probe);
  }

  const std::string& text = options.words[1];
  std::uint32_t status = 0;
  ieee488_transmit(text.c_str(), static_cast<std::uint32_t>(text.size()), &status);
  std::printf("%s\n", DescribeStatus(status).c_str());
  if (options.trace) PrintSimText(simulated, gpbus::sim::kSimReadTrace, "bus trace");
  if (options.report) PrintSimText(simulated, gpbus::sim::kSimReadReport, "bench report");
  return status == 0 ? 0 : 1;
}
