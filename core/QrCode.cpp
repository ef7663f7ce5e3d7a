#include <quelm/core/QrCode.h>

#include <qrencode.h>

#include <memory>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

namespace {

constexpr int kQuietZone = 4;

struct TQrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string QrCodeSvg(std::string_view text, int pixelsPerModule) {
  if (pixelsPerModule < 1 || pixelsPerModule > 64) throw Exception("A QR code module must be 1 to 64 pixels.");
  // encodeData, not encodeString: the text's bytes are taken as they are,
  // a NUL among them included.
  std::unique_ptr<QRcode, TQrFree> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                           reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                           QR_ECLEVEL_M));
  if (!code) throw Exception("The text is too long for a QR code.");
  const int n = code->width;
  const std::string side = std::to_string(n + 2 * kQuietZone);
  const std::string pixels = std::to_string((n + 2 * kQuietZone) * pixelsPerModule);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side + "\" width=\"" +
                    pixels + "\" height=\"" + pixels +
                    "\" role=\"img\" aria-label=\"QR code\" shape-rendering=\"crispEdges\">"
                    "<rect width=\"" + side + "\" height=\"" + side + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  // One rectangle per run of dark modules in a row.
  for (int y = 0; y < n; ++y) {
    const unsigned char* row = code->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(n);
    for (int x = 0; x < n;) {
      if ((row[x] & 1) == 0) {
        ++x;
        continue;
      }
      int end = x;
      while (end < n && (row[end] & 1) != 0) ++end;
      const std::string run = std::to_string(end - x);
      svg.append("M").append(std::to_string(x + kQuietZone)).append(" ").append(std::to_string(y + kQuietZone));
      svg.append("h").append(run).append("v1h-").append(run).append("z");
      x = end;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace quelm
