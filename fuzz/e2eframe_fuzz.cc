// The end-to-end channel's byte formats from the phone: the frame header, the
// client hello and the logical container of either direction. A refusal is one
// of the codec's documented errors; an accepted frame or container encodes back
// to the bytes it came from.
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/protolog.h"
#include "server/internal/e2eproto/e2eproto.h"

namespace e2e = corvanta::e2eproto;

namespace {
void CheckFrame(std::string_view in) {
  base::Result<e2e::Frame> f = e2e::DecodeFrame(in);
  base::Result<size_t> size = e2e::EncodedFrameSize(in);
  if (!f.ok()) return;
  FUZZ_CHECK(size.ok() && *size == in.size());
  base::Result<std::string> again =
      e2e::EncodeFrame(f->Version, f->Kind, f->Direction, f->StreamID, f->Counter, f->Ciphertext);
  FUZZ_CHECK(again.ok() && *again == in);
}

void CheckHello(std::string_view in) {
  base::Result<e2e::ClientHello> h = e2e::DecodeClientHello(in);
  if (!h.ok()) {
    FUZZ_CHECK(h.error() == e2e::ErrInvalidHello || h.error() == e2e::ErrVersionMismatch);
    return;
  }
  FUZZ_CHECK(in.size() >= e2e::kClientHelloFixedSize);
  FUZZ_CHECK(h->ClientEphemeralPublicKey.size() == e2e::kKeySize);
  FUZZ_CHECK(h->ClientNonce.size() == e2e::kHelloNonceSize);
  FUZZ_CHECK(h->PinnedServerFingerprint.size() == e2e::kFingerprintSize);
}

void CheckContainer(std::string_view in, uint8_t direction) {
  base::Result<e2e::LogicalFrame> f = e2e::DecodeLogicalFrame(in, direction);
  if (!f.ok()) {
    FUZZ_CHECK(f.error() == e2e::ErrInvalidLogicalContainer || f.error() == e2e::ErrLogicalContainerTooLarge);
    return;
  }
  const e2e::ContainerLimits limits = e2e::LimitsFor(direction);
  FUZZ_CHECK(in.size() <= limits.Container);
  FUZZ_CHECK(!f->Body || f->Body->size() <= limits.Body);
  // Metadata is protobuf, whose encoding need not be the sender's; one round
  // makes it a fixed point.
  base::Result<std::string> encoded = e2e::EncodeLogicalFrame(*f, direction);
  FUZZ_CHECK(encoded.ok());
  base::Result<e2e::LogicalFrame> back = e2e::DecodeLogicalFrame(*encoded, direction);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->Body == f->Body);
  base::Result<std::string> twice = e2e::EncodeLogicalFrame(*back, direction);
  FUZZ_CHECK(twice.ok() && *twice == *encoded);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvanta::fuzz::CountProtobufLogs();
  return 0;
}

// The first byte picks the format; the rest is the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in = corvanta::fuzz::AsText(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      CheckFrame(in);
      break;
    case 1:
      CheckHello(in);
      break;
    case 2:
      CheckContainer(in, e2e::kDirectionClientToServer);
      break;
    default:
      CheckContainer(in, e2e::kDirectionServerToClient);
      break;
  }
  return 0;
}
