// Fuzzes the text arguments of the operations other than transmit (which
// transmit_fuzzer covers): the data of ieee488_send, the bytes of
// ieee488_commands, and the buffers ieee488_enter and ieee488_receive fill,
// on an in-process simulated bench with virtual time. Each text lies at the
// very end of its own allocation and each buffer is an allocation of its
// given size, so a read past the count (or past the NUL that ends the data)
// and a write past the buffer are caught by AddressSanitizer. The bytes a
// send puts on the bus are checked against its data.
//
// Input: byte 0 chooses the operation (bits 0-2) and how the count is given
// (bits 3-4: the text's size, fewer, 0xFFFFFFFF with a NUL at the end, or
// the buffer's size); byte 1 the device address; byte 2 the buffer size
// (0 to 255); byte 3 the input end-of-string; the rest is the text.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "board/bench.h"
#include "chip/controller_registers.h"
#include "frame/board_state.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "support/sim_bench.h"

namespace {

using namespace gpbus;

// Every bit of the status word.
constexpr std::uint32_t kStatusBits = GPBUS_STATUS_BAD_TOKEN | GPBUS_STATUS_NOT_ADDRESSED |
                                      GPBUS_STATUS_MODE_ERROR | GPBUS_STATUS_TIMEOUT |
                                      GPBUS_STATUS_NO_KEYWORD | GPBUS_STATUS_END;

// The default bench's meter, block device and silent device, a secondary
// address, and addresses no device has or no bus can carry.
constexpr int kAddresses[] = {5, 7, 9, 305, 0, 21, 30, 31, 99, 100, 3131, -1, 1000000};

// A failed check names its line, so that a finding says which property broke.
#define Check(ok)                                                         \
  do {                                                                    \
    if (!(ok)) {                                                          \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #ok); \
      std::abort();                                                       \
    }                                                                     \
  } while (false)

test::InProcessBench* Bench() {
  static test::InProcessBench* bench = [] {
    auto* b = new test::InProcessBench(sim::DefaultBench(), 20);
    EnsureOpen();
    ieee488_initialize(21, 0);
    return b;
  }();
  return bench;
}

bool AtnReleased() { return (ieee488_inp(chip::A_ADSR) & chip::R_ADSR_NATN_MASK) != 0; }

// The data bytes of the bench's trace ("DAB 41 'A'") after its last
// command: the data phase of a send that addressed its listener then. (A
// byte the chip had pending from commands of an earlier input may go out
// before the send takes control.)
std::string DataBytesAfterCommands(const std::string& trace) {
  std::istringstream lines(trace);
  std::string line;
  std::string bytes;
  while (std::getline(lines, line)) {
    if (line.rfind("ATN ", 0) == 0) bytes.clear();
    if (line.rfind("DAB ", 0) == 0) bytes += static_cast<char>(std::stoi(line.substr(4, 2), nullptr, 16));
  }
  return bytes;
}

// An address that names no device fails an addressing call at once with 8,
// with nothing on the bus.
bool InRange(int address) {
  return address >= 0 && (address < 100 ? address <= 30 : address / 100 <= 30 && address % 100 <= 30);
}

void Send(int address, const char* text, std::uint32_t count) {
  Bench()->bus().ClearTrace();
  std::uint32_t status = 0xDEAD;
  const std::uint32_t result = ieee488_send(address, text, count, &status);
  Check(result == status && (result & ~kStatusBits) == 0);
  if (!InRange(address)) {
    Check(result == GPBUS_STATUS_TIMEOUT && Bench()->Trace().empty());
    return;
  }
  if (result == 0) {
    std::size_t n = 0;
    while (n < count && text[n] != '\0') ++n;
    // The listener at a bad address may be UNL itself: then nobody takes the
    // bytes, and the chip says so with an output error, not with 0.
    Check(DataBytesAfterCommands(Bench()->Trace()) == std::string(text, n) + "\n");
  }
  Check(AtnReleased());
}

// Reads into a buffer of size bytes with max_count given.
void Read(bool enter, int address, std::uint32_t size, std::uint32_t max_count) {
  std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
  std::memset(buffer.get(), 0x55, size == 0 ? 1 : size);
  std::uint32_t count = 0xDEAD;
  std::uint32_t status = 0xDEAD;
  const std::uint32_t result = enter ? ieee488_enter(size == 0 ? nullptr : buffer.get(), max_count, &count, address, &status)
                                     : ieee488_receive(size == 0 ? nullptr : buffer.get(), max_count, &count, &status);
  Check(result == status && (result & ~kStatusBits) == 0);
  const std::uint32_t room = size == 0 ? 0 : max_count;
  Check(count <= room);
  if (count < room) Check(buffer[count] == '\0');
  if (enter && !InRange(address)) {
    Check(result == GPBUS_STATUS_TIMEOUT && count == 0);
    return;
  }
  if (enter && room != 0) Check(AtnReleased());  // a count of 0 puts nothing on the bus
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  test::InProcessBench* bench = Bench();
  const std::uint8_t how = data[0];
  const int address = kAddresses[data[1] % (sizeof kAddresses / sizeof kAddresses[0])];
  const std::uint32_t buffer_size = data[2];
  const std::size_t text_size = size - 4;

  // The count given, as the transmit fuzzer gives its length.
  std::uint32_t count = static_cast<std::uint32_t>(text_size);
  bool nul_needed = false;
  switch ((how >> 3) & 0x3) {
    case 1: count = text_size == 0 ? 0 : static_cast<std::uint32_t>(how >> 5) % static_cast<std::uint32_t>(text_size); break;
    case 2: count = 0xFFFFFFFF; nul_needed = true; break;
    case 3: count = buffer_size; break;
    default: break;
  }
  const std::size_t readable = text_size + (nul_needed ? 1 : 0);
  std::unique_ptr<char[]> text(new char[readable == 0 ? 1 : readable]);
  if (text_size != 0) std::memcpy(text.get(), data + 4, text_size);
  if (nul_needed) text[text_size] = '\0';
  // A count beyond the text reads past it: only where a NUL ends it first.
  if (!nul_needed && count > text_size) count = static_cast<std::uint32_t>(text_size);

  g_boards[0].timeout_ms = 2;  // a wait that fails costs 2 ms of bench time
  ieee488_setinputEOS(data[3]);
  switch (how & 0x7) {
    case 0:
    case 1:
      Send(address, text.get(), count);
      break;
    case 2: {
      // Command bytes are counted, never ended by a NUL.
      const std::uint32_t n = count > readable ? static_cast<std::uint32_t>(readable) : count;
      std::uint32_t status = 0xDEAD;
      const std::uint32_t result = ieee488_commands(reinterpret_cast<const std::uint8_t*>(text.get()), n, &status);
      Check(result == status && (result & ~(kStatusBits | GPBUS_STATUS_NOT_CONTROLLER)) == 0);
      std::uint32_t released = 0;
      ieee488_atn(0, &released);
      break;
    }
    case 3:
    case 4:
      // A question first, so that the device has an answer to give.
      Send(address, text.get(), count);
      Read(true, address, buffer_size, (how & 1) != 0 ? buffer_size / 2 : buffer_size);
      break;
    case 5:
      Read(true, address, buffer_size, buffer_size);
      break;
    default:
      Read(false, address, buffer_size, buffer_size);
      break;
  }
  // Commands may pass control away or put the board out of charge: bring it
  // up again, as an application would, so the next input starts alike.
  if ((ieee488_inp(chip::A_ADSR) & chip::R_ADSR_CIC_MASK) == 0) ieee488_initialize(21, 0);
  (void)bench;
  return 0;
}
