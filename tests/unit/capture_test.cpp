/*
 * Unit tests for the JPEG capturer, driven by a fake screen source that serves a fixed gradient at
 * a display offset and can fail on demand. Decoding the JPEG header and walking its marker
 * segments give the size, the first quantisation entry and the coding mode. The tests compare
 * these with tables of expected sizes and quality effects. Failure cases check the error text and
 * the empty output, and one test compares decoded pixels with the reference bilinear scaler.
 */
#include "capture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A screen of a given size whose pixels are a smooth pattern.
class fakeScreen : public nv::screenSource {
 public:
  int count = 1;
  nv::rect bounds;
  std::vector<uint8_t> px;
  bool failCapture = false;
  int captures = 0;

  // Bounds start at (100, 50), so capture can check that the capturer passes the display's origin
  // rather than zero.
  fakeScreen(int w, int h) : bounds{100, 50, 100 + w, 50 + h}, px(size_t(w) * h * 4) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &px[(size_t(y) * w + x) * 4];
        p[0] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
        p[1] = uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
        // A triangle wave over x + y: 255 at 0, 0 at 255 and 254 at 509, so neighbouring pixels
        // differ by one step.
        p[2] = uint8_t(std::abs((x + y) % 510 - 255));  // no sharp edges
        p[3] = 0;
      }
    }
  }
  int displayCount() override { return count; }
  nv::Result<nv::rect> displayBounds(int index) override {
    if (index != 0) return nv::makeError("no such display");
    return bounds;
  }
  nv::Result<nv::capturedImage> capture(const nv::rect& r) override {
    ++captures;
    if (failCapture) return nv::makeError("capture: X went away");
    EXPECT_EQ(r.left, bounds.left);
    EXPECT_EQ(r.top, bounds.top);
    const int w = r.right - r.left, h = r.bottom - r.top;
    return nv::capturedImage{{px.data(), w, h, ptrdiff_t{w} * 4}, nv::pixelOrder::BGRX};
  }
};

struct jpegInfo {
  int w = 0, h = 0;
  int firstLumaQ = -1;  // first entry of the first quantisation table
  bool baseline = false, progressive = false;
};

jpegInfo inspect(std::string_view jpeg) {
  jpegInfo info;
  tjhandle d = tjInitDecompress();
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                          &info.w, &info.h, &sub, &cs) != 0) {
    // A header that turbojpeg cannot parse leaves -1 in both sizes.
    info.w = info.h = -1;
  }
  tjDestroy(d);
  const auto* b = reinterpret_cast<const uint8_t*>(jpeg.data());
  for (size_t i = 2; i + 4 < jpeg.size();) {
    if (b[i] != 0xFF) break;
    const uint8_t marker = b[i + 1];
    // Segment lengths are big-endian and include their own two bytes, hence the step of 2 + len.
    const size_t len = size_t(b[i + 2]) << 8 | b[i + 3];
    // b[i + 5] skips the marker, the length and the table's leading id byte.
    if (marker == 0xDB && info.firstLumaQ < 0) info.firstLumaQ = b[i + 5];
    if (marker == 0xC0) info.baseline = true;
    if (marker == 0xC2) info.progressive = true;
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  return info;
}

TEST(CaptureJPEG, SizeTable) {
  struct row {
    int w, h, maxW, jw, jh;
  } rows[] = {
      {1920, 1080, 1440, 1440, 810}, {2560, 1440, 1440, 1440, 810}, {1680, 1050, 1440, 1440, 900},
      {2560, 1080, 1440, 1440, 607}, {1440, 900, 1440, 1440, 900},  {1366, 768, 1440, 1366, 768},
      {1920, 1080, 0, 1920, 1080},   {1920, 1080, -5, 1920, 1080},
  };
  for (const auto& r : rows) {
    fakeScreen s(r.w, r.h);
    nv::jpegCapturer cap(s);
    // The reported width and height stay the screen's, and only the JPEG is scaled. For example,
    // 2560×1080 under a 1440 cap becomes 1440×607, from 1080·1440/2560 = 607.5.
    auto res = cap.captureJPEG(r.maxW, 68);
    ASSERT_FALSE(res.err) << res.err->text;
    EXPECT_EQ(res.width, r.w);
    EXPECT_EQ(res.height, r.h);
    auto info = inspect(res.jpeg);
    // The rows with maxW 0 and -5 expect the full 1920×1080, so a cap that is not positive
    // disables scaling.
    EXPECT_EQ(info.w, r.jw) << r.w << "x" << r.h;
    EXPECT_EQ(info.h, r.jh) << r.w << "x" << r.h;
    EXPECT_TRUE(info.baseline);
    EXPECT_FALSE(info.progressive);
  }
}

