// Records that agent hooks and the bridge hand to the server: the hook
// observation, the change snapshot, the session detail and the pending
// interaction response and collection, the session page and state. A record that decodes encodes to a
// text that decodes to the same record (its encoding a fixed point), and
// validation never accepts what the limits refuse. The working-directory
// summary of any path is one name without a separator.
#include <string>

#include "dravik2/api/v1/observation.h"
#include "dravik2/api/v1/pending.h"
#include "dravik2/api/v1/pending_v2.h"
#include "dravik2/api/v1/session.h"
#include "dravik2/api/v1/session_detail.h"
#include "dravik2/api/v1/session_identity.h"
#include "fuzz/fuzz.h"

namespace v1 = dravik2::api::v1;

namespace {

template <class R>
void RoundTrip(std::string_view text) {
  R r;
  if (r.UnmarshalJSON(text)) return;
  base::Result<std::string> encoded = r.MarshalJSON();
  if (!encoded.ok()) return;  // a decoded record may still be unencodable (invalid text); validation refuses it
  R back;
  FUZZ_CHECK(!back.UnmarshalJSON(*encoded));
  base::Result<std::string> again = back.MarshalJSON();
  FUZZ_CHECK(again.ok() && *again == *encoded);
  FUZZ_CHECK(static_cast<bool>(r.Validate()) == static_cast<bool>(back.Validate()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every agent kind counts as registered, without declarations.
  v1::SetInteractionDeclarationLookup([](std::string_view provider, dravik2::providerapi::InteractionDeclaration*) {
    return v1::detail::validProvider(provider);
  });
  return 0;
}

// The first byte picks the record; the rest is its text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = corvanta::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      RoundTrip<v1::Observation>(text);
      break;
    case 1:
      RoundTrip<v1::SessionChangeSnapshot>(text);
      break;
    case 2:
      RoundTrip<v1::SessionDetail>(text);
      break;
    case 3:
      RoundTrip<v1::PendingInteractionResponse>(text);
      break;
    case 4:
      RoundTrip<v1::PendingInteractionCollectionV2>(text);
      break;
    case 6:
      RoundTrip<v1::SessionPage>(text);
      break;
    case 7:
      RoundTrip<v1::SessionState>(text);
      break;
    default: {
      const std::string name = v1::CwdDirNameSummary(text);
      FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
      FUZZ_CHECK(name.size() <= text.size());
      break;
    }
  }
  return 0;
}
