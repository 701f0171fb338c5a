#include "server/internal/deviceauth/testdevice.h"

#include <dirent.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "server/internal/deviceauth/identity.h"

namespace corvanta::deviceauth::testing {

namespace {

std::string Der(EVP_PKEY* pkey) {
  unsigned char* buf = nullptr;
  const int n = i2d_PUBKEY(pkey, &buf);
  if (n <= 0) std::abort();
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

std::string B64(std::string_view raw) { return base::base64::RawURLEncoding.Encode(raw); }

// The DER of a fresh P-256 key after `adjust` set an encoding parameter on it.
std::string P256With(const char* param, const char* value) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (EVP_PKEY_set_utf8_string_param(pkey, param, value) != 1) std::abort();
  std::string der = Der(pkey);
  EVP_PKEY_free(pkey);
  return der;
}

}  // namespace

struct TestDevice::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

TestDevice::TestDevice() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key_->pkey == nullptr) std::abort();
  der_ = Der(key_->pkey);
  public_key_ = B64(der_);
  device_id_ = DeriveDeviceID(der_);
}

TestDevice::~TestDevice() = default;

std::string TestDevice::Sign(std::string_view binding, std::string_view request_id) const {
  return SignFor(device_id_, binding, request_id);
}

std::string TestDevice::SignFor(std::string_view device_id, std::string_view binding,
                                std::string_view request_id) const {
  const std::string digest = base::crypto::Sha256(ProofMessage(binding, device_id, request_id));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_->pkey, nullptr);
  size_t n = 128;
  std::string sig(n, '\0');
  if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
    std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
  sig.resize(n);
  return B64(sig);
}

std::string P384PublicKey() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  std::string der = Der(pkey);
  EVP_PKEY_free(pkey);
  return B64(der);
}

std::string RSAPublicKey() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  std::string der = Der(pkey);
  EVP_PKEY_free(pkey);
  return B64(der);
}

std::string P256ExplicitCurvePublicKey() {
  return B64(P256With(OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT));
}

std::string P256CompressedPublicKey() {
  return B64(P256With(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED));
}

std::vector<std::string> StoreTempFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(".pairing-auth-", 0) == 0) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace corvanta::deviceauth::testing
