/*
 * Moves frames over sockets with sendmsg and recvmsg, carrying descriptors as SCM_RIGHTS, and lays
 * them out in byte strings. Writer and Reader give the field encoding: native-order 64-bit words,
 * doubles by their bits, and strings as a length word then bytes. Each message has an
 * encode/decode pair built on them. Every decoder reads all its fields first, since Reader fails
 * stickily, then checks ok or done and the limits once.
 */
#include "probewire/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace vesk::probewire {

namespace {

// Two native-order 32-bit words, 8 bytes, with no byte swapping, so both ends must share the
// machine's byte order.
struct Header {
  uint32_t type;
  uint32_t length;
};

Status writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE rather than SIGPIPE. A zero return is treated as
    // failure too.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Status::Fail(std::string("send: ") + std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Status::Ok();
}

Status readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Status::Fail(std::string("receive: ") + std::strerror(errno));
    // A zero read is the peer's end of file, in the middle of a frame.
    if (r == 0) return Status::Fail("peer closed");
    p += r;
    n -= static_cast<size_t>(r);
  }
  return Status::Ok();
}

void closeAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

Status sendFrame(int sock, Type type, std::string_view payload, const std::vector<int>& fds) {
  if (payload.size() > kMaxFramePayload || fds.size() > kMaxFdsPerFrame)
    return Status::Fail("frame too large");
  Header h{static_cast<uint32_t>(type), static_cast<uint32_t>(payload.size())};
  // Header and payload in one call: the receiver wakes once for the whole frame.
  iovec iov[2] = {{&h, sizeof h}, {const_cast<char*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  // An empty payload sends the header alone.
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame)] = {};
  if (!fds.empty()) {
    msg.msg_control = control;
    // The control length matches the actual descriptor count, not the buffer's maximum.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  ssize_t w;
  do {
    w = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return Status::Fail(std::string("send: ") + std::strerror(errno));
  // The descriptors go with the first sendmsg only. A short send is finished by writeAll: with a
  // 100-byte payload, a return of 5 leaves 3 header bytes then all 100, and a return of 20 resumes
  // the payload at offset 12.
  size_t sent = static_cast<size_t>(w);
  if (sent < sizeof h) {
    if (Status st = writeAll(sock, reinterpret_cast<const char*>(&h) + sent, sizeof h - sent);
        !st.ok())
      return st;
    sent = sizeof h;
  }
  return writeAll(sock, payload.data() + (sent - sizeof h), payload.size() - (sent - sizeof h));
}

Result<Frame> recvFrame(int sock, size_t maxPayload) {
  using R = Result<Frame>;
  Header h{};
  iovec iov{&h, sizeof h};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerFrame)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t r;
  do {
    // Only the header is asked for here, so the descriptors arrive with it. MSG_CMSG_CLOEXEC marks
    // them close-on-exec on arrival.
    r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  Frame f;
  // Descriptors are gathered before any check so that every failure path below closes them through
  // fail.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The count is the control message's data length in ints, e.g. CMSG_LEN(0)+8 gives 2.
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      f.fds.push_back(fd);
    }
  }
  auto fail = [&](const std::string& why) {
    closeAll(f.fds);
    return R::Fail(why);
  };
  if (r < 0) return fail(std::string("receive: ") + std::strerror(errno));
  if (r == 0) return fail("peer closed");
  // A truncated control buffer means more descriptors were sent than kMaxFdsPerFrame.
  if ((msg.msg_flags & MSG_CTRUNC) != 0) return fail("too many descriptors in a frame");
  if (static_cast<size_t>(r) < sizeof h) {
    if (Status st = readAll(sock, reinterpret_cast<char*>(&h) + r, sizeof h - r); !st.ok())
      return fail(st.error());
  }
  // The length is checked before resize, so a peer cannot make this allocate more than maxPayload.
  if (h.length > maxPayload) return fail("frame of " + std::to_string(h.length) + " bytes");
  // The type is passed on unchecked; callers act only on the values they expect.
  f.type = static_cast<Type>(h.type);
  f.payload.resize(h.length);
  if (Status st = readAll(sock, f.payload.data(), h.length); !st.ok()) return fail(st.error());
  return f;
}

namespace {

void appendHeader(std::string& out, Type type, size_t payloadSize) {
  const Header h{static_cast<uint32_t>(type), static_cast<uint32_t>(payloadSize)};
  out.append(reinterpret_cast<const char*>(&h), sizeof h);
}

}  // namespace

