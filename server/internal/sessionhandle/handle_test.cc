#include "server/internal/sessionhandle/handle.h"

#include <gtest/gtest.h>

#include <mutex>

#include "server/internal/ptyproc/session.h"

namespace corvanta::sessionhandle {
namespace {

// A terminal session offering every capability; `cancel_on_attach` ends the
// caller's context in the middle of the attachment.
class FakeSession : public sessionattach::Backend,
                    public Input,
                    public Output,
                    public Lifecycle,
                    public Events,
                    public State,
                    public sessionattach::ResizeApplyWaiter {
 public:
  base::Error AttachClientResize(uint16_t, uint16_t, bool) override { return {}; }
  sessionattach::BackendAttach AttachClientWithSizeLock(uint16_t cols, uint16_t rows, bool) override {
    if (cancel_on_attach) cancel_on_attach();
    ++clients;
    return {1, {cols, rows}, true, true};
  }
  int ClientCount() override { return clients; }
  base::Result<sessionattach::SizeChange> ClientResizeWithSizeLock(int64_t, uint16_t c, uint16_t r, bool) override {
    return sessionattach::SizeChange{{c, r}, false};
  }
  sessionattach::SizeChange DetachClient(int64_t) override {
    --clients;
    detached.Fire();
    return {};
  }
  base::Error DetachClientResize(uint16_t, uint16_t) override { return {}; }
  bool HasClientSizeLock() override { return false; }
  bool WithWindowSizePolicyLockContext(const base::Context&, const std::function<void()>& op) override {
    std::lock_guard lock(policy_mu);
    op();
    return true;
  }

  base::Error WriteInputContext(const base::Context&, std::string_view) override { return {}; }
  ptyproc::OutputHistory* History() override { return &history; }
  base::Signal ExitReceiver() override { return exit; }
  bool Exited() override { return exited; }
  int64_t SubscribeEvents(const std::shared_ptr<transport::EventQueue>&) override { return 1; }
  void UnsubscribeEvents(int64_t) override {}
  Loaded LoadPaneState() override { return {}; }
  Loaded LoadSizeState() override { return {}; }
  Loaded LoadWindowState() override { return {}; }
  state::Notifier& StateNotifier() override { return notifier; }
  std::pair<base::Chan<base::Error>, bool> RequestResizeAppliedCh(uint16_t, uint16_t) override {
    base::Chan<base::Error> ch(1);
    ch.TrySend(base::Error());
    return {ch, true};
  }

  std::function<void()> cancel_on_attach;
  int clients = 0;
  bool exited = false;
  base::Signal detached, exit;
  ptyproc::OutputHistory history{1024};
  state::Notifier notifier;
  std::recursive_mutex policy_mu;
};

class GenerationSession : public FakeSession, public BackendGenerationReporter {
 public:
  std::string BackendGeneration() override { return "123:456"; }
};

class RecordingPolicy : public sessionattach::Policy {
 public:
  void WindowSizeAfterAttach(const std::string&, const std::string& gen, uint16_t, uint16_t, bool) override {
    generations.push_back(gen);
  }
  base::Error WindowSizeAfterDetach(const std::string&, const sessionattach::DetachState&) override { return {}; }
  void WindowSizeAfterResize(const std::string&, const std::string&, uint16_t, uint16_t, bool) override {}
  void WindowSizeAfterUnlock(const std::string&, const std::string&, uint16_t, uint16_t, bool) override {}
  std::vector<std::string> generations;
};

// Lacks Input.
class NoInput : public sessionattach::Backend {
 public:
  base::Error AttachClientResize(uint16_t, uint16_t, bool) override { return {}; }
  sessionattach::BackendAttach AttachClientWithSizeLock(uint16_t, uint16_t, bool) override {
    attached = true;
    return {};
  }
  int ClientCount() override { return 0; }
  base::Result<sessionattach::SizeChange> ClientResizeWithSizeLock(int64_t, uint16_t, uint16_t, bool) override {
    return sessionattach::SizeChange{};
  }
  sessionattach::SizeChange DetachClient(int64_t) override { return {}; }
  base::Error DetachClientResize(uint16_t, uint16_t) override { return {}; }
  bool HasClientSizeLock() override { return false; }
  bool WithWindowSizePolicyLockContext(const base::Context&, const std::function<void()>& op) override {
    op();
    return true;
  }
  bool attached = false;
};

TEST(HandleTest, RefusesIncompleteOrExitedSessions) {
  auto partial = std::make_shared<NoInput>();
  auto h = New("$1", nullptr, partial);
  EXPECT_TRUE(base::Is(h.Open(base::Background(), 80, 24, false, false).error(), ErrIncomplete));
  EXPECT_FALSE(partial->attached);

  auto exited = std::make_shared<FakeSession>();
  exited->exited = true;
  EXPECT_TRUE(base::Is(New("$1", nullptr, exited).Open(base::Background(), 80, 24, false, false).error(),
                       ptyproc::ErrSessionExited));
  EXPECT_EQ(exited->clients, 0);
}

TEST(HandleTest, OpensWithGenerationAndOptionalResizeOrdering) {
  auto policy = std::make_shared<RecordingPolicy>();
  auto plain = std::make_shared<FakeSession>();
  Handle h = New("$1", policy, plain);
  h.ResizeOrdering = plain;
  auto opened = h.Open(base::Background(), 100, 30, false, /*wait_resize_ordering=*/false);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_TRUE(opened->Lease != nullptr);
  EXPECT_EQ(opened->Input, h.Input);
  EXPECT_FALSE(static_cast<bool>(opened->ResizeApplied)) << "not asked for";
  (void)opened->Lease->Close(base::Background());

  auto gen = std::make_shared<GenerationSession>();
  Handle g = New("$2", policy, gen);
  g.ResizeOrdering = gen;
  auto ordered = g.Open(base::Background(), 100, 30, false, /*wait_resize_ordering=*/true);
  ASSERT_TRUE(ordered.ok()) << ordered.error().Message();
  EXPECT_TRUE(static_cast<bool>(ordered->ResizeApplied));
  EXPECT_EQ(policy->generations, (std::vector<std::string>{"", "123:456"}));
  (void)ordered->Lease->Close(base::Background());
}

TEST(HandleTest, ContextEndingDuringAttachUndoesTheLease) {
  auto session = std::make_shared<FakeSession>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  session->cancel_on_attach = cancel;
  auto opened = New("$1", std::make_shared<RecordingPolicy>(), session).Open(ctx, 80, 24, false, false);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(base::Is(opened.error(), base::ErrCanceled));
  session->detached.Wait();
}

}  // namespace
}  // namespace corvanta::sessionhandle
