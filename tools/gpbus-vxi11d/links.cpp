// Links, their locks, and the board workers that run their calls.
#include <sys/random.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "gateway.h"
#include "gpbuslib.h"

namespace gpbus::vxi11 {

Settings g_settings;

namespace {

// How often a board with service requests enabled is looked at.
constexpr auto kSrqPollPeriod = std::chrono::milliseconds(10);
// An abort lets a moving call end at its next chunk: the library's running
// wait is cut short this long after the abort, or after the running chunk
// should have ended at its pace when that is later. A cut in the middle of
// a chunk ends the wait of a byte that may still come, and of a write's
// chunk none of the bytes count (a plain board's write, byte by byte, sees
// the abort itself and counts each byte).
constexpr auto kAbortGrace = std::chrono::milliseconds(100);
constexpr i32 kWatcher = -1;  // the board's owner while the worker looks for requests

struct Link {
  i32 id = 0;  // 0: the slot is free
  Connection* conn = nullptr;
  std::weak_ptr<Connection> conn_ref;  // for the interrupt channel
  Target target;
  bool locked = false;
  bool in_call = false;
  std::atomic<bool> aborted{false};
  bool srq_enabled = false;
  u8 handle[40] = {};
  u32 handle_size = 0;
  int request_poll = -1;  // the status byte a request's poll took, -1: none
};

struct Board {
  // The worker waits on work for a call or a change of its requests; the
  // caller whose call it runs waits on done.
  std::condition_variable work;
  std::condition_variable done;
  bool known = false;
  i32 owner = 0;  // the link whose call the worker runs, kWatcher, or 0
  BusCall* call = nullptr;
  bool call_done = false;
  u64 call_number = 0;  // counts the calls handed to the worker
  // A cut of the running wait, due at cut_at, for call number cut_call.
  bool cut_due = false;
  u64 cut_call = 0;
  Clock::time_point cut_at{};
  bool ren_on = false;  // REN as this gateway last drove it
  int srq_links = 0;
  // Service requests: whether something may have made a device request
  // since its devices were last polled (SRQ seen released, a link enabling
  // requests, a call to such a device), and whether the board links with
  // requests enabled are still to be told of the asserted line.
  bool poll_due = true;
  bool board_notice_due = true;
};

// Never destroyed: the workers wait on it until the process ends.
struct State {
  std::mutex mutex;  // the links, the locks and the boards' ownership
  // Waits for a lock, for a board, for the workers' end; the control
  // thread's for its cuts. Each waiter is woken for what it waits for only.
  std::condition_variable changed;
  std::condition_variable control;
  Link links[kMaxLinks];
  Board boards[kBoards];
  i32 next_id = 1;
  bool stopping = false;
};
State& g_state = *new State;
std::mutex& g_mutex = g_state.mutex;
std::condition_variable& g_changed = g_state.changed;
std::condition_variable& g_control = g_state.control;
Link (&g_links)[kMaxLinks] = g_state.links;
Board (&g_boards)[kBoards] = g_state.boards;
i32& g_next_id = g_state.next_id;

Link* Find(i32 id) {
  if (id <= 0) return nullptr;
  for (Link& l : g_links) {
    if (l.id == id) return &l;
  }
  return nullptr;
}

Link* FindOwn(Connection* conn, i32 id) {
  Link* l = Find(id);
  return l != nullptr && l->conn == conn ? l : nullptr;
}

// A link id no other link has: drawn from the system's random source, so
// that no other process can guess a link it did not create and abort its
// calls; in sequence from 1 for the fuzzer, whose inputs name their links.
i32 NewLinkId() {
  for (;;) {
    i32 id = 0;
    if (g_settings.sequential_link_ids) {
      id = g_next_id++;
      if (g_next_id <= 0) g_next_id = 1;
    } else {
      u32 drawn = 0;
      if (getrandom(&drawn, sizeof drawn, 0) != static_cast<ssize_t>(sizeof drawn)) continue;
      id = static_cast<i32>(drawn & 0x7FFFFFFF);
    }
    if (id > 0 && Find(id) == nullptr) return id;
  }
}

bool SameDevice(const Target& a, const Target& b) {
  return a.board == b.board && a.primary == b.primary && a.secondary == b.secondary;
}

int LibraryAddress(const Target& t) { return t.secondary < 0 ? t.primary : t.primary * 100 + t.secondary; }

// Another link's lock covers this link's device: a lock on the board link
// covers the whole board, and a board link is covered by any lock on its board.
bool LockedByOther(const Link& link) {
  for (const Link& l : g_links) {
    if (l.id == 0 || &l == &link || !l.locked || l.target.board != link.target.board) continue;
    if (l.target.board_link() || link.target.board_link() || SameDevice(l.target, link.target)) return true;
  }
  return false;
}

// A link of another call has requests enabled for target's device.
bool RequestsEnabledFor(const Target& target) {
  if (target.board_link()) return false;
  for (const Link& l : g_links) {
    if (l.id != 0 && l.srq_enabled && SameDevice(l.target, target)) return true;
  }
  return false;
}

Clock::time_point Deadline(u32 ms, u32 limit) { return Clock::now() + std::chrono::milliseconds(ms < limit ? ms : limit); }

// Waits under lock until the link may take its lock: kErrNone, or the error.
i32 WaitForLocks(std::unique_lock<std::mutex>& lock, Link& link, i32 flags, u32 lock_timeout_ms) {
  const auto deadline = Deadline(lock_timeout_ms, g_settings.max_lock_timeout_ms);
  while (LockedByOther(link)) {
    if ((flags & kFlagWaitLock) == 0) return kErrLockedByOther;
    if (link.aborted) return kErrAbort;
    if (g_changed.wait_until(lock, deadline) == std::cv_status::timeout && LockedByOther(link)) {
      return kErrLockedByOther;
    }
  }
  return kErrNone;
}

// Hands call to the board's worker and waits for it; lock is held on entry and exit.
void RunOnWorker(std::unique_lock<std::mutex>& lock, int b, i32 owner, BusCall* call) {
  Board& board = g_boards[b];
  board.owner = owner;
  board.call = call;
  board.call_done = false;
  ++board.call_number;
  call->ren_on = board.ren_on;
  board.work.notify_one();
  board.done.wait(lock, [&] { return board.call_done; });
  board.ren_on = call->ren_on;
  board.call = nullptr;
  board.owner = 0;
  board.cut_due = false;
  g_changed.notify_all();  // the board is free
  board.work.notify_one();  // its worker may look for requests again
}

// The link's call on the worker, if it runs one, has its library wait cut
// short after the grace (under the lock: the board cannot pass to another
// call unseen meanwhile).
void CutLater(const Link& l) {
  Board& board = g_boards[l.target.board];
  if (board.owner != l.id || board.call_done) return;
  if (board.cut_due && board.cut_call == board.call_number) return;  // a later abort does not put it off
  board.cut_due = true;
  board.cut_call = board.call_number;
  board.cut_at = Clock::now() + kAbortGrace;
  g_control.notify_one();
}

// Ends the link's call or wait in progress: it sees the flag at its next
// chunk or wake, and a wait on the bus is cut short.
void Abort(Link& l) {
  if (!l.in_call) return;
  l.aborted = true;
  CutLater(l);
  g_changed.notify_all();
}

// One look for service requests on board b, as the board's owner; lock is
// held on entry and exit. Polls the devices whose links enabled requests
// once for each change, and tells each link of a device that asked for
// service, and every board link with requests enabled once the line rose.
void LookForRequests(std::unique_lock<std::mutex>& lock, int b, BusCall& watch) {
  Board& board = g_boards[b];
  watch.poll_count = 0;
  watch.io_timeout_ms = 1000;
  watch.deadline = {};
  bool board_links = false;
  for (const Link& l : g_links) {
    if (l.id == 0 || !l.srq_enabled || l.target.board != b) continue;
    if (l.target.board_link()) {
      board_links = true;
      continue;
    }
    const int address = LibraryAddress(l.target);
    bool listed = false;
    for (int i = 0; i < watch.poll_count; ++i) listed = listed || watch.poll_address[i] == address;
    if (!listed) watch.poll_address[watch.poll_count++] = address;
  }
  // A change during the look makes the poll due again.
  watch.poll_devices = board.poll_due && watch.poll_count > 0;
  if (watch.poll_devices) board.poll_due = false;
  board.owner = kWatcher;
  lock.unlock();
  RunBusCall(watch);
  struct Notice {
    std::shared_ptr<Connection> conn;
    u8 handle[40];
    u32 handle_size;
  };
  Notice notices[kMaxLinks];
  int notice_count = 0;
  lock.lock();
  board.owner = 0;
  if (!watch.srq_asserted) {
    board.poll_due = true;  // the next rise is a request to look for
    board.board_notice_due = true;
  }
  const bool tell_board_links = watch.srq_asserted && board_links && board.board_notice_due;
  if (tell_board_links) board.board_notice_due = false;
  for (Link& l : g_links) {
    if (l.id == 0 || !l.srq_enabled || l.target.board != b || notice_count == kMaxLinks) continue;
    bool requested = tell_board_links && l.target.board_link();
    for (int i = 0; i < watch.poll_count && !requested && !l.target.board_link(); ++i) {
      if (watch.poll_answer[i] < 0 || watch.poll_address[i] != LibraryAddress(l.target)) continue;
      l.request_poll = watch.poll_answer[i];
      requested = true;
    }
    if (!requested) continue;
    Notice& n = notices[notice_count++];
    n.conn = l.conn_ref.lock();
    std::memcpy(n.handle, l.handle, l.handle_size);
    n.handle_size = l.handle_size;
  }
  g_changed.notify_all();
  lock.unlock();
  for (int i = 0; i < notice_count; ++i) {
    if (notices[i].conn) SendServiceRequest(notices[i].conn.get(), notices[i].handle, notices[i].handle_size);
    notices[i].conn.reset();
  }
  lock.lock();
}

// The next request the worker of board b sees: a call, or a look for service requests.
void Worker(int b) {
  ieee488_boardselect(b);
  {
    BusCall probe;
    probe.op = BusOp::kProbe;
    probe.target.board = b;
    RunBusCall(probe);
    std::lock_guard<std::mutex> guard(g_mutex);
    g_boards[b].known = probe.error == kErrNone;
    g_boards[b].call_done = true;  // the start-up probe is done
    g_boards[b].done.notify_all();
  }
  Board& board = g_boards[b];
  BusCall watch;
  watch.op = BusOp::kSrqCheck;
  watch.target.board = b;
  auto next_look = Clock::now();
  std::unique_lock<std::mutex> lock(g_mutex);
  for (;;) {
    if (board.call != nullptr && !board.call_done) {
      BusCall* call = board.call;
      lock.unlock();
      RunBusCall(*call);
      lock.lock();
      board.call_done = true;
      board.done.notify_all();
      continue;
    }
    if (board.srq_links == 0) {
      board.work.wait(lock);
      next_look = Clock::now() + kSrqPollPeriod;
      continue;
    }
    if (board.owner != 0) {
      board.work.wait(lock);  // another's call is ending
      continue;
    }
    if (Clock::now() < next_look) {
      board.work.wait_until(lock, next_look);
      continue;
    }
    next_look = Clock::now() + kSrqPollPeriod;
    LookForRequests(lock, b, watch);
  }
}

// Cuts the running library wait of a call when its cut is due.
void Control() {
  std::unique_lock<std::mutex> lock(g_mutex);
  for (;;) {
    Clock::time_point next = Clock::time_point::max();
    const auto now = Clock::now();
    for (int b = 0; b < kBoards; ++b) {
      Board& board = g_boards[b];
      if (!board.cut_due) continue;
      if (now < board.cut_at) {
        next = std::min(next, board.cut_at);
        continue;
      }
      if (board.call_number != board.cut_call || board.call_done || board.owner == 0 || board.call == nullptr) {
        board.cut_due = false;
        continue;
      }
      const Clock::time_point chunk_due{std::chrono::duration_cast<Clock::duration>(
          std::chrono::nanoseconds(std::atomic_ref<std::int64_t>(board.call->chunk_due_ns).load()))};
      if (chunk_due + kAbortGrace > now) {
        board.cut_at = chunk_due + kAbortGrace;  // a moving chunk ends first
        next = std::min(next, board.cut_at);
        continue;
      }
      board.cut_due = false;
      ieee488_boardselect(b);
      CutLibraryWait();
    }
    if (next == Clock::time_point::max()) {
      g_control.wait(lock);
    } else {
      g_control.wait_until(lock, next);
    }
  }
}

void FreeLink(Link& l) {
  if (l.srq_enabled) {
    --g_boards[l.target.board].srq_links;
    g_boards[l.target.board].work.notify_one();
  }
  l.id = 0;
  l.conn = nullptr;
  l.conn_ref.reset();
  l.locked = false;
  l.in_call = false;
  l.aborted = false;
  l.srq_enabled = false;
  l.handle_size = 0;
  l.request_poll = -1;
  g_changed.notify_all();
}

}  // namespace

void StartWorkers() {
  for (int b = 0; b < kBoards; ++b) {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_boards[b].call_done = false;
    std::thread(Worker, b).detach();
    g_boards[b].done.wait(lock, [b] { return g_boards[b].call_done; });
  }
  std::thread(Control).detach();
}

void StopWorkers() {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_state.stopping = true;
  for (Link& l : g_links) {
    if (l.id != 0) Abort(l);
  }
  g_changed.notify_all();
  for (Board& board : g_boards) board.work.notify_one();
  // Every call ends within a chunk, a slice of a wait for a board, or the
  // cut of its library wait; none keeps its board as the process ends.
  g_changed.wait(lock, [] {
    for (const Board& board : g_boards) {
      if (board.owner != 0) return false;
    }
    return true;
  });
  // Kept locked: no call starts before the process ends.
  lock.release();
}

bool BoardKnown(int board) {
  std::lock_guard<std::mutex> guard(g_mutex);
  return board >= 0 && board < kBoards && g_boards[board].known;
}

i32 CreateLink(const std::shared_ptr<Connection>& conn, const std::string& name, bool lock_device, u32 lock_timeout_ms,
               i32* link_id) {
  *link_id = 0;
  Target target;
  if (!ParseDeviceName(name, &target)) return kErrNotAccessible;
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!g_boards[target.board].known) return kErrNotAccessible;
  if (conn->lost) return kErrAbort;
  int own = 0;
  int from_address = 0;
  Link* free_slot = nullptr;
  for (Link& l : g_links) {
    if (l.id == 0 && free_slot == nullptr) free_slot = &l;
    if (l.id != 0 && l.conn == conn.get()) ++own;
    if (l.id != 0 && l.conn->peer.s_addr == conn->peer.s_addr) ++from_address;
  }
  if (free_slot == nullptr || own >= kMaxLinksPerClient || from_address >= kMaxLinksPerAddress) return kErrNoResources;
  Link& link = *free_slot;
  link.id = NewLinkId();
  link.conn = conn.get();
  link.conn_ref = conn;
  link.target = target;
  if (lock_device) {
    link.in_call = true;  // the wait for the lock ends by an abort too
    const i32 error = WaitForLocks(lock, link, kFlagWaitLock, lock_timeout_ms);
    link.in_call = false;
    if (error != kErrNone || conn->lost) {
      FreeLink(link);
      return error != kErrNone ? error : kErrAbort;
    }
    link.locked = true;
  }
  *link_id = link.id;
  return kErrNone;
}

