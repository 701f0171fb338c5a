// A PTY master used as a non-blocking descriptor: blocking reads and writes
// that wait in poll, a write deadline, and a Close that interrupts them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace corvanta::ptyproc {

// What a write past its deadline fails with.
inline const base::Error& ErrDeadlineExceeded = base::Sentinel("i/o timeout");

class File {
 public:
  // Takes ownership of `fd`, which must already be non-blocking.
  File(int fd, std::string name, const base::Clock& clock = base::RealClock());
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const std::string& Name() const { return name_; }
  // The descriptor for ioctls; -1 once closed. Do not close it.
  int Fd() const;

  // Runs `fn` with the descriptor (for ioctls), which stays open meanwhile;
  // base::ErrClosed once the file is closed.
  base::Error WithFd(const std::function<base::Error(int fd)>& fn);
  const base::Clock& clock() const { return clock_; }

  // Blocks until output arrives. Returns the byte count, 0 at the end of the
  // output (a PTY whose other side is gone reads EIO, taken as the end), or
  // base::ErrClosed once the file is closed.
  base::Result<size_t> Read(char* buf, size_t len);
  // Like Read, then goes on reading without waiting while more output is
  // ready and `buf` has room: a terminal that prints fast is taken in large
  // pieces although the kernel hands it out a few KiB per read. A failure
  // after some bytes were read gives those bytes; the next call reports it.
  base::Result<size_t> ReadAvailable(char* buf, size_t len);
  // Writes every byte unless the deadline passes (ErrDeadlineExceeded, with
  // the count written so far) or the file is closed (base::ErrClosed).
  // Writers are serialised.
  base::Error Write(std::string_view data, size_t* written = nullptr);
  // Sets or (with nullopt) clears the deadline of writes, also of one in
  // progress.
  void SetWriteDeadline(std::optional<base::Time> deadline);
  // Interrupts every waiting read and write, then releases the descriptor.
  // base::ErrClosed when already closed.
  base::Error Close();

 private:
  // Counts an operation in flight, so Close can wait for it to leave.
  bool enter();
  // One read step, under enter(): the count (0 at the end of the output),
  // -1 with *err set, or kNotReady when nothing is ready and `wait` is false.
  static constexpr ssize_t kNotReady = -2;
  ssize_t readStep(char* buf, size_t len, bool wait, base::Error* err);
  // Waits until the descriptor is readable; false with *err set when the
  // file is closed meanwhile or poll fails.
  bool pollReadable(base::Error* err);
  void leave();
  void pokeWriter();

  std::string name_;
  const base::Clock& clock_;
  int fd_;
  int closeFd_;     // an eventfd written once by Close, never drained
  int deadlineFd_;  // an eventfd poked when the write deadline changes
  std::mutex writeMu_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  int inFlight_ = 0;
  std::atomic<bool> drained_{false};  // the last non-waiting read found nothing
  bool closed_ = false;
  std::optional<base::Time> writeDeadline_;
};

// Makes a descriptor usable as a File: a close-on-exec, non-blocking
// duplicate replaces `fd`, which is closed on success. Platform failures are
// returned (joined when several occur) and leave `fd` to the caller.
base::Result<std::shared_ptr<File>> PreparePollableMaster(int fd, std::string name,
                                                          const base::Clock& clock = base::RealClock());

}  // namespace corvanta::ptyproc
