// Test-only: a phone's P-256 key made in process, which signs proofs as the
// phone does, public keys of the kinds the registry must refuse, and a look
// for leftover temporary files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::deviceauth::testing {

class TestDevice {
 public:
  TestDevice();
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  const std::string& public_key() const { return public_key_; }  // unpadded base64url DER
  const std::string& der() const { return der_; }
  const std::string& device_id() const { return device_id_; }
  // A DER signature (unpadded base64url) over the proof message.
  std::string Sign(std::string_view binding, std::string_view request_id) const;
  // The same, over the message of another device id.
  std::string SignFor(std::string_view device_id, std::string_view binding, std::string_view request_id) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string der_, public_key_, device_id_;
};

// Unpadded base64url DER of public keys that are not a plain P-256 key.
std::string P384PublicKey();
std::string RSAPublicKey();
std::string P256ExplicitCurvePublicKey();
std::string P256CompressedPublicKey();

// The names in `dir` of temporary files that a store replacement leaves
// only while it runs.
std::vector<std::string> StoreTempFiles(const std::string& dir);

}  // namespace corvanta::deviceauth::testing