i32 DestroyLink(Connection* conn, i32 link_id) {
  std::lock_guard<std::mutex> guard(g_mutex);
  Link* l = FindOwn(conn, link_id);
  if (l == nullptr) return kErrInvalidLink;
  FreeLink(*l);
  return kErrNone;
}

i32 LinkTarget(Connection* conn, i32 link_id, Target* target) {
  std::lock_guard<std::mutex> guard(g_mutex);
  Link* l = FindOwn(conn, link_id);
  if (l == nullptr) return kErrInvalidLink;
  *target = l->target;
  return kErrNone;
}

i32 RunLinkCall(Connection* conn, i32 link_id, i32 flags, u32 lock_timeout_ms, BusCall* call) {
  std::unique_lock<std::mutex> lock(g_mutex);
  Link* l = FindOwn(conn, link_id);
  if (l == nullptr) return kErrInvalidLink;
  if (conn->lost) return kErrAbort;
  Link& link = *l;
  link.in_call = true;
  link.aborted = false;
  call->target = link.target;
  call->aborted = &link.aborted;
  const int b = link.target.board;
  Board& board = g_boards[b];
  // The io time-out runs from when the link's locks let it go on: the wait
  // for the board and the operation itself.
  i32 error = WaitForLocks(lock, link, flags, lock_timeout_ms);
  call->deadline = Deadline(call->io_timeout_ms, g_settings.max_io_timeout_ms);
  while (error == kErrNone && board.owner != 0) {
    // The board runs another link's call: wait for it within the io time-out.
    if (link.aborted) {
      error = kErrAbort;
      break;
    }
    if (g_changed.wait_until(lock, call->deadline) == std::cv_status::timeout && board.owner != 0) {
      error = kErrIoTimeout;
      break;
    }
    error = WaitForLocks(lock, link, flags, lock_timeout_ms);
  }
  if (error == kErrNone && g_state.stopping) error = kErrNotAccessible;
  if (error == kErrNone && link.aborted) error = kErrAbort;
  if (error == kErrNone) {
    RunOnWorker(lock, b, link.id, call);
    error = call->error;
    // The client may have made its device ready to ask for service.
    if (RequestsEnabledFor(link.target)) board.poll_due = true;
  }
  link.in_call = false;
  link.aborted = false;
  return error;
}

