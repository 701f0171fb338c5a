#include "server/internal/yamux/yamux.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format/format.h"
#include "base/sync/task.h"
#include "server/internal/applog/applog.h"

namespace corvanta::yamux {

namespace {

constexpr std::string_view kLogCategory = "YAMUX";

template <class... A>
void logf(std::string_view format, const A&... args) {
  applog::Warn(kLogCategory, format, args...);
}

uint32_t LoadBE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

void StoreBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

std::string Frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::span<const char> body = {}) {
  char header[kHeaderSize];
  EncodeHeader(Header{kProtoVersion, type, flags, id, length}, header);
  std::string out;
  out.reserve(kHeaderSize + body.size());
  out.append(header, kHeaderSize);
  out.append(body.data(), body.size());
  return out;
}

}  // namespace

void EncodeHeader(const Header& h, std::span<char, kHeaderSize> out) {
  out[0] = static_cast<char>(h.version);
  out[1] = static_cast<char>(h.type);
  out[2] = static_cast<char>(h.flags >> 8);
  out[3] = static_cast<char>(h.flags);
  StoreBE32(out.data() + 4, h.stream_id);
  StoreBE32(out.data() + 8, h.length);
}

base::Result<Header> DecodeHeader(std::span<const char, kHeaderSize> in) {
  Header h;
  h.version = static_cast<uint8_t>(in[0]);
  h.type = static_cast<uint8_t>(in[1]);
  if (h.version != kProtoVersion) return ErrInvalidVersion;
  if (h.type > kTypeGoAway) return ErrInvalidMsgType;
  h.flags = static_cast<uint16_t>((static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]));
  h.stream_id = LoadBE32(in.data() + 4);
  h.length = LoadBE32(in.data() + 8);
  return h;
}

Config DefaultConfig() { return Config{}; }

base::Error VerifyConfig(const Config& config) {
  if (config.accept_backlog == 0) return base::New("backlog must be positive");
  if (config.keep_alive_interval <= base::Duration(0)) return base::New("keep-alive interval must be positive");
  if (config.max_stream_window_size < kInitialStreamWindow)
    return base::New("MaxStreamWindowSize must be larger than 262144");
  if (config.clock == nullptr) return base::New("clock must be set");
  return {};
}

namespace detail {

// A deadline of one direction of a stream, driven by an alarm on the
// session's clock. Guarded by Core::mu_.
struct Deadline {
  bool expired = false;
  uint64_t gen = 0;
  base::Alarm alarm;
};

// All members are guarded by Core::mu_.
struct StreamState {
  explicit StreamState(uint32_t stream_id, uint32_t window) : id(stream_id), recv_window(window) {}
  const uint32_t id;
  bool syn_pending = false;  // opened here, not acknowledged yet
  bool closed_here = false;  // Close called: reads and writes fail
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;
  bool listed = true;  // in the session's stream map
  // Received data: frame bodies as they arrived, the first read up to off.
  std::deque<std::string> chunks;
  size_t off = 0;
  size_t buffered = 0;
  // A reader waiting with nothing buffered lends its buffer: the receiving
  // task reads frame bodies straight into it (delivered bytes so far), and
  // while it fills it (filling, outside the lock) the reader must not return.
  const void* lender = nullptr;
  std::span<char> lent;
  size_t delivered = 0;
  bool filling = false;
  uint32_t recv_window;
  uint32_t send_window = kInitialStreamWindow;
  std::condition_variable read_cv, write_cv;
  Deadline read_deadline, write_deadline;
  base::Alarm open_alarm, close_alarm;

  size_t Buffered() const { return buffered; }
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::unique_ptr<netadapter::Conn> conn, Config config, bool client)
      : config_(config),
        clock_(*config.clock),
        conn_(std::move(conn)),
        parts_writer_(dynamic_cast<netadapter::BuffersWriter*>(conn_.get())),
        local_(conn_->LocalAddr()),
        remote_(conn_->RemoteAddr()),
        client_(client),
        next_id_(client ? 1 : 2) {}

