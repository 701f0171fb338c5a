#include "dravik2/internal/authority/authority.h"

#include "base/crypto/crypto.h"
#include "base/format/format.h"

namespace dravik2::authority {

base::Result<Ed25519Signer> NewEd25519Signer(std::shared_ptr<const PlatformSigner> platform) {
  if (!platform) return base::Errorf("%w: nil", ErrInvalidEd25519Signer);
  PlatformSigner::PublicKeyInfo key = platform->Public();
  if (key.Algorithm != kAlgorithmEd25519 || key.Bytes.size() != base::crypto::kEd25519PublicKeySize) {
    return base::Errorf("%w: public key is not Ed25519", ErrInvalidEd25519Signer);
  }
  Ed25519Signer s;
  s.platform_ = std::move(platform);
  s.public_key_ = std::move(key.Bytes);
  return s;
}

std::string Ed25519Signer::PublicKey() const { return public_key_; }

base::Result<std::string> Ed25519Signer::Sign(std::string_view payload) const {
  if (!platform_) return base::Errorf("%w: nil", ErrInvalidEd25519Signer);
  base::Result<std::string> signature = platform_->Sign(base::rand::SystemSource(), payload, HashOption::kNone);
  if (!signature) return base::Errorf("sign Ed25519 activation: %w", signature.error());
  if (signature->size() != base::crypto::kEd25519SignatureSize) {
    return base::Errorf("%w: signature has %d bytes", ErrInvalidEd25519Signer, signature->size());
  }
  return signature;
}

}  // namespace dravik2::authority
