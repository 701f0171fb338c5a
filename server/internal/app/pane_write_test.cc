#include "server/internal/app/pane_write.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/context/context.h"
#include "server/internal/app/app_tmux_fixture_for_test.h"
#include "server/internal/tmuxcli/failure.h"
#include "server/internal/wsapi/target.h"
#include "testing/tempdir.h"

namespace corvanta::app {
namespace {

using agentcontrol::TerminalOperation;

// One operation with one field set by `set`.
template <class F>
TerminalOperation Op(F set) {
  TerminalOperation op;
  set(op);
  return op;
}
TerminalOperation Key(std::string k) { return Op([&](TerminalOperation& o) { o.Key = std::move(k); }); }
TerminalOperation Literal(std::string t) { return Op([&](TerminalOperation& o) { o.Literal = std::move(t); }); }
TerminalOperation Raw(std::string r) { return Op([&](TerminalOperation& o) { o.Raw = std::move(r); }); }
TerminalOperation Reset() { return Op([](TerminalOperation& o) { o.ResetSelection = true; }); }
// A provider check that answers `keys` once the screen shows `marker`.
TerminalOperation Screen(std::string marker, std::vector<std::string> keys) {
  TerminalOperation op;
  op.ScreenCheck = "provider";
  op.ScreenMatch = [marker, keys](std::string_view screen) -> std::pair<std::vector<std::string>, bool> {
    if (screen.find(marker) == std::string_view::npos) return {{}, false};
    return {keys, true};
  };
  return op;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TerminalByteWrites, OperationsBecomeBytes) {
  std::vector<TerminalOperation> ops = {Reset(), Key("Enter"), Key("c-c"), Literal("é"), Raw("\x1b[I"),
                                        Screen("Allow?", {"down", "enter"})};
  ops[1].Pause = 5 * base::Millisecond;
  ops[5].ScreenWait = base::Second;
  base::Result<std::vector<terminalByteWrite>> w = terminalByteWrites(ops);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_EQ(w->size(), 6u);
  EXPECT_EQ((*w)[0].Bytes, Repeat("\x1b[A", 64));
  EXPECT_EQ((*w)[0].Bytes.size(), 192u);
  EXPECT_EQ((*w)[1].Bytes, "\r");
  EXPECT_EQ((*w)[1].Pause, 5 * base::Millisecond);
  EXPECT_EQ((*w)[2].Bytes, "\x03");
  EXPECT_EQ((*w)[3].Bytes, "é");
  EXPECT_EQ((*w)[4].Bytes, "\x1b[I");
  EXPECT_EQ((*w)[5].Bytes, "");
  EXPECT_EQ((*w)[5].ScreenWait, base::Second);
  ASSERT_TRUE((*w)[5].Screen);
  EXPECT_EQ((*w)[5].Screen("Allow? [y/n]"), std::make_pair(std::string("\x1b[B\r"), true));
  EXPECT_EQ((*w)[5].Screen("working"), std::make_pair(std::string(), false));
}

TEST(TerminalByteWrites, InvalidListsGiveNothing) {
  TerminalOperation both = Literal("x");
  both.Key = "Enter";
  TerminalOperation screenWithoutMatcher;
  screenWithoutMatcher.ScreenCheck = "provider";
  const std::vector<std::vector<TerminalOperation>> cases = {
      {Literal("ok"), both},          // two fields set
      {TerminalOperation{}},          // none set
      {Key("page_up")},               // scrolls, has no plain bytes
      {Key("home")},                  // refused by the key table
      {Key("no such key")},
  };
  for (const auto& ops : cases) {
    base::Result<std::vector<terminalByteWrite>> w = terminalByteWrites(ops);
    EXPECT_TRUE(base::Is(w.error(), agentcontrol::ErrInvalidRequest)) << ops.back().Key;
  }
  // A screen check without a matcher is valid; it just never matches.
  base::Result<std::vector<terminalByteWrite>> w = terminalByteWrites({screenWithoutMatcher});
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE((*w)[0].Screen("anything").second);
}

// ---- text submission against a recording writer ----

struct Recorder {
  std::vector<std::vector<TerminalOperation>> calls;
  base::Error result;
  paneTerminalWriter writer() {
    return [this](const std::vector<TerminalOperation>& ops) {
      calls.push_back(ops);
      return result;
    };
  }
};

wsapi::TerminalInputDataV3 Submission(std::string text, bool bracketed, bool submit) {
  wsapi::TerminalInputDataV3 in;
  in.Kind = "submission";
  in.SubmissionID = "s-1";
  in.Text = std::move(text);
  in.Bracketed = bracketed;
  in.Submit = submit;
  return in;
}

TEST(SubmitPaneTerminalText, TextChecksRefuseBeforeWriting) {
  const struct {
    std::string text;
    std::string reason;  // "" when accepted
  } cases[] = {
      {"", "empty"},
      {"  \t\n", "empty"},
      {std::string(32769, 'x'), "too_large"},
      {std::string(32768, 'x'), ""},
      {"\x1b[A", ""},  // control bytes are the terminal's business
  };
  for (const auto& c : cases) {
    Recorder rec;
    base::Error err = submitPaneTerminalText(rec.writer(), Submission(c.text, false, false));
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << err.Message();
      ASSERT_EQ(rec.calls.size(), 1u);
      EXPECT_EQ(rec.calls[0][0].Raw, c.text);
      continue;
    }
    const auto* rejected = base::As<wsapi::TerminalSubmissionRejectedError>(err);
    ASSERT_NE(rejected, nullptr) << c.text.size();
    EXPECT_EQ(rejected->Reason, c.reason);
    EXPECT_TRUE(rec.calls.empty());
  }
}

TEST(SubmitPaneTerminalText, SubmitPausesBeforeEnter) {
  Recorder rec;
  ASSERT_FALSE(submitPaneTerminalText(rec.writer(), Submission("ls", true, true)));
  ASSERT_EQ(rec.calls.size(), 1u);
  const std::vector<TerminalOperation>& ops = rec.calls[0];
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].Raw, "\x1b[200~ls\x1b[201~");
  EXPECT_EQ(ops[0].Pause, 300 * base::Millisecond);
  EXPECT_EQ(ops[1].Raw, "\r");
  EXPECT_EQ(ops[1].Pause, base::Duration(0));
}

