// gpbus-vxi11d: the library's boards served to the network by VXI-11.
//
// Threads: one per client connection (core or abort channel) decodes
// calls and waits; every library call runs on one of a few fixed threads
// (a worker per board, which holds its board selected, and a control
// thread that cuts a board's running wait short), since the library keeps
// a thread's current board in a table that never forgets a thread. A
// board's worker runs one link's call at a time, holding the library's own
// board lock across the call's library calls, which orders it with every
// other program on that board. A call moves its bytes in chunks, so that
// its io_timeout and an abort end it between two chunks.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace gpbus::vxi11 {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using i32 = std::int32_t;
using u64 = std::uint64_t;
using Clock = std::chrono::steady_clock;

constexpr int kBoards = 4;
constexpr int kMaxAddress = 30;       // primary and secondary addresses: 0 to 30
constexpr int kMaxLinks = 1024;       // links of all clients at once
constexpr int kMaxLinksPerClient = 16;  // per connection
constexpr int kMaxLinksPerAddress = 256;  // of all connections from one client address

// The protocol's error codes.
constexpr i32 kErrNone = 0;
constexpr i32 kErrSyntax = 1;
constexpr i32 kErrNotAccessible = 3;
constexpr i32 kErrInvalidLink = 4;
constexpr i32 kErrParameter = 5;
constexpr i32 kErrNoChannel = 6;
constexpr i32 kErrNotSupported = 8;
constexpr i32 kErrNoResources = 9;
constexpr i32 kErrLockedByOther = 11;
constexpr i32 kErrNoLock = 12;
constexpr i32 kErrIoTimeout = 15;
constexpr i32 kErrIo = 17;
constexpr i32 kErrAbort = 23;
constexpr i32 kErrChannelExists = 29;

// Operation flags.
constexpr i32 kFlagWaitLock = 0x01;
constexpr i32 kFlagEnd = 0x08;
constexpr i32 kFlagTermChar = 0x80;

// Read reasons.
constexpr i32 kReasonCount = 0x01;
constexpr i32 kReasonChar = 0x02;
constexpr i32 kReasonEnd = 0x04;

// Board link commands (device_docmd).
constexpr i32 kCmdSend = 0x020000;
constexpr i32 kCmdBusStatus = 0x020001;
constexpr i32 kCmdAtn = 0x020002;
constexpr i32 kCmdRen = 0x020003;
constexpr i32 kCmdPassControl = 0x020004;
constexpr i32 kCmdIfc = 0x020010;
constexpr i32 kCmdBusAddress = 0x02000A;
// Bus status questions.
constexpr int kStatusRemote = 1;
constexpr int kStatusSrq = 2;
constexpr int kStatusNdac = 3;
constexpr int kStatusSystemController = 4;
constexpr int kStatusControllerInCharge = 5;
constexpr int kStatusTalker = 6;
constexpr int kStatusListener = 7;
constexpr int kStatusBusAddress = 8;

struct Settings {
  std::string listen = "127.0.0.1";  // the address both channels listen at
  int core_port = 0;                 // 0: the system picks
  int abort_port = 0;
  bool register_rpcbind = true;      // register the core channel with rpcbind
  std::string inst0;                 // the device inst0 stands for; empty: none
  u32 max_io_timeout_ms = 3600000;   // longer time-outs are cut to these
  u32 max_lock_timeout_ms = 3600000;
  bool interrupt_channels = true;    // false: create_intr_chan opens none (the fuzzer)
  bool sequential_link_ids = false;  // true: link ids 1, 2, ... (the fuzzer), else drawn at random
  // A connection's first record, and every record once its first byte came,
  // must be whole within this; else the connection is closed.
  u32 record_time_ms = 10000;
};
extern Settings g_settings;

// What a link is to: a device on a board, or the board itself.
struct Target {
  int board = 0;
  int primary = -1;    // -1: the board link
  int secondary = -1;  // -1: none
  bool board_link() const { return primary < 0; }
};

// Parses gpibN, gpibN,ADDR, gpibN,ADDR,SEC or inst0 (through the setting).
bool ParseDeviceName(const std::string& name, Target* target);

// One library operation of a link, run on its board's worker.
enum class BusOp { kWrite, kRead, kReadStb, kTrigger, kClear, kRemote, kLocal, kDocmd, kProbe, kSrqCheck };

