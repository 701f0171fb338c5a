#include "server/internal/pairingqr/pairingqr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/base64/base64.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "server/internal/uilang/uilang.h"

namespace corvanta::pairingqr {
namespace {

constexpr int kQuietZone = 4;
constexpr int kPixelsPerModule = 2;
constexpr std::string_view kFull = "\u2588";   // █
constexpr std::string_view kUpper = "\u2580";  // ▀
constexpr std::string_view kLower = "\u2584";  // ▄

uilang::Lang LangOf(std::string_view tag) {
  return tag == "zh-Hans" ? uilang::Lang::kSimplifiedChinese : uilang::Lang::kEnglish;
}

std::string JoinHosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += ", ";
    out += hosts[i];
  }
  return out;
}

base::Error EncoderError(int err) {
  if (err == ERANGE) return base::New("input data is too large");
  if (err == EINVAL) return base::New("invalid input");
  return base::New(base::text::ToLower(std::strerror(err)).substr(0, 1) + std::string(std::strerror(err)).substr(1));
}

}  // namespace

base::Result<std::string> Payload(std::string_view server_url, std::string_view pairing_code,
                                  std::string_view server_fingerprint, const std::vector<std::string>& alt_hosts) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("server_url").String(server_url);
  w.Key("pairing_code").String(pairing_code);
  w.Key("server_fingerprint").String(server_fingerprint);
  if (!alt_hosts.empty()) w.Key("alt_hosts").Strings(alt_hosts);
  w.EndObject();
  return std::move(w).Finish();
}

std::string PairingText(std::string_view payload_json) {
  return std::string(kPairingTextPrefix) + base::base64::RawURLEncoding.Encode(payload_json);
}

base::Result<Matrix> Encode(std::string_view content, bool quiet_zone) {
  errno = 0;
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(content.size()), reinterpret_cast<const unsigned char*>(content.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (code == nullptr) return EncoderError(errno != 0 ? errno : EINVAL);
  const int border = quiet_zone ? kQuietZone : 0;
  Matrix m;
  m.side = code->width + 2 * border;
  m.dark.assign(static_cast<size_t>(m.side) * m.side, 0);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 of each byte is the module's colour; the other bits describe
      // what the module is part of.
      if (code->data[y * code->width + x] & 1) {
        m.dark[static_cast<size_t>(y + border) * m.side + x + border] = 1;
      }
    }
  }
  return m;
}

base::Result<Bitmap> Image(std::string_view content) {
  base::Result<Matrix> m = Encode(content, false);
  if (!m.ok()) return base::Errorf("generate pairing QR: %w", m.error());
  Bitmap img;
  img.width = img.height = m->side * kPixelsPerModule;
  img.pixels.resize(static_cast<size_t>(img.width) * img.height);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      img.pixels[static_cast<size_t>(y) * img.width + x] = m->Dark(x / kPixelsPerModule, y / kPixelsPerModule);
    }
  }
  return img;
}

base::Result<std::string> SVG(std::string_view lang, std::string_view content) {
  base::Result<Matrix> m = Encode(content, true);
  if (!m.ok()) return base::Errorf("generate pairing QR: %w", m.error());
  if (m->side == 0) return base::New("generate pairing QR: empty bitmap");
  const int n = m->side;
  std::string path;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n;) {
      if (!m->Dark(x, y)) {
        ++x;
        continue;
      }
      int w = 1;
      while (x + w < n && m->Dark(x + w, y)) ++w;
      path += base::Sprintf("M%d %dh%dv1h-%dz", x, y, w, w);
      x += w;
    }
  }
  return base::Sprintf(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 %d %d\" shape-rendering=\"crispEdges\" role=\"img\" "
      "aria-label=\"%s\"><rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"%s\"/></svg>",
      n, n, detail::pageText(lang, "Corvanta pairing QR code"), n, n, path);
}

std::string FormatExpiry(std::string_view lang, base::Time expiry) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t sec = static_cast<time_t>(expiry.UnixSeconds());
  struct tm t {};
  localtime_r(&sec, &t);
  const char* zone = t.tm_zone != nullptr ? t.tm_zone : "";
  if (lang == "zh-Hans") {
    return base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d %s", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                         t.tm_min, t.tm_sec, zone);
  }
  return base::Sprintf("%s, %02d %s %04d %02d:%02d:%02d %s", kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
                       t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, zone);
}

