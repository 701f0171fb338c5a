// What a phone reads to pair directly with this server: the pairing payload
// (server URL, one-time pairing code, the server's identity fingerprint and
// up to four other hosts), its pairing text, and its QR renderings: a
// two-colour image, an SVG, a stand-alone HTML page around the SVG and a
// framed block-character code for the terminal.
//
// The fingerprint is the server's own end-to-end identity read locally; the
// phone pins it, so callers never take it from anything fetched over the
// network. The pairing code is a secret: nothing here logs it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"

namespace corvanta::pairingqr {

// The prefix of the pairing text.
inline constexpr std::string_view kPairingTextPrefix = "cvpair:";

// The payload JSON: {"server_url":…,"pairing_code":…,"server_fingerprint":…}
// and "alt_hosts" only when there are alternative hosts.
base::Result<std::string> Payload(std::string_view server_url, std::string_view pairing_code,
                                  std::string_view server_fingerprint, const std::vector<std::string>& alt_hosts);

// "cvpair:" and the payload JSON in unpadded base64url.
std::string PairingText(std::string_view payload_json);

// A square matrix of modules, dark ones true, row by row.
struct Matrix {
  int side = 0;
  std::vector<uint8_t> dark;  // side * side entries, 1 for dark

  bool Dark(int x, int y) const { return dark[static_cast<size_t>(y) * side + x] != 0; }
};

// The symbol of `content` at error-correction level M in 8-bit mode, with a
// 4-module quiet zone or none. Content too long for level M is the
// encoder's error.
base::Result<Matrix> Encode(std::string_view content, bool quiet_zone);

// A two-colour image: palette entry 0 white, 1 black.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height palette indices, row by row
};

// The symbol without quiet zone at 2 × 2 pixels per module.
base::Result<Bitmap> Image(std::string_view content);

// The SVG document of the symbol with its quiet zone, labelled in `lang`
// ("zh-Hans" translates, anything else is English).
base::Result<std::string> SVG(std::string_view lang, std::string_view content);

// The expiry in local time: "2026-12-15 17:20:00 CST" for "zh-Hans", else
// "Tue, 15 Dec 2026 17:20:00 CST".
std::string FormatExpiry(std::string_view lang, base::Time expiry);

// The pairing page around `svg` (inserted unchanged); every other text is
// HTML-escaped.
std::string HTMLPage(std::string_view lang, std::string_view server_url, const std::vector<std::string>& alt_hosts,
                     std::string_view fingerprint, base::Time expiry, std::string_view svg);

// The terminal pairing block in the process-wide UI language. Stream
// failures are not reported; only an encoder failure is, before anything is
// written.
base::Error PrintPairing(std::ostream& out, std::string_view content, std::string_view server_url,
                         std::string_view fingerprint, const std::vector<std::string>& alt_hosts);

// "  Other hosts: a, b\n", or nothing without hosts.
void WriteAltHostsLine(std::ostream& out, const std::vector<std::string>& alt_hosts);

namespace detail {
// The translated (for "zh-Hans") and HTML-escaped text.
std::string pageText(std::string_view lang, std::string_view text);
// The standard HTML escape of & ' < > ".
std::string escapeHTML(std::string_view text);
// Two module rows per line: "█" light over light, " " dark over dark, "▀"
// light over dark, "▄" dark over light; an odd last row alone.
std::string halfBlockArt(const Matrix& m);
// The art inside a one-module light frame, indented by two spaces.
void writeQRArt(std::ostream& out, std::string_view art);
// The last art line with the frame's bottom merged into its lower half.
std::string mergeBottomQRBorder(std::string_view line);
}  // namespace detail

}  // namespace corvanta::pairingqr
