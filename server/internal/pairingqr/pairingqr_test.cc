#include "server/internal/pairingqr/pairingqr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/context/context.h"
#include "base/encoding/encoding.h"
#include "base/process/process.h"
#include "base/text/text.h"
#include "server/internal/uilang/uilang.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

namespace corvanta::pairingqr {
namespace {

const std::string kFingerprint(64, 'a');
const std::vector<std::string> kFourHosts = {"Studio.local", "100.101.102.103", "10.0.0.7", "fd00::1"};

// The bytes an independent Node decoder reads from `file` ("bitmap", "svg"
// or "text").
std::string NodeDecode(const std::string& mode, const std::string& file) {
  base::process::Options o;
  o.argv = {"node", ::corvanta::testing::SourceDir() + "/testing/qrdecode/decode.js", mode, file};
  o.env = base::process::Env::Current();
  o.out = base::process::Stdio::Pipe();
  o.err = base::process::Stdio::Pipe();
  const base::process::Captured run = base::process::Capture(base::Background(), o, base::Minute, 1 << 20);
  EXPECT_FALSE(run.error) << run.error.Message() << run.err;
  base::Result<std::string> bytes = base::encoding::HexDecode(run.out);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : "";
}

bool NodeMissing() {
  const std::string dir = ::corvanta::testing::SourceDir() + "/testing/node_modules/jsqr/package.json";
  return !base::process::LookPath("node").ok() || !std::ifstream(dir).good();
}

#define SKIP_WITHOUT_NODE()                                                                         \
  if (NodeMissing()) {                                                                              \
    const char* ci = std::getenv("CI");                                                             \
    if (ci == nullptr || *ci == '\0') GTEST_SKIP() << "node or testing/node_modules/jsqr missing"; \
    FAIL() << "node or testing/node_modules/jsqr missing (run scripts/setup)";                      \
  }

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good());
}

void Lines(std::string_view s, std::vector<std::string>* out) {
  std::string line;
  std::istringstream in{std::string(s)};
  while (std::getline(in, line)) out->push_back(line);
}

TEST(Payload, KeysInOrderAndAltHostsOnlyWhenPresent) {
  const std::string want =
      R"({"server_url":"http://192.168.1.20:8022","pairing_code":"code","server_fingerprint":")" + kFingerprint +
      R"("})";
  EXPECT_EQ(*Payload("http://192.168.1.20:8022", "code", kFingerprint, {}), want);
  EXPECT_EQ(*Payload("http://192.168.1.20:8022", "code", kFingerprint, std::vector<std::string>{}), want);
  EXPECT_EQ(*Payload("http://h:1", "c", "f", {"a.local", "10.0.0.2"}),
            R"({"server_url":"http://h:1","pairing_code":"c","server_fingerprint":"f","alt_hosts":["a.local","10.0.0.2"]})");
}

TEST(PairingText, UnpaddedBase64URLThatNodeDecodesToThePayload) {
  SKIP_WITHOUT_NODE();
  corvanta::testing::TempDir dir;
  // Lengths 0..2 mod 3 and bytes that give "+" and "/" in standard base64.
  for (const std::string code : {"a", "ab", "abc", "\xfb\xff?>~"}) {
    const std::string payload = *Payload("http://[fd00::1]:8022", code, kFingerprint, kFourHosts);
    const std::string text = PairingText(payload);
    ASSERT_TRUE(text.starts_with("cvpair:"));
    EXPECT_EQ(text.find_first_of("=+/ \n", 7), std::string::npos) << text;
    WriteFile(dir.Join("text"), text);
    EXPECT_EQ(NodeDecode("text", dir.Join("text")), payload);
  }
}

TEST(Renderings, IndependentDecoderReadsBitmapAndSVGBackToThePayload) {
  SKIP_WITHOUT_NODE();
  corvanta::testing::TempDir dir;
  const std::string payload =
      *Payload("http://Studio.local:8022", "Q2hvb3NlIGEgcGFpcmluZyBjb2RlIG9mIDQzIGNoYXJz", kFingerprint, kFourHosts);

  base::Result<Bitmap> img = Image(payload);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  base::Result<Matrix> bare = Encode(payload, false);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(img->width, 2 * bare->side);
  EXPECT_EQ(img->height, 2 * bare->side);
  std::string pgm = "P5 " + std::to_string(img->width) + " " + std::to_string(img->height) + " 255\n";
  for (uint8_t p : img->pixels) pgm += p != 0 ? '\0' : '\xff';
  WriteFile(dir.Join("qr.pgm"), pgm);
  EXPECT_EQ(NodeDecode("bitmap", dir.Join("qr.pgm")), payload);

  base::Result<std::string> svg = SVG("en", payload);
  ASSERT_TRUE(svg.ok()) << svg.error().Message();
  const int n = bare->side + 8;
  EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(n) + " " +
                               std::to_string(n) + "\" shape-rendering=\"crispEdges\" role=\"img\" "
                               "aria-label=\"Corvanta pairing QR code\"><rect width=\"" +
                               std::to_string(n) + "\""))
      << *svg;
  EXPECT_EQ(svg->find('\n'), std::string::npos);
  // The quiet zone is light: the first dark run starts at column and row 4.
  EXPECT_NE(svg->find("d=\"M4 4h7v1h-7z"), std::string::npos);
  WriteFile(dir.Join("qr.svg"), *svg);
  EXPECT_EQ(NodeDecode("svg", dir.Join("qr.svg")), payload);
}

