#include "bilinear.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace {

struct picture {
  int w, h;
  std::vector<uint8_t> px;
  nv::imageView view() const { return {px.data(), w, h, ptrdiff_t{w} * 4}; }
};

// Random bytes, with flat and extreme regions too: equal neighbours and
// 0/255 runs are where a blend lands exactly on a byte boundary.
picture randomPicture(int w, int h, std::mt19937& rng) {
  picture p{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  std::uniform_int_distribution<int> byte(0, 255), mode(0, 3);
  for (size_t i = 0; i < p.px.size(); i += 4) {
    switch (mode(rng)) {
      case 0:
        for (int c = 0; c < 4; ++c) p.px[i + c] = uint8_t(byte(rng));
        break;
      case 1:
        for (int c = 0; c < 4; ++c) p.px[i + c] = byte(rng) < 128 ? 0 : 255;
        break;
      default:  // repeat the pixel before
        for (int c = 0; c < 4; ++c) p.px[i + c] = i >= 4 ? p.px[i - 4 + c] : 7;
    }
  }
  return p;
}

std::vector<uint8_t> scaleRef(const picture& src, int dw, int dh) {
  std::vector<uint8_t> out(size_t(dw) * dh * 4, 0xAB);
  nv::scaleBilinearReference(src.view(), {out.data(), dw, dh, ptrdiff_t{dw} * 4});
  return out;
}

std::vector<uint8_t> scaleFast(nv::bilinearScaler& s, const picture& src, int dw, int dh) {
  std::vector<uint8_t> out(size_t(dw) * dh * 4, 0xCD);
  s.scale(src.view(), {out.data(), dw, dh, ptrdiff_t{dw} * 4});
  return out;
}

// Values worked out by hand from the kernel's definition.
TEST(BilinearReference, HandWorkedValues) {
  // 4×1 → 2×1: u = 0.5 and 2.5, so each output is the mean of a pair.
  picture p{4, 1, {10, 0, 255, 1, 21, 0, 0, 2, 100, 50, 3, 3, 100, 51, 4, 4}};
  auto out = scaleRef(p, 2, 1);
  // (2570 + 5397) / 2 = 3983.5 → 3983 >> 8 = 15; (0 + 0)/2 = 0; 255·257/2 = 32767.5 → 127
  EXPECT_EQ(out[0], 15);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 127);
  EXPECT_EQ(out[3], 1);  // (257 + 514)/2 = 385.5 → 385 >> 8 = 1
  EXPECT_EQ(out[4], 100);
  EXPECT_EQ(out[5], 50);  // (12850 + 13107)/2 = 12978.5 → 50
  // 1×1 → 2×1: u = -0.25 (column 0 alone) and 0.25 (past the last: last alone).
  picture one{1, 1, {9, 200, 255, 0}};
  auto up = scaleRef(one, 2, 1);
  EXPECT_EQ(std::vector<uint8_t>(up.begin(), up.begin() + 4),
            (std::vector<uint8_t>{9, 200, 255, 0}));
  EXPECT_EQ(std::vector<uint8_t>(up.begin() + 4, up.end()), (std::vector<uint8_t>{9, 200, 255, 0}));
  // 3×1 → 2×1: u = 0.25 → 0.75·a + 0.25·b; u = 1.75 → 0.25·b + 0.75·c.
  picture three{3, 1, {0, 0, 0, 0, 255, 255, 255, 255, 100, 100, 100, 100}};
  auto t = scaleRef(three, 2, 1);
  EXPECT_EQ(t[0], 63);   // 0.25 · 65535 = 16383.75 → 16383 >> 8 = 63
  EXPECT_EQ(t[4], 139);  // 0.25·65535 + 0.75·25700 = 35658.75 → 35658 >> 8 = 139
}

struct sizeCase {
  int sw, sh, dw, dh;
};

