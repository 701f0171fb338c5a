// Fails a test that ends with background tasks (base::Go) it started still
// running, naming them, so a leaked task shows in the test that leaked it and
// not as a crash at exit.
#pragma once

#include "base/time/time.h"

namespace corvanta::testing {

// How long a test's tasks may take to end after the test body returned.
inline constexpr base::Duration kTaskGrace = 5 * base::Second;

// Adds the check to GoogleTest's listeners. corvanta_testing_main does it for
// every test executable; one with its own main calls it after
// InitGoogleMock/InitGoogleTest.
void InstallTaskLeakCheck();

}  // namespace corvanta::testing
