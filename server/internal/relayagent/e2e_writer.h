// The hand-off between the two halves of an /e2e connection's writer: one
// task seals the session's outbound frames (the cipher pass) while another
// sends the frames sealed before (the socket copy), so that at high rates no
// single thread does both passes over every byte.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "server/internal/relayagent/e2egateway/release.h"

namespace corvanta::relayagent::detail {

// How many sealed frames may wait for the sender.
inline constexpr size_t kE2ESealedAhead = 2;

// Sealed frames waiting to be sent, in the order they were sealed (the
// order of their counters). At most `capacity` wait: each keeps its share
// of the session's byte budget until it is written, so the sealer runs only
// that far ahead. Each side is woken only when it waits.
class e2eSealedFrames {
 public:
  explicit e2eSealedFrames(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  e2eSealedFrames(const e2eSealedFrames&) = delete;
  e2eSealedFrames& operator=(const e2eSealedFrames&) = delete;

  // Whether the sender waits with nothing to send, every frame put before
  // written: the sealer may then write its frame itself (the order holds,
  // as only the sealer puts frames).
  bool senderIdle();
  // Queues `frame`, waiting while the queue is full. False once the sender
  // has abandoned the queue: the frame is then released here.
  bool put(e2egateway::HeldBytes frame);
  // No more frames come.
  void finish();
  // Moves every waiting frame, in order, to the end of `out`, waiting until
  // there is one; false (nothing moved) once finished and empty.
  bool take(std::vector<e2egateway::HeldBytes>& out);
  // The sender is gone: frames waiting or put later are released unsent,
  // and a sealer waiting for room returns.
  void abandon();

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<e2egateway::HeldBytes> frames_;  // guarded by mu_
  bool finished_ = false;                     // guarded by mu_
  bool abandoned_ = false;                    // guarded by mu_
  bool sealerWaits_ = false;                  // guarded by mu_
  bool senderWaits_ = false;                  // guarded by mu_
};

}  // namespace corvanta::relayagent::detail
