#include <gtest/gtest.h>

#include "server/internal/update/options.h"

namespace corvanta::update {
namespace {

TEST(NormalizeVersion, TrimsAndDropsOneLeadingV) {
  EXPECT_EQ(NormalizeVersion("  v1.2.0\n"), "1.2.0");
  EXPECT_EQ(NormalizeVersion("vv1"), "v1");
  EXPECT_EQ(NormalizeVersion("V1.0"), "V1.0");
  EXPECT_EQ(NormalizeVersion(" v "), "");
  EXPECT_EQ(NormalizeVersion("dev"), "dev");
}

TEST(DownloadURLAllowed, HttpsWithAHostOrPlainHttpToLoopback) {
  struct Case {
    const char* address;
    bool allowed;
  };
  for (const Case& tc : {
           Case{"https://releases.example.com/a.tar.gz", true},
           Case{"HTTPS://example.com", true},
           Case{"https://user:pw@example.com/x", true},
           Case{"https:///no-host", false},
           Case{"https:example.com", false},
           Case{"http://localhost:8080/x", true},
           Case{"http://127.0.0.1/x", true},
           Case{"http://[::1]:9/x", true},
           Case{"http://localhost.example.com/", false},
           Case{"http://127.0.0.1.example.com/", false},
           Case{"http://localhost:x/", false},
           Case{"http://example.com/", false},
           Case{"http://10.0.0.1/", false},
           Case{"ftp://example.com/", false},
           Case{"file:///etc/passwd", false},
           Case{"", false},
           Case{"https://exa mple.com/", false},
       }) {
    EXPECT_EQ(detail::downloadURLAllowed(tc.address), tc.allowed) << tc.address;
  }
}

}  // namespace
}  // namespace corvanta::update