  const Config& config() const { return config_; }
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }

  void StartKeepAlive() {
    std::lock_guard lock(mu_);
    ScheduleKeepAliveLocked();
  }

  // The receiving task: reads frames until the connection ends.
  void RecvLoop() {
    base::Error err = Recv();
    bool quiet;
    {
      std::lock_guard lock(mu_);
      quiet = shutdown_ || base::Is(err, base::ErrEOF);
    }
    if (!quiet) logf("yamux: Failed to read header: %v", err);
    CloseWith(err);
  }

  // The sending task: writes queued frames in order. A stream writer that
  // finds the queue empty and the connection free writes its frame itself,
  // which spares a thread switch per frame.
  void SendLoop() {
    std::deque<std::string> batch;
    std::vector<std::string_view> parts;
    std::string joined;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        send_cv_.wait(lock, [&] { return shutdown_ || (!send_q_.empty() && !sending_); });
        if (shutdown_) return;
        batch.swap(send_q_);
        AcquireSendingLocked();
      }
      base::Error err = WriteFrames(batch, parts, joined);
      batch.clear();
      if (ReleaseSending(err)) return;
    }
  }

  // Writes `frames`: small frames are joined, large ones go alone (each
  // write is one message of a message-based carrier).
  base::Error WriteFrames(const std::deque<std::string>& frames, std::vector<std::string_view>& parts,
                          std::string& joined) {
    constexpr size_t kJoinLimit = 16 * 1024;
    for (size_t i = 0; i < frames.size();) {
      parts.assign(1, frames[i++]);
      size_t size = parts[0].size();
      while (size < kJoinLimit && i < frames.size() && size + frames[i].size() <= kJoinLimit) {
        size += frames[i].size();
        parts.push_back(frames[i++]);
      }
      if (base::Error err = WriteParts(parts, joined)) return err;
    }
    return {};
  }

  // Writes `parts` as one write of the connection: given to it apart when it
  // takes them so, else joined in `joined`.
  base::Error WriteParts(std::span<const std::string_view> parts, std::string& joined) {
    if (parts_writer_ != nullptr) return parts_writer_->WriteBuffers(parts);
    if (parts.size() == 1) return conn_->Write(parts[0]);
    joined.clear();
    for (std::string_view p : parts) joined.append(p);
    return conn_->Write(joined);
  }

  // Takes the connection for a write. A write still in progress after the
  // connection write time-out closes the session; the watchdog is armed once
  // for many writes. A stuck connection is a matter of real time: the
  // injected clock (which tests move in jumps) would see a write in progress
  // as stuck.
  void AcquireSendingLocked() {
    sending_ = true;
    write_started_ = base::RealClock().SteadyNow();
    if (!watchdog_armed_) ArmWatchdogLocked(write_started_ + config_.connection_write_timeout);
  }

  void ArmWatchdogLocked(base::Duration due) {
    watchdog_armed_ = true;
    std::weak_ptr<Core> weak = weak_from_this();
    watchdog_ = base::RealClock().Schedule(due, [weak] {
      if (auto core = weak.lock()) core->CheckWrite();
    });
  }

  void CheckWrite() {
    {
      std::lock_guard lock(mu_);
      watchdog_armed_ = false;
      if (shutdown_ || !sending_) return;
      const base::Duration due = write_started_ + config_.connection_write_timeout;
      if (base::RealClock().SteadyNow() < due) {
        ArmWatchdogLocked(due);
        return;
      }
    }
    logf("yamux: connection write timed out");
    CloseWith(ErrConnectionWriteTimeout);
  }

  // Gives the connection back after a write; true when the write failed and
  // the session is closed.
  bool ReleaseSending(const base::Error& err) {
    bool quiet;
    {
      std::lock_guard lock(mu_);
      sending_ = false;
      drained_cv_.notify_all();
      if (!send_q_.empty()) send_cv_.notify_one();
      quiet = shutdown_;
    }
    if (!err) return false;
    if (!quiet) logf("yamux: Failed to write frame: %v", err);
    CloseWith(err);
    return true;
  }

  // Ends the session with `why` (null for a plain Close).
  void CloseWith(base::Error why) {
    std::map<uint32_t, std::shared_ptr<StreamState>> streams;
    {
      std::lock_guard lock(mu_);
      if (shutdown_) return;
      shutdown_ = true;
      shutdown_err_ = std::move(why);
      streams.swap(streams_);
      for (auto& [id, s] : streams) {
        s->listed = false;
        s->open_alarm.Stop();
        s->close_alarm.Stop();
        s->read_cv.notify_all();
        s->write_cv.notify_all();
      }
      for (auto& [id, p] : pings_) p.timeout.Stop();
      keep_alive_.Stop();
      watchdog_.Stop();
      accept_cv_.notify_all();
      send_cv_.notify_all();
      drained_cv_.notify_all();
      ping_cv_.notify_all();
    }
    (void)conn_->Close();
    closed_.Fire();
  }

  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return shutdown_;
  }
  base::Signal CloseChan() const { return closed_; }
  base::Error CloseError() const {
    std::lock_guard lock(mu_);
    return shutdown_err_;
  }
  size_t NumStreams() const {
    std::lock_guard lock(mu_);
    return streams_.size();
  }

  base::Result<std::shared_ptr<StreamState>> Open() {
    std::lock_guard lock(mu_);
    if (shutdown_) return ErrSessionShutdown;
    if (remote_goaway_) return ErrRemoteGoAway;
    if (ids_exhausted_) return ErrStreamsExhausted;
    const uint32_t id = next_id_;
    if (id > std::numeric_limits<uint32_t>::max() - 2) ids_exhausted_ = true;
    next_id_ = id + 2;
    auto s = std::make_shared<StreamState>(id, config_.max_stream_window_size);
    s->syn_pending = true;
    streams_.emplace(id, s);
    EnqueueLocked(Frame(kTypeWindowUpdate, kFlagSYN, id, config_.max_stream_window_size - kInitialStreamWindow));
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<StreamState> weak_s = s;
    s->open_alarm = clock_.Schedule(clock_.SteadyNow() + config_.stream_open_timeout, [weak, weak_s] {
      auto core = weak.lock();
      auto st = weak_s.lock();
      if (!core || !st) return;
      {
        std::lock_guard lock(core->mu_);
        if (!st->syn_pending || !st->listed) return;
      }
      logf("yamux: aborted stream open (destination=%s): %v", core->remote_, ErrStreamOpenTimeout);
      core->CloseWith(ErrStreamOpenTimeout);
    });
    return s;
  }

  base::Result<std::shared_ptr<StreamState>> Accept() {
    std::unique_lock lock(mu_);
    accept_cv_.wait(lock, [&] { return shutdown_ || !accept_q_.empty(); });
    if (shutdown_) return ErrSessionShutdown;
    std::shared_ptr<StreamState> s = accept_q_.front();
    accept_q_.pop_front();
    if (!s->reset && !s->local_fin)
      EnqueueLocked(Frame(kTypeWindowUpdate, kFlagACK, s->id, config_.max_stream_window_size - kInitialStreamWindow));
    return s;
  }

  base::Result<base::Duration> Ping() {
    std::unique_lock lock(mu_);
    if (shutdown_) return ErrSessionShutdown;
    const uint32_t id = next_ping_++;
    PingWait& p = pings_[id];
    const base::Duration start = clock_.SteadyNow();
    std::weak_ptr<Core> weak = weak_from_this();
    p.timeout = clock_.Schedule(start + config_.connection_write_timeout, [weak, id] {
      if (auto core = weak.lock()) {
        std::lock_guard lock(core->mu_);
        auto it = core->pings_.find(id);
        if (it != core->pings_.end()) it->second.timed_out = true;
        core->ping_cv_.notify_all();
      }
    });
    EnqueueLocked(Frame(kTypePing, kFlagSYN, 0, id));
    ping_cv_.wait(lock, [&] {
      auto it = pings_.find(id);
      return shutdown_ || it->second.answered || it->second.timed_out;
    });
    auto it = pings_.find(id);
    const bool answered = it->second.answered;
    it->second.timeout.Stop();
    pings_.erase(it);
    if (answered) return clock_.SteadyNow() - start;
    if (shutdown_) return ErrSessionShutdown;
    return netadapter::ErrTimeout;
  }

  base::Error GoAway() {
    std::lock_guard lock(mu_);
    if (shutdown_) return ErrSessionShutdown;
    local_goaway_ = true;
    EnqueueLocked(Frame(kTypeGoAway, 0, 0, kGoAwayNormal));
    return {};
  }

  // Stream operations.

  base::Result<size_t> Read(StreamState& s, std::span<char> out) {
    std::unique_lock lock(mu_);
    const char token = 0;  // tells this reader's loan from another's
    for (;;) {
      if (s.filling) {
        s.read_cv.wait(lock);
        continue;
      }
      size_t n = 0;
      if (s.lender == &token) {
        n = s.delivered;
        s.lender = nullptr;
        s.lent = {};
        s.delivered = 0;
      }
      if (s.closed_here) return netadapter::ErrClosedConn;
      // Bodies read into the loan came before any buffered ones.
      if (s.Buffered() > 0) n += CopyOutLocked(s, out.subspan(n));
      if (n > 0) {
        std::string update = WindowUpdateLocked(s);
        if (update.empty()) return n;
        if (sending_ || !send_q_.empty()) {
          EnqueueLocked(std::move(update));
          return n;
        }
        // The window goes back at once: a single stream's rate is its
        // window per round trip.
        AcquireSendingLocked();
        lock.unlock();
        (void)ReleaseSending(conn_->Write(update));
        return n;
      }
      if (s.reset) return ErrStreamReset;
      if (s.remote_fin) return base::ErrEOF;
      if (shutdown_) return ErrSessionShutdown;
      if (s.read_deadline.expired) return netadapter::ErrTimeout;
      if (out.empty()) return size_t{0};
      if (s.lender == nullptr) {
        s.lender = &token;
        s.lent = out;
      }
      s.read_cv.wait(lock);
    }
  }

  // Moves buffered bytes into `out`.
  size_t CopyOutLocked(StreamState& s, std::span<char> out) {
    size_t n = 0;
    while (n < out.size() && !s.chunks.empty()) {
      std::string& c = s.chunks.front();
      const size_t k = std::min(out.size() - n, c.size() - s.off);
      std::memcpy(out.data() + n, c.data() + s.off, k);
      n += k;
      s.off += k;
      if (s.off == c.size()) {
        RecycleLocked(std::move(c));
        s.chunks.pop_front();
        s.off = 0;
      }
    }
    s.buffered -= n;
    return n;
  }

  base::Error Write(StreamState& s, std::span<const char> data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      if (s.closed_here) return netadapter::ErrClosedConn;
      if (s.local_fin) return ErrStreamClosed;
      if (s.reset) return ErrStreamReset;
      if (shutdown_) return ErrSessionShutdown;
      if (s.write_deadline.expired) return netadapter::ErrTimeout;
      if (s.send_window == 0) {
        s.write_cv.wait(lock);
        continue;
      }
      const size_t n = std::min<size_t>(s.send_window, data.size());
      s.send_window -= static_cast<uint32_t>(n);
      const std::span<const char> body = data.first(n);
      data = data.subspan(n);
      if (sending_ || !send_q_.empty()) {
        EnqueueLocked(Frame(kTypeData, 0, s.id, static_cast<uint32_t>(n), body));
        continue;
      }
      // The connection is free: header and body go out from here, the body
      // straight from the caller's buffer.
      AcquireSendingLocked();
      lock.unlock();
      char header[kHeaderSize];
      EncodeHeader(Header{kProtoVersion, kTypeData, 0, s.id, static_cast<uint32_t>(n)}, header);
      const std::string_view parts[] = {{header, kHeaderSize}, {body.data(), body.size()}};
      base::Error err = WriteParts(parts, direct_joined_);
      if (ReleaseSending(err)) return err;
      lock.lock();
    }
    return {};
  }

  // Sends FIN; with `whole` also ends this side's reading.
  base::Error CloseStream(const std::shared_ptr<StreamState>& s, bool whole) {
    std::lock_guard lock(mu_);
    if (whole && !s->closed_here) {
      s->closed_here = true;
      DropChunksLocked(*s);
      s->read_cv.notify_all();
      s->write_cv.notify_all();
    }
    if (s->local_fin || s->reset || !s->listed) return {};
    s->local_fin = true;
    s->write_cv.notify_all();
    EnqueueLocked(Frame(kTypeWindowUpdate, kFlagFIN, s->id, 0));
    if (s->remote_fin) {
      UnlistLocked(*s);
      return {};
    }
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<StreamState> weak_s = s;
    s->close_alarm = clock_.Schedule(clock_.SteadyNow() + config_.stream_close_timeout, [weak, weak_s] {
      auto core = weak.lock();
      auto st = weak_s.lock();
      if (!core || !st) return;
      std::lock_guard lock(core->mu_);
      if (!st->listed || core->shutdown_) return;
      st->reset = true;
      core->EnqueueLocked(Frame(kTypeWindowUpdate, kFlagRST, st->id, 0));
      core->UnlistLocked(*st);
    });
    return {};
  }

  void SetDeadline(const std::shared_ptr<StreamState>& s, bool read, base::Time t) {
    std::lock_guard lock(mu_);
    Deadline& d = read ? s->read_deadline : s->write_deadline;
    std::condition_variable& cv = read ? s->read_cv : s->write_cv;
    ++d.gen;
    d.alarm.Stop();
    d.expired = false;
    if (t.IsZero()) return;
    const base::Duration left = t.Sub(clock_.Now());
    if (left <= base::Duration(0)) {
      d.expired = true;
      cv.notify_all();
      return;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<StreamState> weak_s = s;
    const uint64_t gen = d.gen;
    d.alarm = clock_.Schedule(clock_.SteadyNow() + left, [weak, weak_s, gen, read] {
      auto core = weak.lock();
      auto st = weak_s.lock();
      if (!core || !st) return;
      std::lock_guard lock(core->mu_);
      Deadline& dl = read ? st->read_deadline : st->write_deadline;
      if (dl.gen != gen) return;
      dl.expired = true;
      (read ? st->read_cv : st->write_cv).notify_all();
    });
  }

  void Forget(StreamState& s) {
    std::lock_guard lock(mu_);
    s.read_deadline.alarm.Stop();
    s.write_deadline.alarm.Stop();
  }

 private:
  struct PingWait {
    bool answered = false;
    bool timed_out = false;
    bool keep_alive = false;
    base::Alarm timeout;
  };

  void EnqueueLocked(std::string frame) {
    if (shutdown_) return;
    send_q_.push_back(std::move(frame));
    send_cv_.notify_one();
  }

  void UnlistLocked(StreamState& s) {
    if (!s.listed) return;
    s.listed = false;
    s.open_alarm.Stop();
    s.close_alarm.Stop();
    streams_.erase(s.id);
    s.read_cv.notify_all();
    s.write_cv.notify_all();
  }

  // Keeps a consumed body's buffer for a later frame; a few suffice, since
  // what is buffered is bounded by the streams' windows anyway.
  void RecycleLocked(std::string&& b) {
    constexpr size_t kSpares = 4;
    if (spare_.size() < kSpares && b.capacity() <= config_.max_stream_window_size) spare_.push_back(std::move(b));
  }

  void DropChunksLocked(StreamState& s) {
    for (std::string& c : s.chunks) RecycleLocked(std::move(c));
    s.chunks.clear();
    s.off = 0;
    s.buffered = 0;
  }

  // The frame that returns window to the peer once half of it is free
  // again; empty before that.
  std::string WindowUpdateLocked(StreamState& s) {
    if (s.remote_fin || s.reset || !s.listed || shutdown_) return {};
    const uint32_t max = config_.max_stream_window_size;
    const size_t buffered = s.Buffered();
    if (buffered >= max) return {};
    const uint32_t free = max - static_cast<uint32_t>(buffered);
    if (free <= s.recv_window) return {};
    const uint32_t delta = free - s.recv_window;
    if (delta < max / 2) return {};
    s.recv_window += delta;
    return Frame(kTypeWindowUpdate, 0, s.id, delta);
  }

  void ScheduleKeepAliveLocked() {
    if (!config_.enable_keep_alive || shutdown_) return;
    std::weak_ptr<Core> weak = weak_from_this();
    keep_alive_ = clock_.Schedule(clock_.SteadyNow() + config_.keep_alive_interval, [weak] {
      if (auto core = weak.lock()) core->KeepAlive();
    });
  }

  void KeepAlive() {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    const uint32_t id = next_ping_++;
    PingWait& p = pings_[id];
    p.keep_alive = true;
    std::weak_ptr<Core> weak = weak_from_this();
    p.timeout = clock_.Schedule(clock_.SteadyNow() + config_.connection_write_timeout, [weak, id] {
      auto core = weak.lock();
      if (!core) return;
      {
        std::lock_guard lock(core->mu_);
        if (core->pings_.erase(id) == 0) return;
      }
      logf("yamux: keepalive failed: %v", ErrKeepAliveTimeout);
      core->CloseWith(ErrKeepAliveTimeout);
    });
    EnqueueLocked(Frame(kTypePing, kFlagSYN, 0, id));
    ScheduleKeepAliveLocked();
  }

  // Reads exactly `n` bytes from the connection: short reads through a
  // small buffer (frame headers come in runs), long ones straight into `out`
  // (a header's read takes at most a buffer's worth of the body after it).
  base::Error ReadFull(char* out, size_t n) {
    while (n > 0) {
      if (rpos_ == rlen_) {
        if (n >= sizeof(rbuf_)) {
          base::Result<size_t> got = conn_->Read(std::span<char>(out, n));
          if (!got.ok()) return got.error();
          out += *got;
          n -= *got;
          continue;
        }
        base::Result<size_t> got = conn_->Read(std::span<char>(rbuf_, sizeof(rbuf_)));
        if (!got.ok()) return got.error();
        rpos_ = 0;
        rlen_ = *got;
        continue;
      }
      const size_t k = std::min(n, rlen_ - rpos_);
      std::memcpy(out, rbuf_ + rpos_, k);
      rpos_ += k;
      out += k;
      n -= k;
    }
    return {};
  }

  base::Error Discard(size_t n) {
    char scratch[4096];
    while (n > 0) {
      const size_t k = std::min(n, sizeof(scratch));
      if (base::Error err = ReadFull(scratch, k)) return err;
      n -= k;
    }
    return {};
  }

  // Tells the peer it broke the protocol, then gives up. The Go Away goes
  // out before the connection closes (the write time-out bounds the wait).
  base::Error ProtocolError(base::Error err) {
    std::unique_lock lock(mu_);
    EnqueueLocked(Frame(kTypeGoAway, 0, 0, kGoAwayProtoErr));
    drained_cv_.wait(lock, [&] { return shutdown_ || (send_q_.empty() && !sending_); });
    return err;
  }

  base::Error Recv() {
    char raw[kHeaderSize];
    for (;;) {
      if (base::Error err = ReadFull(raw, kHeaderSize)) return err;
      base::Result<Header> h = DecodeHeader(std::span<const char, kHeaderSize>(raw, kHeaderSize));
      if (!h.ok()) {
        logf("yamux: Invalid frame: %v", h.error());
        return ProtocolError(h.error());
      }
      base::Error err;
      switch (h->type) {
        case kTypeData:
        case kTypeWindowUpdate:
          err = HandleStreamMessage(*h);
          break;
        case kTypePing:
          HandlePing(*h);
          break;
        case kTypeGoAway:
          err = HandleGoAway(*h);
          break;
      }
      if (err) return err;
    }
  }

  base::Error HandleStreamMessage(const Header& h) {
    if (h.flags & kFlagSYN) {
      if (base::Error err = IncomingStream(h.stream_id)) return ProtocolError(err);
    }
    std::shared_ptr<StreamState> s;
    bool exceeded = false;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(h.stream_id);
      if (it != streams_.end()) s = it->second;
      if (s == nullptr) {
        if (h.type == kTypeData && h.length > 0) {
          // An unknown or finished stream: its bytes are dropped.
        } else {
          return {};
        }
      } else {
        ProcessFlagsLocked(*s, h.flags);
        if (h.type == kTypeWindowUpdate) {
          if (s->listed) {
            const uint64_t w = uint64_t{s->send_window} + h.length;
            s->send_window = static_cast<uint32_t>(std::min<uint64_t>(w, std::numeric_limits<uint32_t>::max()));
            s->write_cv.notify_all();
          }
          return {};
        }
        if (h.length == 0) return {};
        if (h.length > s->recv_window) {
          logf("yamux: receive window exceeded (stream: %d, remain: %d, recv: %d)", h.stream_id, s->recv_window,
               h.length);
          exceeded = true;
        } else {
          s->recv_window -= h.length;
        }
      }
    }
    if (exceeded) return ProtocolError(ErrRecvWindowExceeded);
    if (s == nullptr) return Discard(h.length);
    size_t left = h.length;
    std::string body;
    {
      std::unique_lock lock(mu_);
      // A waiting reader's buffer takes what fits of the body (a copy less);
      // the reader waits until it is filled.
      if (s->lender != nullptr && s->chunks.empty() && !s->closed_here && !s->reset &&
          s->delivered < s->lent.size()) {
        const size_t k = std::min(left, s->lent.size() - s->delivered);
        char* to = s->lent.data() + s->delivered;
        s->filling = true;
        lock.unlock();
        base::Error err = ReadFull(to, k);
        lock.lock();
        s->filling = false;
        if (!err) s->delivered += k;
        s->read_cv.notify_all();
        if (err) return err;
        left -= k;
        if (left == 0) return {};
      }
      // The rest is read into a buffer of its own that the stream keeps, so
      // that a reader copies it out once.
      if (!spare_.empty()) {
        body = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // A spare buffer keeps its old length, so only growth is zero-filled.
    body.resize(left);
    if (base::Error err = ReadFull(body.data(), left)) return err;
    std::lock_guard lock(mu_);
    if (s->closed_here || s->reset) {
      RecycleLocked(std::move(body));
      return {};
    }
    s->chunks.push_back(std::move(body));
    s->buffered += left;
    s->read_cv.notify_all();
    return {};
  }

  base::Error IncomingStream(uint32_t id) {
    std::lock_guard lock(mu_);
    if (id == 0 || (id % 2 == 1) == client_) {
      logf("yamux: both endpoints are clients");
      return ErrInvalidStreamID;
    }
    if (local_goaway_) {
      EnqueueLocked(Frame(kTypeWindowUpdate, kFlagRST, id, 0));
      return {};
    }
    if (streams_.count(id) != 0) {
      logf("yamux: duplicate stream declared");
      return ErrDuplicateStream;
    }
    if (accept_q_.size() >= config_.accept_backlog) {
      logf("yamux: backlog exceeded, forcing stream reset");
      EnqueueLocked(Frame(kTypeWindowUpdate, kFlagRST, id, 0));
      return {};
    }
    auto s = std::make_shared<StreamState>(id, config_.max_stream_window_size);
    streams_.emplace(id, s);
    accept_q_.push_back(s);
    accept_cv_.notify_one();
    return {};
  }

  void ProcessFlagsLocked(StreamState& s, uint16_t flags) {
    if ((flags & kFlagACK) && s.syn_pending) {
      s.syn_pending = false;
      s.open_alarm.Stop();
    }
    if (flags & kFlagFIN) {
      if (!s.remote_fin) {
        s.remote_fin = true;
        s.read_cv.notify_all();
      }
      if (s.local_fin) UnlistLocked(s);
    }
    if (flags & kFlagRST) {
      s.reset = true;
      UnlistLocked(s);
    }
  }

  void HandlePing(const Header& h) {
    std::lock_guard lock(mu_);
    if (h.flags & kFlagSYN) {
      EnqueueLocked(Frame(kTypePing, kFlagACK, 0, h.length));
      return;
    }
    if (!(h.flags & kFlagACK)) return;
    auto it = pings_.find(h.length);
    if (it == pings_.end()) return;
    if (it->second.keep_alive) {
      it->second.timeout.Stop();
      pings_.erase(it);
      return;
    }
    it->second.answered = true;
    ping_cv_.notify_all();
  }

  base::Error HandleGoAway(const Header& h) {
    switch (h.length) {
      case kGoAwayNormal: {
        std::lock_guard lock(mu_);
        remote_goaway_ = true;
        return {};
      }
      case kGoAwayProtoErr:
        logf("yamux: received protocol error go away");
        return base::New("yamux protocol error");
      case kGoAwayInternalErr:
        logf("yamux: received internal error go away");
        return base::New("remote yamux internal error");
      default:
        logf("yamux: received unexpected go away");
        return ErrUnexpectedFlag;
    }
  }

  const Config config_;
  const base::Clock& clock_;
  const std::unique_ptr<netadapter::Conn> conn_;
  netadapter::BuffersWriter* const parts_writer_;  // conn_ itself, when it offers that
  const std::string local_, remote_;
  const bool client_;
  base::Signal closed_;

  // The direct writer's own (the one holding sending_).
  std::string direct_joined_;

  // The receiving task's own.
  char rbuf_[4 * 1024];
  size_t rpos_ = 0, rlen_ = 0;
  // Bodies read and given back, for the next frames' bodies.
  std::vector<std::string> spare_;  // guarded by mu_

  mutable std::mutex mu_;
  bool shutdown_ = false;
  base::Error shutdown_err_;
  bool local_goaway_ = false, remote_goaway_ = false;
  uint32_t next_id_;
  bool ids_exhausted_ = false;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> accept_q_;
  std::condition_variable accept_cv_;
  std::deque<std::string> send_q_;
  std::condition_variable send_cv_;
  bool sending_ = false;  // a batch or a direct write holds the connection
  base::Duration write_started_;  // of the write holding the connection, on the real clock
  bool watchdog_armed_ = false;
  base::Alarm watchdog_;
  std::condition_variable drained_cv_;
  uint32_t next_ping_ = 0;
  std::map<uint32_t, PingWait> pings_;
  std::condition_variable ping_cv_;
  base::Alarm keep_alive_;
};

}  // namespace detail

