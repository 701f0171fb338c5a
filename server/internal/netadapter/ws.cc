// WebSocket connections over a Stream, framed here and run on the calling
// threads: the reader parses frames as they arrive and answers pings and
// close frames itself; writers take turns under one mutex.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/format/format.h"
#include "base/rand/rand.h"
#include "base/text/text.h"
#include "server/internal/netadapter/asio_detail.h"
#include "server/internal/netadapter/websocket.h"

namespace corvanta::netadapter {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using detail::error_code;
using detail::OpResult;
using detail::Stream;

namespace detail {

// Frames up to this size are read through the buffer; longer payloads go
// straight into the message.
constexpr size_t kReadBuffer = 16 << 10;

struct FrameHeader {
  bool fin = false;
  int op = 0;
  bool masked = false;
  uint64_t len = 0;
  unsigned char key[4] = {};
};

// Checks UTF-8 fed in pieces that may split a character.
class Utf8Check {
 public:
  // False once the bytes so far cannot begin valid UTF-8.
  bool Feed(std::string_view p) {
    for (unsigned char c : p) {
      if (need_ == 0) {
        if (c < 0x80) continue;
        lo_ = 0x80;
        hi_ = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
          need_ = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
          need_ = 2;
          if (c == 0xE0) lo_ = 0xA0;  // overlong
          if (c == 0xED) hi_ = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
          need_ = 3;
          if (c == 0xF0) lo_ = 0x90;  // overlong
          if (c == 0xF4) hi_ = 0x8F;  // past U+10FFFF
        } else {
          return false;
        }
        continue;
      }
      if (c < lo_ || c > hi_) return false;
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
    }
    return true;
  }
  // Whether the bytes so far end on a character boundary.
  bool Complete() const { return need_ == 0; }

 private:
  unsigned need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

struct WsImpl {
  WsImpl(std::shared_ptr<Stream> stream, const base::Clock& clock, bool is_client)
      : s(std::move(stream)), client(is_client), clock(clock), read_dl(clock), write_dl(clock), control_dl(clock),
        rbuf(new char[kReadBuffer]) {}

  const std::shared_ptr<Stream> s;
  const bool client;  // masks what it sends; expects unmasked frames
  const base::Clock& clock;
  std::string subprotocol;
  std::atomic<bool> closed{false};  // Close was called
  std::atomic<int64_t> read_limit{0};
  Deadline read_dl, write_dl, control_dl;

  // The reader's, under read_mu (a close waits for it only until its deadline).
  std::mutex read_mu;
  std::unique_ptr<char[]> rbuf;
  size_t rpos = 0, rend = 0;
  base::Error read_err;  // once set, every later read returns it
  // The data message being read: a reader reads only while its message is
  // the current one (msg_gen) and has bytes or frames left (msg_open).
  uint64_t msg_gen = 0;
  bool msg_open = false;
  uint64_t skipped_gen = 0;  // the last message skipped before its end
  MessageType msg_type = MessageType::kBinary;
  uint64_t msg_size = 0;  // announced by its frames so far; the read limit counts these
  FrameHeader frame;      // the current frame
  uint64_t frame_done = 0;
  Utf8Check utf8;

  // Under write_mu: one frame on the wire at a time.
  std::mutex write_mu;
  bool close_sent = false;
  std::string mask_buf;
  // Masking keys are drawn from the kernel's source this many at a time: a
  // system call for each frame cost more than masking a small one.
  static constexpr size_t kKeysAtOnce = 64;
  unsigned char keys[4 * kKeysAtOnce];
  size_t keys_used = kKeysAtOnce;

  std::mutex control_mu;  // one WriteControl or WriteClose at a time