TEST(CaptureJPEG, QualityClampAndScale) {
  // First luminance entry of Annex K is 16: q 68 → 64 % → 10; q 1 → 5000 % → 255;
  // q 100 → 0 % → 1; q 50 → 16.
  struct row {
    int q, want;
  } rows[] = {{68, 10}, {0, 255}, {-40, 255}, {1, 255}, {50, 16}, {100, 1}, {150, 1}};
  fakeScreen s(64, 48);
  nv::jpegCapturer cap(s);
  for (const auto& r : rows) {
    auto res = cap.captureJPEG(1440, r.q);
    ASSERT_FALSE(res.err);
    EXPECT_EQ(inspect(res.jpeg).firstLumaQ, r.want) << "quality " << r.q;
  }
  EXPECT_EQ(nv::clampQuality(0), 1);
  EXPECT_EQ(nv::clampQuality(150), 100);
  EXPECT_EQ(nv::clampQuality(68), 68);
}

TEST(CaptureJPEG, Failures) {
  fakeScreen none(10, 10);
  none.count = 0;
  nv::jpegCapturer a(none);
  auto r = a.captureJPEG(1440, 68);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "no active display");
  EXPECT_EQ(r.width, 0);
  EXPECT_EQ(r.height, 0);
  EXPECT_TRUE(r.jpeg.empty());
  // No capture is attempted when there is no display.
  EXPECT_EQ(none.captures, 0);

  fakeScreen broken(10, 10);
  broken.failCapture = true;
  nv::jpegCapturer b(broken);
  r = b.captureJPEG(1440, 68);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "capture: X went away");
  EXPECT_EQ(r.width, 0);
  EXPECT_TRUE(r.jpeg.empty());
}

// The shrunk frame is the kernel's picture: decoding gives back the
// reference-scaled pixels within JPEG's error.
TEST(CaptureJPEG, ShrinksWithTheKernel) {
  fakeScreen s(1920, 1080);
  // The second argument is a prefix that message carries before the JPEG bytes.
  nv::jpegCapturer cap(s, std::string(1, '\x01'));
  // Quality 100 keeps JPEG's loss small enough for the per-byte error limits below.
  auto res = cap.captureJPEG(1440, 100);
  ASSERT_FALSE(res.err);
  ASSERT_EQ(res.message.size(), res.jpeg.size() + 1);
  EXPECT_EQ(res.message[0], '\x01');
  EXPECT_EQ(res.message.substr(1), res.jpeg);

  std::vector<uint8_t> want(size_t(1440) * 810 * 4);
  nv::scaleBilinearReference({s.px.data(), 1920, 1080, 1920 * 4},
                             {want.data(), 1440, 810, 1440 * 4});
  std::vector<uint8_t> got(want.size());
  tjhandle d = tjInitDecompress();
  ASSERT_EQ(tjDecompress2(d, reinterpret_cast<const unsigned char*>(res.jpeg.data()),
                          res.jpeg.size(), got.data(), 1440, 1440 * 4, 810, TJPF_BGRX, 0),
            0);
  tjDestroy(d);
  long long err = 0;
  int worst = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i % 4 == 3) continue;
    const int e = std::abs(int(got[i]) - int(want[i]));
    err += e;
    worst = std::max(worst, e);
  }
  // The mean absolute error per colour byte must stay under 2, and no byte may be off by 40 or
  // more.
  EXPECT_LT(double(err) / (1440.0 * 810 * 3), 2.0);
  EXPECT_LT(worst, 40);
}

}  // namespace