// Stream

Stream::Stream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

Stream::~Stream() {
  (void)Close();
  core_->Forget(*state_);
}

base::Result<size_t> Stream::Read(std::span<char> buf) { return core_->Read(*state_, buf); }
base::Error Stream::Write(std::span<const char> data) { return core_->Write(*state_, data); }
base::Error Stream::Close() { return core_->CloseStream(state_, true); }
base::Error Stream::CloseWrite() { return core_->CloseStream(state_, false); }
std::string Stream::LocalAddr() const { return core_->local(); }
std::string Stream::RemoteAddr() const { return core_->remote(); }
void Stream::SetReadDeadline(base::Time t) { core_->SetDeadline(state_, true, t); }
void Stream::SetWriteDeadline(base::Time t) { core_->SetDeadline(state_, false, t); }
uint32_t Stream::StreamID() const { return state_->id; }

// Session

base::Result<std::unique_ptr<Session>> Session::Client(std::unique_ptr<netadapter::Conn> conn, Config config) {
  return Start(std::move(conn), config, true);
}

base::Result<std::unique_ptr<Session>> Session::Server(std::unique_ptr<netadapter::Conn> conn, Config config) {
  return Start(std::move(conn), config, false);
}

base::Result<std::unique_ptr<Session>> Session::Start(std::unique_ptr<netadapter::Conn> conn, Config config,
                                                      bool client) {
  if (conn == nullptr) return base::New("yamux: nil connection");
  if (base::Error err = VerifyConfig(config)) return err;
  auto core = std::make_shared<detail::Core>(std::move(conn), config, client);
  std::unique_ptr<Session> session(new Session(core));
  if (base::Error err = base::Go(session->tasks_, "yamux-recv", [core] { core->RecvLoop(); })) {
    core->CloseWith(err);
    return err;
  }
  if (base::Error err = base::Go(session->tasks_, "yamux-send", [core] { core->SendLoop(); })) {
    core->CloseWith(err);
    return err;
  }
  core->StartKeepAlive();
  return session;
}

Session::~Session() {
  core_->CloseWith({});
  tasks_.Wait();
}

base::Result<std::unique_ptr<Stream>> Session::OpenStream() {
  base::Result<std::shared_ptr<detail::StreamState>> s = core_->Open();
  if (!s.ok()) return s.error();
  return std::make_unique<Stream>(core_, std::move(*s));
}

base::Result<std::unique_ptr<Stream>> Session::AcceptStream() {
  base::Result<std::shared_ptr<detail::StreamState>> s = core_->Accept();
  if (!s.ok()) return s.error();
  return std::make_unique<Stream>(core_, std::move(*s));
}

base::Result<base::Duration> Session::Ping() { return core_->Ping(); }
base::Error Session::GoAway() { return core_->GoAway(); }
base::Error Session::Close() {
  core_->CloseWith({});
  return {};
}
bool Session::IsClosed() const { return core_->IsClosed(); }
base::Signal Session::CloseChan() const { return core_->CloseChan(); }
base::Error Session::CloseError() const { return core_->CloseError(); }
size_t Session::NumStreams() const { return core_->NumStreams(); }
std::string Session::LocalAddr() const { return core_->local(); }
std::string Session::RemoteAddr() const { return core_->remote(); }

}  // namespace corvanta::yamux