  std::mutex pong_mu;
  std::function<void(std::string_view)> on_pong;
};

}  // namespace detail

namespace {

using detail::kReadBuffer;
using detail::WsImpl;

enum Opcode : int { kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10 };

// The stream failed; the caller turns the error code into the error it reports.
const base::Error& ErrStreamFailed = base::Sentinel("websocket: stream failed");

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}


base::Error WsError(std::string_view op, const OpResult& r, const WsImpl& im) {
  if (!r.timed_out && im.closed && r.ec == boost::asio::error::operation_aborted) {
    return base::Errorf("websocket: %s: %w", op, ErrClosedConn);
  }
  return detail::NetError(base::Sprintf("websocket: %s", op), r, *im.s);
}

base::Error TimedOut(std::string_view op, const WsImpl& im) {
  return WsError(op, OpResult{boost::asio::error::timed_out, 0, true}, im);
}

// Writes `n` bytes of `src` XORed with the masking key to `dst` (which may
// be `src`), the first byte being at `phase` (mod 4) of the frame's payload.
// Sixteen bytes at a time in vector registers: this runs over every byte a
// client sends and a server receives.
void MaskCopy(char* dst, const char* src, size_t n, const unsigned char key[4], size_t phase) {
  typedef unsigned char v16 __attribute__((vector_size(16)));
  unsigned char k[16];
  for (size_t i = 0; i < 16; ++i) k[i] = key[(i + phase) & 3];
  v16 kv;
  std::memcpy(&kv, k, 16);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    v16 a, b, c, d;
    std::memcpy(&a, src + i, 16);
    std::memcpy(&b, src + i + 16, 16);
    std::memcpy(&c, src + i + 32, 16);
    std::memcpy(&d, src + i + 48, 16);
    a ^= kv;
    b ^= kv;
    c ^= kv;
    d ^= kv;
    std::memcpy(dst + i, &a, 16);
    std::memcpy(dst + i + 16, &b, 16);
    std::memcpy(dst + i + 32, &c, 16);
    std::memcpy(dst + i + 48, &d, 16);
  }
  for (; i + 16 <= n; i += 16) {
    v16 a;
    std::memcpy(&a, src + i, 16);
    a ^= kv;
    std::memcpy(dst + i, &a, 16);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ k[i & 15]);
}

void Mask(char* p, size_t n, const unsigned char key[4], size_t phase) { MaskCopy(p, p, n, key, phase); }

// Sends one whole frame whose payload is `parts` in order. Caller holds
// write_mu.
error_code WriteFrameLocked(WsImpl& im, int op, std::span<const std::string_view> parts) {
  uint64_t len = 0;
  for (std::string_view p : parts) len += p.size();
  char hdr[14];
  size_t n = 0;
  hdr[n++] = static_cast<char>(0x80 | op);
  const unsigned mask_bit = im.client ? 0x80 : 0;
  if (len < 126) {
    hdr[n++] = static_cast<char>(mask_bit | len);
  } else if (len <= 0xffff) {
    hdr[n++] = static_cast<char>(mask_bit | 126);
    hdr[n++] = static_cast<char>(len >> 8);
    hdr[n++] = static_cast<char>(len);
  } else {
    hdr[n++] = static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) hdr[n++] = static_cast<char>(len >> shift);
  }
  if (!im.client) {
    constexpr size_t kInline = 8;
    std::string_view inline_bufs[kInline + 1];
    std::vector<std::string_view> heap_bufs;
    std::span<std::string_view> bufs(inline_bufs, parts.size() + 1);
    if (parts.size() > kInline) {
      heap_bufs.resize(parts.size() + 1);
      bufs = heap_bufs;
    }
    bufs[0] = std::string_view(hdr, n);
    std::copy(parts.begin(), parts.end(), bufs.begin() + 1);
    return im.s->Write(bufs);
  }
  if (im.keys_used == WsImpl::kKeysAtOnce) {
    if (base::rand::Fill(im.keys, sizeof im.keys)) return boost::asio::error::no_recovery;
    im.keys_used = 0;
  }
  const unsigned char* key = im.keys + 4 * im.keys_used++;
  std::memcpy(hdr + n, key, 4);
  n += 4;
  // Masked a piece at a time into a buffer kept for the connection; pieces
  // are a multiple of 4 long, so each starts at the key's first byte.
  constexpr size_t kPiece = 64 << 10;
  im.mask_buf.resize(static_cast<size_t>(std::min<uint64_t>(len, kPiece)));
  size_t part = 0, part_off = 0;
  uint64_t done = 0;
  do {
    size_t k = 0;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, len - done));
    while (k < want) {
      const size_t take = std::min(want - k, parts[part].size() - part_off);
      MaskCopy(im.mask_buf.data() + k, parts[part].data() + part_off, take, key, k);
      k += take;
      part_off += take;
      if (part_off == parts[part].size()) {
        ++part;
        part_off = 0;
      }
    }
    std::string_view piece(im.mask_buf.data(), k);
    const std::string_view bufs[] = {{hdr, done == 0 ? n : 0}, piece};
    if (auto ec = im.s->Write(bufs)) return ec;
    done += k;
  } while (done < len);
  return {};
}

