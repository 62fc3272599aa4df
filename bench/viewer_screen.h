// A desktop-like test picture for the viewer benchmarks: a gradient
// wallpaper, a few windows with text-like strokes, encoded the way the
// host encodes its frames (TurboJPEG, 4:2:0, quality 68, accurate DCT).
#pragma once

#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nvbench {

inline std::string screenJPEG(int w, int h, int variant) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  uint32_t seed = 12345u + static_cast<uint32_t>(variant) * 7919u;
  auto rnd = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(20 + x * 60 / w);
      p[1] = static_cast<uint8_t>(60 + y * 80 / h + variant * 3);
      p[2] = static_cast<uint8_t>(120 + (x + y) * 60 / (w + h));
    }
  }
  for (int win = 0; win < 4; ++win) {
    int x0 = static_cast<int>(rnd() % static_cast<uint32_t>(w / 2));
    int y0 = static_cast<int>(rnd() % static_cast<uint32_t>(h / 2));
    int ww = w / 3 + static_cast<int>(rnd() % static_cast<uint32_t>(w / 4));
    int wh = h / 3 + static_cast<int>(rnd() % static_cast<uint32_t>(h / 4));
    for (int y = y0; y < y0 + wh && y < h; ++y) {
      for (int x = x0; x < x0 + ww && x < w; ++x) {
        uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
        bool title = y < y0 + 24;
        // Text-like strokes: short dark runs on lines 14 pixels apart.
        bool ink = !title && (y - y0) % 14 < 9 && ((x * 7 + (y - y0) / 14 * 13 + win) % 11) < 4 &&
                   (x - x0) % 90 < 70;
        uint8_t v = title ? 60 : ink ? 30 : 245;
        p[0] = p[1] = p[2] = v;
        if (title) p[2] = 160;
      }
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 68, TJFLAG_ACCURATEDCT);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return s;
}

}  // namespace nvbench
