#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>

#include "base/process/process.h"
#include "server/internal/app/identity_rotation.h"
#include "server/internal/cli/pairing/pairing.h"
#include "server/internal/pairingproto/capability.h"
#include "server/internal/pairingqr/pairingqr.h"
#include "server/internal/uilang/uilang.h"

namespace corvanta::cli::pairing {
namespace detail {
namespace {

// Reads the descriptor one byte at a time, so a reader that takes one line
// leaves everything after it for the next reader of the same input.
class FdLineBuf final : public std::streambuf {
 public:
  explicit FdLineBuf(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override {
    if (fd_ < 0) return traits_type::eof();
    for (;;) {
      ssize_t n = ::read(fd_, &ch_, 1);
      if (n == 1) {
        setg(&ch_, &ch_, &ch_ + 1);
        return traits_type::to_int_type(ch_);
      }
      if (n < 0 && errno == EINTR) continue;
      return traits_type::eof();
    }
  }

 private:
  int fd_;
  char ch_ = 0;
};

// A pipe whose read end becomes readable when one of the caught signals
// arrives; the signals' previous dispositions come back on destruction.
class SignalCatcher {
 public:
  SignalCatcher() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    write_fd().store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = &SignalCatcher::handle;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~SignalCatcher() {
    for (size_t i = 0; i < kCount; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    write_fd().store(-1);
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;
  int fd() const { return fds_[0]; }

 private:
  static constexpr size_t kCount = 4;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  static std::atomic<int>& write_fd() {
    static std::atomic<int> fd{-1};
    return fd;
  }
  static void handle(int) {
    int saved = errno;
    int fd = write_fd().load();
    if (fd >= 0) (void)!::write(fd, "s", 1);
    errno = saved;
  }
  int fds_[2] = {-1, -1};
  struct sigaction old_[kCount] {};
};

// Milliseconds until `expiry` for poll, at least 0.
int msUntil(base::Time expiry) {
  base::Duration left = expiry.Sub(base::Time::Now());
  if (left <= base::Duration()) return 0;
  int64_t ms = (left.Nanoseconds() + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Polls `fds` until one is readable or `expiry` passes; the index of the
// readable one, or -1 at expiry.
int pollUntil(std::vector<pollfd>& fds, base::Time expiry) {
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    int n = ::poll(fds.data(), fds.size(), msUntil(expiry));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (msUntil(expiry) > 0 && n == 0) continue;
      return -1;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) return static_cast<int>(i);
    }
  }
}

// A private directory in the system's temporary directory, removed with
// everything in it when the object goes.
class TempPageDir {
 public:
  base::Error Create() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvanta-pair-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return uilang::Errorf("create temp dir: %w", base::Errorf("mkdir %s: %s", pattern, std::strerror(errno)));
    }
    path_ = pattern;
    return {};
  }
  ~TempPageDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Error writePage(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Errorf("open %s: %s", path, std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Errorf("write %s: %s", path, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Errorf("close %s: %s", path, std::strerror(errno));
  return {};
}

// The opener's task: its result, and a pipe that becomes readable when it is there.
class Opener {
 public:
  Opener(const Funcs& funcs, std::string page) {
    if (::pipe2(done_, O_CLOEXEC) != 0) done_[0] = done_[1] = -1;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = std::move(cancel);
    thread_ = std::thread([this, ctx = ctx, open = funcs.openPage, page = std::move(page)] {
      result_ = open ? open(ctx, page) : base::New("no page opener");
      if (done_[1] >= 0) (void)!::write(done_[1], "d", 1);
    });
  }
  // Ends a running opener and waits for it.
  ~Opener() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    for (int fd : done_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int fd() const { return done_[0]; }
  // The result; waits for the opener first.
  base::Error Result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  void Cancel() { cancel_(); }

 private:
  int done_[2] = {-1, -1};
  base::CancelFunc cancel_;
  base::Error result_;
  std::thread thread_;
};

}  // namespace

base::Result<hostpanel::ServerURL> resolvePairingServerURL(std::ostream& status, int in_fd,
                                                           const std::string& config_path, const Options& opts,
                                                           const Funcs& funcs) {
  hostpanel::AddrChooser chooser;
  if (opts.ListAddr) {
    chooser = [&status, in_fd, &config_path, &funcs]() -> base::Result<std::vector<std::string>> {
      FdLineBuf buf(in_fd);
      std::istream in(&buf);
      const config::Getter getenv = funcs.getenv ? funcs.getenv : config::ProcessGetter();
      base::Result<std::string> addr =
          qrconnect::SelectAddr(status, in, "", getenv, qrconnect::SettingsReader(config::Read), config_path);
      if (!addr.ok()) return addr.error();
      return std::vector<std::string>{*addr};
    };
  }
  return hostpanel::ResolveServerURL(config_path, opts.Addr, chooser, funcs.detectHosts, "", funcs.getenv);
}

base::Error runPairQRCode(const Streams& streams, const std::string& config_path, const Options& opts,
                          const Funcs& funcs) {
  std::ostream& status = opts.PairingText && !opts.pairingTextGuide ? streams.err : streams.out;
  base::Result<hostpanel::ServerURL> url = resolvePairingServerURL(status, streams.in_fd, config_path, opts, funcs);
  if (!url.ok()) return url.error();
  base::Result<hostpanel::Offer> offer =
      hostpanel::IssuePairingOffer(base::Background(), config_path, "", url->url, url->alt_hosts);
  if (!offer.ok()) return offer.error();
  const std::string config_arg = configArgument(opts, config_path);
  if (opts.PrintPairingCode) {
    streams.out << offer->Code << "\n";
    streams.out.flush();
    if (!streams.out) return base::New("write output: stream failed");
    return {};
  }
  if (opts.PairingText) return writePairingText(streams.out, offer->Payload, opts.pairingTextGuide);
  if (opts.Browser) return showPairingInBrowser(streams.out, streams.in_fd, *offer, config_arg, funcs);
  if (base::Error err =
          pairingqr::PrintPairing(streams.out, offer->Payload, offer->ServerURL, offer->Fingerprint, offer->AltHosts)) {
    return err;
  }
  writePairingTextHint(streams.out, config_arg);
  writePairingBrowserHint(streams.out, funcs.goos, funcs.getenv, config_arg);
  streams.out.flush();
  return {};
}

int waitForEnterOrExpiry(int in_fd, base::Time expiry, int sig_fd) {
  if (in_fd < 0) return 1;
  std::vector<pollfd> fds = {{sig_fd, POLLIN, 0}, {in_fd, POLLIN, 0}};
  bool got_text = false;
  for (;;) {
    int ready = pollUntil(fds, expiry);
    if (ready != 1) return 0;  // expiry or a signal
    char c = 0;
    ssize_t n = ::read(in_fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n == 1 && c != '\n') {
      got_text = true;
      continue;
    }
    if (n == 1) return 0;
    return got_text ? 0 : 1;  // end of input: a line without newline still counts
  }
}

void waitForSignalOrExpiry(base::Time expiry, int sig_fd) {
  std::vector<pollfd> fds = {{sig_fd, POLLIN, 0}};
  (void)pollUntil(fds, expiry);
}

base::Error showPairingInBrowser(std::ostream& w, int in_fd, const hostpanel::Offer& offer,
                                 std::string_view config_arg, const Funcs& funcs) {
  SignalCatcher signals;
  const std::string lang(uilang::String(uilang::Active()));
  base::Result<std::string> svg = pairingqr::SVG(lang, offer.Payload);
  if (!svg.ok()) return svg.error();
  TempPageDir dir;
  if (base::Error err = dir.Create()) return err;
  const std::string page = dir.path() + "/pairing.html";
  if (base::Error err = writePage(page, pairingqr::HTMLPage(lang, offer.ServerURL, offer.AltHosts, offer.Fingerprint,
                                                            offer.ExpiresAt, *svg))) {
    return uilang::Errorf("write pairing page: %w", err);
  }
  Opener opener(funcs, page);
  std::vector<pollfd> fds = {{signals.fd(), POLLIN, 0}, {opener.fd(), POLLIN, 0}};
  if (pollUntil(fds, offer.ExpiresAt) != 1) {
    opener.Cancel();
    (void)opener.Result();
    return {};
  }
  if (base::Error err = opener.Result()) return uilang::Errorf("open browser: %w", err);
  w << "\n" << uilang::T("Opened the pairing QR code in your browser.") << "\n";
  w << "  URL:         " << offer.ServerURL << "\n";
  w << "  Fingerprint: " << offer.Fingerprint << "\n";
  pairingqr::WriteAltHostsLine(w, offer.AltHosts);
  w << uilang::Tf("  Page:        %s\n", page);
  w << uilang::Tf("  Expires:     %s\n", pairingqr::FormatExpiry(lang, offer.ExpiresAt));
  w << "\n";
  writePairingTextHint(w, config_arg);
  w << uilang::T("Press Enter to close and remove the temporary page. ");
  w.flush();
  if (waitForEnterOrExpiry(in_fd, offer.ExpiresAt, signals.fd()) == 1) {
    w << "\n" << uilang::T("stdin is not interactive; press Ctrl-C once you have scanned the code.") << "\n";
    w.flush();
    waitForSignalOrExpiry(offer.ExpiresAt, signals.fd());
  }
  w << "\n";
  w.flush();
  return {};
}

}  // namespace detail

Funcs SystemFuncs() {
  Funcs f;
  f.detectHosts = [] { return qrconnect::DetectHostCandidates(); };
  f.openPage = [](const base::Context& ctx, const std::string& page) -> base::Error {
    base::process::Options o;
    o.path = "xdg-open";
    o.argv = {"xdg-open", page};
    o.env = base::process::Env::Current();
    o.new_process_group = true;
    base::Result<base::process::Process> p = base::process::Start(std::move(o));
    if (!p.ok()) return p.error();
    return p->Wait(ctx);
  };
  f.rotateIdentity = [](const std::string& config_path) -> base::Result<std::string> {
    app::RuntimeConfig cfg;
    cfg.ConfigPath = config_path;
    base::Result<relayagent::e2eidentity::Identity> identity = app::RotateServerIdentity(cfg);
    if (!identity.ok()) return identity.error();
    return pairingproto::IdentityFingerprintHex(*identity);
  };
  return f;
}

}  // namespace corvanta::cli::pairing