error_code WriteFrameLocked(WsImpl& im, int op, std::string_view payload) {
  return WriteFrameLocked(im, op, std::span<const std::string_view>(&payload, 1));
}

// Sends one frame of an API call under `dl`; ErrCloseSent once the close
// frame has gone out.
base::Error SendFrame(WsImpl& im, detail::Deadline& dl, std::string_view op, int opcode,
                      std::span<const std::string_view> payload) {
  bool refused = false;
  OpResult r = detail::RunWithDeadline(&dl, im.s, [&](error_code& ec) {
    std::lock_guard lock(im.write_mu);
    if (im.close_sent) {
      refused = true;
    } else {
      ec = WriteFrameLocked(im, opcode, payload);
    }
    return size_t{0};
  });
  if (refused) return ErrCloseSent;
  if (r.ec) return WsError(op, r, im);
  return {};
}

// Sends a close frame unless one went out already (then `sent` is false).
error_code SendCloseOnce(WsImpl& im, int code, std::string_view reason, bool* sent) {
  std::string payload;
  if (code != kCloseNoStatus) {
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code));
    payload.append(reason);
  }
  std::lock_guard lock(im.write_mu);
  *sent = !im.close_sent;
  if (im.close_sent) return {};
  im.close_sent = true;
  return WriteFrameLocked(im, kOpClose, payload);
}

bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Ends the connection for a fault of the peer's: the close frame with
// `code`, then the stream is closed.
base::Error Fail(WsImpl& im, int code, std::string_view why, base::Error err = {}) {
  bool sent;
  (void)SendCloseOnce(im, code, "", &sent);
  im.s->Close();
  return err ? err : base::Errorf("websocket: %s", why);
}

// Makes at least `n` (at most kReadBuffer) bytes available in the buffer.
bool Fill(WsImpl& im, size_t n, error_code& ec) {
  if (im.rend - im.rpos >= n) return true;
  if (im.rpos > 0) {
    std::memmove(im.rbuf.get(), im.rbuf.get() + im.rpos, im.rend - im.rpos);
    im.rend -= im.rpos;
    im.rpos = 0;
  }
  while (im.rend < n) {
    im.rend += im.s->ReadSome(std::span<char>(im.rbuf.get() + im.rend, kReadBuffer - im.rend), ec);
    if (ec) return false;
  }
  return true;
}

// Reads exactly `n` bytes: what is buffered first, a long rest directly.
bool ReadFull(WsImpl& im, char* out, size_t n, error_code& ec) {
  size_t have = std::min(n, im.rend - im.rpos);
  if (have > 0) std::memcpy(out, im.rbuf.get() + im.rpos, have);
  im.rpos += have;
  out += have;
  n -= have;
  if (n == 0) return true;
  if (n < kReadBuffer / 2) {
    if (!Fill(im, n, ec)) return false;
    std::memcpy(out, im.rbuf.get() + im.rpos, n);
    im.rpos += n;
    return true;
  }
  while (n > 0) {
    size_t k = im.s->ReadSome(std::span<char>(out, n), ec);
    if (ec) return false;
    out += k;
    n -= k;
  }
  return true;
}

using detail::FrameHeader;