// Screen sizes that the host meets, plus shapes that take every path.
TEST(BilinearFast, ByteIdenticalOnScreenSizes) {
  std::mt19937 rng(1234);
  // Full size for the common case; the other ratios at a tenth of the size,
  // which keeps their weight denominators (4/3, 16/9, 8/3, 7/6).
  const sizeCase cases[] = {
      {1920, 1080, 1440, 810}, {2560, 1080, 1440, 607}, {256, 144, 144, 81},
      {384, 216, 144, 81},     {168, 105, 144, 90},     {1366, 768, 1280, 719},
  };
  for (const auto& c : cases) {
    picture src = randomPicture(c.sw, c.sh, rng);
    nv::bilinearScaler s;
    auto fast = scaleFast(s, src, c.dw, c.dh);
    EXPECT_EQ(fast, scaleRef(src, c.dw, c.dh))
        << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " path " << int(s.lastPath());
  }
}

TEST(BilinearFast, ByteIdenticalOnRandomSizes) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> side(1, 200);
  std::set<int> paths;
  for (int i = 0; i < 250; ++i) {
    const int sw = side(rng), sh = side(rng);
    // Mostly reductions, some enlargements, some equal sizes.
    std::uniform_int_distribution<int> dwd(1, sw + 40), dhd(1, sh + 40);
    const int dw = dwd(rng), dh = dhd(rng);
    picture src = randomPicture(sw, sh, rng);
    nv::bilinearScaler s;
    auto fast = scaleFast(s, src, dw, dh);
    paths.insert(int(s.lastPath()));
    ASSERT_EQ(fast, scaleRef(src, dw, dh))
        << sw << "x" << sh << " -> " << dw << "x" << dh << " path " << int(s.lastPath());
  }
  // The run went through the SIMD, the exact and the checked integer paths.
  EXPECT_TRUE(paths.count(int(nv::bilinearScaler::Path::Sse2)));
  EXPECT_TRUE(paths.count(int(nv::bilinearScaler::Path::Exact)));
  EXPECT_TRUE(paths.count(int(nv::bilinearScaler::Path::Checked)));
}

// Ratios with small denominators, where blends land on exact halves and
// quarters most often, on pictures made of few distinct values.
TEST(BilinearFast, ByteIdenticalOnExactFractions) {
  std::mt19937 rng(7);
  const sizeCase cases[] = {{4, 4, 2, 2},   {6, 6, 4, 4}, {8, 3, 6, 2},        {514, 10, 257, 5},
                            {257, 3, 2, 3}, {9, 9, 6, 6}, {300, 200, 100, 50}, {2, 2, 4, 4},
                            {1, 1, 5, 5},   {5, 1, 1, 1}, {1028, 2, 514, 1}};
  for (const auto& c : cases) {
    for (int rep = 0; rep < 5; ++rep) {
      picture src{c.sw, c.sh, std::vector<uint8_t>(size_t(c.sw) * c.sh * 4)};
      std::uniform_int_distribution<int> pickv(0, 3);
      const uint8_t vals[] = {0, 1, 128, 255};
      for (auto& b : src.px) b = vals[pickv(rng)];
      nv::bilinearScaler s;
      ASSERT_EQ(scaleFast(s, src, c.dw, c.dh), scaleRef(src, c.dw, c.dh))
          << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
    }
  }
}

// Padded rows, and one scaler reused across frames and sizes.
TEST(BilinearFast, StrideAndReuse) {
  std::mt19937 rng(5);
  nv::bilinearScaler s;
  for (int rep = 0; rep < 3; ++rep) {
    const int sw = 97 + rep * 30, sh = 61, dw = 40 + rep, dh = 23;
    const ptrdiff_t stride = ptrdiff_t{sw} * 4 + 12;
    std::vector<uint8_t> buf(size_t(stride) * sh);
    for (auto& b : buf) b = uint8_t(rng());
    nv::imageView v{buf.data(), sw, sh, stride};
    std::vector<uint8_t> a(size_t(dw + 3) * dh * 4, 1), b(size_t(dw + 3) * dh * 4, 1);
    nv::scaleBilinearReference(v, {a.data(), dw, dh, ptrdiff_t{dw + 3} * 4});
    s.scale(v, {b.data(), dw, dh, ptrdiff_t{dw + 3} * 4});
    EXPECT_EQ(a, b);
  }
}

}  // namespace
