// Device authentication against the bare ECDSA verification of the same
// proof, in one run: Authenticate re-reads, checks and locks the store on
// every call, so its rate is shown beside the verification it cannot avoid.
// The clock stands still, so no last-seen write falls due; the store file
// must not be replaced while the loop runs.
//
//   deviceauth_bench [seconds per measurement]   (default 2)
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64/base64.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/crypto/crypto.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/deviceauth/testdevice.h"

namespace da = corvanta::deviceauth;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kFingerprint(64, 'f');
const std::string kBinding(32, '\x42');
const std::string kRequestID = "bench-request";

// Calls per second of `fn`, run for about `seconds`.
template <class F>
double Rate(double seconds, F fn) {
  const auto start = SteadyClock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  long calls = 0;
  while (SteadyClock::now() < until) {
    for (int i = 0; i < 64; ++i) fn();
    calls += 64;
  }
  return static_cast<double>(calls) / std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// SHA-256 of the proof message and one ECDSA verification with a parsed key.
double BareVerify(double seconds, const da::testing::TestDevice& phone, const std::string& proof) {
  const auto* p = reinterpret_cast<const unsigned char*>(phone.der().data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(phone.der().size()));
  const std::string sig = *base::base64::RawURLEncoding.Decode(proof);
  const std::string msg = da::ProofMessage(kBinding, phone.device_id(), kRequestID);
  bool ok = true;
  const double rate = Rate(seconds, [&] {
    const std::string digest = base::crypto::Sha256(msg);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    ok &= EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
          EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
  });
  EVP_PKEY_free(key);
  if (!ok) {
    std::fprintf(stderr, "bare verification failed\n");
    std::exit(1);
  }
  return rate;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  char tmpl[] = "/tmp/deviceauth-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const base::Context ctx = base::Background();
  bool all_ok = true;

  for (int devices : {1, 20}) {
    const std::string path = dir + "/store" + std::to_string(devices) + "/pairing_auth.json";
    base::FakeClock clock(base::Time::Unix(1750000000));
    auto m = da::Manager::New(path, kFingerprint, &clock, nullptr, base::Duration());
    if (!m.ok()) {
      std::fprintf(stderr, "open: %s\n", m.error().Message().c_str());
      return 1;
    }
    std::vector<std::unique_ptr<da::testing::TestDevice>> phones;
    for (int i = 0; i < devices; ++i) {
      phones.push_back(std::make_unique<da::testing::TestDevice>());
      auto [code, expires, err] = (*m)->IssuePairingCode(ctx);
      (void)expires;
      if (err || (*m)->Pair(ctx, phones.back()->public_key(), code, "Phone " + std::to_string(i)).second) {
        std::fprintf(stderr, "pairing failed\n");
        return 1;
      }
    }
    const da::testing::TestDevice& phone = *phones.back();
    const std::string proof = phone.Sign(kBinding, kRequestID);
    auto authenticate = [&] {
      return (*m)->Authenticate(ctx, phone.device_id(), proof, kRequestID, kBinding).second;
    };
    // The first authentication records last_seen_at; later ones find it fresh.
    if (authenticate()) return 1;
    const ino_t before = Inode(path);

    const double bare = BareVerify(seconds, phone, proof);
    bool ok = true;
    const double auth = Rate(seconds, [&] { ok &= !authenticate(); });
    const bool no_write = Inode(path) == before;
    const double ratio = auth / bare;
    const bool pass = ok && no_write && ratio >= 1.0 / 3.0;
    all_ok &= pass;
    std::printf("%2d device(s): Authenticate %8.0f/s (%6.1f us), bare ECDSA verify %8.0f/s (%6.1f us), ratio %.2f, "
                "store replaced: %s  %s\n",
                devices, auth, 1e6 / auth, bare, 1e6 / bare, ratio, no_write ? "no" : "YES", pass ? "ok" : "FAIL");
  }
  std::string cleanup = "rm -rf " + dir;
  (void)std::system(cleanup.c_str());
  return all_ok ? 0 : 1;
}