// Reads a frame header. False when the stream failed; `why` names what is
// wrong with a malformed one.
bool ReadHeader(WsImpl& im, FrameHeader& h, error_code& ec, const char** why) {
  if (!Fill(im, 2, ec)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(im.rbuf.get() + im.rpos);
  const unsigned b0 = p[0], b1 = p[1];
  const unsigned len7 = b1 & 0x7f;
  const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.fin = (b0 & 0x80) != 0;
  h.op = static_cast<int>(b0 & 0x0f);
  h.masked = (b1 & 0x80) != 0;
  const size_t need = 2 + ext + (h.masked ? 4 : 0);
  if (!Fill(im, need, ec)) return false;
  p = reinterpret_cast<const unsigned char*>(im.rbuf.get() + im.rpos);
  h.len = len7;
  if (ext > 0) {
    h.len = 0;
    for (size_t i = 0; i < ext; ++i) h.len = (h.len << 8) | p[2 + i];
  }
  if (h.masked) std::memcpy(h.key, p + 2 + ext, 4);
  im.rpos += need;

  const bool control = (h.op & 8) != 0;
  if (b0 & 0x70) {
    *why = "reserved bits set in a frame";
  } else if (h.op > kOpBinary && h.op != kOpClose && h.op != kOpPing && h.op != kOpPong) {
    *why = "unknown frame opcode";
  } else if (control && (!h.fin || h.len > 125)) {
    *why = "control frame fragmented or over 125 bytes";
  } else if (h.masked == im.client) {
    *why = im.client ? "masked frame from the server" : "unmasked frame from the client";
  } else if ((ext == 2 && h.len < 126) || (ext == 8 && (h.len <= 0xffff || (h.len >> 63) != 0))) {
    *why = "frame length not in its shortest form";
  }
  return true;
}

// The peer's close frame: echoes its code unless our close went out first,
// and ends the connection.
base::Error OnClose(WsImpl& im, std::string_view payload) {
  int code = kCloseNoStatus;
  std::string text;
  if (payload.size() == 1) return Fail(im, kCloseProtocolError, "close frame of one byte");
  if (payload.size() >= 2) {
    code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    if (!ValidCloseCode(code)) return Fail(im, kCloseProtocolError, "invalid close code");
    text = std::string(payload.substr(2));
    if (!base::text::ValidUTF8(text)) return Fail(im, 1007, "invalid UTF-8 in a close reason");
  }
  bool sent;
  (void)SendCloseOnce(im, code, "", &sent);
  im.s->Close();
  return base::Error(std::make_shared<CloseError>(code, std::move(text)));
}

// Reads frame headers up to a data frame's, answering control frames on the
// way. ErrStreamFailed comes with `ec` set. Caller holds read_mu.
base::Result<FrameHeader> NextDataFrame(WsImpl& im, error_code& ec) {
  for (;;) {
    FrameHeader h;
    const char* why = nullptr;
    if (!ReadHeader(im, h, ec, &why)) return ErrStreamFailed;
    if (why) return Fail(im, kCloseProtocolError, why);
    if (!(h.op & 8)) return h;

    char payload[125];
    if (!ReadFull(im, payload, h.len, ec)) return ErrStreamFailed;
    if (h.masked) Mask(payload, h.len, h.key, 0);
    std::string_view data(payload, h.len);
    if (h.op == kOpClose) return OnClose(im, data);
    if (h.op == kOpPing) {
      // A failed pong shows up on the next read or write.
      std::lock_guard lock(im.write_mu);
      if (!im.close_sent) (void)WriteFrameLocked(im, kOpPong, data);
      continue;
    }
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(im.pong_mu);
      fn = im.on_pong;
    }
    if (fn) fn(data);
  }
}

// Makes `h` the current frame of the message; the read limit counts the
// whole message.
base::Error BeginFrame(WsImpl& im, const FrameHeader& h) {
  const int64_t limit = im.read_limit.load(std::memory_order_relaxed);
  if (limit > 0 && (im.msg_size > static_cast<uint64_t>(limit) || h.len > static_cast<uint64_t>(limit) - im.msg_size)) {
    return Fail(im, kCloseTooBig, "", ErrReadLimit);
  }
  im.frame = h;
  im.frame_done = 0;
  im.msg_size += h.len;
  return {};
}

base::Error EndMessage(WsImpl& im) {
  im.msg_open = false;
  if (im.msg_type == MessageType::kText && !im.utf8.Complete()) {
    return Fail(im, 1007, "invalid UTF-8 in a text message");
  }
  return {};
}

// Up to `want` bytes: what is buffered, else one read (straight into `out`
// when that is long).
size_t ReadAvailable(WsImpl& im, char* out, size_t want, error_code& ec) {
  if (im.rend == im.rpos) {
    if (want >= kReadBuffer / 2) return im.s->ReadSome(std::span<char>(out, want), ec);
    if (!Fill(im, 1, ec)) return 0;
  }
  const size_t n = std::min(want, im.rend - im.rpos);
  std::memcpy(out, im.rbuf.get() + im.rpos, n);
  im.rpos += n;
  return n;
}

