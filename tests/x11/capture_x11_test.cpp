// Capture from a real X server: what is drawn comes back in the frame.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <vector>

#include "capture.h"
#include "platform/screen_x11_linux.h"
#include "support/xvfb.h"

// Last: the X headers define macros such as None and Bool.
#include <X11/Xlib.h>

namespace {

struct colour {
  uint8_t r, g, b;
};

// Fills rectangles on the root window with exact 24-bit colours.
void paint(const std::string& display, int w, int h, const std::vector<colour>& quad) {
  // Opens a connection of its own, used only for the drawing and closed at the end.
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  for (int i = 0; i < 4; ++i) {
    const colour c = quad[i];
    // Packs the colour as 0xRRGGBB, the pixel value on a 24-bit true-colour display; (255, 0, 0)
    // becomes 0xff0000.
    XSetForeground(d, gc, (unsigned long)c.r << 16 | (unsigned long)c.g << 8 | c.b);
    // Quarter i goes to column i % 2 and row i / 2: 0 is top left, 1 top right, 2 bottom left, 3
    // bottom right.
    XFillRectangle(d, root, gc, (i % 2) * w / 2, (i / 2) * h / 2, unsigned(w / 2), unsigned(h / 2));
  }
  XFreeGC(d, gc);
  // Waits until the server has carried out the fills, so a capture right after sees them.
  XSync(d, False);
  XCloseDisplay(d);
}

// Decodes a JPEG to packed RGB and reports its size through w and h.
std::vector<uint8_t> decode(std::string_view jpeg, int& w, int& h) {
  tjhandle t = tjInitDecompress();
  int sub = 0, cs = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(jpeg.data());
  EXPECT_EQ(tjDecompressHeader3(t, p, jpeg.size(), &w, &h, &sub, &cs), 0);
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  EXPECT_EQ(tjDecompress2(t, p, jpeg.size(), rgb.data(), w, w * 3, h, TJPF_RGB, 0), 0);
  tjDestroy(t);
  return rgb;
}

const std::vector<colour> kQuad{{255, 0, 0}, {0, 200, 0}, {20, 40, 230}, {250, 250, 250}};

void expectQuadrants(const std::vector<uint8_t>& rgb, int w, int h, int tol) {
  for (int i = 0; i < 4; ++i) {
    // Centre of each quarter.
    const int x = (i % 2) * w / 2 + w / 4, y = (i / 2) * h / 2 + h / 4;
    // Samples the centre of each quarter, away from the borders between colours. For 1440 by 810,
    // quarter 3's centre is (1080, 607).
    const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
    EXPECT_NEAR(p[0], kQuad[i].r, tol) << "quarter " << i;
    EXPECT_NEAR(p[1], kQuad[i].g, tol) << "quarter " << i;
    EXPECT_NEAR(p[2], kQuad[i].b, tol) << "quarter " << i;
  }
}

TEST(CaptureX11, RawPixelsAndBounds) {
  nvtest::Xvfb x(640, 480);
  ASSERT_FALSE(x.display().empty());
  paint(x.display(), 640, 480, kQuad);
  auto src = nv::newX11ScreenSource(x.display().c_str());
  ASSERT_EQ(src->displayCount(), 1);
  auto b = src->displayBounds(0);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->left, 0);
  EXPECT_EQ(b->top, 0);
  EXPECT_EQ(b->right, 640);
  EXPECT_EQ(b->bottom, 480);
  auto img = src->capture(*b);
  ASSERT_TRUE(img.ok()) << img.error().text;
  // The capture must have gone through shared memory.
  EXPECT_TRUE(nv::x11ScreenUsesShm(*src)) << "shared memory capture did not work";
  ASSERT_EQ(img->order, nv::pixelOrder::BGRX);
  ASSERT_EQ(img->view.width, 640);
  ASSERT_EQ(img->view.height, 480);
  // BGRX holds four bytes per pixel in blue, green, red order, with rows stride bytes apart. Pixel
  // (100, 100) lies in the red top-left quarter.
  const uint8_t* red = img->view.data + 100 * img->view.stride + 100 * 4;
  EXPECT_EQ(red[0], 0);
  EXPECT_EQ(red[1], 0);
  EXPECT_EQ(red[2], 255);
  // Pixel (100, 400) lies in the bottom-left quarter, colour (20, 40, 230), stored blue first.
  const uint8_t* blue = img->view.data + 400 * img->view.stride + 100 * 4;
  EXPECT_EQ(blue[0], 230);
  EXPECT_EQ(blue[1], 40);
  EXPECT_EQ(blue[2], 20);
  // A rectangle outside the screen is an error, not the end of the process.
  auto bad = src->capture({600, 400, 900, 700});
  EXPECT_FALSE(bad.ok());
  // And the source still works afterwards.
  EXPECT_TRUE(src->capture(*b).ok());
}

TEST(CaptureX11, FullHDFrameIsShrunkAndDecodesToTheDrawing) {
  nvtest::Xvfb x(1920, 1080);
  ASSERT_FALSE(x.display().empty());
  paint(x.display(), 1920, 1080, kQuad);
  auto src = nv::newX11ScreenSource(x.display().c_str());
  nv::jpegCapturer cap(*src);
  // Asks for frames at most 1440 wide at quality 68; width and height report the screen, not the
  // frame.
  auto r = cap.captureJPEG(1440, 68);
  ASSERT_FALSE(r.err) << r.err->text;
  EXPECT_EQ(r.width, 1920);
  EXPECT_EQ(r.height, 1080);
  int w = 0, h = 0;
  auto rgb = decode(r.jpeg, w, h);
  EXPECT_EQ(w, 1440);
  // The height keeps the aspect ratio: 1080 * 1440 / 1920 = 810.
  EXPECT_EQ(h, 810);
  // A tolerance of 12 per channel allows for JPEG loss.
  expectQuadrants(rgb, w, h, 12);

  // Unshrunk when the display is narrower than the widest frame.
  nvtest::Xvfb small(800, 600);
  paint(small.display(), 800, 600, kQuad);
  auto src2 = nv::newX11ScreenSource(small.display().c_str());
  nv::jpegCapturer cap2(*src2);
  r = cap2.captureJPEG(1440, 68);
  ASSERT_FALSE(r.err);
  rgb = decode(r.jpeg, w, h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 600);
  expectQuadrants(rgb, w, h, 12);
}

TEST(CaptureX11, NoDisplayMeansNoActiveDisplay) {
  // No server runs on this display, so capture fails with no active display and a zero size.
  auto src = nv::newX11ScreenSource(":4093");
  nv::jpegCapturer cap(*src);
  auto r = cap.captureJPEG(1440, 68);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "no active display");
  EXPECT_EQ(r.width, 0);
  EXPECT_EQ(r.height, 0);
}

}  // namespace
