#include "testing/e2e_session.h"

#include <algorithm>
#include <cstring>

#include "base/context/context.h"
#include "base/error/io.h"

namespace corvanta::testing {

namespace e2e = relayagent::e2egateway;

base::Result<size_t> StringMessageReader::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) return base::ErrEOF;
  const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

E2ESessionHarness::E2ESessionHarness(e2e::SessionConfig cfg) : phone_(std::string(32, '\x63'), std::string(16, 'c')) {
  identity_.PrivateKey = relayagent::identitystore::SecretBytes(std::string(32, '\x05'));
  identity_.PublicKey = *e2eproto::PublicKeyFromPrivate(identity_.PrivateKey.view());
  identity_.Fingerprint = e2eproto::ServerFingerprint(identity_.PublicKey);
  cfg.Identity = identity_;
  cfg.Budget = &budget_;
  session_ = e2e::NewSession(std::move(cfg));
}

E2ESessionHarness::~E2ESessionHarness() { session_->Close(); }

base::Error E2ESessionHarness::Handshake(const std::vector<std::string>& extensions) {
  StringMessageReader hello(phone_.Hello(identity_.Fingerprint, extensions));
  base::Result<e2e::HeldBytes> msg = session_->ReadBoundedMessage(&hello, 16384);
  if (!msg) return msg.error();
  base::Result<std::string> server_hello = session_->Handshake(msg->Bytes);
  msg->Release();
  if (!server_hello) return server_hello.error();
  return phone_.Finish(*server_hello);
}

base::Error E2ESessionHarness::HandshakeAndAuthenticate(const std::string& device_id) {
  if (base::Error err = Handshake()) return err;
  e2eproto::LogicalFrame auth;
  auth.Metadata.Type = e2eproto::E2ELogicalType::kClientAuth;
  auth.Metadata.Id = "a";
  auth.Metadata.AuthScheme = "device_pop_v1";
  auth.Metadata.DeviceId = device_id;
  auth.Metadata.Proof = "p";
  if (base::Error err = SendLogical(1, auth)) return err;
  base::Result<E2EReceived> answer = NextMessage();
  if (!answer) return answer.error();
  if (!answer->logical || answer->logical->Metadata.Status != 200) return base::New("authentication refused");
  return {};
}

base::Error E2ESessionHarness::SendFrame(const std::string& frame) {
  StringMessageReader r(frame);
  base::Result<e2e::HeldBytes> read = session_->ReadInboundEncoded(&r, 4 * 1024 * 1024);
  if (!read) return read.error();
  base::Error err = session_->DispatchEncoded(base::Background(), read->Bytes);
  read->Release();
  return err;
}

base::Error E2ESessionHarness::Send(uint8_t kind, uint64_t stream_id, std::string_view plaintext) {
  return SendFrame(phone_.Seal(kind, stream_id, plaintext));
}

base::Error E2ESessionHarness::SendLogical(uint64_t stream_id, const e2eproto::LogicalFrame& frame) {
  base::Result<std::string> container = e2eproto::EncodeLogicalFrame(frame, e2eproto::kDirectionClientToServer);
  if (!container) return container.error();
  return Send(e2eproto::kKindLogical, stream_id, *container);
}

base::Result<E2EReceived> E2ESessionHarness::Open(const std::string& frame) {
  base::Result<E2EPhone::Opened> opened = phone_.Open(frame);
  if (!opened) return opened.error();
  E2EReceived r;
  r.kind = opened->kind;
  r.stream_id = opened->stream_id;
  r.frame_size = frame.size();
  r.plaintext = std::move(opened->plaintext);
  if (r.kind == e2eproto::kKindLogical || r.kind == e2eproto::kKindControl) {
    if (!r.plaintext.empty()) {
      base::Result<e2eproto::LogicalFrame> f =
          e2eproto::DecodeLogicalFrame(r.plaintext, e2eproto::kDirectionServerToClient);
      if (f) r.logical = std::move(*f);
    }
  }
  return r;
}

base::Result<std::pair<E2EReceived, e2e::Release>> E2ESessionHarness::NextWith(const base::Context& ctx) {
  base::Result<e2e::HeldBytes> frame = session_->NextOutbound(ctx);
  if (!frame) return frame.error();
  base::Result<E2EReceived> r = Open(frame->Bytes);
  if (!r) return r.error();
  return std::make_pair(std::move(*r), std::move(frame->Release));
}

base::Result<std::pair<E2EReceived, e2e::Release>> E2ESessionHarness::NextHeld() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10 * base::Second);
  auto r = NextWith(ctx);
  cancel();
  return r;
}

base::Result<E2EReceived> E2ESessionHarness::Next() {
  auto r = NextHeld();
  if (!r) return r.error();
  r->second();
  return std::move(r->first);
}

base::Result<E2EReceived> E2ESessionHarness::NextMessage() {
  std::string gathered;
  for (;;) {
    base::Result<E2EReceived> r = Next();
    if (!r) return r.error();
    if (r->kind == e2eproto::kKindPing || r->kind == e2eproto::kKindPong) continue;
    if (r->kind == e2eproto::kKindFragment) {
      gathered += r->plaintext;
      continue;
    }
    if (gathered.empty() || r->kind != e2eproto::kKindLogical) return r;
    r->plaintext = gathered + r->plaintext;
    r->frame_size = 0;
    base::Result<e2eproto::LogicalFrame> f =
        e2eproto::DecodeLogicalFrame(r->plaintext, e2eproto::kDirectionServerToClient);
    if (!f) return f.error();
    r->logical = std::move(*f);
    return r;
  }
}

base::Result<E2EReceived> E2ESessionHarness::TryNext() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = NextWith(ctx);
  if (!r) return r.error();
  r->second();
  return std::move(r->first);
}

E2ESessionHarness::Counts E2ESessionHarness::CloseAndCount() {
  session_->Close();
  const auto c = session_->BudgetCounts();
  return Counts{c.bufferedBytes, c.activeWork, budget_.BufferedBytes(), budget_.ActiveWork()};
}

}  // namespace corvanta::testing
