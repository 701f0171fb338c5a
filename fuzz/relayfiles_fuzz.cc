// The relay's binding file and status file as another process of the server
// (the command line, the desktop window) or a user left them, and the relay
// endpoint texts a binding holds. A binding that reads is valid, and saving
// it gives a file that reads back as the same binding; a status file that
// reads, written again, reads back the same; an accepted endpoint is a ws or
// wss URL with a host and nothing after it.
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/scratch.h"
#include "server/internal/relayagent/relay_config.h"
#include "server/internal/relayagent/relay_state.h"

namespace {

namespace relayagent = corvanta::relayagent;

bool SameTime(const std::optional<base::Time>& a, const std::optional<base::Time>& b) {
  return a.has_value() == b.has_value() && (!a || a->Equal(*b));
}

void CheckBinding(std::string_view text) {
  const std::string path = corvanta::fuzz::WriteScratch("relay.json", text);
  base::Result<std::optional<relayagent::Config>> read = relayagent::detail::loadConfig(path);
  if (!read.ok() || !*read) return;
  FUZZ_CHECK(!(*read)->Validate());
  const std::string copy = corvanta::fuzz::WriteScratch("copy.json", "");
  FUZZ_CHECK(!relayagent::detail::saveConfigUnlocked(copy, **read));
  base::Result<std::optional<relayagent::Config>> back = relayagent::detail::loadConfig(copy);
  FUZZ_CHECK(back.ok() && *back && (*back)->sameBinding(**read));
}

void CheckStatus(std::string_view text) {
  const std::string path = corvanta::fuzz::WriteScratch("relay_status.json", text);
  base::Result<relayagent::StatusSnapshot> read = relayagent::LoadStatusFile(path);
  if (!read.ok()) return;
  relayagent::Status s;
  s.Configured = read->Configured;
  s.State = read->State;
  s.Endpoint = read->Endpoint;
  s.RegisteredAt = read->RegisteredAt;
  s.Reason = read->Reason;
  s.RelayID = read->RelayID;
  s.Site = read->Site;
  s.LeaseExpiresAt = read->LeaseExpiresAt;
  const std::string copy = corvanta::fuzz::WriteScratch("status_copy.json", "");
  FUZZ_CHECK(!relayagent::detail::writeStatusFile(copy, s));
  base::Result<relayagent::StatusSnapshot> back = relayagent::LoadStatusFile(copy);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back->Configured == read->Configured && back->State == read->State &&
             back->Endpoint == read->Endpoint && back->Reason == read->Reason && back->RelayID == read->RelayID &&
             back->Site == read->Site && SameTime(back->RegisteredAt, read->RegisteredAt) &&
             SameTime(back->LeaseExpiresAt, read->LeaseExpiresAt));
}

void CheckEndpoint(std::string_view text) {
  base::Result<corvanta::netadapter::RequestURI> u = relayagent::detail::parseRelayEndpoint(text);
  const bool base_ok = !relayagent::detail::validateHTTPBaseURL(text);
  if (!u.ok()) {
    FUZZ_CHECK(base::Is(u.error(), relayagent::ErrRelayEndpoint));
    return;
  }
  FUZZ_CHECK(u->scheme == "ws" || u->scheme == "wss");
  FUZZ_CHECK(!relayagent::detail::hostName(u->host).empty());
  FUZZ_CHECK(text.find_first_of("?#") == std::string_view::npos);
  FUZZ_CHECK(!u->has_user && u->opaque.empty());
  FUZZ_CHECK(!base_ok);  // an http(s) base URL is never a relay endpoint
}

}  // namespace

// The first byte picks the parser; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = corvanta::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckBinding(text);
      break;
    case 1:
      CheckStatus(text);
      break;
    default:
      CheckEndpoint(text);
      break;
  }
  return 0;
}
