#include "server/internal/relayagent/e2egateway/handshake.h"

#include <algorithm>

#include "base/encoding/encoding.h"
#include "base/format/format.h"

namespace corvanta::relayagent::e2egateway {

const base::Error& ErrUnknownWSMessageType =
    base::Sentinel(base::Errorf("%w: unknown ws message type", e2eproto::ErrInvalidLogicalContainer).shared_node());

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool IsFixedTerminalCapability(const TerminalCapability& c) {
  return c.Protocols.size() == 1 && c.Protocols[0] == kTerminalProtocol && c.Preferred == kTerminalProtocol;
}

}  // namespace

base::Result<e2eproto::ClientHello> DecodeClientHello(std::string_view hello) {
  base::Result<e2eproto::ClientHello> decoded = e2eproto::DecodeClientHello(hello);
  if (!decoded && decoded.error() != e2eproto::ErrVersionMismatch) {
    return base::Errorf("%w: %v", ErrInvalidHandshake, decoded.error());
  }
  return decoded;
}

base::Error NewServerHandshake(std::string_view client_hello, ServerHandshake& hs) {
  // Outputs are filled only at the end, so a failure leaves them empty.
  hs.ClientHello = {};
  hs.ServerHello = {};
  hs.ServerHelloBytes.clear();
  hs.KeyInput = {};
  hs.Crypto.reset();
  base::Result<e2eproto::ClientHello> hello = DecodeClientHello(client_hello);
  if (!hello) return hello.error();
  if (base::Error err = e2eproto::CheckPinnedFingerprint(hs.Identity.PublicKey, hello->PinnedServerFingerprint)) {
    return err;
  }
  base::crypto::RandomSource& random = hs.Random != nullptr ? *hs.Random : base::crypto::SystemRandom();

  std::string ephemeral_private = hs.EphemeralPrivateKey;
  if (ephemeral_private.empty()) {
    base::Result<std::string> key = base::crypto::NewX25519PrivateKey(random);
    if (!key) return base::Errorf("generate server ephemeral: %w", key.error());
    ephemeral_private = std::move(*key);
  }
  base::Result<std::string> ephemeral_public = e2eproto::PublicKeyFromPrivate(ephemeral_private);
  if (!ephemeral_public) return base::Errorf("server ephemeral public: %w", ephemeral_public.error());

  std::string nonce = hs.ServerNonce;
  if (nonce.empty()) {
    base::Result<std::string> fresh = base::crypto::RandomBytes(random, e2eproto::kHelloNonceSize);
    if (!fresh) return base::Errorf("generate server nonce: %w", fresh.error());
    nonce = std::move(*fresh);
  }
  if (nonce.size() != e2eproto::kHelloNonceSize) {
    return base::Errorf("server_nonce length = %d, want 16", nonce.size());
  }

  e2eproto::ServerHello sh;
  sh.ServerStaticPublicKey = hs.Identity.PublicKey;
  sh.ServerEphemeralPublicKey = *ephemeral_public;
  sh.ServerNonce = nonce;
  sh.ServerFingerprint = hs.Identity.Fingerprint;
  sh.Capabilities.HandshakeAuthenticated = true;
  // The authentication capability is judged before the terminal one.
  const std::vector<std::string>& extensions = hello->Capabilities.Extensions;
  if (Contains(extensions, kExtensionAuthCapability)) {
    if (!hs.AuthCapability ||
        hs.AuthCapability->IdentityFingerprint != base::encoding::HexEncode(hs.Identity.Fingerprint)) {
      return ErrInvalidHandshake;
    }
    sh.Capabilities.AuthCapability =
        e2eproto::E2EServerAuthCapability{hs.AuthCapability->IdentityFingerprint, hs.AuthCapability->AuthSchemes};
  }
  if (!Contains(extensions, kExtensionTerminalWSCapability)) return ErrInvalidHandshake;
  TerminalCapability terminal{{std::string(kTerminalProtocol)}, std::string(kTerminalProtocol)};
  if (hs.TerminalCapability) {
    if (!IsFixedTerminalCapability(*hs.TerminalCapability)) return ErrInvalidHandshake;
    terminal = *hs.TerminalCapability;
  }
  sh.Capabilities.TerminalWsCapability = e2eproto::E2ETerminalWSCapability{terminal.Protocols, terminal.Preferred};

  base::Result<std::string> sh_bytes = e2eproto::EncodeServerHello(sh);
  if (!sh_bytes) return base::Errorf("%w: %v", ErrInvalidHandshake, sh_bytes.error());
  base::Result<std::string> hash = e2eproto::TranscriptHash(client_hello, *sh_bytes);
  if (!hash) return hash.error();
  if (base::Error err = e2eproto::SetServerHelloTranscriptHash(*sh_bytes, *hash)) return err;
  sh.TranscriptHash = *hash;

  e2eproto::ServerKeyInput input{hello->ClientEphemeralPublicKey,
                                 hello->ClientNonce,
                                 hello->PinnedServerFingerprint,
                                 std::string(hs.Identity.PrivateKey.view()),
                                 hs.Identity.PublicKey,
                                 ephemeral_private,
                                 *ephemeral_public,
                                 nonce,
                                 *hash};
  base::Result<e2eproto::KeySchedule> schedule = e2eproto::DeriveServerKeys(input);
  if (!schedule) return schedule.error();

  hs.Crypto = std::make_shared<e2egateway::Crypto>(std::move(*schedule), hs.Identity.Fingerprint);
  hs.ClientHello = std::move(*hello);
  hs.ServerHello = std::move(sh);
  hs.ServerHelloBytes = std::move(*sh_bytes);
  hs.KeyInput = std::move(input);
  return {};
}

}  // namespace corvanta::relayagent::e2egateway