i32 LockLink(Connection* conn, i32 link_id, i32 flags, u32 lock_timeout_ms) {
  std::unique_lock<std::mutex> lock(g_mutex);
  Link* l = FindOwn(conn, link_id);
  if (l == nullptr) return kErrInvalidLink;
  if (conn->lost) return kErrAbort;
  if (l->locked) return kErrLockedByOther;  // a link holds one lock, and this one holds it
  l->in_call = true;
  l->aborted = false;
  i32 error = WaitForLocks(lock, *l, flags, lock_timeout_ms);
  if (error == kErrNone && conn->lost) error = kErrAbort;
  l->in_call = false;
  l->aborted = false;
  if (error == kErrNone) l->locked = true;
  return error;
}

i32 UnlockLink(Connection* conn, i32 link_id) {
  std::lock_guard<std::mutex> guard(g_mutex);
  Link* l = FindOwn(conn, link_id);
  if (l == nullptr) return kErrInvalidLink;
  if (!l->locked) return kErrNoLock;
  l->locked = false;
  g_changed.notify_all();
  return kErrNone;
}

i32 EnableSrq(Connection* conn, i32 link_id, bool enable, const u8* handle, u32 handle_size) {
  std::lock_guard<std::mutex> guard(g_mutex);
  Link* l = FindOwn(conn, link_id);
  if (l == nullptr) return kErrInvalidLink;
  if (handle_size > sizeof l->handle) return kErrParameter;
  Board& board = g_boards[l->target.board];
  if (enable != l->srq_enabled) board.srq_links += enable ? 1 : -1;
  l->srq_enabled = enable;
  if (enable) {
    std::memcpy(l->handle, handle, handle_size);
    l->handle_size = handle_size;
    // A line already asserted is a request this link has not heard of.
    if (l->target.board_link()) {
      board.board_notice_due = true;
    } else {
      board.poll_due = true;
    }
  }
  board.work.notify_one();
  return kErrNone;
}

