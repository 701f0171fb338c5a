// The /v3/ws client frame decoder and the decoding of a terminal message it
// carries: a refusal is one of the codec's documented errors, an accepted
// frame encodes and decodes again to the same bytes, and a decoded terminal
// message keeps the protocol's limits.
#include <string>
#include <variant>

#include "fuzz/fuzz.h"
#include "fuzz/protolog.h"
#include "server/internal/multiplexproto/codec.h"
#include "server/internal/wsapi/decode.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvanta::fuzz::CountProtobufLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mp = corvanta::multiplexproto;
  const std::string_view text = corvanta::fuzz::AsText(data, size);
  base::Result<corvanta::wire::ClientFrame> frame = mp::DecodeClientFrame(text);
  if (!frame.ok()) {
    const base::Error& e = frame.error();
    FUZZ_CHECK(e == mp::ErrFrameTooLarge || e == mp::ErrFrameTooShort || e == mp::ErrInvalidFlags ||
               e.Message().starts_with("decode client frame: "));
    return 0;
  }
  FUZZ_CHECK(size >= 1 && size <= mp::kMaxClientFrameBytes && data[0] == 0);

  std::string again(1, '\0');
  FUZZ_CHECK(frame->AppendToString(&again));
  base::Result<corvanta::wire::ClientFrame> reread = mp::DecodeClientFrame(again);
  FUZZ_CHECK(reread.ok());
  std::string third(1, '\0');
  FUZZ_CHECK(reread->AppendToString(&third));
  FUZZ_CHECK(third == again);

  if (frame->message_case() != corvanta::wire::ClientFrame::kTerminal) return 0;
  corvanta::wsapi::detail::decodedTerminalMessage m =
      corvanta::wsapi::detail::decodeTerminalClientMessage(frame->terminal());
  if (m.err) return 0;
  FUZZ_CHECK(m.terminalID.size() <= corvanta::wsapi::kTerminalIdentityBytes);
  if (const auto* input = std::get_if<corvanta::wsapi::TerminalInputDataV3>(&m.data)) {
    FUZZ_CHECK(input->Text.size() <= corvanta::wsapi::kTerminalInputBytes);
  }
  return 0;
}
