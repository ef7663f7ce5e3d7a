// QR codes drawn as inline SVG, for a page to show an address (an
// authenticator app's otpauth:// link, say) that a phone's camera reads.
//
// The drawing is one <svg> element with a white background and one black
// path of the dark modules, a quiet zone of four modules around them: no
// script, no style attribute or element, no link and no reference to
// anything outside it, so it may be put into a page under a strict content
// security policy. Error correction level M.
//
// Thread safety: the function may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>

namespace quelm {

// The QR code of `text` (its bytes as they are), `pixelsPerModule` pixels a
// module. REQUIRES: 1 <= pixelsPerModule <= 64; `text` fits in a QR code
// (2331 bytes at level M); otherwise raises Exception.
std::string QrCodeSvg(std::string_view text, int pixelsPerModule = 4);

}  // namespace quelm