std::string HTMLPage(std::string_view lang, std::string_view server_url, const std::vector<std::string>& alt_hosts,
                     std::string_view fingerprint, base::Time expiry, std::string_view svg) {
  using detail::escapeHTML;
  using detail::pageText;
  std::string page;
  page += "<!doctype html>\n<html lang=\"" + escapeHTML(lang) + "\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + pageText(lang, "Corvanta Pairing") + "</title>\n";
  page +=
      "<style>\n"
      ":root{color-scheme:light dark}\n"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "background:#f4f4f5;color:#18181b;font:15px/1.5 -apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif}\n"
      ".card{background:#ffffff;border-radius:16px;padding:32px 40px;box-shadow:0 8px 32px rgba(0,0,0,.12);"
      "text-align:center;max-width:460px}\n"
      "h1{font-size:20px;font-weight:600;margin:0 0 4px}\n"
      ".hint{font-size:14px;color:#71717a;margin:0 0 24px}\n"
      ".qr{width:280px;margin:0 auto 24px}\n"
      ".qr svg{width:100%;height:auto;display:block}\n"
      "dl{text-align:left;font-size:13px;margin:0}\n"
      "dt{color:#71717a;margin-top:12px}\n"
      "dd{margin:2px 0 0;font-family:ui-monospace,SFMono-Regular,Menlo,monospace;word-break:break-all}\n"
      ".foot{color:#71717a;text-align:left;font-size:13px;margin:20px 0 0}\n"
      ".foot code{font-family:ui-monospace,SFMono-Regular,Menlo,monospace}\n"
      "@media (prefers-color-scheme:dark){body{background:#18181b;color:#fafafa}"
      ".card{background:#27272a;box-shadow:0 8px 32px rgba(0,0,0,.5)}.hint,dt,.foot{color:#a1a1aa}}\n"
      "</style>\n</head>\n<body>\n<div class=\"card\">\n";
  page += "<h1>" + pageText(lang, "Corvanta Pairing") + "</h1>\n";
  page += "<p class=\"hint\">" + pageText(lang, "Scan with the Corvanta app to pair this device.") + "</p>\n";
  page += "<div class=\"qr\">";
  page += svg;
  page += "</div>\n<dl>\n";
  page += "<dt>" + pageText(lang, "Server URL") + "</dt><dd>" + escapeHTML(server_url) + "</dd>\n";
  if (!alt_hosts.empty()) {
    page += "<dt>" + pageText(lang, "Other hosts") + "</dt><dd>" + escapeHTML(JoinHosts(alt_hosts)) + "</dd>\n";
  }
  page += "<dt>" + pageText(lang, "Fingerprint") + "</dt><dd>" + escapeHTML(fingerprint) + "</dd>\n";
  page += "<dt>" + pageText(lang, "Expires at") + "</dt><dd>" + escapeHTML(FormatExpiry(lang, expiry)) + "</dd>\n";
  page += "</dl>\n<p class=\"foot\">" +
          pageText(lang, "Can't scan? Paste pairing text into the app instead. On the server, run:") +
          " <code>corvanta-server pairing qrcode --text</code></p>\n";
  page += "</div>\n</body>\n</html>\n";
  return page;
}

base::Error PrintPairing(std::ostream& out, std::string_view content, std::string_view server_url,
                         std::string_view fingerprint, const std::vector<std::string>& alt_hosts) {
  base::Result<Matrix> m = Encode(content, false);
  if (!m.ok()) return base::Errorf("generate pairing QR: %w", m.error());
  out << "\n" << uilang::T("Corvanta Pairing QR Code") << "\n\n";
  detail::writeQRArt(out, detail::halfBlockArt(*m));
  out << "\n" << uilang::T("Scan with Corvanta app to pair.") << "\n";
  out << "  URL:         " << server_url << "\n";
  out << "  Fingerprint: " << fingerprint << "\n";
  WriteAltHostsLine(out, alt_hosts);
  out << "\n";
  return {};
}

void WriteAltHostsLine(std::ostream& out, const std::vector<std::string>& alt_hosts) {
  if (alt_hosts.empty()) return;
  out << "  Other hosts: " << JoinHosts(alt_hosts) << "\n";
}

namespace detail {

std::string pageText(std::string_view lang, std::string_view text) {
  return escapeHTML(uilang::In(LangOf(lang), text));
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string halfBlockArt(const Matrix& m) {
  std::string art;
  for (int y = 0; y < m.side; y += 2) {
    for (int x = 0; x < m.side; ++x) {
      const bool upper = m.Dark(x, y);
      if (y + 1 == m.side) {
        art += upper ? std::string_view(" ") : kUpper;
        continue;
      }
      const bool lower = m.Dark(x, y + 1);
      if (!upper && !lower) art += kFull;
      else if (upper && lower) art += ' ';
      else if (!upper) art += kUpper;
      else art += kLower;
    }
    art += '\n';
  }
  return art;
}

void writeQRArt(std::ostream& out, std::string_view art) {
  std::vector<std::string_view> lines;
  while (!art.empty()) {
    const size_t nl = art.find('\n');
    std::string_view line = art.substr(0, nl);
    if (!line.empty()) lines.push_back(line);
    art = nl == std::string_view::npos ? std::string_view() : art.substr(nl + 1);
  }
  if (lines.empty()) return;
  out << "  ";
  const size_t width = base::text::RuneCount(lines.front()) + 2;
  for (size_t i = 0; i < width; ++i) out << kLower;
  out << "\n";
  for (size_t i = 0; i + 1 < lines.size(); ++i) out << "  " << kFull << lines[i] << kFull << "\n";
  out << "  " << kFull << mergeBottomQRBorder(lines.back()) << kFull << "\n";
}

std::string mergeBottomQRBorder(std::string_view line) {
  std::string out;
  out.reserve(line.size() * 2);
  for (size_t i = 0; i < line.size();) {
    if (line[i] == ' ') {
      out += kLower;
      ++i;
    } else if (line.substr(i, kUpper.size()) == kUpper) {
      out += kFull;
      i += kUpper.size();
    } else {
      out += line[i];
      ++i;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace corvanta::pairingqr
