// The main road through the real executable, timed: `serve` from start to a
// listener that answers /v3/healthz, `pairing qrcode --print-code` against
// it, and the Node phone (testing/e2e_phone_terminal.js, mode "bench"):
// its authenticated reconnect from the first byte to the proof's answer,
// single keystrokes echoed by a login shell through the end-to-end channel
// (p50, p99) and `cat` of a 100 MB file through the channel.
//
//   pairing_e2e_bench [runs]   (serve starts timed; default 5)
//
// The phone's figures are measured in Node, so they include its own crypto
// and decoding.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/process/process.h"
#include "server/internal/netadapter/client.h"
#include "testing/serverproc.h"
#include "testing/sourcedir.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvanta::testing::ServerProcess;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool healthy(int port) {
  corvanta::netadapter::HttpClient client;
  corvanta::netadapter::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/v3/healthz";
  req.ctx = base::Background();
  auto resp = client.Do(req);
  return resp.ok() && resp->status == 200;
}

// Starts serve and waits for a healthy listener; its port, or 0.
int startServe(ServerProcess& server, double* ms) {
  server.WriteSettings("session_backends = \"shell\"\n");
  const auto t = Clock::now();
  if (server.StartServe()) return 0;
  std::optional<int> port = server.WaitListeningPort();
  if (!port) return 0;
  while (!healthy(*port)) {
  }
  *ms = msSince(t);
  return *port;
}

std::string run(const std::vector<std::string>& argv, const std::string& home, double* ms) {
  base::process::Options o;
  o.path = argv[0];
  o.argv = argv;
  o.env = base::process::Env::Current();
  o.env.Set("HOME", home);
  o.out = base::process::Stdio::Pipe();
  o.err = base::process::Stdio::Pipe();
  const auto t = Clock::now();
  base::process::Captured c = base::process::Capture(base::Background(), std::move(o), 10 * base::Minute, 1 << 20);
  *ms = msSince(t);
  if (c.error) std::fprintf(stderr, "%s: %s\n%s", argv[0].c_str(), c.error.Message().c_str(), c.err.c_str());
  return c.out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> starts;
  for (int i = 0; i < runs; ++i) {
    ServerProcess server;
    double ms = 0;
    if (startServe(server, &ms) == 0) {
      std::fprintf(stderr, "serve did not start:\n%s", server.Output().c_str());
      return 1;
    }
    starts.push_back(ms);
  }
  std::sort(starts.begin(), starts.end());
  std::printf("serve start to healthy listener: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n",
              starts[starts.size() / 2], starts.front(), starts.back(), runs);

  ServerProcess server;
  double ms = 0;
  const int port = startServe(server, &ms);
  if (port == 0) return 1;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  server.WriteSettings("session_backends = \"shell\"\naddr = \"" + addr + "\"\n");
  const std::string code = run({corvanta::testing::ServerExecutable(), "pairing", "qrcode", "--print-code",
                                "--public-url", addr, "--config", server.settingsPath()},
                               server.home(), &ms);
  std::printf("pairing qrcode --print-code: %.1f ms\n", ms);

  const std::string cat_file = server.home() + "/cat.txt";
  constexpr size_t kCatBytes = 100 * 1000 * 1000;
  {
    std::ofstream f(cat_file, std::ios::binary);
    const std::string line = std::string(79, 'a') + "\n";
    for (size_t n = 0; n < kCatBytes; n += line.size()) f << line;
  }
  auto doc = corvanta::netadapter::HttpClient();
  corvanta::netadapter::ClientRequest req;
  req.url = "http://" + addr + "/.well-known/corvanta-server-capability";
  req.ctx = base::Background();
  auto cap = doc.Do(req);
  if (!cap.ok()) return 1;
  const nlohmann::json capability = nlohmann::json::parse(cap->body);
  const std::string src = corvanta::testing::SourceDir();
  const nlohmann::json config = {{"mode", "bench"},
                                 {"url", "ws://" + addr + "/e2e"},
                                 {"proto", src + "/server/internal/wirepb/e2e.proto"},
                                 {"proto_dir", src + "/server/internal/wirepb"},
                                 {"pin", capability["identity_fingerprint"]},
                                 {"pairing_code", code.substr(0, code.find('\n'))},
                                 {"key_file", server.home() + "/phone.pem"},
                                 {"cat_file", cat_file},
                                 {"cat_bytes", kCatBytes}};
  std::ofstream(server.home() + "/phone.json") << config.dump();
  const std::string out = run({"node", src + "/testing/e2e_phone_terminal.js", server.home() + "/phone.json"},
                              server.home(), &ms);
  const nlohmann::json got = nlohmann::json::parse(out, nullptr, false);
  if (got.is_discarded() || !got.contains("echo_p50_ms")) {
    std::fprintf(stderr, "phone: %s\n", out.c_str());
    return 1;
  }
  std::printf("phone: first byte to authenticated channel %.1f ms\n", got["auth_ms"].get<double>());
  std::printf("phone: keystroke echo through the channel p50 %.2f ms, p99 %.2f ms (300 keystrokes)\n",
              got["echo_p50_ms"].get<double>(), got["echo_p99_ms"].get<double>());
  std::printf("phone: cat of 100 MB through the channel %.0f ms, %.1f MB/s\n", got["cat_ms"].get<double>(),
              got["cat_mb_per_s"].get<double>());
  return 0;
}
