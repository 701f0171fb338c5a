#include "server/internal/ptyorch/control_snapshot.h"

#include <gtest/gtest.h>

#include "server/internal/applog/capture_for_test.h"
#include "server/internal/ptyorch/records.h"

namespace corvanta::ptyorch {
namespace {

class RecordingSink final : public ControlStateSink {
 public:
  std::string SessionID() const override { return "$4"; }
  void PublishWindowState(const transport::Message& msg) override { published.push_back(msg); }
  void PublishPaneState(const transport::Message& msg) override { published.push_back(msg); }
  std::vector<transport::Message> published;
};

ControlCacheView OneWindowOnePane() {
  ControlCacheView view;
  tmuxcli::Window w;
  w.ID = "@1";
  w.Panes = 1;
  tmuxcli::Pane p;
  p.ID = "%1";
  p.WindowID = "@1";
  view.Windows = {w};
  view.Panes = {p};
  view.Consistent = true;
  return view;
}

TEST(PublishControlStateSnapshot, WindowsBeforePanes) {
  applog::testing::CapturedLog log;
  RecordingSink sink;
  ASSERT_TRUE(publishControlStateSnapshot(sink, OneWindowOnePane(), true, true, log.logger).ok());
  ASSERT_EQ(sink.published.size(), 2u);
  EXPECT_EQ(sink.published[0].Type, "window_state");
  EXPECT_EQ(sink.published[0].Windows.size(), 1u);
  EXPECT_EQ(sink.published[1].Type, "pane_state");
  EXPECT_EQ(sink.published[1].Panes[0].ID, "%1");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(PublishControlStateSnapshot, EmptyListsOnlyOnceSubscriptionsAreLive) {
  ControlCacheView view;
  view.Consistent = true;
  view.Windows = OneWindowOnePane().Windows;

  applog::testing::CapturedLog log;
  RecordingSink sink;
  const base::Error err = publishControlStateSnapshot(sink, view, true, true, log.logger);
  EXPECT_TRUE(base::Is(err, ErrPaneCacheNotAvailable));
  EXPECT_TRUE(isControlCacheNotReady(err));
  EXPECT_TRUE(sink.published.empty());

  view.Ready = true;
  ASSERT_TRUE(publishControlStateSnapshot(sink, view, true, true, log.logger).ok());
  ASSERT_EQ(sink.published.size(), 2u);
  EXPECT_TRUE(sink.published[1].Panes.empty());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("publish_pane_state EMPTY session=$4 ready=true (client panes will clear)"),
            std::string::npos)
      << log.Lines()[0];
}

TEST(PublishControlStateSnapshot, BadCachesPublishNothing) {
  ControlCacheView inconsistent = OneWindowOnePane();
  inconsistent.Consistent = false;
  ControlCacheView orphan = OneWindowOnePane();
  orphan.Panes[0].WindowID = "@9";
  ControlCacheView no_windows;
  no_windows.Consistent = true;
  const struct {
    const char* name;
    ControlCacheView view;
    base::Error want;
  } cases[] = {
      {"inconsistent", inconsistent, ErrControlCacheInconsistent},
      {"pane without window", orphan, ErrPaneOwnerMissing},
      {"windows not listed yet", no_windows, ErrWindowCacheNotAvailable},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    const bool want_panes = c.want != ErrWindowCacheNotAvailable;
    const base::Error err = publishControlStateSnapshot(sink, c.view, true, want_panes);
    EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.Message();
    EXPECT_TRUE(isControlCacheNotReady(err)) << c.name;
    EXPECT_TRUE(sink.published.empty()) << c.name;
  }
  EXPECT_FALSE(isControlCacheNotReady(base::New("boom")));
}

}  // namespace
}  // namespace corvanta::ptyorch