bool TakeRequestPoll(Connection* conn, i32 link_id, u8* stb) {
  std::lock_guard<std::mutex> guard(g_mutex);
  Link* l = FindOwn(conn, link_id);
  if (l == nullptr || l->request_poll < 0) return false;
  *stb = static_cast<u8>(l->request_poll);
  l->request_poll = -1;
  return true;
}

i32 AbortLink(const in_addr& from, i32 link_id) {
  std::lock_guard<std::mutex> guard(g_mutex);
  Link* l = Find(link_id);
  // Only the link's own client's machine may end its calls.
  if (l == nullptr || l->conn->peer.s_addr != from.s_addr) return kErrInvalidLink;
  Abort(*l);
  return kErrNone;
}

void RestartLinkIds() {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (const Link& l : g_links) {
    if (l.id != 0) return;
  }
  g_next_id = 1;
}

void ConnectionLost(Connection* conn) {
  std::lock_guard<std::mutex> guard(g_mutex);
  conn->lost = true;
  for (Link& l : g_links) {
    if (l.id == 0 || l.conn != conn) continue;
    l.locked = false;
    Abort(l);
  }
  g_changed.notify_all();
}

void DropConnection(Connection* conn) {
  std::lock_guard<std::mutex> guard(g_mutex);
  for (Link& l : g_links) {
    if (l.id != 0 && l.conn == conn) FreeLink(l);
  }
}