// At least one byte of the current message into `out` (unless it is
// empty), or 0 once the message has ended (msg_open is then false).
// Caller holds read_mu.
base::Result<size_t> ReadPartLocked(WsImpl& im, std::span<char> out, error_code& ec) {
  while (im.msg_open) {
    if (im.frame_done == im.frame.len) {
      if (im.frame.fin) {
        if (base::Error err = EndMessage(im)) return err;
        return size_t{0};
      }
      base::Result<FrameHeader> h = NextDataFrame(im, ec);
      if (!h.ok()) return h.error();
      if (h->op != kOpContinuation) return Fail(im, kCloseProtocolError, "new message inside a fragmented one");
      if (base::Error err = BeginFrame(im, *h)) return err;
      continue;
    }
    if (out.empty()) return size_t{0};
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), im.frame.len - im.frame_done));
    const size_t n = ReadAvailable(im, out.data(), want, ec);
    if (ec) return ErrStreamFailed;
    if (im.frame.masked) Mask(out.data(), n, im.frame.key, static_cast<size_t>(im.frame_done));
    im.frame_done += n;
    if (im.msg_type == MessageType::kText && !im.utf8.Feed(std::string_view(out.data(), n))) {
      return Fail(im, 1007, "invalid UTF-8 in a text message");
    }
    // The end is taken in at once, so that a whole message needs no further read.
    if (im.frame_done == im.frame.len && im.frame.fin) {
      if (base::Error err = EndMessage(im)) return err;
    }
    return n;
  }
  return size_t{0};
}

// Skips what is left of the current message and reads the first frame
// header of the next one. Caller holds read_mu.
base::Error BeginMessageLocked(WsImpl& im, error_code& ec) {
  if (im.msg_open) {
    do {
      char sink[4096];
      base::Result<size_t> n = ReadPartLocked(im, sink, ec);
      if (!n.ok()) return n.error();
    } while (im.msg_open);
    im.skipped_gen = im.msg_gen;
  }
  base::Result<FrameHeader> h = NextDataFrame(im, ec);
  if (!h.ok()) return h.error();
  if (h->op == kOpContinuation) return Fail(im, kCloseProtocolError, "continuation frame without a message");
  ++im.msg_gen;
  im.msg_open = true;
  im.msg_type = h->op == kOpText ? MessageType::kText : MessageType::kBinary;
  im.msg_size = 0;
  im.utf8 = detail::Utf8Check();
  return BeginFrame(im, *h);
}

// The error of a read that the stream ended.
base::Error StreamReadError(const WsImpl& im, const error_code& ec, bool timed_out) {
  if (ec == boost::asio::error::eof && !timed_out) return ErrEOF;
  return WsError("read", OpResult{ec, 0, timed_out}, im);
}

// Makes a read's failure stick: every later read returns it.
base::Error ReadFailed(WsImpl& im, const base::Error& err, const error_code& ec, bool timed_out) {
  im.read_err = base::Is(err, ErrStreamFailed) ? StreamReadError(im, ec, timed_out) : err;
  return im.read_err;
}

// Reads one whole message under read_mu; ends the operation `dl` began.
base::Result<WsMessage> ReadMessageLocked(WsImpl& im, detail::Deadline& dl) {
  if (im.read_err) {
    dl.End();
    return im.read_err;
  }
  error_code ec;
  WsMessage msg;
  base::Error err = BeginMessageLocked(im, ec);
  if (!err) {
    msg.type = im.msg_type;
    size_t filled = 0;
    while (im.msg_open) {
      if (filled == msg.data.size()) {
        // The message grows as its bytes arrive, not by what a header claims.
        constexpr uint64_t kGrowth = 1 << 20;
        const uint64_t left = im.frame.len - im.frame_done;
        msg.data.resize(filled + static_cast<size_t>(std::clamp<uint64_t>(left, 512, kGrowth)));
      }
      base::Result<size_t> n = ReadPartLocked(im, std::span<char>(msg.data.data() + filled, msg.data.size() - filled), ec);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      filled += *n;
    }
    msg.data.resize(filled);
  }
  const bool timed_out = dl.End();
  if (err) return ReadFailed(im, err, ec, timed_out);
  return msg;
}

// SHA-1 and base64 come from Beast, as its own handshake had them: OpenSSL's
// digests would give every worker thread error state to release as it ends.
std::string Base64(const void* data, size_t n) {
  std::string out(beast::detail::base64::encoded_size(n), '\0');
  out.resize(beast::detail::base64::encode(out.data(), data, n));
  return out;
}

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, key.data(), key.size());
  beast::detail::update(ctx, kGUID.data(), kGUID.size());
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  return Base64(digest, sizeof digest);
}

// A key is the base64 form of 16 bytes.
bool ValidKey(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  unsigned char out[18];
  auto [written, read] = beast::detail::base64::decode(out, key.data(), key.size());
  return written == 16 && read == 22;
}

