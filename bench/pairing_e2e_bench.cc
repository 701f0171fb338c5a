// The main road through the real executable, timed: `serve` from start to a
// listener that answers /v3/healthz, `pairing qrcode --print-code` against
// it, and the Node phone (testing/e2e_phone_terminal.js, mode "bench"):
// its authenticated reconnect from the first byte to the proof's answer,
// single keystrokes echoed by a login shell through the end-to-end channel
// (p50, p99) and `cat` of a 100 MB file through the channel.
//
// Then the channel against the plain terminal WebSocket of the same server
// in one run. The real listener has no plain /v3/ws (the terminal API is
// reached only inside the channel), so the bench builds the server in its
// own process as `serve` composes it (shell backend, private HOME and state
// directory): the public routes with /e2e on one loopback listener, and the
// same application's internal routes on a second loopback listener of the
// bench alone, behind a wrapper that gives each request the paired device's
// principal as the end-to-end gateway does. The Node phone (mode "compare")
// then runs the same terminal driver and timing on both paths, alternating,
// for several rounds after a warm-up round; the medians are reported with
// their ratios, the cat's from the runs that showed every byte.
//
//   pairing_e2e_bench [runs] [rounds]   (serve starts timed, default 5, 0:
//                                        only the comparison;
//                                        comparison rounds, default 5)
//
// The phone's figures are measured in Node, so they include its own crypto
// and decoding; on the plain path Node decodes the WebSocket frames alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/process/process.h"
#include "server/internal/app/app.h"
#include "server/internal/app/boot.h"
#include "server/internal/app/construction.h"
#include "server/internal/app/routes.h"
#include "server/internal/auth/auth.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/netadapter/http.h"
#include "testing/serverproc.h"
#include "testing/sourcedir.h"
#include "testing/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;
using corvanta::testing::ServerProcess;
namespace app = corvanta::app;
namespace auth = corvanta::auth;
namespace netadapter = corvanta::netadapter;

constexpr size_t kCatBytes = 100 * 1000 * 1000;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::optional<std::string> get(const std::string& url) {
  netadapter::HttpClient client;
  netadapter::ClientRequest req;
  req.url = url;
  req.ctx = base::Background();
  auto resp = client.Do(req);
  if (!resp.ok() || resp->status != 200) return std::nullopt;
  return resp->body;
}

bool healthy(int port) { return get("http://127.0.0.1:" + std::to_string(port) + "/v3/healthz").has_value(); }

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
  base::process::Captured c = base::process::Capture(base::Background(), std::move(o), 30 * base::Minute, 16 << 20);
  *ms = msSince(t);
  if (c.error) std::fprintf(stderr, "%s: %s\n%s", argv[0].c_str(), c.error.Message().c_str(), c.err.c_str());
  return c.out;
}

// 100 MB of 80-byte lines.
void writeCatFile(const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  const std::string line = std::string(79, 'a') + "\n";
  for (size_t n = 0; n < kCatBytes; n += line.size()) f << line;
}

// The Node phone's configuration for the /e2e entry at `addr` (its pin read
// from the capability document there), with `extra` merged in.
std::optional<nlohmann::json> phoneConfig(const std::string& addr, const std::string& home, nlohmann::json extra) {
  std::optional<std::string> cap = get("http://" + addr + "/.well-known/corvanta-server-capability");
  if (!cap) return std::nullopt;
  const nlohmann::json capability = nlohmann::json::parse(*cap);
  const std::string src = corvanta::testing::SourceDir();
  nlohmann::json config = {{"url", "ws://" + addr + "/e2e"},
                           {"proto", src + "/server/internal/wirepb/e2e.proto"},
                           {"proto_dir", src + "/server/internal/wirepb"},
                           {"pin", capability["identity_fingerprint"]},
                           {"key_file", home + "/phone.pem"},
                           {"cat_file", home + "/cat.txt"},
                           {"cat_bytes", kCatBytes}};
  config.update(extra);
  return config;
}

// Runs the Node phone with `config`; its JSON answer (discarded when none).
nlohmann::json runPhone(const nlohmann::json& config, const std::string& home) {
  const std::string path = home + "/phone.json";
  std::ofstream(path) << config.dump();
  double ms = 0;
  const std::string out =
      run({"node", corvanta::testing::SourceDir() + "/testing/e2e_phone_terminal.js", path}, home, &ms);
  nlohmann::json got = nlohmann::json::parse(out, nullptr, false);
  if (got.is_discarded()) std::fprintf(stderr, "phone: %s\n", out.c_str());
  return got;
}

