// The QR code drawing: the only libqrencode user.
#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "base/files.h"
#include "base/strings.h"
#include "enroll/enroll.h"

namespace kovrin::enroll {
namespace {

constexpr int kQuietZone = 2;

// libqrencode allocates the code and its data, so QRcode_free must release them, not delete.
struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

Result<std::vector<std::string>> QRRows(std::string_view text) {
  const std::string data(text);
  // The library takes a C string and would stop at the first NUL, encoding a shortened text
  // without an error.
  if (data.find('\0') != std::string::npos) {
    return Error::Of(base::ErrorKind::kInvalid, "qr code: text holds a NUL byte");
  }
  // Successful calls need not reset errno, so an old ERANGE could pass for "too long" below.
  errno = 0;
  // Version 0 lets the library pick a size that fits; the last 1 keeps letter case, which 0 would
  // fold to upper case.
  std::unique_ptr<QRcode, QRFree> qr(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!qr) {
    const bool too_long = errno == ERANGE;
    return Error::Of(too_long ? base::ErrorKind::kInvalid : base::ErrorKind::kInternal,
                     StrCat("qr code: ", too_long ? "text too long" : base::ErrnoText(errno)));
  }

  const int width = qr->width;
  const int size = width + 2 * kQuietZone;
  // Light outside the symbol (quiet zone and a missing last row).
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    // Only the lowest bit is the module's colour; the others are libqrencode's own marks.
    return (qr->data[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] & 1) != 0;
  };
  std::vector<std::string> rows;
  rows.reserve(static_cast<size_t>(size + 1) / 2);
  for (int y = 0; y < size; y += 2) {
    std::string line;
    line.reserve(static_cast<size_t>(size) * 3);
    for (int x = 0; x < size; ++x) {
      const bool top = dark(x, y);
      // QR widths are odd, so the last row has no partner: width 21 gives size 25, and y = 24 is
      // drawn alone as the 13th line.
      const bool bottom = y + 1 < size && dark(x, y + 1);
      if (!top && !bottom) {
        line += "\xE2\x96\x88";  // █
      } else if (top && bottom) {
        line += ' ';
      } else if (!top) {
        line += "\xE2\x96\x80";  // ▀
      } else {
        line += "\xE2\x96\x84";  // ▄
      }
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

}  // namespace kovrin::enroll
