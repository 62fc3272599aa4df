// Screen capture: one picture of display 0, shrunk to a widest frame with the
// approximate bilinear kernel, encoded as a baseline JPEG.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bilinear.h"
#include "result.h"

namespace nv {

struct rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Byte order of a 4-byte pixel in memory.
enum class pixelOrder { BGRX, XRGB, RGBX };

struct capturedImage {
  imageView view;
  pixelOrder order = pixelOrder::BGRX;
};

// The screen-capture facility: the display list, display bounds in desktop
// coordinates, and a capture of a desktop rectangle.
class screenSource {
 public:
  virtual ~screenSource() = default;
  virtual int displayCount() = 0;
  virtual Result<rect> displayBounds(int index) = 0;
  // The pixels stay valid until the next capture on this source.
  virtual Result<capturedImage> capture(const rect& r) = 0;
};

inline constexpr const char* kNoActiveDisplay = "no active display";

// Quality 0 or less gives 1, above 100 gives 100.
int clampQuality(int quality);

struct frameDims {
  int width = 0, height = 0;
};
// The frame size for a display of w × h and a widest frame (never enlarged).
frameDims shrunkSize(int w, int h, int maxWidth);

// Baseline JPEG, accurate DCT, 4:2:0, into one output buffer that is reused
// from call to call. `head` bytes are kept in front of the JPEG so a caller
// can send head + JPEG without a copy.
class jpegEncoder {
 public:
  explicit jpegEncoder(std::string head = {});
  ~jpegEncoder();
  jpegEncoder(const jpegEncoder&) = delete;
  jpegEncoder& operator=(const jpegEncoder&) = delete;

  // The JPEG (without head); valid until the next call.
  Result<std::string_view> encode(const imageView& img, pixelOrder order, int quality);
  // head + the last JPEG.
  std::string_view withHead() const {
    return {reinterpret_cast<const char*>(buf_.data()), headLen_ + size_};
  }

 private:
  void* tj_ = nullptr;
  std::vector<uint8_t> buf_;
  size_t headLen_ = 0;
  size_t size_ = 0;
};

struct captureResult {
  std::string_view jpeg;      // empty on failure; valid until the next capture
  std::string_view message;   // head + jpeg
  int width = 0, height = 0;  // the captured display, before shrinking
  std::optional<Error> err;
};

// One per host session; calls never overlap. Keeps only buffers between calls.
class jpegCapturer {
 public:
  explicit jpegCapturer(screenSource& src, std::string head = {});
  captureResult captureJPEG(int maxWidth, int quality);

 private:
  screenSource& src_;
  jpegEncoder enc_;
  bilinearScaler scaler_;
  std::vector<uint8_t> scaled_;
};

}  // namespace nv
