/*
 * Captures the first display and turns it into a JPEG message. jpegCapturer asks its screenSource
 * for display 0's bounds and pixels, shrinks them to maxWidth with a bilinearScaler kept across
 * calls, and hands the result to jpegEncoder. The encoder keeps one growing buffer that starts
 * with the head bytes given at construction, and TurboJPEG writes straight after them, so head and
 * JPEG sit together. A failing step puts its error in the result and stops there.
 */
#include "capture.h"

#include <turbojpeg.h>

#include <algorithm>

namespace nv {

int clampQuality(int quality) { return std::clamp(quality, 1, 100); }

frameDims shrunkSize(int w, int h, int maxWidth) {
  if (maxWidth > 0 && maxWidth < w) {
    // Height keeps the aspect ratio: 2560×1440 at maxWidth 1280 gives 1280×720. int64 keeps h ×
    // maxWidth from overflowing, and a maxWidth of 0 or not below w leaves the size as it is.
    return {maxWidth, static_cast<int>(int64_t{h} * maxWidth / w)};
  }
  return {w, h};
}

jpegEncoder::jpegEncoder(std::string head)
    : tj_(tjInitCompress()), buf_(head.begin(), head.end()), headLen_(head.size()) {}

jpegEncoder::~jpegEncoder() {
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

Result<std::string_view> jpegEncoder::encode(const imageView& img, pixelOrder order, int quality) {
  // Cleared first so that a failed call leaves no size from an earlier frame.
  size_ = 0;
  if (!tj_) return makeError(std::string("jpeg: ") + tjGetErrorStr2(nullptr));
  if (img.width <= 0 || img.height <= 0 || img.data == nullptr) {
    return makeError("jpeg: empty image");
  }
  // Worst-case output size for 4:2:0; with TJFLAG_NOREALLOC TurboJPEG must fit within it, so the
  // buffer only ever grows.
  const unsigned long cap = tjBufSize(img.width, img.height, TJSAMP_420);
  if (cap == static_cast<unsigned long>(-1)) return makeError("jpeg: image too large");
  if (buf_.size() < headLen_ + cap) buf_.resize(headLen_ + cap);
  int pf = TJPF_BGRX;
  if (order == pixelOrder::XRGB) pf = TJPF_XRGB;
  if (order == pixelOrder::RGBX) pf = TJPF_RGBX;
  unsigned char* out = buf_.data() + headLen_;
  unsigned long size = cap;
  const int rc = tjCompress2(static_cast<tjhandle>(tj_), img.data, img.width,
                             static_cast<int>(img.stride), img.height, pf, &out, &size, TJSAMP_420,
                             clampQuality(quality), TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC);
  if (rc != 0) {
    return makeError(std::string("jpeg: ") + tjGetErrorStr2(static_cast<tjhandle>(tj_)));
  }
  size_ = size;
  return std::string_view(reinterpret_cast<const char*>(out), size);
}

jpegCapturer::jpegCapturer(screenSource& src, std::string head)
    : src_(src), enc_(std::move(head)) {}

captureResult jpegCapturer::captureJPEG(int maxWidth, int quality) {
  captureResult r;
  if (src_.displayCount() <= 0) {
    r.err = makeError(kNoActiveDisplay);
    return r;
  }
  auto bounds = src_.displayBounds(0);
  if (!bounds) {
    r.err = bounds.error();
    return r;
  }
  const int w = bounds->right - bounds->left, h = bounds->bottom - bounds->top;
  auto shot = src_.capture(*bounds);
  if (!shot) {
    r.err = shot.error();
    return r;
  }
  imageView img = shot->view;
  const frameDims fd = shrunkSize(w, h, maxWidth);
  if (fd.width != w || fd.height != h) {
    const ptrdiff_t stride = ptrdiff_t{fd.width} * 4;
    scaled_.resize(static_cast<size_t>(stride) * static_cast<size_t>(std::max(fd.height, 0)));
    imageSpan dst{scaled_.data(), fd.width, fd.height, stride};
    scaler_.scale(img, dst);
    img = imageView{scaled_.data(), fd.width, fd.height, stride};
  }
  // The result reports the display's own size even when the JPEG was shrunk.
  r.width = w;
  r.height = h;
  auto jpeg = enc_.encode(img, shot->order, quality);
  if (!jpeg) {
    r.err = jpeg.error();
    return r;
  }
  r.jpeg = *jpeg;
  r.message = enc_.withHead();
  return r;
}

}  // namespace nv