// The terminal shows the file's 100 MB with a carriage return before each
// of its 1.25 M newlines (101.25 MB; the count may miss the piece that
// carried the command line's echo). Clearly less means the shell's output
// outran the reader, the server skipped what its history no longer held (a
// screen gap) and sent a fresh screen, which already holds the end marker.
bool screenGap(double shown_mb) { return shown_mb < 101.0; }

// The real executable: serve starts, pairing qrcode, the phone's bench.
int benchExecutable(int runs) {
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

  writeCatFile(server.home() + "/cat.txt");
  std::optional<nlohmann::json> config =
      phoneConfig(addr, server.home(), {{"mode", "bench"}, {"pairing_code", code.substr(0, code.find('\n'))}});
  if (!config) return 1;
  const nlohmann::json got = runPhone(*config, server.home());
  if (got.is_discarded() || !got.contains("echo_p50_ms")) {
    std::fprintf(stderr, "phone: %s\n", got.dump().c_str());
    return 1;
  }
  std::printf("phone: first byte to authenticated channel %.1f ms\n", got["auth_ms"].get<double>());
  std::printf("phone: keystroke echo through the channel p50 %.2f ms, p99 %.2f ms (300 keystrokes)\n",
              got["echo_p50_ms"].get<double>(), got["echo_p99_ms"].get<double>());
  const double shown = got.value("cat_seen", 0.0) / 1e6;
  std::printf("phone: cat of 100 MB through the channel %.0f ms, %.1f MB/s (%.1f MB shown%s)\n",
              got["cat_ms"].get<double>(), got["cat_mb_per_s"].get<double>(), shown,
              screenGap(shown) ? ", a screen gap" : "");
  return 0;
}

// The server as serve composes it, in this process: the public routes (with
// /e2e) on one loopback listener, and the internal routes on a second one
// whose requests carry the principal set with setPrincipal.
class inProcessServer {
 public:
  base::Error Start(const std::string& state_dir) {
    app::RuntimeConfig cfg;
    cfg.ConfigPath = state_dir + "/config.toml";
    cfg.Addr = "127.0.0.1:0";
    cfg.TermEnv = "xterm-256color";
    cfg.LangEnv = "C.UTF-8";
    cfg.SessionBackend = "shell";
    cfg.SessionBackends = std::vector<std::string>{"shell"};
    cfg.TrayEnabled = false;
    cfg.LogLevel = corvanta::applog::kInfo;
    corvanta::applog::Default().Configure(cfg.LogLevel, cfg.DebugCategories);
    base::Result<std::unique_ptr<app::app>> built = app::buildApp(cfg);
    if (!built) return built.error();
    app_ = std::move(*built);

    auto handler = std::make_shared<app::serverHandler>();
    public_ = std::make_unique<netadapter::Server>(handler, app::serveListenerOptions());
    base::Result<app::attachedRoutes> attached =
        app::attachRestarterAndRoutes(*app_, *public_, *handler, app::processRelaunchSpec{});
    if (!attached) return attached.error();
    std::shared_ptr<netadapter::Handler> internal = attached->internal;
    plain_ = std::make_unique<netadapter::Server>(
        std::make_shared<netadapter::HandlerFunc>(
            [this, internal](netadapter::ResponseWriter& w, netadapter::Request& r) {
              std::optional<auth::Principal> p = principal();
              if (p) r.ctx = auth::ContextWithPrincipal(r.ctx, *p);
              internal->ServeHTTP(w, r);
            }),
        app::serveListenerOptions());
    for (const auto& listener : {std::pair{public_.get(), &public_addr}, std::pair{plain_.get(), &plain_addr}}) {
      netadapter::Server* server = listener.first;
      base::Result<std::string> bound = server->Listen("127.0.0.1:0");
      if (!bound) return bound.error();
      *listener.second = *bound;
      threads_.emplace_back([server] { (void)server->Serve(); });
    }
    return {};
  }

  ~inProcessServer() {
    if (public_) public_->Close();
    if (plain_) plain_->Close();
    for (std::thread& t : threads_) t.join();
    if (app_) {
      app_->shutdownRuntime();
      app_->closePairingLease();
    }
  }