TEST(Renderings, ContentTooLongForLevelMIsTheEncodersError) {
  const std::string huge(4000, 'x');
  base::Result<Bitmap> img = Image(huge);
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().Message(), "generate pairing QR: input data is too large");
  base::Result<std::string> svg = SVG("en", huge);
  ASSERT_FALSE(svg.ok());
  EXPECT_EQ(svg.error().Message(), img.error().Message());
  std::ostringstream out;
  EXPECT_EQ(PrintPairing(out, huge, "u", "f", {}).Message(), img.error().Message());
  EXPECT_EQ(out.str(), "");
}

TEST(HTMLPage, EscapesEveryTextButTheSVG) {
  const std::string svg = "<svg a=\"b\"><path d=\"M0 0\"/></svg>";
  const std::string page =
      HTMLPage("en", "http://h<1>&\"x'", {"a<b", "c&d"}, "f\"p", base::Time::Unix(1765819200), svg);
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"qr\">" + svg + "</div>"), std::string::npos);
  EXPECT_NE(page.find("<dd>http://h&lt;1&gt;&amp;&#34;x&#39;</dd>"), std::string::npos);
  EXPECT_NE(page.find("<dt>Other hosts</dt><dd>a&lt;b, c&amp;d</dd>"), std::string::npos);
  EXPECT_NE(page.find("<dd>f&#34;p</dd>"), std::string::npos);
  EXPECT_NE(page.find("Can&#39;t scan? Paste pairing text into the app instead. On the server, run: "
                      "<code>corvanta-server pairing qrcode --text</code>"),
            std::string::npos);
  EXPECT_EQ(page.find("http://h<1>"), std::string::npos);

  const std::string plain = HTMLPage("en", "http://h:1", {}, "f", base::Time::Unix(1765819200), svg);
  EXPECT_EQ(plain.find("Other hosts"), std::string::npos);
}

TEST(HTMLPage, ChineseTranslatesCatalogueTextsAndKeepsTheRestEnglish) {
  const std::string page = HTMLPage("zh-Hans", "http://h:1", {"x"}, "f", base::Time::Unix(1765819200), "<svg/>");
  EXPECT_NE(page.find("<html lang=\"zh-Hans\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Corvanta 配对</title>"), std::string::npos);
  EXPECT_NE(page.find("<dt>服务器 URL</dt>"), std::string::npos);
  EXPECT_NE(page.find("<dt>其他主机</dt>"), std::string::npos);
  EXPECT_NE(page.find("<code>corvanta-server pairing qrcode --text</code>"), std::string::npos);
  EXPECT_EQ(detail::pageText("zh-Hans", "Not a catalogue text & more"), "Not a catalogue text &amp; more");
  EXPECT_EQ(detail::pageText("zh-hans", "Server URL"), "Server URL");  // only the exact tag translates
  EXPECT_NE(SVG("zh-Hans", "x")->find("aria-label=\"Corvanta 配对二维码\""), std::string::npos);
}

TEST(FormatExpiry, EnglishAndChineseForms) {
  setenv("TZ", "UTC", 1);
  tzset();
  const base::Time t = base::Time::Unix(1765819200);  // 2025-12-15 17:20:00 UTC
  EXPECT_EQ(FormatExpiry("en", t), "Mon, 15 Dec 2025 17:20:00 UTC");
  EXPECT_EQ(FormatExpiry("zh-Hans", t), "2025-12-15 17:20:00 UTC");
}

TEST(PrintPairing, FramedArtAndTexts) {
  const std::string payload = *Payload("http://h:8022", "code", kFingerprint, {});
  const int w = Encode(payload, false)->side;
  std::ostringstream out;
  ASSERT_FALSE(PrintPairing(out, payload, "http://h:8022", kFingerprint, {}));
  std::vector<std::string> lines;
  Lines(out.str(), &lines);
  ASSERT_GT(lines.size(), 8u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Corvanta Pairing QR Code");
  EXPECT_EQ(lines[2], "");
  const size_t art_rows = static_cast<size_t>(w + 1) / 2 + 1;
  for (size_t i = 3; i < 3 + art_rows; ++i) {
    ASSERT_TRUE(lines[i].starts_with("  ")) << i;
    EXPECT_EQ(base::text::RuneCount(lines[i].substr(2)), static_cast<size_t>(w + 2)) << i;
  }
  EXPECT_EQ(lines[3].substr(2).find_first_not_of("\xe2\x96\x84"), std::string::npos);  // all "▄"
  EXPECT_EQ(lines[2 + art_rows].find(' ', 2), std::string::npos);
  const std::vector<std::string> tail(lines.begin() + 3 + static_cast<long>(art_rows), lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"", "Scan with Corvanta app to pair.", "  URL:         http://h:8022",
                                            "  Fingerprint: " + kFingerprint, ""}));

  std::ostringstream hosts;
  ASSERT_FALSE(PrintPairing(hosts, payload, "u", "f", {"a", "b"}));
  EXPECT_NE(hosts.str().find("  Fingerprint: f\n  Other hosts: a, b\n\n"), std::string::npos);
}

TEST(PrintPairing, HalfBlocksAndFrameOfASmallMatrix) {
  // Rows: light-dark, dark-dark, dark-light (odd row count).
  Matrix m;
  m.side = 3;
  m.dark = {0, 1, 0,  //
            1, 1, 0,  //
            0, 1, 1};
  EXPECT_EQ(detail::halfBlockArt(m), "\u2580 \u2588\n\u2580  \n");
  std::ostringstream out;
  detail::writeQRArt(out, detail::halfBlockArt(m));
  EXPECT_EQ(out.str(),
            "  \u2584\u2584\u2584\u2584\u2584\n"
            "  \u2588\u2580 \u2588\u2588\n"
            "  \u2588\u2588\u2584\u2584\u2588\n");
  std::ostringstream none;
  detail::writeQRArt(none, "\n\n");
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace corvanta::pairingqr