std::string frameBytes(Type type, std::string_view payload) {
  std::string out;
  out.reserve(sizeof(Header) + payload.size());
  appendHeader(out, type, payload.size());
  out.append(payload);
  return out;
}

std::vector<Frame> splitFrames(std::string_view bytes, bool* cut) {
  std::vector<Frame> out;
  *cut = false;
  while (!bytes.empty()) {
    Header h{};
    if (bytes.size() < sizeof h) {
      *cut = true;
      break;
    }
    std::memcpy(&h, bytes.data(), sizeof h);
    // The subtraction cannot wrap because at least a header's worth is known to remain. A header
    // saying 10 with 7 bytes after it sets *cut.
    if (bytes.size() - sizeof h < h.length) {
      *cut = true;
      break;
    }
    Frame f;
    f.type = static_cast<Type>(h.type);
    f.payload.assign(bytes.substr(sizeof h, h.length));
    out.push_back(std::move(f));
    bytes.remove_prefix(sizeof h + h.length);
  }
  return out;
}

Writer& Writer::u64(uint64_t v) {
  // The bytes are copied in native order.
  out_->append(reinterpret_cast<const char*>(&v), sizeof v);
  return *this;
}

// bit_cast keeps the exact bits, NaNs included.
Writer& Writer::f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }

Writer& Writer::str(std::string_view s) {
  // "ab" is encoded as the word 2 then 'a','b', 10 bytes in all.
  u64(s.size());
  out_->append(s);
  return *this;
}

uint64_t Reader::u64() {
  uint64_t v = 0;
  // Once ok_ is false every later read returns 0 without touching the input.
  if (!ok_ || in_.size() < sizeof v) {
    ok_ = false;
    return 0;
  }
  std::memcpy(&v, in_.data(), sizeof v);
  in_.remove_prefix(sizeof v);
  return v;
}

double Reader::f64() { return std::bit_cast<double>(u64()); }

std::string_view Reader::str() {
  const uint64_t n = u64();
  // Comparing n with what is left, rather than adding offsets, cannot overflow for any 64-bit
  // count. The view points into the input, which must outlive it; the decoders copy it into
  // strings.
  if (!ok_ || n > in_.size()) {
    ok_ = false;
    return {};
  }
  std::string_view s = in_.substr(0, n);
  in_.remove_prefix(n);
  return s;
}

std::string encodeFields(const Fields& fields) {
  Writer w;
  w.u64(fields.size());
  for (const auto& [k, v] : fields) w.str(k).str(v);
  return w.bytes();
}

Result<Fields> decodeFields(std::string_view payload) {
  Reader r(payload);
  const uint64_t n = r.u64();
  // The count is capped before the loop so a damaged word cannot drive a huge loop.
  if (!r.ok() || n > 1024) return Result<Fields>::Fail("damaged result");
  Fields out;
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view k = r.str();
    std::string_view v = r.str();
    if (!r.ok()) return Result<Fields>::Fail("damaged result");
    out.emplace_back(std::string(k), std::string(v));
  }
  // done also rejects trailing bytes after the last field.
  if (!r.done()) return Result<Fields>::Fail("damaged result");
  return out;
}

std::string field(const Fields& fields, std::string_view name) {
  // The first pair with a matching name wins. A missing name and an empty value both give "".
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return "";
}

namespace {

template <typename T>
Result<T> fail() {
  return Result<T>::Fail("damaged message");
}

}  // namespace

std::string encode(const ModuleMsg& m) {
  Writer w;
  w.u64(m.low).u64(m.high).u64(m.executable ? 1 : 0).str(m.path);
  return w.bytes();
}

Result<ModuleMsg> decodeModule(std::string_view payload) {
  Reader r(payload);
  ModuleMsg m;
  m.low = r.u64();
  m.high = r.u64();
  // Any nonzero word means executable.
  m.executable = r.u64() != 0;
  m.path = std::string(r.str());
  // After a failed read the fields hold zeros, but done is false, so they are never returned.
  if (!r.done() || m.path.size() > kMaxPathBytes || m.high < m.low) return fail<ModuleMsg>();
  return m;
}

std::string encode(const SetupMsg& m) {
  Writer w;
  w.str(m.job).i64(m.pid).f64(m.seconds).i64(m.hz).i64(m.maxFrames);
  return w.bytes();
}

