// tmux control-mode lines as the control client's read loop handles them:
// notices, "%subscription-changed" records and "%output" with its escapes
// and per-pane scanners.
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "fuzz/fuzz.h"
#include "fuzz/lines.h"
#include "server/internal/tmuxcontrol/session.h"

namespace tcc = corvanta::tmuxcontrol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::FakeClock clock;
  std::shared_ptr<tcc::Session> s = tcc::Session::newSession(
      "$1", "", &clock, [](std::string_view, std::string_view, std::string_view) {},
      [](std::string_view, std::string_view) {}, [](std::string_view, std::string_view, std::string_view) {});
  size_t delivered = 0;
  s->SetNotify([&](const tcc::Refresh&) { ++delivered; });
  s->SetBellNotify([&](const tcc::BellEvent&) { ++delivered; });
  s->SetTerminalNotificationNotify([&](const tcc::TerminalNotificationEvent&) { ++delivered; });
  s->SetProgramStatusNotify([&](const tcc::ProgramStatusChange&) { ++delivered; });
  tcc::readLoopOutputState state;
  for (const std::string& line : corvanta::fuzz::Lines(corvanta::fuzz::AsText(data, size))) {
    (void)tcc::RefreshForNotification(line);
    if (auto sub = tcc::ParseSubscriptionChanged(line)) {
      FUZZ_CHECK(sub->Name.size() + sub->Value.size() <= line.size());
    }
    s->handleReadLoopLineWithOutputState(line, state);
  }
  s->Close();
  return 0;
}
