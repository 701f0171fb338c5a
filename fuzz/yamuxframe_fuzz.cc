// The multiplexer's frame decoder and the session that acts on the frames: a
// decoded header encodes to the same 12 bytes and a refused one is one of the
// documented errors; a server session fed the input (in pieces whose sizes
// the input chooses) ends at the input's end with end of stream or one of its
// protocol errors, and never hangs or crashes on the way.
#include <array>
#include <memory>
#include <string>
#include <thread>

#include "base/error/error.h"
#include "fuzz/fuzz.h"
#include "server/internal/netadapter/conn.h"
#include "server/internal/yamux/yamux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace y = corvanta::yamux;
  const corvanta::fuzz::Chunked in = corvanta::fuzz::SplitChunks(data, size);

  std::string_view rest = in.payload;
  while (rest.size() >= y::kHeaderSize) {
    std::span<const char, y::kHeaderSize> raw(rest.data(), y::kHeaderSize);
    base::Result<y::Header> h = y::DecodeHeader(raw);
    if (!h.ok()) {
      FUZZ_CHECK((base::Is(h.error(), y::ErrInvalidVersion) && raw[0] != 0) ||
                 (base::Is(h.error(), y::ErrInvalidMsgType) && static_cast<uint8_t>(raw[1]) > y::kTypeGoAway));
      break;
    }
    std::array<char, y::kHeaderSize> again;
    y::EncodeHeader(*h, again);
    FUZZ_CHECK(std::string_view(again.data(), again.size()) == rest.substr(0, y::kHeaderSize));
    rest.remove_prefix(y::kHeaderSize);
    if (h->type == y::kTypeData) rest.remove_prefix(std::min<size_t>(rest.size(), h->length));
  }

  auto pair = corvanta::netadapter::NewConnPair();
  FUZZ_CHECK(pair.ok());
  std::unique_ptr<corvanta::netadapter::Conn> peer = std::move(pair->second);
  y::Config config = y::DefaultConfig();
  config.enable_keep_alive = false;
  auto session = y::Session::Server(std::move(pair->first), config);
  FUZZ_CHECK(session.ok());
  // The session's answers are drained so that it never waits on the peer.
  std::thread drain([&] {
    char buf[4096];
    while (peer->Read(buf).ok()) {
    }
  });
  for (std::string_view chunk : in.chunks) {
    if (peer->Write(chunk)) break;
  }
  auto* half = dynamic_cast<corvanta::netadapter::WriteCloser*>(peer.get());
  FUZZ_CHECK(half != nullptr);
  (void)half->CloseWrite();
  (*session)->CloseChan().Wait();
  const base::Error why = (*session)->CloseError();
  FUZZ_CHECK(base::Is(why, base::ErrEOF) || base::Is(why, y::ErrInvalidVersion) ||
             base::Is(why, y::ErrInvalidMsgType) || base::Is(why, y::ErrInvalidStreamID) ||
             base::Is(why, y::ErrDuplicateStream) || base::Is(why, y::ErrRecvWindowExceeded) ||
             why.Message() == "yamux protocol error" || why.Message() == "remote yamux internal error" ||
             base::Is(why, y::ErrUnexpectedFlag));
  session->reset();
  (void)peer->Close();
  drain.join();
  return 0;
}
