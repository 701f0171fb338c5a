#include "server/internal/applog/slog.h"

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "server/internal/applog/capture_for_test.h"

namespace corvanta::applog {
namespace {

TEST(StructuredLogger, WritesOneLineWithDerivedAttributesFirstAndQuotesWhatNeedsIt) {
  testing::CaptureSink sink;
  base::FakeClock clock(base::Time::Unix(1'700'000'000));
  LineLogger line(sink, false, clock);
  StructuredLogger root(line);
  auto log = root.With({{"sid", "0a1b2c3d"}});

  log->Info("e2e session opened",
            {{"remote", "192.0.2.1:1234"},
             {"empty", ""},
             {"reason", "read failed"},
             {"eq", "a=b"},
             {"quote", "say \"hi\""},
             {"ctl", "a\tb"},
             {"n", -3},
             {"u", uint64_t{7}},
             {"ok", true},
             {"took", 1500 * base::Millisecond},
             {"at", base::Time::Unix(1'700'000'000, 45'000'000).UTC()},
             {"err", base::New("backpressure")},
             {"nil", base::Error()},
             {"uni", "caf\xc3\xa9"},
             {"bad", "\xff"}});
  log->Debug("dropped at the default level", {{"k", "v"}});
  log->Warn("w");
  log->Error("e", {{"stream_id", uint64_t{9}}});

  const std::vector<std::string> writes = sink.Writes();
  ASSERT_EQ(writes.size(), 3u);
  const std::string day = clock.Now().Local().TimeOfDay();
  EXPECT_EQ(writes[0], day +
                           " INFO e2e session opened sid=0a1b2c3d remote=192.0.2.1:1234 empty=\"\" "
                           "reason=\"read failed\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" ctl=\"a\\tb\" n=-3 u=7 ok=true "
                           "took=1.5s at=2023-11-14T22:13:20.045Z err=backpressure nil=<nil> uni=caf\xc3\xa9 "
                           "bad=\"\\xff\"\n");
  EXPECT_EQ(writes[1], day + " WARN w sid=0a1b2c3d\n");
  EXPECT_EQ(writes[2], day + " ERROR e sid=0a1b2c3d stream_id=9\n");

  // The level is shared with derived loggers.
  root.SetLevel(SlogLevel::kDebug);
  EXPECT_TRUE(log->Enabled(SlogLevel::kDebug));
  log->Debug("now written");
  EXPECT_EQ(sink.Writes().back(), day + " DEBUG now written sid=0a1b2c3d\n");
}

}  // namespace
}  // namespace corvanta::applog
