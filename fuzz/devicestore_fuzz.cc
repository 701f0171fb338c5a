// The paired-device store as found on disk, in any of its versions: a refusal
// says the store is corrupt or of an unknown version; an accepted store is
// valid in the current version, and its encoding reads back to the same
// encoding.
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/scratch.h"
#include "server/internal/deviceauth/store.h"

namespace deviceauth = corvanta::deviceauth;
namespace store = corvanta::deviceauth::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = corvanta::fuzz::WriteScratch("devices.json", corvanta::fuzz::AsText(data, size));
  base::Result<store::readResult> read = store::readSnapshotForUpgrade(path, "", false);
  if (!read.ok()) {
    FUZZ_CHECK(base::Is(read.error(), deviceauth::ErrCorruptStore) ||
               base::Is(read.error(), deviceauth::ErrUnsupportedStoreVersion));
    return 0;
  }
  FUZZ_CHECK(read->exists);
  FUZZ_CHECK(!store::validateSnapshot("", false, read->content));
  base::Result<std::string> encoded = store::encodeSnapshot(read->content);
  FUZZ_CHECK(encoded.ok());
  const std::string copy = corvanta::fuzz::WriteScratch("copy.json", *encoded);
  base::Result<store::readResult> back = store::readSnapshot(copy, "", false);
  FUZZ_CHECK(back.ok() && !back->upgraded);
  base::Result<std::string> again = store::encodeSnapshot(back->content);
  FUZZ_CHECK(again.ok() && *again == *encoded);
  return 0;
}