TEST(SubmitPaneTerminalText, FailuresSayWhetherAnythingWasWritten) {
  const struct {
    base::Error failure;
    base::Error want;
  } cases[] = {
      {agentcontrol::NewIndeterminateTerminalWriteError(agentcontrol::ErrUnavailable),
       wsapi::ErrTerminalSubmissionWriteIndeterminate},
      {base::Errorf("wrapped: %w",
                    agentcontrol::NewIndeterminateTerminalWriteError(agentcontrol::ErrProviderDialogNotVisible)),
       wsapi::ErrTerminalSubmissionWriteIndeterminate},
      {agentcontrol::ErrUnavailable, wsapi::ErrTerminalSubmissionNotWritten},
      {agentcontrol::ErrUnsupported, wsapi::ErrTerminalSubmissionNotWritten},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.result = c.failure;
    EXPECT_EQ(submitPaneTerminalText(rec.writer(), Submission("x", false, false)), c.want) << c.failure.Message();
  }
}

// ---- real tmux panes ----

// Panes whose program reads a fixed number of raw bytes into a file, so a
// test sees exactly what reached the pane.
class PaneWrite : public AppTmuxFixture {
 protected:
  // A pane that collects `n` raw bytes into a file; prints `banner` first.
  // READY comes only once the terminal is raw: a C-c sent earlier would
  // interrupt the collector instead of reaching it.
  std::string Collector(size_t n, const std::string& banner = "") {
    out = dir.Join("out" + std::to_string(++panes));
    return NewPane("stty raw -echo; printf \"" + banner + "READY\"; dd bs=1 count=" + std::to_string(n) + " of=" +
                       out + " 2>/dev/null; sleep 60",
                   "READY");
  }
  std::string Collected() const {
    std::ifstream f(out, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Waits until the collector holds `n` bytes; what it holds.
  std::string CollectedWhen(size_t n) const {
    Eventually([&] { return Collected().size() >= n; });
    return Collected();
  }
  base::Error Write(const base::Context& ctx, const std::string& pane, const std::vector<TerminalOperation>& ops) {
    return a->writePaneTerminal(ctx, "tmux", sid, pane, ops);
  }

  testing::TempDir dir;
  std::string out;
  int panes = 0;
};

TEST_F(PaneWrite, BracketedSubmissionArrivesWrappedThenEnterAfterThePause) {
  const std::string pane = Collector(15);
  base::FakeClock pause;
  const base::Context ctx = base::WithClock(base::Background(), pause);
  base::Error result;
  std::thread submit([&] {
    result = submitPaneTerminalText(paneWriter(*a, ctx, "tmux", sid, pane), Submission("ls", true, true));
  });
  pause.BlockUntil(1);  // the write waits out its pause
  EXPECT_EQ(CollectedWhen(14), "\x1b[200~ls\x1b[201~");
  pause.Advance(300 * base::Millisecond);
  submit.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(CollectedWhen(15), "\x1b[200~ls\x1b[201~\r");
}

TEST_F(PaneWrite, OperationsReachThePaneUnchangedAndInOrder) {
  std::string raw;
  for (int i = 0; i < 10000; ++i) raw += static_cast<char>(0x20 + i % 95);
  raw += "\x1b\xc3\xa9";  // escape and a two-byte character survive too
  const std::string pane = Collector(raw.size() + 7);
  // Keys batch into one command; C-c alone is the interrupt byte; a raw
  // write of more than one chunk keeps its order.
  base::Error err = Write(base::Background(), pane, {Key("C-c"), Raw(raw), Key("Enter"), Key("Enter"), Literal("ab"),
                                                     Key("C-c"), Key("Enter")});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(CollectedWhen(raw.size() + 7), "\x03" + raw + "\r\rab\x03\r");
}

TEST_F(PaneWrite, ScreenChecksAnswerWhatThePaneShows) {
  const std::string pane = Collector(2, "Allow? ");
  ASSERT_FALSE(Write(base::Background(), pane, {Screen("Allow?", {"y", "Enter"})}));
  EXPECT_EQ(CollectedWhen(2), "y\r");

  // Never shown: certainly nothing written on a fresh list; after a literal
  // the outcome is unknown.
  TerminalOperation missing = Screen("Proceed?", {"Enter"});
  base::Error err = Write(base::Background(), pane, {missing});
  EXPECT_EQ(err, agentcontrol::ErrProviderDialogNotVisible);
  err = Write(base::Background(), pane, {Literal("z"), missing});
  EXPECT_TRUE(agentcontrol::IsIndeterminateTerminalWrite(err)) << err.Message();
  EXPECT_TRUE(base::Is(err, agentcontrol::ErrProviderDialogNotVisible));
}

TEST_F(PaneWrite, RefusalsBeforeAnythingIsSentAreNotIndeterminate) {
  const std::string pane = Collector(1);
  Tmux({"new-session", "-d", "-s", "other"});
  const std::string foreign = Tmux({"display-message", "-p", "-t", "other", "#{pane_id}"});
  TerminalOperation both = Literal("x");
  both.Key = "Enter";

  const struct {
    std::string name;
    base::Context ctx;
    std::string backend, session, pane;
    std::vector<TerminalOperation> ops;
    base::Error want;
    std::string text;  // exact text when not empty
  } cases[] = {
      {"invalid second operation", base::Background(), "tmux", sid, pane, {Literal("x"), both},
       agentcontrol::ErrInvalidRequest, ""},
      {"pane of another session", base::Background(), "tmux", sid, foreign, {Literal("x")},
       agentcontrol::ErrUnavailable,
       "agentcontrol: unavailable: tmux pane: tmux pane target is not owned by requested session/window"},
      {"unknown pane", base::Background(), "tmux", sid, "%999", {Literal("x")}, agentcontrol::ErrUnavailable, ""},
      {"stale binding generation", agentcontrol::WithBindingServerGeneration(base::Background(), " 1:2 "), "tmux",
       sid, pane, {Literal("x")}, agentcontrol::ErrUnavailable, "agentcontrol: unavailable"},
      {"no operations", base::Background(), "tmux", sid, pane, {}, agentcontrol::ErrUnavailable, ""},
      {"no pane id", base::Background(), "tmux", sid, "", {Literal("x")}, agentcontrol::ErrUnavailable, ""},
      {"shell backend", base::Background(), "shell", sid, pane, {Literal("x")}, agentcontrol::ErrUnsupported, ""},
      {"hc backend", base::Background(), "hc", sid, pane, {Literal("x")}, agentcontrol::ErrUnsupported, ""},
  };
  for (const auto& c : cases) {
    base::Error err = a->writePaneTerminal(c.ctx, c.backend, c.session, c.pane, c.ops);
    EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.Message();
    EXPECT_FALSE(agentcontrol::IsIndeterminateTerminalWrite(err)) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(err.Message(), c.text) << c.name;
    }
  }
  // Nothing of the above reached the pane: the next byte is the first.
  ASSERT_FALSE(Write(base::Background(), pane, {Literal("k")}));
  EXPECT_EQ(CollectedWhen(1), "k");
}

TEST_F(PaneWrite, AFailedSendAfterThePaneCheckIsIndeterminate) {
  const std::string pane = Collector(1);
  // tmux refuses the key name only when the batch goes out.
  base::Error err = Write(base::Background(), pane, {Key("not a key")});
  EXPECT_TRUE(agentcontrol::IsIndeterminateTerminalWrite(err)) << err.Message();
  EXPECT_EQ(err.Message(), "agentcontrol terminal write outcome is indeterminate: agentcontrol: unavailable");
  const wsapi::TerminalInputDataV3 x = Submission("x", false, false);
  EXPECT_EQ(submitPaneTerminalText(paneWriter(*a, base::Background(), "tmux", sid, pane), x), base::Error());
  EXPECT_EQ(submitPaneTerminalText(paneWriter(*a, base::Background(), "shell", sid, pane), x),
            wsapi::ErrTerminalSubmissionNotWritten);
}

}  // namespace
}  // namespace corvanta::app
