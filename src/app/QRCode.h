#pragma once
// QR codes of the viewer address and the setup link: error correction M over
// the text's UTF-8 bytes, six pixels per module with a one-module quiet zone,
// black on white. The window shows the picture in a 208 × 208 point frame.
// Pure function; any thread.

#include <string>

#include "window/Image.h"

namespace mirava {

constexpr int qrModulePixels = 6;
constexpr int qrQuietModules = 1;

// Absent when the text cannot be encoded (too long for a QR code, or empty).
Image makeQRCode(const std::string& text);

}  // namespace mirava