struct BusCall {
  BusOp op = BusOp::kProbe;
  Target target;
  u32 io_timeout_ms = 0;   // from the call's start, when deadline is not set
  Clock::time_point deadline{};  // the whole operation ends by this (io_timeout)
  const std::atomic<bool>* aborted = nullptr;  // set by device_abort
  // When the running chunk should end at its pace (steady clock, ns; 0: not
  // known): an abort's cut waits for a moving chunk (std::atomic_ref).
  alignas(8) std::int64_t chunk_due_ns = 0;
  // write: in, in_size, end; docmd: cmd, in (the command's data)
  const u8* in = nullptr;
  u32 in_size = 0;
  bool end = false;
  i32 cmd = 0;
  bool network_order = true;
  i32 datasize = 0;
  // read: out, out_capacity, term_char (-1: none), requested (the
  // client's requestSize, which may pass out_capacity); docmd: out
  u8* out = nullptr;
  u32 out_capacity = 0;
  int term_char = -1;
  u64 requested = 0;
  // results
  u32 out_size = 0;
  u32 sent = 0;
  i32 reason = 0;
  u8 stb = 0;
  i32 error = 0;
  // docmd: the REN line as this gateway last drove it on the board
  bool ren_on = false;
  // the SRQ check: the addresses to poll when SRQ is asserted (only with
  // poll_devices), what each answered (-1: no request), and the line
  int poll_count = 0;
  bool poll_devices = false;
  bool srq_asserted = false;
  int poll_address[kMaxLinks];
  int poll_answer[kMaxLinks];
};

// Runs call with the library on the calling thread's current board (device_ops.cpp).
void RunBusCall(BusCall& call);
// Ends a running library wait on the calling thread's current board.
void CutLibraryWait();

// The workers, links and locks (links.cpp).
struct Connection;

void StartWorkers();
// Aborts the calls in progress, waits until every worker has ended its call
// and let its board go, and lets no other call start: the library can then
// be closed as the process ends.
void StopWorkers();
// True when the library knows board.
bool BoardKnown(int board);

// Core calls, each returning the protocol's error code.
i32 CreateLink(const std::shared_ptr<Connection>& conn, const std::string& name, bool lock, u32 lock_timeout_ms,
               i32* link_id);
i32 DestroyLink(Connection* conn, i32 link_id);
// Runs call for link_id under the link's access rules: its locks (waiting
// up to lock_timeout with kFlagWaitLock), then its board (up to the io
// time-out), an abort ending the wait or the call.
i32 RunLinkCall(Connection* conn, i32 link_id, i32 flags, u32 lock_timeout_ms, BusCall* call);
i32 LockLink(Connection* conn, i32 link_id, i32 flags, u32 lock_timeout_ms);
i32 UnlockLink(Connection* conn, i32 link_id);
i32 EnableSrq(Connection* conn, i32 link_id, bool enable, const u8* handle, u32 handle_size);
// The status byte a service request's poll took for the link, when one is waiting.
bool TakeRequestPoll(Connection* conn, i32 link_id, u8* stb);
// Whether link_id belongs to conn and is a board link.
i32 LinkTarget(Connection* conn, i32 link_id, Target* target);
// device_abort from the address from: ends the link's call in progress.
i32 AbortLink(const in_addr& from, i32 link_id);
// The client of conn is gone (its connection broke) while the connection's
// thread may still be in a call: its links' locks go at once and their
// calls are aborted; no further call of conn starts.
void ConnectionLost(Connection* conn);
// A connection's end: its links go, and their locks with them.
void DropConnection(Connection* conn);
// With sequential link ids and no link left, the next link is 1 again (the
// fuzzer: each input's calls name the links its own create_link made).
void RestartLinkIds();

// A client's connection on the core or the abort channel (rpc_server.cpp,
// connections.cpp).
struct Connection {
  int fd = -1;
  in_addr peer{};
  u64 number = 0;                   // the connection's own, for the watch
  Clock::time_point accepted{};
  std::atomic<bool> proven{false};  // a whole record came
  std::atomic<bool> lost{false};    // the client is gone (ConnectionLost)
  bool closing = false;             // closed to make room (under the connections' lock)
  // The interrupt channel back to the client, used from the board workers.
  std::mutex intr_mutex;
  void* intr = nullptr;  // CLIENT*
  ~Connection();
};

// Sends device_intr_srq with handle on conn's interrupt channel; false when it has none.
bool SendServiceRequest(Connection* conn, const u8* handle, u32 handle_size);

}  // namespace gpbus::vxi11
