#include "dravik2/internal/query/resync.h"

#include <gtest/gtest.h>

#include "base/format/format.h"

namespace dravik2::query {
namespace {

TEST(TranscriptResyncError, CarriesItsReasonThroughWrapping) {
  base::Error err = NewTranscriptResyncError("source_replaced");
  EXPECT_EQ(err.Message(), "dravik2 transcript snapshot changed: source_replaced");
  base::Error wrapped = base::Errorf("read transcript: %w", err);
  const TranscriptResyncError* found = base::As<TranscriptResyncError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Reason, "source_replaced");
  EXPECT_EQ(TranscriptResyncError("snapshot_expired").Message(),
            "dravik2 transcript snapshot changed: snapshot_expired");
}

}  // namespace
}  // namespace dravik2::query
