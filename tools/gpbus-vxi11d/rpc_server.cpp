// The RPC side: each connection's record stream (libtirpc's record
// marking and call and reply messages, rpcgen's argument and result
// routines from vxi11.x), the core and abort programs' procedures, and the
// interrupt channel back to a client.
#include "rpc_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vxi11.h"

namespace gpbus::vxi11 {
namespace {

constexpr int kWriteWaitMs = 10000;

// An XDR routine as libtirpc's calls take it.
template <typename F>
xdrproc_t Proc(F* routine) {
  return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}  // a client that takes no reply for this long is gone

// Where a stream's bytes come from: a socket, or memory (the fuzzer).
struct Stream {
  int fd = -1;
  const u8* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool eof = false;
  Connection* conn = nullptr;
  RecordScan scan;
};

// The time by which the stream's next bytes must come: the first record's
// end from the connection's start, a record's from its first byte; none
// between two records of a connection that has completed one.
bool NextByteDue(const Stream& s, Clock::time_point* due) {
  const auto bound = std::chrono::milliseconds(g_settings.record_time_ms);
  if (s.scan.records == 0) {
    *due = s.conn->accepted + bound;
    return true;
  }
  if (!s.scan.in_record) return false;
  *due = s.scan.record_started + bound;
  return true;
}

int ReadStream(void* handle, void* buffer, int length) {
  Stream* s = static_cast<Stream*>(handle);
  if (s->fd < 0) {
    const size_t n = std::min(static_cast<size_t>(length), s->size - s->pos);
    if (n == 0) {
      s->eof = true;
      return -1;
    }
    std::memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    ScanRecords(s->scan, s->data + s->pos - n, n, Clock::now());
    return static_cast<int>(n);
  }
  for (;;) {
    Clock::time_point due;
    int wait_ms = -1;
    if (NextByteDue(*s, &due)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 0x7FFFFFFF));
    }
    pollfd pfd{s->fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // a record not whole in time: the connection is closed
    const ssize_t n = read(s->fd, buffer, static_cast<size_t>(length));
    if (n > 0) {
      ScanRecords(s->scan, static_cast<const u8*>(buffer), static_cast<size_t>(n), Clock::now());
      if (s->scan.records > 0) s->conn->proven = true;
      return static_cast<int>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  s->eof = true;
  return -1;
}

int WriteStream(void* handle, void* buffer, int length) {
  Stream* s = static_cast<Stream*>(handle);
  if (s->fd < 0) return length;
  const char* p = static_cast<const char*>(buffer);
  int left = length;
  while (left > 0) {
    pollfd pfd{s->fd, POLLOUT, 0};
    if (poll(&pfd, 1, kWriteWaitMs) <= 0) {
      s->eof = true;
      return -1;
    }
    const ssize_t n = send(s->fd, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s->eof = true;
      return -1;
    }
    p += n;
    left -= static_cast<int>(n);
  }
  return length;
}

// A reply's outcome: the results, or one of the protocol-level refusals.
enum class Outcome {
  kResults,
  kProgramUnavailable,
  kVersionMismatch,
  kProcedureUnavailable,
  kGarbage,
  kRpcMismatch,
  kBadCredentials,
  kBadVerifier
};

bool SendReply(XDR* xdrs, u_long xid, Outcome outcome, xdrproc_t results_proc, void* results) {
  rpc_msg reply{};
  reply.rm_xid = static_cast<u_int32_t>(xid);
  reply.rm_direction = REPLY;
  if (outcome == Outcome::kRpcMismatch) {
    reply.rm_reply.rp_stat = MSG_DENIED;
    reply.rjcted_rply.rj_stat = RPC_MISMATCH;
    reply.rjcted_rply.rj_vers.low = RPC_MSG_VERSION;
    reply.rjcted_rply.rj_vers.high = RPC_MSG_VERSION;
  } else if (outcome == Outcome::kBadCredentials || outcome == Outcome::kBadVerifier) {
    reply.rm_reply.rp_stat = MSG_DENIED;
    reply.rjcted_rply.rj_stat = AUTH_ERROR;
    reply.rjcted_rply.rj_why = outcome == Outcome::kBadCredentials ? AUTH_BADCRED : AUTH_BADVERF;
  } else {
    reply.rm_reply.rp_stat = MSG_ACCEPTED;
    reply.acpted_rply.ar_verf = _null_auth;
    switch (outcome) {
      case Outcome::kResults:
        reply.acpted_rply.ar_stat = SUCCESS;
        reply.acpted_rply.ar_results.where = static_cast<caddr_t>(results);
        reply.acpted_rply.ar_results.proc = results_proc;
        break;
      case Outcome::kProgramUnavailable: reply.acpted_rply.ar_stat = PROG_UNAVAIL; break;
      case Outcome::kVersionMismatch:
        reply.acpted_rply.ar_stat = PROG_MISMATCH;
        reply.acpted_rply.ar_vers.low = 1;
        reply.acpted_rply.ar_vers.high = 1;
        break;
      case Outcome::kProcedureUnavailable: reply.acpted_rply.ar_stat = PROC_UNAVAIL; break;
      default: reply.acpted_rply.ar_stat = GARBAGE_ARGS; break;
    }
  }
  xdrs->x_op = XDR_ENCODE;
  const bool ok = xdr_replymsg(xdrs, &reply) && xdrrec_endofrecord(xdrs, TRUE);
  xdrs->x_op = XDR_DECODE;
  return ok;
}

// One decoded call's arguments and results, in the connection's buffers.
union CoreArgs {
  Create_LinkParms create;
  Device_WriteParms write;
  Device_ReadParms read;
  Device_GenericParms generic;
  Device_LockParms lock;
  Device_Link link;
  Device_EnableSrqParms srq;
  Device_DocmdParms docmd;
  Device_RemoteFunc remote;
};

union CoreResults {
  Create_LinkResp create;
  Device_WriteResp write;
  Device_ReadResp read;
  Device_ReadStbResp stb;
  Device_Error error;
  Device_DocmdResp docmd;
};

u32 IoTimeout(u_long ms) { return ms > g_settings.max_io_timeout_ms ? g_settings.max_io_timeout_ms : static_cast<u32>(ms); }
u32 LockTimeout(u_long ms) {
  return ms > g_settings.max_lock_timeout_ms ? g_settings.max_lock_timeout_ms : static_cast<u32>(ms);
}

i32 GenericCall(Connection* conn, const Device_GenericParms& p, BusOp op, BusCall* call) {
  call->op = op;
  call->io_timeout_ms = IoTimeout(p.io_timeout);
  return RunLinkCall(conn, p.lid, p.flags, LockTimeout(p.lock_timeout), call);
}

i32 CreateInterruptChannel(Connection* conn, const Device_RemoteFunc& f) {
  {
    std::lock_guard<std::mutex> guard(conn->intr_mutex);
    if (conn->intr != nullptr) return kErrChannelExists;
  }
  // Any number may come for the enum: it is read as the int XDR stored.
  int family = 0;
  static_assert(sizeof family == sizeof f.progFamily);
  std::memcpy(&family, &f.progFamily, sizeof family);
  if (family != DEVICE_TCP) return kErrNotSupported;
  if (!g_settings.interrupt_channels) return kErrNoChannel;
  // Only back to the client's own address: the gateway opens no connection elsewhere.
  if (htonl(static_cast<uint32_t>(f.hostAddr)) != conn->peer.s_addr || f.hostPort == 0) return kErrParameter;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = conn->peer;
  to.sin_port = htons(f.hostPort);
  int sock = RPC_ANYSOCK;
  // Connected outside the channel's lock: a board's worker sending a
  // request to this client never waits for a connection being made.
  CLIENT* client = clnttcp_create(&to, f.progNum, f.progVers, &sock, 0, 0);
  if (client == nullptr) return kErrNoChannel;
  timeval send_wait{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &send_wait, sizeof send_wait);
  std::lock_guard<std::mutex> guard(conn->intr_mutex);
  conn->intr = client;  // only this connection's own thread creates its channel
  return kErrNone;
}

i32 DestroyInterruptChannel(Connection* conn) {
  std::lock_guard<std::mutex> guard(conn->intr_mutex);
  if (conn->intr == nullptr) return kErrNoChannel;
  clnt_destroy(static_cast<CLIENT*>(conn->intr));
  conn->intr = nullptr;
  return kErrNone;
}

// A call's header, read field by field rather than by xdr_callmsg, which
// refuses another RPC version and a credential past MAX_AUTH_BYTES without
// telling which: those are calls with a transaction id, and get the
// protocol's refusal.
struct CallHeader {
  u_int32_t xid = 0;
  u_int32_t rpcvers = 0;
  u_int32_t prog = 0;
  u_int32_t vers = 0;
  u_int32_t proc = 0;
};

enum class HeaderRead { kCall, kNotACall, kRpcMismatch, kBadCredentials, kBadVerifier };

// One opaque_auth (credential or verifier): its flavour, then at most
// MAX_AUTH_BYTES of body into place. False when it could not be read; *too_long
// when its length is past the bound.
bool ReadAuth(XDR* xdrs, char* place, bool* too_long) {
  u_int32_t flavour = 0;
  u_int32_t length = 0;
  *too_long = false;
  if (!xdr_u_int32_t(xdrs, &flavour) || !xdr_u_int32_t(xdrs, &length)) return false;
  if (length > MAX_AUTH_BYTES) {
    *too_long = true;
    return false;
  }
  return xdr_opaque(xdrs, place, length);
}

HeaderRead ReadCallHeader(XDR* xdrs, CallHeader* h, char* credentials) {
  u_int32_t direction = 0;
  if (!xdr_u_int32_t(xdrs, &h->xid) || !xdr_u_int32_t(xdrs, &direction) || direction != CALL) {
    return HeaderRead::kNotACall;  // no call: no transaction to answer
  }
  if (!xdr_u_int32_t(xdrs, &h->rpcvers)) return HeaderRead::kNotACall;
  if (h->rpcvers != RPC_MSG_VERSION) return HeaderRead::kRpcMismatch;
  if (!xdr_u_int32_t(xdrs, &h->prog) || !xdr_u_int32_t(xdrs, &h->vers) || !xdr_u_int32_t(xdrs, &h->proc)) {
    return HeaderRead::kNotACall;
  }
  bool too_long = false;
  if (!ReadAuth(xdrs, credentials, &too_long)) return too_long ? HeaderRead::kBadCredentials : HeaderRead::kNotACall;
  if (!ReadAuth(xdrs, credentials, &too_long)) return too_long ? HeaderRead::kBadVerifier : HeaderRead::kNotACall;
  return HeaderRead::kCall;
}

// Decodes the arguments of proc into args (the opaque fields pointing into
// the connection's buffers, which the bounds in vxi11.x keep them within).
// False: no such procedure (*known false) or garbage.
bool DecodeCore(XDR* xdrs, u_long proc, CoreArgs* args, ConnectionBuffers& buffers, bool* known) {
  *known = true;
  std::memset(args, 0, sizeof *args);
  switch (proc) {
    case create_link:
      args->create.device = buffers.name;
      return xdr_Create_LinkParms(xdrs, &args->create);
    case device_write:
      args->write.data.data_val = reinterpret_cast<char*>(buffers.write.get());
      return xdr_Device_WriteParms(xdrs, &args->write);
    case device_read: return xdr_Device_ReadParms(xdrs, &args->read);
    case device_readstb:
    case device_trigger:
    case device_clear:
    case device_remote:
    case device_local: return xdr_Device_GenericParms(xdrs, &args->generic);
    case device_lock: return xdr_Device_LockParms(xdrs, &args->lock);
    case device_unlock:
    case destroy_link: return xdr_Device_Link(xdrs, &args->link);
    case device_enable_srq:
      args->srq.handle.handle_val = reinterpret_cast<char*>(buffers.handle);
      return xdr_Device_EnableSrqParms(xdrs, &args->srq);
    case device_docmd:
      args->docmd.data_in.data_in_val = reinterpret_cast<char*>(buffers.command_in);
      return xdr_Device_DocmdParms(xdrs, &args->docmd);
    case create_intr_chan: return xdr_Device_RemoteFunc(xdrs, &args->remote);
    case destroy_intr_chan: return true;
    default: *known = false; return false;
  }
}

// Runs proc; returns the results' routine.
xdrproc_t RunCore(const std::shared_ptr<Connection>& shared, u_long proc, CoreArgs& a, CoreResults* r,
                  ConnectionBuffers& buffers) {
  Connection* conn = shared.get();
  std::memset(r, 0, sizeof *r);
  BusCall call;
  switch (proc) {
    case create_link: {
      i32 lid = 0;
      r->create.error = CreateLink(shared, a.create.device, a.create.lockDevice != 0,
                                        LockTimeout(a.create.lock_timeout), &lid);
      r->create.lid = lid;
      r->create.abortPort = static_cast<u_short>(g_abort_port);
      r->create.maxRecvSize = GATEWAY_MAX_DATA;
      return Proc(xdr_Create_LinkResp);
    }
    case device_write:
      call.op = BusOp::kWrite;
      call.io_timeout_ms = IoTimeout(a.write.io_timeout);
      call.in = buffers.write.get();
      call.in_size = a.write.data.data_len;
      call.end = (a.write.flags & kFlagEnd) != 0;
      r->write.error = RunLinkCall(conn, a.write.lid, a.write.flags, LockTimeout(a.write.lock_timeout), &call);
      r->write.size = call.sent;
      return Proc(xdr_Device_WriteResp);
    case device_read:
      call.op = BusOp::kRead;
      call.io_timeout_ms = IoTimeout(a.read.io_timeout);
      call.out = buffers.read.get();
      call.out_capacity = a.read.requestSize < GATEWAY_MAX_DATA ? static_cast<u32>(a.read.requestSize) : GATEWAY_MAX_DATA;
      call.term_char = (a.read.flags & kFlagTermChar) ? static_cast<u8>(a.read.termChar) : -1;
      call.requested = a.read.requestSize;
      r->read.error = RunLinkCall(conn, a.read.lid, a.read.flags, LockTimeout(a.read.lock_timeout), &call);
      r->read.reason = call.reason;
      r->read.data.data_len = call.out_size;
      r->read.data.data_val = reinterpret_cast<char*>(buffers.read.get());
      return Proc(xdr_Device_ReadResp);
    case device_readstb: {
      u8 stb = 0;
      if (TakeRequestPoll(conn, a.generic.lid, &stb)) {
        r->stb.stb = stb;  // the poll that found the request took the byte from the device
      } else {
        r->stb.error = GenericCall(conn, a.generic, BusOp::kReadStb, &call);
        r->stb.stb = call.stb;
      }
      return Proc(xdr_Device_ReadStbResp);
    }
    case device_trigger: r->error.error = GenericCall(conn, a.generic, BusOp::kTrigger, &call); break;
    case device_clear: r->error.error = GenericCall(conn, a.generic, BusOp::kClear, &call); break;
    case device_remote: r->error.error = GenericCall(conn, a.generic, BusOp::kRemote, &call); break;
    case device_local: r->error.error = GenericCall(conn, a.generic, BusOp::kLocal, &call); break;
    case device_lock: r->error.error = LockLink(conn, a.lock.lid, a.lock.flags, LockTimeout(a.lock.lock_timeout)); break;
    case device_unlock: r->error.error = UnlockLink(conn, a.link); break;
    case device_enable_srq:
      r->error.error = EnableSrq(conn, a.srq.lid, a.srq.enable != 0, buffers.handle, a.srq.handle.handle_len);
      break;
    case device_docmd:
      call.op = BusOp::kDocmd;
      call.io_timeout_ms = IoTimeout(a.docmd.io_timeout);
      call.cmd = a.docmd.cmd;
      call.network_order = a.docmd.network_order != 0;
      call.datasize = a.docmd.datasize;
      call.in = buffers.command_in;
      call.in_size = a.docmd.data_in.data_in_len;
      call.out = buffers.command_out;
      call.out_capacity = sizeof buffers.command_out;
      r->docmd.error = RunLinkCall(conn, a.docmd.lid, a.docmd.flags, LockTimeout(a.docmd.lock_timeout), &call);
      r->docmd.data_out.data_out_len = call.out_size;
      r->docmd.data_out.data_out_val = reinterpret_cast<char*>(buffers.command_out);
      return Proc(xdr_Device_DocmdResp);
    case destroy_link: r->error.error = DestroyLink(conn, a.link); break;
    case create_intr_chan: r->error.error = CreateInterruptChannel(conn, a.remote); break;
    case destroy_intr_chan: r->error.error = DestroyInterruptChannel(conn); break;
    default: break;
  }
  return Proc(xdr_Device_Error);
}

}  // namespace

int g_abort_port = 0;

Connection::~Connection() {
  if (intr != nullptr) clnt_destroy(static_cast<CLIENT*>(intr));
}

bool SendServiceRequest(Connection* conn, const u8* handle, u32 handle_size) {
  std::lock_guard<std::mutex> guard(conn->intr_mutex);
  if (conn->intr == nullptr) return false;
  Device_SrqParms parms{};
  parms.handle.handle_len = handle_size;
  parms.handle.handle_val = reinterpret_cast<char*>(const_cast<u8*>(handle));
  // One-way: a zero wait sends the call and takes no reply.
  timeval no_wait{0, 0};
  const clnt_stat stat = clnt_call(static_cast<CLIENT*>(conn->intr), device_intr_srq,
                                   Proc(xdr_Device_SrqParms), reinterpret_cast<char*>(&parms),
                                   Proc(xdr_void), nullptr, no_wait);
  return stat == RPC_SUCCESS || stat == RPC_TIMEDOUT;
}

ConnectionBuffers::ConnectionBuffers(bool core)
    : write(core ? new u8[GATEWAY_MAX_DATA] : nullptr), read(core ? new u8[GATEWAY_MAX_DATA] : nullptr) {}

void ScanRecords(RecordScan& scan, const u8* bytes, size_t size, Clock::time_point now) {
  while (size > 0) {
    if (scan.fragment_left == 0) {
      // A fragment's mark, 4 bytes: the last fragment's has the top bit.
      if (!scan.in_record) {
        scan.in_record = true;
        scan.record_started = now;
      }
      scan.mark = scan.mark << 8 | *bytes++;
      --size;
      if (++scan.mark_bytes < 4) continue;
      scan.mark_bytes = 0;
      scan.last = (scan.mark & 0x80000000u) != 0;
      scan.fragment_left = scan.mark & 0x7FFFFFFFu;
      scan.mark = 0;
    } else {
      const u32 n = static_cast<u32>(std::min<size_t>(size, scan.fragment_left));
      bytes += n;
      size -= n;
      scan.fragment_left -= n;
    }
    if (scan.fragment_left == 0 && scan.mark_bytes == 0 && scan.last) {
      scan.last = false;
      scan.in_record = false;
      ++scan.records;
    }
  }
}

void ServeStream(const std::shared_ptr<Connection>& conn, bool abort_channel, int fd, const u8* data, size_t size,
                 ConnectionBuffers& buffers) {
  Stream stream;
  stream.fd = fd;
  stream.data = data;
  stream.size = size;
  stream.conn = conn.get();
  if (conn->accepted == Clock::time_point{}) conn->accepted = Clock::now();
  XDR xdrs;
  xdrrec_create(&xdrs, 0, 0, reinterpret_cast<caddr_t>(&stream), ReadStream, WriteStream);
  const u_long program = abort_channel ? DEVICE_ASYNC : DEVICE_CORE;
  CoreArgs args;
  CoreResults results;
  char credentials[MAX_AUTH_BYTES];  // read and not looked at: any flavour is taken
  // A client gone ends the stream: what it sent before it went is not run.
  while (!stream.eof && !conn->lost) {
    xdrs.x_op = XDR_DECODE;
    if (!xdrrec_skiprecord(&xdrs)) break;
    CallHeader call;
    Outcome outcome = Outcome::kResults;
    switch (ReadCallHeader(&xdrs, &call, credentials)) {
      case HeaderRead::kNotACall: continue;  // a record that is no call is skipped
      case HeaderRead::kRpcMismatch: outcome = Outcome::kRpcMismatch; break;
      case HeaderRead::kBadCredentials: outcome = Outcome::kBadCredentials; break;
      case HeaderRead::kBadVerifier: outcome = Outcome::kBadVerifier; break;
      case HeaderRead::kCall:
        if (call.prog != program) {
          outcome = Outcome::kProgramUnavailable;
        } else if (call.vers != 1) {
          outcome = Outcome::kVersionMismatch;
        }
        break;
    }
    const u_long xid = call.xid;
    if (outcome != Outcome::kResults) {
      if (!SendReply(&xdrs, xid, outcome, nullptr, nullptr)) break;
      continue;
    }
    const u_long proc = call.proc;
    if (proc == NULLPROC) {
      if (!SendReply(&xdrs, xid, Outcome::kResults, Proc(xdr_void), nullptr)) break;
      continue;
    }
    xdrproc_t results_proc = nullptr;
    void* result = &results;
    if (abort_channel) {
      Device_Link lid = 0;
      if (proc != device_abort) {
        outcome = Outcome::kProcedureUnavailable;
      } else if (!xdr_Device_Link(&xdrs, &lid)) {
        outcome = Outcome::kGarbage;
      } else {
        results.error.error = AbortLink(conn->peer, static_cast<i32>(lid));
        results_proc = Proc(xdr_Device_Error);
      }
    } else {
      bool known = true;
      if (!DecodeCore(&xdrs, proc, &args, buffers, &known)) {
        outcome = known ? Outcome::kGarbage : Outcome::kProcedureUnavailable;
      } else {
        results_proc = RunCore(conn, proc, args, &results, buffers);
      }
    }
    if (stream.eof) break;
    if (!SendReply(&xdrs, xid, outcome, results_proc, result)) break;
  }
  XDR_DESTROY(&xdrs);
}

}  // namespace gpbus::vxi11

// The bounds vxi11.x gives the fields are the buffers' sizes.
static_assert(sizeof(gpbus::vxi11::ConnectionBuffers::name) == GATEWAY_MAX_NAME + 1);
static_assert(sizeof(gpbus::vxi11::ConnectionBuffers::command_in) == GATEWAY_MAX_COMMAND);
static_assert(sizeof(gpbus::vxi11::ConnectionBuffers::command_out) == GATEWAY_MAX_COMMAND);
static_assert(sizeof(gpbus::vxi11::ConnectionBuffers::handle) == GATEWAY_MAX_HANDLE);
