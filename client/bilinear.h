// The approximate bilinear kernel: each destination pixel blends at most the
// four nearest source pixels, whatever the reduction. Pixels are 4 bytes and
// every byte is a channel of its own, so BGRX and RGBA are treated alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nv {

struct imageView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  ptrdiff_t stride = 0;  // bytes from one row to the next
};

struct imageSpan {
  uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  ptrdiff_t stride = 0;
};

// The kernel written out directly in double precision; the test oracle.
void scaleBilinearReference(const imageView& src, const imageSpan& dst);

// Byte-identical to the reference, with indices and exact integer weights
// worked out once per size pair. Keep one per stream of same-sized frames.
class bilinearScaler {
 public:
  void scale(const imageView& src, const imageSpan& dst);

  enum class Path { Unset, Sse2, Exact, Checked, Reference };
  // The path the last scale() took (for tests and benchmarks).
  Path lastPath() const { return path_; }

 private:
  void prepare(int sw, int sh, int dw, int dh);

  int sw_ = 0, sh_ = 0, dw_ = 0, dh_ = 0;
  Path path_ = Path::Unset;
  int64_t dx_ = 0, dy_ = 0;  // weight denominators
  double r_ = 0, e_ = 0, margin_ = 0;
  std::vector<int32_t> col0_, col1_;  // byte offsets into a row
  std::vector<int32_t> colW_;         // weight of col1 in 1/dx_
  std::vector<int32_t> colPair_;      // (dx_-w) | w << 16, for the SIMD path
  std::vector<int32_t> row0_, row1_, rowW_;
};

// Convenience for one-off calls.
void scaleBilinear(const imageView& src, const imageSpan& dst);

}  // namespace nv