bool IsHandshakeField(std::string_view name) {
  for (std::string_view f : {"Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                             "Sec-WebSocket-Extensions"}) {
    if (EqualFold(name, f)) return true;
  }
  return false;
}

std::vector<std::string> SplitTokens(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Without a callback, a browser origin must name the host it asks.
bool SameOrigin(const Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  size_t sep = origin.find("://");
  if (sep == std::string::npos) return false;
  return EqualFold(origin.substr(sep + 3), r.host);
}

}  // namespace

std::string CloseError::Message() const {
  std::string out = base::Sprintf("websocket: close %d", code_);
  if (auto name = CloseCodeName(code_); !name.empty()) out += base::Sprintf(" (%s)", name);
  if (!text_.empty()) out += ": " + text_;
  return out;
}

std::string HandshakeError::Message() const {
  if (status_ == 0) return cause_ ? "websocket: bad handshake: " + cause_.Message() : "websocket: bad handshake";
  return base::Sprintf("websocket: bad handshake (status %d)", status_);
}

std::vector<base::Error> HandshakeError::Causes() const {
  if (cause_) return {cause_};
  return {};
}


WsConn::WsConn(std::shared_ptr<detail::WsImpl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() { Close(); }

base::Result<WsMessage> WsConn::ReadMessage() {
  WsImpl& im = *impl_;
  if (!im.read_dl.Begin(im.s)) return TimedOut("read", im);
  std::lock_guard lock(im.read_mu);
  return ReadMessageLocked(im, im.read_dl);
}

base::Result<WsMessageReader> WsConn::NextReader() {
  WsImpl& im = *impl_;
  if (!im.read_dl.Begin(im.s)) return TimedOut("read", im);
  std::lock_guard lock(im.read_mu);
  if (im.read_err) {
    im.read_dl.End();
    return im.read_err;
  }
  error_code ec;
  base::Error err = BeginMessageLocked(im, ec);
  const bool timed_out = im.read_dl.End();
  if (err) return ReadFailed(im, err, ec, timed_out);
  return WsMessageReader(impl_, im.msg_gen, im.msg_type);
}

base::Result<size_t> WsMessageReader::Read(std::span<char> buf) {
  WsImpl& im = *impl_;
  if (buf.empty()) return size_t{0};
  if (!im.read_dl.Begin(im.s)) return TimedOut("read", im);
  std::lock_guard lock(im.read_mu);
  if (im.read_err || gen_ != im.msg_gen || !im.msg_open) {
    im.read_dl.End();
    if (im.read_err) return im.read_err;
    // A message cut short must not pass for a whole one.
    return gen_ == im.skipped_gen ? ErrMessageSkipped : ErrEOF;
  }
  error_code ec;
  base::Result<size_t> n = ReadPartLocked(im, buf, ec);
  const bool timed_out = im.read_dl.End();
  if (!n.ok()) return ReadFailed(im, n.error(), ec, timed_out);
  if (*n == 0) return ErrEOF;
  return n;
}

uint64_t WsMessageReader::Announced() const {
  WsImpl& im = *impl_;
  std::lock_guard lock(im.read_mu);
  if (im.read_err || gen_ != im.msg_gen || !im.msg_open) return 0;
  return im.frame.len - im.frame_done;
}

void WsConn::SetReadLimit(int64_t bytes) { impl_->read_limit = bytes; }
void WsConn::SetReadDeadline(base::Time t) { impl_->read_dl.Set(t); }
void WsConn::SetWriteDeadline(base::Time t) { impl_->write_dl.Set(t); }

void WsConn::SetPongHandler(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(impl_->pong_mu);
  impl_->on_pong = std::move(fn);
}

base::Error WsConn::WriteMessage(MessageType type, std::string_view data) {
  return WriteMessage(type, std::span<const std::string_view>(&data, 1));
}

base::Error WsConn::WriteMessage(MessageType type, std::span<const std::string_view> parts) {
  if (type != MessageType::kText && type != MessageType::kBinary) {
    return base::New("websocket: WriteMessage takes text or binary messages");
  }
  return SendFrame(*impl_, impl_->write_dl, "write", static_cast<int>(type), parts);
}

base::Error WsConn::WriteControl(MessageType type, std::string_view payload, base::Time deadline) {
  if (type != MessageType::kPing && type != MessageType::kPong) {
    return base::New("websocket: WriteControl takes ping or pong");
  }
  if (payload.size() > 125) return ErrInvalidControlFrame;
  std::lock_guard control(impl_->control_mu);
  impl_->control_dl.Set(deadline);
  return SendFrame(*impl_, impl_->control_dl, type == MessageType::kPing ? "ping" : "pong", static_cast<int>(type),
                   std::span<const std::string_view>(&payload, 1));
}

base::Error WsConn::WriteClose(int code, std::string_view reason, base::Time deadline) {
  // A control frame carries at most 125 bytes: the code and 123 of text.
  if (reason.size() > 123) return ErrInvalidControlFrame;
  WsImpl& im = *impl_;
  std::lock_guard control(im.control_mu);
  im.control_dl.Set(deadline);
  if (!im.control_dl.Begin(im.s)) return TimedOut("close", im);
  bool sent = false;
  error_code ec = SendCloseOnce(im, code, reason, &sent);
  if (!sent || ec) {
    bool timed_out = im.control_dl.End();
    if (!sent) return ErrCloseSent;
    return WsError("close", OpResult{ec, 0, timed_out}, im);
  }
  // The handshake ends with the peer's close frame, read here unless a
  // pending read takes it in first. That read holds the reader's lock and
  // may wait on a silent peer without a deadline of its own: past the close
  // deadline the stream is closed, which ends it, instead of waiting on.
  std::unique_lock lock(im.read_mu, std::defer_lock);
  if (deadline.IsZero()) {
    lock.lock();
  } else {
    // Polled rather than a timed mutex: the sanitizers do not follow a timed lock.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::nanoseconds(std::max<int64_t>(0, deadline.Sub(im.clock.Now()).Nanoseconds()));
    while (!lock.try_lock()) {
      if (std::chrono::steady_clock::now() >= until) {
        im.control_dl.End();
        im.s->Close();
        return base::Errorf("websocket: close: %w", ErrTimeout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  while (!im.read_err) {
    if (!ReadMessageLocked(im, im.control_dl).ok()) break;
    if (!im.control_dl.Begin(im.s)) {
      im.read_err = TimedOut("close", im);
      im.s->Close();
    }
  }
  bool timed_out = im.control_dl.End();
  if (base::As<CloseError>(im.read_err)) return {};
  if (timed_out) return base::Errorf("websocket: close: %w", ErrTimeout);
  return im.read_err;
}

void WsConn::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->s->Close();
}

const std::string& WsConn::Subprotocol() const { return impl_->subprotocol; }
const std::string& WsConn::RemoteAddr() const { return impl_->s->remote(); }
const std::string& WsConn::LocalAddr() const { return impl_->s->local(); }

base::Result<std::shared_ptr<WsConn>> Upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& options) {
  auto refuse = [&](int status, std::string_view why) -> base::Error {
    w.header().Set("Sec-WebSocket-Version", "13");
    std::string text = base::Sprintf("websocket: the client is not using the websocket protocol: %s", why);
    WriteError(w, text, status);
    return base::New(text);
  };
  if (r.method != "GET") return refuse(405, "request method is not GET");
  if (!HasToken(r.header.Values("Connection"), "upgrade")) {
    return refuse(400, "'upgrade' token not found in 'Connection' header");
  }
  if (!HasToken(r.header.Values("Upgrade"), "websocket")) {
    return refuse(400, "'websocket' token not found in 'Upgrade' header");
  }
  if (!HasToken(r.header.Values("Sec-WebSocket-Version"), "13")) {
    return refuse(400, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  const std::string key = r.header.Get("Sec-WebSocket-Key");
  if (key.empty()) return refuse(400, "'Sec-WebSocket-Key' header is missing");
  if (!ValidKey(key)) return refuse(400, "'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length");
  bool origin_ok = options.check_origin ? options.check_origin(r) : SameOrigin(r);
  if (!origin_ok) {
    WriteError(w, "websocket: request origin not allowed", 403);
    return base::New("websocket: request origin not allowed");
  }
  std::string chosen;
  if (!options.subprotocol.empty()) {
    for (const auto& p : SplitTokens(r.header.Values("Sec-WebSocket-Protocol"))) {
      if (p == options.subprotocol) chosen = p;
    }
  }

  auto t = detail::Hijack(w);
  if (!t.ok()) return t.error();
  std::string res = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  detail::AppendField(res, "Sec-WebSocket-Accept", AcceptKey(key));
  if (!chosen.empty()) detail::AppendField(res, "Sec-WebSocket-Protocol", chosen);
  res.append("\r\n");
  auto impl = std::make_shared<WsImpl>(*t, detail::ClockOr(options.clock), false);
  impl->subprotocol = chosen;
  const std::string_view parts[] = {res};
  if (error_code ec = impl->s->Write(parts)) {
    impl->s->Close();
    return base::Errorf("websocket: handshake: %s", ec.message());
  }
  return std::make_shared<WsConn>(std::move(impl));
}

base::Result<std::shared_ptr<WsConn>> DialWebSocket(std::string_view url_text, WsDialOptions options) {
  for (const auto& [name, value] : options.header.fields()) {
    if (IsHandshakeField(name) || (EqualFold(name, "Sec-WebSocket-Protocol") && !options.subprotocols.empty())) {
      return base::Errorf("websocket: duplicate header not allowed: %s", name);
    }
  }
  auto url = ParseURL(url_text);
  if (!url.ok()) return url.error();
  if (url->scheme != "ws" && url->scheme != "wss") return base::Errorf("websocket: bad scheme %q", url->scheme);
  const base::Clock& clock = detail::ClockOr(options.dial.clock);
  base::Time deadline;
  if (options.handshake_timeout > base::Duration(0)) deadline = clock.Now().Add(options.handshake_timeout);
  auto t = detail::DialStream(*url, options.dial, deadline);
  if (!t.ok()) return base::Error(std::make_shared<HandshakeError>(0, Header(), "", t.error()));
  std::shared_ptr<Stream> s = *t;

  unsigned char nonce[16];
  if (auto err = base::rand::Fill(nonce, sizeof nonce)) {
    s->Close();
    return base::Error(std::make_shared<HandshakeError>(0, Header(), "", err));
  }
  const std::string key = Base64(nonce, sizeof nonce);
  std::string host = options.header.Get("Host");
  if (host.empty()) host = url->HostHeader();
  std::string req = base::Sprintf("GET %s HTTP/1.1\r\n", url->target);
  detail::AppendField(req, "Host", host);
  req.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
  detail::AppendField(req, "Sec-WebSocket-Key", key);
  req.append("Sec-WebSocket-Version: 13\r\n");
  for (const auto& [name, value] : options.header.fields()) {
    if (!EqualFold(name, "Host")) detail::AppendField(req, name, value);
  }
  std::string protocols;
  for (const auto& p : options.subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
  if (!protocols.empty()) detail::AppendField(req, "Sec-WebSocket-Protocol", protocols);
  req.append("\r\n");

  detail::Deadline dl(clock);
  dl.Set(deadline);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  OpResult r = detail::RunWithDeadline(&dl, s, [&](error_code& ec) {
    const std::string_view parts[] = {req};
    ec = s->Write(parts);
    if (ec) return size_t{0};
    detail::BeastStream stream(*s);
    return http::read(stream, buf, parser, ec);
  });
  auto refused = [&](int status, Header header, std::string body, base::Error cause) {
    s->Close();
    return base::Error(std::make_shared<HandshakeError>(status, std::move(header), std::move(body), std::move(cause)));
  };
  if (r.ec) return refused(0, Header(), "", detail::NetError("websocket: handshake", r, *s));
  const auto& res = parser.get();
  Header header;
  for (const auto& f : res) header.Add(std::string(f.name_string()), std::string(f.value()));
  const int status = static_cast<int>(res.result_int());
  if (status != 101) {
    return refused(status, std::move(header), res.body(), base::New("websocket: handshake: declined by the server"));
  }
  if (!HasToken(header.Values("Upgrade"), "websocket") || !HasToken(header.Values("Connection"), "upgrade") ||
      header.Get("Sec-WebSocket-Accept") != AcceptKey(key)) {
    return refused(status, std::move(header), "", base::New("websocket: handshake: bad upgrade response"));
  }
  std::string chosen = header.Get("Sec-WebSocket-Protocol");
  if (!chosen.empty() &&
      std::find(options.subprotocols.begin(), options.subprotocols.end(), chosen) == options.subprotocols.end()) {
    return refused(101, Header(), "", base::New("websocket: the server chose a subprotocol that was not offered"));
  }
  // Frames the server sent right behind its answer.
  const auto rest = buf.cdata();
  s->Prepend(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
  auto impl = std::make_shared<WsImpl>(s, clock, true);
  impl->subprotocol = chosen;
  return std::make_shared<WsConn>(std::move(impl));
}

}  // namespace corvanta::netadapter
