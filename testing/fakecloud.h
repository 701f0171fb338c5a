// The cloud the relay agent talks to, on a loopback port: an account
// service that leases relay nodes to hosts (checking the signed lease
// request), and one relay node that hands out nonces, checks the signed
// registration, carries the relay link (the multiplexer's server role over
// the WebSocket), reads the control stream and answers it, answers
// notification streams, serves "/healthz", and opens streams towards the
// server as phones' connections arriving through the relay would.
//
// Answers can be scripted (used in order, then the default answer), extra
// routes can be added, and every request wakes WaitUntil.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/yamux/yamux.h"

namespace corvanta::netadapter::testutil {
class LoopbackServer;
}  // namespace corvanta::netadapter::testutil

namespace corvanta::testing {

class FakeCloud;

// The relay's end of one link.
class FakeRelayLink {
 public:
  ~FakeRelayLink();

  // The bytes the control stream began with (its stream header), once it
  // arrived; empty when the link ended first.
  std::string ControlHeader();
  // The next message (encoded RelayControlUp) the server sent on the control
  // stream; an error once the link ended.
  base::Result<std::string> NextControl();
  // Writes `bytes` as they are on the control stream (after it arrived).
  base::Error SendControlRaw(std::string_view bytes);
  // Writes an encoded RelayControlDown with its length in front.
  base::Error SendControl(std::string_view encoded);
  // Opens a stream towards the server: one phone connection.
  base::Result<std::unique_ptr<yamux::Stream>> OpenStream();
  // Notification streams the server opened on this link so far.
  int NotifyStreams() const { return notifyStreams_.load(); }
  // Ends the link.
  void Close();
  base::Signal Closed() const;

 private:
  friend class FakeCloud;
  FakeRelayLink(FakeCloud* cloud, std::unique_ptr<yamux::Session> session);
  void Join();  // waits for the stream tasks
  void Run();  // accepts the server's streams until the link ends
  void Serve(std::shared_ptr<yamux::Stream> stream);
  void ServeControl(const std::shared_ptr<yamux::Stream>& stream);

  FakeCloud* const cloud_;
  const std::unique_ptr<yamux::Session> session_;
  const base::Signal controlArrived_;
  base::Chan<std::string> controlUp_{4096};
  std::mutex mu_;  // guards the two below and control writes
  std::shared_ptr<yamux::Stream> control_;
  std::string controlHeader_;
  std::atomic<int> notifyStreams_{0};
  base::TaskGroup tasks_;  // last
};

class FakeCloud {
 public:
  // `clock` stamps the leases it issues.
  explicit FakeCloud(const base::Clock& clock = base::RealClock());
  // Ends every link, then the server.
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // The account service's base URL and the relay node's.
  std::string AccountURL() const;
  std::string RelayURL() const;
  static std::string RelayID() { return "cvrid_fakerelay0000000000000000000000"; }

  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Scripted answers of the lease request, of the registration (a status of
  // 400 or more refuses it; anything else accepts), and of "/healthz".
  void PushLeaseAnswer(Answer a);
  void PushRegistrationAnswer(Answer a);
  void PushHealthAnswer(Answer a);
  // An error answer of the account service: {"error":{"code":code}}.
  static Answer LeaseRefusal(int status, std::string code);
  // A relay refusal with the reason header and, when not empty, Retry-After.
  static Answer RelayRefusal(int status, std::string reason, std::string retry_after = "");

  // Settings; change them before the server needs them.
  base::Duration leaseTTL = base::Hour;
  uint32_t featureLevel = 1;
  bool autoAck = true;  // acknowledge every allow-list version the server sends
  // The default health document.
  std::string health = R"({"status":"ok","notify_schema_versions":["corvanta.server-relay-notify.v1",)"
                       R"("corvanta.server-relay-notify.v2","corvanta.server-relay-notify.v3",)"
                       R"("corvanta.server-relay-notify.v4"],"notify_providers":["apns","fcm"]})";
  // Answers a notification request (its JSON) with a response JSON; nullopt
  // closes the stream unanswered. May block (to hold an answer).
  std::function<std::optional<std::string>(const std::string& request)> notify;
  // Runs in the registration request before it is answered (to hold it).
  std::function<void()> onRegistration;
  // An extra route ("/acct/..." for the account service); the handler runs
  // instead of any built-in answer.
  void Handle(std::string path, std::shared_ptr<netadapter::Handler> h);

  // The next link the relay accepted, in order; null when none came within a
  // minute.
  std::shared_ptr<FakeRelayLink> NextLink();
  int LeaseRequests() const { return leaseRequests_.load(); }
  int Registrations() const { return registrations_.load(); }  // accepted and refused
  int HealthRequests() const { return healthRequests_.load(); }
  // Waits until `reached` holds, checking again after every request and
  // link event; false when it still does not after a minute.
  bool WaitUntil(const std::function<bool()>& reached);

 private:
  friend class FakeRelayLink;
  void ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r);
  void Lease(netadapter::ResponseWriter& w, netadapter::Request& r);
  void Register(netadapter::ResponseWriter& w, netadapter::Request& r);
  std::optional<Answer> Next(std::deque<Answer>& q);
  void Changed() { changed_.Notify(); }

  const base::Clock& clock_;
  std::mutex mu_;
  std::deque<Answer> leaseAnswers_, registrationAnswers_, healthAnswers_;
  std::map<std::string, std::shared_ptr<netadapter::Handler>> routes_;
  std::set<std::string> nonces_;
  std::vector<std::shared_ptr<FakeRelayLink>> all_;
  bool closing_ = false;
  base::Chan<std::shared_ptr<FakeRelayLink>> links_{64};
  std::atomic<int> leaseRequests_{0}, registrations_{0}, healthRequests_{0};
  base::Notifier changed_;
  std::unique_ptr<netadapter::testutil::LoopbackServer> server_;  // last: stopped first
};

}  // namespace corvanta::testing
