// The route handler served on a loopback netadapter server behind a test
// wrapper that puts a device principal (or another, or none) into each
// request's context, with fake backends that record what they are asked.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/format/format.h"
#include "base/process/process.h"
#include <google/protobuf/io/coded_stream.h>

#include "base/clock/clock.h"
#include "server/internal/auth/auth.h"
#include "server/internal/filesvc/filesvc.h"
#include "server/internal/gitops/gitops.h"
#include "server/internal/httpapi/testwriter_for_test.h"
#include "server/internal/httpcommon/httpcommon.h"
#include "server/internal/lifecycle/lifecycle.h"
#include "server/internal/update/update.h"
#include "server/internal/httpapi/v2/v2.h"
#include "server/internal/netadapter/client.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/sessionbackend/sessionbackend.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/wirepb/http_common.pb.h"

namespace corvanta::httpapi::v2::testing {

// Keeps every line; the HTTP request lines as "METHOD path status".
class RecordingLog : public applog::Logger {
 public:
  void ErrorfArgs(std::string_view category, std::string_view format, std::span<const base::Arg> args) override {
    add("E " + std::string(category) + " " + base::SprintfArgs(format, args));
  }
  void HTTPRequest(std::string_view method, std::string_view path, int status, int64_t, base::Duration) override {
    add(base::Sprintf("R %s %s %d", method, path, status));
  }
  void InfofArgs(std::string_view category, std::string_view format, std::span<const base::Arg> args) override {
    add("I " + std::string(category) + " " + base::SprintfArgs(format, args));
  }
  void WarnfArgs(std::string_view category, std::string_view format, std::span<const base::Arg> args) override {
    add("W " + std::string(category) + " " + base::SprintfArgs(format, args));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Calls {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.starts_with(prefix);
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

struct FakeSessions : SessionService {
  explicit FakeSessions(std::shared_ptr<Calls> calls) : calls(std::move(calls)) {}
  base::Result<std::string> CmdCreateSession(const base::Context&, const std::string& name,
                                             const std::string& cwd) const override {
    calls->Add("create " + name + "|" + cwd);
    if (createError) return createError;
    return createdID;
  }
  base::Result<std::pair<std::string, std::string>> CmdCreateSessionAuto(const base::Context&,
                                                                         const std::string& cwd) const override {
    calls->Add("create-auto " + cwd);
    return std::pair<std::string, std::string>(createdID, "auto-1");
  }
  base::Error CmdKillSession(const base::Context&, const std::string& sid) const override {
    calls->Add("kill " + sid);
    return {};
  }
  base::Error CmdRenameSession(const base::Context&, const std::string& sid, const std::string& name) const override {
    calls->Add("rename " + sid + "|" + name);
    return {};
  }
  base::Result<std::vector<transport::SessionDTO>> ListSessionDTOs(const base::Context&) const override {
    return list;
  }
  base::Error RequireSession(const base::Context& ctx, const std::string& sid) const override {
    calls->Add("require " + sid + " gen=" + tmuxcli::ExpectedServerGeneration(ctx));
    return sid == "$gone" ? tmuxcli::ErrTmuxSessionNotFound : base::Error();
  }
  std::shared_ptr<Calls> calls;
  std::vector<transport::SessionDTO> list;
  std::string createdID = "$9";
  base::Error createError;
};

struct FakeSessionControls : TmuxSessionControls {
  explicit FakeSessionControls(std::shared_ptr<Calls> calls) : calls(std::move(calls)) {}
  base::Error CmdSetSessionCWD(const base::Context&, const std::string& sid, const std::string& cwd) const override {
    calls->Add("cwd " + sid + "|" + cwd);
    return {};
  }
  base::Error CmdExecuteSessionCommand(const base::Context&, const std::string& sid, const std::string& command,
                                       const std::string& pane_id, uint32_t pane_index,
                                       const PaletteArguments& args) const override {
    std::string kinds;
    for (const auto& [name, a] : args) kinds += base::Sprintf("%s=%d;", name, static_cast<int>(a.Kind));
    calls->Add(base::Sprintf("execute %s|%s|%s|%d|%s", sid, command, pane_id, pane_index, kinds));
    return {};
  }
  std::shared_ptr<Calls> calls;
};

struct FakeWindows : TmuxWindowControls {
  explicit FakeWindows(std::shared_ptr<Calls> calls) : calls(std::move(calls)) {}
  base::Result<agentwizard::WindowResponse> CmdCreateAgentWindow(const base::Context&, const std::string& sid,
                                                                 const agentwizard::WindowRequest& r) const override {
    calls->Add("agent-window " + sid + "|" + r.Agent + "|" + r.Title);
    if (agentError) return agentError;
    agentwizard::WindowResponse resp;
    resp.WindowIndex = 3;
    resp.WindowName = r.Title;
    resp.WindowID = "@7";
    return resp;
  }
  base::Error CmdCreateWindow(const base::Context&, const std::string& sid, const std::string& cwd) const override {
    calls->Add("create-window " + sid + "|" + cwd);
    return {};
  }
  base::Error CmdKillWindow(const base::Context&, const std::string& sid, uint32_t index) const override {
    calls->Add(base::Sprintf("kill-window %s|%d", sid, index));
    return {};
  }
  base::Error CmdRenameWindow(const base::Context&, const std::string& sid, uint32_t index, const std::string& expected,
                              const std::string& name) const override {
    calls->Add(base::Sprintf("rename-window %s|%d|%s|%s", sid, index, expected, name));
    return {};
  }
  base::Error CmdSelectWindow(const base::Context& ctx, const std::string& sid, uint32_t index) const override {
    calls->Add(base::Sprintf("select-window %s|%d|%s", sid, index, sessionbackend::WindowIdentity(ctx)));
    return {};
  }
  base::Error CmdSelectZoomWindow(const base::Context&, const std::string& sid, uint32_t index) const override {
    calls->Add(base::Sprintf("select-zoom-window %s|%d", sid, index));
    return {};
  }
  base::Result<std::vector<transport::WindowDTO>> ListWindowDTOs(const base::Context& ctx,
                                                                 const std::string& sid) const override {
    calls->Add("list-windows " + sid + " identity=" + sessionbackend::WindowIdentity(ctx));
    return windows;
  }
  std::shared_ptr<Calls> calls;
  std::vector<transport::WindowDTO> windows;
  base::Error agentError;
};

struct FakePanes : TmuxPaneControls {
  explicit FakePanes(std::shared_ptr<Calls> calls) : calls(std::move(calls)) {}
  base::Error CmdKillPane(const base::Context&, const std::string& sid, const std::string& pane,
                          uint32_t index) const override {
    calls->Add(base::Sprintf("kill-pane %s|%s|%d", sid, pane, index));
    return {};
  }
  base::Error CmdSelectPane(const base::Context&, const std::string& sid, const std::string& pane,
                            uint32_t index) const override {
    calls->Add(base::Sprintf("select-pane %s|%s|%d", sid, pane, index));
    return {};
  }
  base::Error CmdSelectZoomPane(const base::Context&, const std::string& sid, const std::string& pane, uint32_t index,
                                bool force) const override {
    calls->Add(base::Sprintf("select-zoom-pane %s|%s|%d|%t", sid, pane, index, force));
    return {};
  }
  base::Error CmdZoomPane(const base::Context&, const std::string& sid, const std::string& pane,
                          uint32_t index) const override {
    calls->Add(base::Sprintf("zoom-pane %s|%s|%d", sid, pane, index));
    return {};
  }
  base::Result<std::pair<std::string, uint32_t>> CurrentPanePath(const base::Context&,
                                                                const std::string& pane) const override {
    calls->Add("pane-path " + pane);
    if (pathError) return pathError;
    return std::pair<std::string, uint32_t>("/home/u/" + pane, 42);
  }
  base::Result<std::vector<transport::PaneDTO>> ListPaneDTOs(const base::Context&,
                                                             const std::string& sid) const override {
    calls->Add("list-panes " + sid);
    return panes;
  }
  std::shared_ptr<Calls> calls;
  std::vector<transport::PaneDTO> panes;
  base::Error pathError;
};

// The catalog: (backend, instance, sid) -> target.
struct FakeResolver : SessionResolver, StringSessionResolver {
  base::Result<sessionmux::Target> Resolve(uint64_t) const override { return base::New("not used"); }
  base::Result<sessionmux::Target> ResolveString(const sessionmux::StringTarget& t) const override {
    auto it = targets.find(t.Backend + "/" + t.BackendInstanceID + "/" + t.SessionID);
    if (it == targets.end()) return sessionmux::MakeError("resolve_string_session", sessionmux::ErrUnknownPublicSID);
    return it->second;
  }
  void Add(std::string backend, std::string instance, std::string sid, std::string generation = "") {
    sessionmux::Target t;
    t.Backend = backend;
    t.NativeID = sid;
    t.identity.Backend = backend;
    t.identity.Instance = instance;
    t.identity.Generation = generation;
    t.identity.NativeID = sid;
    targets[backend + "/" + instance + "/" + sid] = t;
  }
  std::map<std::string, sessionmux::Target> targets;
};

// Puts into each request's context the principal that its header
// "X-Test-Principal" names: "device", "other" (a principal of no kind) or
// none. Test-only: never linked into the server.
inline std::shared_ptr<netadapter::Handler> WithTestPrincipal(std::shared_ptr<netadapter::Handler> inner) {
  return std::make_shared<netadapter::HandlerFunc>([inner](netadapter::ResponseWriter& w, netadapter::Request& r) {
    const std::string who = r.header.Get("X-Test-Principal");
    if (who == "device") {
      auto p = auth::NewDevicePrincipalForServer("dev-1", std::string(64, 'a'), std::string(64, 'b'));
      r.ctx = auth::ContextWithPrincipal(r.ctx, *p);
    } else if (who == "other") {
      r.ctx = auth::ContextWithPrincipal(r.ctx, auth::Principal());
    }
    inner->ServeHTTP(w, r);
  });
}

// Do of a client request with a device principal; the protobuf bytes of `body`.
inline netadapter::ClientResponse DoAs(const std::string& base_url, std::string method, std::string target,
                                       std::string body = "", std::string principal = "device",
                                       std::string content_type = "") {
  netadapter::ClientRequest req;
  req.method = std::move(method);
  req.url = base_url + target;
  req.body = std::move(body);
  if (!principal.empty()) req.header.Set("X-Test-Principal", principal);
  if (!content_type.empty()) req.header.Set("Content-Type", content_type);
  else if (!req.body.empty()) req.header.Set("Content-Type", "application/x-protobuf");
  auto resp = netadapter::HttpClient().Do(req);
  EXPECT_TRUE(resp.ok()) << resp.error().Message();
  return resp.ok() ? *resp : netadapter::ClientResponse{};
}

// The required ports of the routes that a test does not exercise.
struct Empty : filesvc::Unavailable, gitops::Unavailable {};

// The required maintenance ports of a test that does not exercise them: an
// idle lifecycle and a server without self-update.
inline void PlugMaintenance(Deps& deps) {
  deps.Lifecycle = NewLifecycleGate(std::make_shared<lifecycle::Lifecycle>());
  deps.Updater = std::make_shared<update::Unavailable>("dev");
}

// Deps with every required port; tmux sessions in instance "tmux-a" and a
// herdr session without session controls in "herdr-a".
struct Fixture {
  Fixture() {
    resolver->Add("tmux", "tmux-a", "$1", "100:200");
    resolver->Add("tmux", "tmux-a", "$gone", "100:200");
    resolver->Add("herdr", "herdr-a", "w1");
    resolver->Add("shell", "shell-a", "sh-1");
    BackendPorts tmux;
    tmux.Sessions = sessions;
    tmux.SessionControls = controls;
    tmux.Windows = windows;
    tmux.Panes = panes;
    BackendPorts herdr;
    herdr.Sessions = sessions;
    herdr.WindowQuery = windows;
    BackendPorts shell;
    shell.Sessions = sessions;
    auto empty = std::make_shared<Empty>();
    deps.Sessions = sessions;
    deps.Files = empty;
    deps.Git = empty;
    PlugMaintenance(deps);
    deps.Log = &log;
    deps.Router = NewSessionRouter(resolver, {{"tmux", tmux}, {"herdr", herdr}, {"shell", shell}});
    deps.CreateRouter = std::make_shared<const CreateRouter>(
        NewCreateRouter("tmux", {"tmux", "herdr"}, {{"tmux", sessions}, {"herdr", sessions}}, sessions));
  }

  // Starts serving `deps` (after a test has adjusted it).
  void Serve() {
    auto handler = New(deps);
    ASSERT_TRUE(handler.ok()) << handler.error().Message();
    server = std::make_unique<netadapter::testutil::LoopbackServer>(WithTestPrincipal(*handler));
  }

  netadapter::ClientResponse Do(std::string method, std::string target, std::string body = "",
                                std::string principal = "device", std::string content_type = "") {
    return DoAs(server->URL("http", ""), std::move(method), std::move(target), std::move(body), std::move(principal),
                std::move(content_type));
  }

  static wire::ErrorResponse Error(const netadapter::ClientResponse& resp) {
    wire::ErrorResponse e;
    EXPECT_TRUE(e.ParseFromString(resp.body)) << resp.body;
    return e;
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>(calls);
  std::shared_ptr<FakeSessionControls> controls = std::make_shared<FakeSessionControls>(calls);
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>(calls);
  std::shared_ptr<FakePanes> panes = std::make_shared<FakePanes>(calls);
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  RecordingLog log;
  Deps deps;
  std::unique_ptr<netadapter::testutil::LoopbackServer> server;
};

// Whether the Node peer's modules are installed under `source_dir`.
inline bool NodePeerMissing(const std::string& source_dir) {
  return access((source_dir + "/testing/node_modules/protobufjs/package.json").c_str(), R_OK) != 0;
}

#define REQUIRE_NODE_PEER(source_dir)                                                              \
  if (::corvanta::httpapi::v2::testing::NodePeerMissing(source_dir)) {                             \
    if (std::getenv("CI") == nullptr) GTEST_SKIP() << "node_modules missing (run scripts/setup)"; \
    FAIL() << "node_modules missing";                                                              \
  }

// Runs node with `args` (a script and its arguments) and returns the JSON
// line it prints first.
inline nlohmann::json RunNode(std::vector<std::string> args) {
  base::process::Options o;
  o.argv = {"node"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = base::process::Env::Current();
  o.out = base::process::Stdio::Pipe();
  o.err = base::process::Stdio::Stdout();
  auto p = base::process::Start(std::move(o));
  EXPECT_TRUE(p.ok()) << p.error().Message();
  if (!p.ok()) return nlohmann::json::object();
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(p->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_FALSE(p->Wait(base::Background(), 120 * base::Second));
  auto seen = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  EXPECT_TRUE(seen.is_object()) << out;
  return seen.is_object() ? seen : nlohmann::json::object();
}

// Runs the independent HTTP client of the tree at `source_dir` with `args`
// after the proto directory; the JSON line it prints.
inline nlohmann::json RunNodeClient(const std::string& source_dir, std::vector<std::string> args) {
  std::vector<std::string> all = {source_dir + "/testing/httpclient/sessions_client.js",
                                  source_dir + "/server/internal/wirepb"};
  all.insert(all.end(), args.begin(), args.end());
  return RunNode(std::move(all));
}

// A request body held in memory.
class MemoryBody : public netadapter::Body {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), data_.size() - at_);
    std::copy_n(data_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  base::Error Close() override { return {}; }

 private:
  std::string data_;
  size_t at_ = 0;
};

// One request served in process, without a socket.
struct InProcessRequest {
  std::string method = "GET";
  std::string target{};
  std::string body{};
  std::string content_type = "application/x-protobuf";
  std::string remote = "127.0.0.1:5000";
  bool tunnel = false;            // carries the end-to-end tunnel mark
  std::string principal = "device";  // "device", "other" or "" (none)
  const base::Clock* clock = nullptr;  // the request context's clock; real when null
};

// What `handler` wrote for `in`; its writer can flush.
inline std::unique_ptr<httpapi::testing::FlushingWriter> ServeInProcess(netadapter::Handler& handler,
                                                                        const InProcessRequest& in) {
  netadapter::Request r;
  r.method = in.method;
  r.target = in.target;
  r.proto = "HTTP/1.1";
  r.remote_addr = in.remote;
  r.ctx = in.clock ? base::WithClock(base::Background(), *in.clock) : base::Background();
  if (!in.body.empty() || in.method == "POST" || in.method == "PUT") {
    r.body = std::make_shared<MemoryBody>(in.body);
    r.content_length = static_cast<int64_t>(in.body.size());
    if (!in.content_type.empty()) r.header.Set("Content-Type", in.content_type);
  }
  if (in.principal == "device") {
    auto p = auth::NewDevicePrincipalForServer("dev-1", std::string(64, 'a'), std::string(64, 'b'));
    r.ctx = auth::ContextWithPrincipal(r.ctx, *p);
  } else if (in.principal == "other") {
    r.ctx = auth::ContextWithPrincipal(r.ctx, auth::Principal());
  }
  if (in.tunnel) r = httpcommon::WithE2ETunnelRequest(r);
  auto w = std::make_unique<httpapi::testing::FlushingWriter>();
  handler.ServeHTTP(*w, r);
  return w;
}

// The ErrorResponse that `w` holds.
inline wire::ErrorResponse ErrorOf(const httpapi::testing::RecordingWriter& w) {
  wire::ErrorResponse e;
  EXPECT_TRUE(e.ParseFromString(w.body)) << w.body;
  return e;
}

// The handler of `deps`, which must be complete.
inline std::shared_ptr<netadapter::Handler> HandlerOf(const Deps& deps) {
  auto h = New(deps);
  EXPECT_TRUE(h.ok()) << h.error().Message();
  return h.ok() ? *h : nullptr;
}

// The messages of a delimited stream (varint length, encoding).
template <class M>
std::vector<M> DelimitedFrames(const std::string& body) {
  std::vector<M> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                           static_cast<int>(body.size()));
  uint32_t length = 0;
  while (in.ReadVarint32(&length)) {
    std::string frame;
    EXPECT_TRUE(in.ReadString(&frame, static_cast<int>(length)));
    EXPECT_TRUE(out.emplace_back().ParseFromString(frame));
  }
  return out;
}

inline constexpr const char* kTmuxScope = "?backend=tmux&backend_instance_id=tmux-a";

}  // namespace corvanta::httpapi::v2::testing