namespace {

std::string LowerCase(const std::string& text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

// gpibN[,ADDR[,SEC]] alone (inst0 is no such name).
bool ParseBoardName(const std::string& name, Target* target) {
  if (name.compare(0, 4, "gpib") != 0) return false;
  // gpibN[,ADDR[,SEC]]: small decimal numbers only.
  int fields[3] = {-1, -1, -1};
  int count = 0;
  size_t i = 4;
  while (count < 3) {
    if (i >= name.size() || name[i] < '0' || name[i] > '9') return false;
    int v = 0;
    int digits = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
      v = v * 10 + (name[i++] - '0');
      if (++digits > 2) return false;
    }
    fields[count++] = v;
    if (i == name.size()) break;
    if (name[i++] != ',') return false;
    if (count == 3) return false;
  }
  if (fields[0] >= kBoards || fields[1] > kMaxAddress || fields[2] > kMaxAddress) return false;
  target->board = fields[0];
  target->primary = fields[1];
  target->secondary = fields[2];
  return true;
}

}  // namespace

// inst0 stands for a gpib name, never for itself or another inst0.
bool ParseDeviceName(const std::string& given, Target* target) {
  const std::string name = LowerCase(given);
  if (name == "inst0") return ParseBoardName(LowerCase(g_settings.inst0), target);
  return ParseBoardName(name, target);
}

}  // namespace gpbus::vxi11