  app::app& application() { return *app_; }

  // The principal the gateway would give the paired device: its id and the
  // SHA-256 of its public key, for this server's identity.
  bool setPrincipal(const std::string& device_id, const std::string& key_digest) {
    std::optional<auth::Principal> p =
        auth::NewDevicePrincipalForServer(device_id, key_digest, app_->pairingManager->fingerprint());
    std::lock_guard lock(mu_);
    principal_ = p;
    return p.has_value();
  }

  std::string public_addr, plain_addr;

 private:
  std::optional<auth::Principal> principal() {
    std::lock_guard lock(mu_);
    return principal_;
  }

  std::unique_ptr<app::app> app_;
  std::unique_ptr<netadapter::Server> public_, plain_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::optional<auth::Principal> principal_;  // guarded by mu_
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Channel against plain /v3/ws of one in-process server, `rounds` each.
int benchComparison(int rounds) {
  corvanta::testing::TempDir home;
  // The login shells and the server's state live in the private HOME.
  setenv("HOME", home.path().c_str(), 1);
  inProcessServer server;
  if (base::Error err = server.Start(home.path())) {
    std::fprintf(stderr, "in-process server: %s\n", err.Message().c_str());
    return 1;
  }
  auto [code, expires, err] = server.application().pairingManager->IssuePairingCode(base::Background());
  if (err) {
    std::fprintf(stderr, "pairing code: %s\n", err.Message().c_str());
    return 1;
  }
  std::optional<nlohmann::json> config =
      phoneConfig(server.public_addr, home.path(), {{"plain_url", "http://" + server.plain_addr}});
  if (!config) return 1;
  (*config)["mode"] = "pair-device";
  (*config)["pairing_code"] = code;
  const nlohmann::json paired = runPhone(*config, home.path());
  if (paired.is_discarded() || !paired.contains("key_digest") ||
      !server.setPrincipal(paired["device_id"], paired["key_digest"])) {
    std::fprintf(stderr, "pairing: %s\n", paired.dump().c_str());
    return 1;
  }
  writeCatFile(home.path() + "/cat.txt");
  (*config)["mode"] = "compare";
  (*config)["rounds"] = rounds;
  (*config)["server_pid"] = getpid();
  config->erase("pairing_code");
  const nlohmann::json got = runPhone(*config, home.path());
  if (got.is_discarded() || !got.contains("rounds")) return 1;

  struct series {
    std::vector<double> p50, p99, cat, seen, echo_phone, cat_phone;
    // CPU time of the phone and of the server (per keystroke; for the cats
    // without a gap).
    std::vector<double> echo_phone_cpu, echo_server_cpu, cat_phone_cpu, cat_server_cpu;
    std::vector<double> whole;  // cat times of the runs that showed every byte
    std::vector<double> rate;   // MB shown per second, every run
    std::vector<double> echoes;  // every keystroke's echo time
  } channel, plain;
  int failed = 0;
  for (const nlohmann::json& round : got["rounds"]) {
    // A failed run (a terminal that stalled) is reported and its round left out.
    bool ok = true;
    for (const char* name : {"channel", "plain"}) {
      if (!round[name].contains("failed")) continue;
      std::printf("  round left out: the %s run failed: %s\n", name, round[name]["failed"].dump().c_str());
      ok = false;
    }
    if (!ok) {
      ++failed;
      continue;
    }
    for (auto [name, s] : {std::pair{"channel", &channel}, std::pair{"plain", &plain}}) {
      const nlohmann::json& f = round[name];
      s->p50.push_back(f["echo_p50_ms"]);
      s->p99.push_back(f["echo_p99_ms"]);
      for (double v : f.value("echo_samples", std::vector<double>{})) s->echoes.push_back(v);
      s->cat.push_back(f["cat_ms"]);
      s->seen.push_back(f.value("cat_seen", 0.0) / 1e6);
      s->rate.push_back(s->seen.back() * 1000 / s->cat.back());
      const bool gapped = screenGap(s->seen.back());
      if (!gapped) s->whole.push_back(s->cat.back());
      s->echo_phone.push_back(f.value("echo_phone_ms", 0.0));
      s->cat_phone.push_back(f.value("cat_phone_ms", 0.0));
      s->echo_phone_cpu.push_back(f.value("echo_phone_cpu_ms", 0.0));
      s->echo_server_cpu.push_back(f.value("echo_server_cpu_ms", 0.0));
      if (!gapped) s->cat_phone_cpu.push_back(f.value("cat_phone_cpu_ms", 0.0));
      if (!gapped) s->cat_server_cpu.push_back(f.value("cat_server_cpu_ms", 0.0));
    }
    auto gap = [](double shown) { return screenGap(shown) ? " GAP" : ""; };
    std::printf("  round: channel p50 %.2f p99 %.2f ms, cat %.0f ms (%.1f MB shown%s) | "
                "plain p50 %.2f p99 %.2f ms, cat %.0f ms (%.1f MB shown%s)\n",
                channel.p50.back(), channel.p99.back(), channel.cat.back(), channel.seen.back(),
                gap(channel.seen.back()), plain.p50.back(), plain.p99.back(), plain.cat.back(), plain.seen.back(),
                gap(plain.seen.back()));
  }
  if (channel.p50.empty()) return 1;
  const double c50 = median(channel.p50), c99 = median(channel.p99);
  const double p50 = median(plain.p50), p99 = median(plain.p99);
  // A run with a screen gap ends early; the cat figure is taken from the
  // whole runs when each path has some.
  const bool whole = !channel.whole.empty() && !plain.whole.empty();
  const double ccat = median(whole ? channel.whole : channel.cat), pcat = median(whole ? plain.whole : plain.cat);
  rounds -= failed;
  std::printf("same server, %d alternating rounds each (medians; %d left out):\n", rounds, failed);
  std::printf("keystroke echo: channel p50 %.2f ms, p99 %.2f ms; plain /v3/ws p50 %.2f ms, p99 %.2f ms; "
              "ratio p50 %.2fx, p99 %.2fx (target <= 1.2x)\n",
              c50, c99, p50, p99, c50 / p50, c99 / p99);
  auto pct = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(q * v.size())];
  };
  std::printf("keystroke echo, all %zu keystrokes of each path pooled: channel p50 %.2f ms, p99 %.2f ms; "
              "plain p50 %.2f ms, p99 %.2f ms; ratio p50 %.2fx, p99 %.2fx\n",
              channel.echoes.size(), pct(channel.echoes, 0.5), pct(channel.echoes, 0.99), pct(plain.echoes, 0.5),
              pct(plain.echoes, 0.99), pct(channel.echoes, 0.5) / pct(plain.echoes, 0.5),
              pct(channel.echoes, 0.99) / pct(plain.echoes, 0.99));
  std::printf("the phone's own channel work (crypto, encoding): %.3f ms per keystroke, %.0f ms of the cat\n",
              median(channel.echo_phone), median(channel.cat_phone));
  std::printf("CPU per keystroke: channel phone %.3f ms, server %.3f ms; plain phone %.3f ms, server %.3f ms\n",
              median(channel.echo_phone_cpu), median(channel.echo_server_cpu), median(plain.echo_phone_cpu),
              median(plain.echo_server_cpu));
  std::printf("CPU of a cat without a gap: channel phone %.0f ms, server %.0f ms; plain phone %.0f ms, server %.0f ms\n",
              median(channel.cat_phone_cpu), median(channel.cat_server_cpu), median(plain.cat_phone_cpu),
              median(plain.cat_server_cpu));
  std::printf("cat of 100 MB (%s; screen gaps: channel %zu, plain %zu of %d): channel %.0f ms (%.1f MB/s); "
              "plain /v3/ws %.0f ms (%.1f MB/s); channel/plain throughput %.2fx (target >= 0.8x)\n",
              whole ? "runs without a gap" : "all runs", channel.cat.size() - channel.whole.size(),
              plain.cat.size() - plain.whole.size(), rounds, ccat, kCatBytes / 1e3 / ccat, pcat,
              kCatBytes / 1e3 / pcat, pcat / ccat);
  std::printf("cat output shown per second, every run: channel %.1f MB/s, plain /v3/ws %.1f MB/s, %.2fx\n",
              median(channel.rate), median(plain.rate), median(channel.rate) / median(plain.rate));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(0, std::atoi(argv[1])) : 5;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (runs > 0 && benchExecutable(runs)) return 1;
  return benchComparison(rounds);
}
