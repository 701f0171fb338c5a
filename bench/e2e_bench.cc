// Frame sealing and opening of the end-to-end channel's session crypto
// against libsodium's bare ChaCha20-Poly1305 on the same plaintexts, in the
// same run: MB/s and frames/s for 64 KiB and 1 KiB frames, and the ratio of
// the session's rate to the bare cipher's (the cost of header, additional
// data, copies and per-frame cipher set-up).
//
//   e2e_bench [seconds per measurement]   (default 0.5)
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/internal/e2eproto/e2eproto.h"
#include "server/internal/relayagent/e2egateway/crypto.h"

namespace {

using namespace corvanta;
using Clock = std::chrono::steady_clock;

double g_seconds = 0.5;

e2eproto::KeySchedule Schedule() {
  e2eproto::KeySchedule s;
  s.ClientToServerKey = std::string(32, 'a');
  s.ServerToClientKey = std::string(32, 'b');
  s.ClientToServerNonceBase = std::string(12, 'c');
  s.ServerToClientNonceBase = std::string(12, 'd');
  s.HKDFSalt = std::string(32, 't');
  return s;
}
const std::string kFingerprint(32, 'f');

// Frames per second of `op` (which handles `batch` frames per call), best of
// three rounds of about g_seconds each.
double Rate(int batch, const std::function<void()>& op) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    long frames = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      op();
      frames += batch;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < g_seconds);
    best = std::max(best, frames / elapsed);
  }
  return best;
}

void Fail(const char* what) {
  std::fprintf(stderr, "e2e_bench: %s\n", what);
  std::exit(1);
}

struct Row {
  const char* name;
  double session, bare;
};

void Measure(size_t size, std::vector<Row>& rows) {
  const std::string plaintext(size, 'p');
  const e2eproto::KeySchedule schedule = Schedule();
  const std::string ad(e2eproto::kAdditionalDataSize, 'x');
  const std::string nonce(12, 'n');
  const auto* key = reinterpret_cast<const unsigned char*>(schedule.ServerToClientKey.data());
  const auto* pt = reinterpret_cast<const unsigned char*>(plaintext.data());
  const auto* adp = reinterpret_cast<const unsigned char*>(ad.data());
  const auto* np = reinterpret_cast<const unsigned char*>(nonce.data());
  std::vector<unsigned char> sealed(size + 16), opened(size);
  unsigned long long len = 0;

  // Seal: the session's writer path (additional data, nonce, seal, encode).
  auto crypto = std::make_unique<relayagent::e2egateway::Crypto>(schedule, kFingerprint);
  const double session_seal = Rate(64, [&] {
    for (int i = 0; i < 64; ++i) {
      if (!crypto->Seal(e2eproto::kKindLogical, 1, plaintext).ok()) Fail("seal");
    }
  });
  const double bare_seal = Rate(64, [&] {
    for (int i = 0; i < 64; ++i) {
      crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, pt, size, adp, ad.size(), nullptr, np, key);
    }
  });

  // Open: inbound frames with consecutive counters, as the reader gets them;
  // a fresh session crypto for each pass restarts the counters.
  const int kFrames = 64;
  std::vector<std::string> inbound;
  for (int i = 0; i < kFrames; ++i) {
    base::Result<e2eproto::SealedFrame> f =
        e2eproto::SealFrame(0, e2eproto::kKindLogical, 1, i, plaintext, schedule, kFingerprint);
    if (!f) Fail("seal inbound");
    inbound.push_back(*e2eproto::EncodeFrame(1, f->Frame.Kind, 0, 1, i, f->Frame.Ciphertext));
  }
  const double session_open = Rate(kFrames, [&] {
    relayagent::e2egateway::Crypto reader(schedule, kFingerprint);
    for (const std::string& frame : inbound) {
      if (!reader.OpenEncoded(frame).ok()) Fail("open");
    }
  });
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &len, pt, size, adp, ad.size(), nullptr, np, key);
  const double bare_open = Rate(64, [&] {
    for (int i = 0; i < 64; ++i) {
      if (crypto_aead_chacha20poly1305_ietf_decrypt(opened.data(), &len, nullptr, sealed.data(), sealed.size(), adp,
                                                    ad.size(), np, key) != 0) {
        Fail("bare open");
      }
    }
  });

  static char names[4][32];
  static int used = 0;
  char* seal_name = names[used++];
  char* open_name = names[used++];
  std::snprintf(seal_name, 32, "seal %zu B", size);
  std::snprintf(open_name, 32, "open %zu B", size);
  rows.push_back({seal_name, session_seal, bare_seal});
  rows.push_back({open_name, session_open, bare_open});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  if (sodium_init() < 0) Fail("sodium_init");
  std::vector<Row> rows;
  const size_t sizes[] = {65536, 1024};
  for (size_t size : sizes) Measure(size, rows);
  std::printf("%-14s %14s %12s %14s %12s %7s\n", "", "session MB/s", "frames/s", "bare MB/s", "frames/s", "ratio");
  for (size_t i = 0; i < rows.size(); ++i) {
    const double bytes = static_cast<double>(sizes[i / 2]);
    const Row& r = rows[i];
    std::printf("%-14s %14.1f %12.0f %14.1f %12.0f %7.3f\n", r.name, r.session * bytes / 1e6, r.session,
                r.bare * bytes / 1e6, r.bare, r.session / r.bare);
  }
  return 0;
}
