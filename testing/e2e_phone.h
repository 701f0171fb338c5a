// A phone's side of the end-to-end channel for tests, written from the byte
// layouts of the hellos, the key schedule and the frames, independently of the
// server's codec: it builds client hellos, checks the server hello, derives
// the client's keys and seals (direction 0) and opens (direction 1) frames.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace corvanta::testing {

class E2EPhone {
 public:
  // Fixed keys keep runs reproducible: a 32-byte X25519 private key and a
  // 16-byte client nonce.
  E2EPhone(std::string ephemeral_private_key, std::string client_nonce);

  const std::string& EphemeralPublicKey() const { return ephemeral_public_; }

  // The client hello bytes pinning `pin`; remembered for the transcript.
  std::string Hello(std::string_view pin, const std::vector<std::string>& extensions,
                    std::string_view cvrid = "test-phone");
  // The same with an explicit ephemeral public key (e.g. a low-order point).
  std::string HelloWithKey(std::string_view ephemeral_public, std::string_view pin,
                           const std::vector<std::string>& extensions, std::string_view cvrid = "test-phone");

  // Reads the server hello that answers the last Hello: its layout, its
  // transcript hash, and that its static key matches the pin; then derives
  // ee = X25519(ephemeral, server ephemeral), es = X25519(ephemeral, server
  // static) and the session keys.
  base::Error Finish(std::string_view server_hello);

  // The capabilities bytes of the accepted server hello.
  const std::string& ServerCapabilities() const { return server_capabilities_; }
  const std::string& TranscriptHash() const { return transcript_hash_; }
  const std::string& ServerFingerprint() const { return server_fingerprint_; }

  // The next client-to-server frame (counters from 0).
  std::string Seal(uint8_t kind, uint64_t stream_id, std::string_view plaintext);
  // Any frame, sealed with the client-to-server key unless `direction` is 1;
  // counters are not touched. For frames the server must refuse.
  std::string SealRaw(uint8_t kind, uint8_t direction, uint64_t stream_id, uint64_t counter,
                      std::string_view plaintext);

  struct Opened {
    uint8_t kind = 0;
    uint64_t stream_id = 0;
    uint64_t counter = 0;
    std::string plaintext;
  };
  // Opens the next server-to-client frame; counters must arrive in order.
  base::Result<Opened> Open(std::string_view frame);
  struct OpenedView {
    uint8_t kind = 0;
    uint64_t stream_id = 0;
    uint64_t counter = 0;
    std::string_view plaintext;  // inside the frame's buffer
  };
  // As Open, deciphering where the frame lies (no copy of its plaintext).
  base::Result<OpenedView> OpenInPlace(std::span<char> frame);

 private:
  // The header fields of a server-to-client frame, checked against the
  // expected counter.
  base::Result<OpenedView> frameHeader(std::string_view frame) const;

  std::string ephemeral_private_, ephemeral_public_, client_nonce_;
  std::string pin_, client_hello_;
  std::string server_capabilities_, transcript_hash_, server_fingerprint_;
  std::string c2s_key_, s2c_key_, c2s_nonce_base_, s2c_nonce_base_;
  uint64_t send_next_ = 0, receive_next_ = 0;
};

// Protocol Buffers bytes of a message whose fields are all strings:
// (field number, value) pairs in order.
std::string E2EStringFields(const std::vector<std::pair<int, std::string>>& fields);

}  // namespace corvanta::testing