Result<SetupMsg> decodeSetup(std::string_view payload) {
  Reader r(payload);
  SetupMsg m;
  m.job = std::string(r.str());
  m.pid = r.i64();
  m.seconds = r.f64();
  m.hz = r.i64();
  m.maxFrames = r.i64();
  // Only the job's length is limited here; pid, hz and maxFrames pass through as read.
  if (!r.done() || m.job.size() > 64) return fail<SetupMsg>();
  return m;
}

namespace {

size_t encodedSize(const SampleReply& m) {
  // Six words: state, last, idle, failures, lastError's length and the sample count. Each sample
  // adds five words (tid, stopMs, register count, stackBase, stack length), its registers and its
  // stack. One sample with 27 registers and a 4096-byte stack is 48+256+4096 = 4400 bytes. This
  // must match encodeInto exactly, since appendFrame writes it into the header first.
  size_t n = 6 * sizeof(uint64_t) + m.lastError.size();
  for (const ThreadSample& t : m.samples)
    n += (5 + t.regs.size()) * sizeof(uint64_t) + t.stack.size();
  return n;
}

void encodeInto(std::string& out, const SampleReply& m) {
  // This Writer appends to out instead of its own string.
  Writer w(out);
  w.u64(static_cast<uint64_t>(m.state))
      .u64(m.last ? 1 : 0)
      .i64(m.idle)
      .i64(m.failures)
      .str(m.lastError);
  w.u64(m.samples.size());
  for (const ThreadSample& t : m.samples) {
    w.i64(t.tid).f64(t.stopMs).u64(t.regs.size());
    for (uint64_t v : t.regs) w.u64(v);
    w.u64(t.stackBase).str(t.stack);
  }
}

}  // namespace

std::string encode(const SampleReply& m) {
  std::string out;
  out.reserve(encodedSize(m));
  encodeInto(out, m);
  return out;
}

void appendFrame(std::string& out, const SampleReply& m) {
  const size_t size = encodedSize(m);
  // A single reserve covers header and payload, so the stack copies are not moved by regrowth.
  out.reserve(out.size() + sizeof(Header) + size);
  appendHeader(out, Type::kSample, size);
  encodeInto(out, m);
}

Result<SampleReply> decodeSampleReply(std::string_view payload) {
  Reader r(payload);
  SampleReply m;
  m.state = static_cast<TargetState>(r.u64());
  m.last = r.u64() != 0;
  m.idle = r.i64();
  m.failures = r.i64();
  m.lastError = std::string(r.str());
  const uint64_t n = r.u64();
  // The sample count is capped before any sample is read, then each sample's register count and
  // stack size.
  if (!r.ok() || n > kMaxSamplesPerRound) return fail<SampleReply>();
  for (uint64_t i = 0; i < n; ++i) {
    ThreadSample t;
    t.tid = r.i64();
    t.stopMs = r.f64();
    const uint64_t regs = r.u64();
    if (!r.ok() || regs > 64) return fail<SampleReply>();
    for (uint64_t j = 0; j < regs; ++j) t.regs.push_back(r.u64());
    t.stackBase = r.u64();
    t.stack = std::string(r.str());
    if (!r.ok() || t.stack.size() > kMaxStackCopy) return fail<SampleReply>();
    m.samples.push_back(std::move(t));
  }
  if (!r.done()) return fail<SampleReply>();
  return m;
}

std::string encode(const std::vector<TaskState>& m) {
  Writer w;
  w.u64(m.size());
  // The char goes through unsigned char so that a negative char is not sign-extended. The
  // decoder's cast back to char restores it.
  for (const TaskState& t : m) w.i64(t.tid).i64(t.nsTid).u64(static_cast<unsigned char>(t.state));
  return w.bytes();
}

Result<std::vector<TaskState>> decodeTaskStates(std::string_view payload) {
  Reader r(payload);
  const uint64_t n = r.u64();
  // The count is capped at 65536 before the loop.
  if (!r.ok() || n > 65536) return fail<std::vector<TaskState>>();
  std::vector<TaskState> out;
  for (uint64_t i = 0; i < n; ++i) {
    TaskState t;
    t.tid = r.i64();
    t.nsTid = r.i64();
    t.state = static_cast<char>(r.u64());
    out.push_back(t);
  }
  if (!r.done()) return fail<std::vector<TaskState>>();
  return out;
}

}  // namespace vesk::probewire
