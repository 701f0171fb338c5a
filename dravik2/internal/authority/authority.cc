#include "dravik2/internal/authority/authority.h"

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"

namespace dravik2::authority {

namespace {

constexpr base::base64::Encoding kEncoding = base::base64::RawURLEncoding.Strict();
constexpr size_t kIDBytes = 16;
constexpr size_t kFingerprintChars = 43;

// Whether `text` is exactly the encoding of some bytes: the strict decoder
// refuses stray bits, and encoding again refuses the line breaks it skips.
bool canonicalEncoding(std::string_view text, std::string* decoded = nullptr) {
  base::Result<std::string> raw = kEncoding.Decode(text);
  if (!raw || kEncoding.Encode(*raw) != text) return false;
  if (decoded != nullptr) *decoded = std::move(raw).value();
  return true;
}

base::Result<std::string> generateAuthorityID(const base::rand::Source& source) {
  if (!source) return base::Errorf("%w: nil entropy source", ErrInvalidAuthorityID);
  unsigned char buf[kIDBytes];
  if (base::Error e = base::rand::ReadFull(source, buf)) return base::Errorf("generate authority id: %w", e);
  return kEncoding.Encode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

base::Error validateAuthorityID(std::string_view text) {
  std::string raw;
  if (!canonicalEncoding(text, &raw) || raw.size() != kIDBytes) {
    return base::Errorf("%w: expected canonical 128-bit base64url-no-pad", ErrInvalidAuthorityID);
  }
  return {};
}

// No monotonic reading is kept by base::Time, so only the zone goes.
base::Time canonicalTime(const base::Time& t) { return t.UTC(); }

void appendUint32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void appendUint64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void appendText(std::string& out, std::string_view text) {
  appendUint32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// The bytes the authority key signs. `activated_at` is already canonical.
// Every text is checked and bounded first, so each fits its 32-bit length.
base::Result<std::string> signingPayload(std::string_view domain_separator, const ActivationAttestation& a,
                                         const base::Time& activated_at) {
  if (domain_separator.empty()) return base::Errorf("%w: empty domain separator", ErrInvalidActivation);
  if (base::Result<domain::OriginServerID> r = domain::ParseOriginServerID(a.OriginServerID); !r) {
    return base::Errorf("%w: origin server id: %v", ErrInvalidActivation, r.error());
  }
  if (base::Error e = validateAuthorityID(a.CatalogAuthorityID)) {
    return base::Errorf("%w: catalog authority id: %v", ErrInvalidActivation, e);
  }
  if (base::Error e = validateAuthorityID(a.WriterIncarnationID)) {
    return base::Errorf("%w: writer incarnation id: %v", ErrInvalidActivation, e);
  }
  if (a.StartupEpoch == 0) return base::Errorf("%w: startup epoch must be positive", ErrInvalidActivation);
  if (activated_at.IsZero()) return base::Errorf("%w: activation time is required", ErrInvalidActivation);
  if (a.AuthorityKeyFingerprint.size() != kFingerprintChars || !kEncoding.Decode(a.AuthorityKeyFingerprint)) {
    return base::Errorf("%w: malformed authority key fingerprint", ErrInvalidActivation);
  }
  std::string time_text = activated_at.FormatRFC3339Nano();
  std::string out;
  out.reserve(6 * 4 + domain_separator.size() + a.OriginServerID.size() + a.CatalogAuthorityID.size() +
              a.WriterIncarnationID.size() + time_text.size() + a.AuthorityKeyFingerprint.size() + 8);
  appendText(out, domain_separator);
  appendText(out, a.OriginServerID);
  appendText(out, a.CatalogAuthorityID);
  appendText(out, a.WriterIncarnationID);
  appendText(out, time_text);
  appendText(out, a.AuthorityKeyFingerprint);
  appendUint64(out, a.StartupEpoch);
  return out;
}

}  // namespace

base::Result<CatalogAuthorityID> GenerateCatalogAuthorityID() {
  return generateAuthorityID(base::rand::SystemSource());
}

base::Result<CatalogAuthorityID> GenerateCatalogAuthorityIDFrom(const base::rand::Source& source) {
  return generateAuthorityID(source);
}

base::Result<WriterIncarnationID> GenerateWriterIncarnationIDFrom(const base::rand::Source& source) {
  return generateAuthorityID(source);
}

base::Result<CatalogAuthorityID> ParseCatalogAuthorityID(std::string_view text) {
  if (base::Error e = validateAuthorityID(text)) return e;
  return CatalogAuthorityID(text);
}

base::Result<WriterIncarnationID> ParseWriterIncarnationID(std::string_view text) {
  if (base::Error e = validateAuthorityID(text)) return e;
  return WriterIncarnationID(text);
}

base::Result<AuthorityKeyFingerprint> Fingerprint(std::string_view public_key) {
  if (public_key.size() != base::crypto::kEd25519PublicKeySize) {
    return base::Errorf("%w: Ed25519 public key has %d bytes", ErrInvalidActivationSignature, public_key.size());
  }
  return kEncoding.Encode(base::crypto::Sha256(public_key));
}

base::Result<ActivationAttestation> CreateActivation(std::string_view origin_server_id,
                                                     std::string_view catalog_authority_id, uint64_t startup_epoch,
                                                     const base::Time& activated_at, const ActivationSigner* signer) {
  return CreateActivationFrom(origin_server_id, catalog_authority_id, startup_epoch, activated_at, signer,
                              base::rand::SystemSource());
}

base::Result<ActivationAttestation> CreateActivationFrom(std::string_view origin_server_id,
                                                         std::string_view catalog_authority_id,
                                                         uint64_t startup_epoch, const base::Time& activated_at,
                                                         const ActivationSigner* signer,
                                                         const base::rand::Source& source) {
  if (signer == nullptr) return base::Errorf("%w: nil signer", ErrInvalidActivation);
  base::Result<WriterIncarnationID> incarnation = GenerateWriterIncarnationIDFrom(source);
  if (!incarnation) return base::Errorf("create authority activation: %w", incarnation.error());
  base::Result<AuthorityKeyFingerprint> fingerprint = Fingerprint(signer->PublicKey());
  if (!fingerprint) return base::Errorf("create authority activation: %w", fingerprint.error());

  ActivationAttestation a;
  a.OriginServerID = origin_server_id;
  a.CatalogAuthorityID = catalog_authority_id;
  a.WriterIncarnationID = std::move(incarnation).value();
  a.StartupEpoch = startup_epoch;
  a.ActivatedAt = canonicalTime(activated_at);
  a.AuthorityKeyFingerprint = std::move(fingerprint).value();
  base::Result<std::string> payload = signingPayload(kActivationDomain, a, a.ActivatedAt);
  if (!payload) return payload.error();

  base::Result<std::string> signature = signer->Sign(*payload);
  if (!signature) return base::Errorf("create authority activation: sign: %w", signature.error());
  if (signature->size() != base::crypto::kEd25519SignatureSize) {
    return base::Errorf("%w: Ed25519 signature has %d bytes", ErrInvalidActivationSignature, signature->size());
  }
  a.Signature = std::move(signature).value();
  return a;
}

base::Error VerifyActivation(std::string_view public_key, const ActivationAttestation& attestation) {
  base::Result<AuthorityKeyFingerprint> fingerprint = Fingerprint(public_key);
  if (!fingerprint) return fingerprint.error();
  if (!base::crypto::ConstantTimeEqual(*fingerprint, attestation.AuthorityKeyFingerprint)) {
    return base::Errorf("%w: authority key fingerprint mismatch", ErrInvalidActivationSignature);
  }
  base::Result<std::string> payload =
      signingPayload(kActivationDomain, attestation, canonicalTime(attestation.ActivatedAt));
  if (!payload) return payload.error();
  // Ed25519Verify refuses a signature of any other length.
  if (!base::crypto::Ed25519Verify(public_key, *payload, attestation.Signature)) return ErrInvalidActivationSignature;
  return {};
}

}  // namespace dravik2::authority
