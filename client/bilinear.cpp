#include "bilinear.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace nv {

namespace {

// Where destination index d samples along one axis, worked out exactly as the
// kernel defines it (double precision, integer part by truncation).
struct axisPick {
  int i0 = 0, i1 = 0;
  double f = 0;  // weight of i1
  bool single = true;
};

axisPick pick(int d, int sn, int dn) {
  const double s = static_cast<double>(sn) / static_cast<double>(dn);
  const double u = (d + 0.5) * s - 0.5;
  if (u < 0) return {0, 0, 0, true};
  const int i0 = static_cast<int>(u);
  if (i0 + 1 > sn - 1) return {sn - 1, sn - 1, 0, true};
  return {i0, i0 + 1, u - i0, false};
}

double blend(double a, double b, const axisPick& p) {
  if (p.single) return a;
  return (1 - p.f) * a + p.f * b;
}

uint8_t referenceChannel(const imageView& src, const axisPick& px, const axisPick& py, int c) {
  auto at = [&](int x, int y) {
    return static_cast<double>(uint32_t{src.data[y * src.stride + x * 4 + c]} * 257u);
  };
  const double top = blend(at(px.i0, py.i0), at(px.i1, py.i0), px);
  const double bottom = blend(at(px.i0, py.i1), at(px.i1, py.i1), px);
  const double v = blend(top, bottom, py);
  return static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8);
}

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Largest weight denominator product for which every exact result lies far
// enough from a byte boundary that the double-precision kernel cannot round
// across it (see prepare()).
constexpr int64_t kExactLimit = 100000;
// How far the double kernel's weights may stray from the exact ones.
constexpr double kWeightTol = 1e-11;

}  // namespace

void scaleBilinearReference(const imageView& src, const imageSpan& dst) {
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return;
  for (int y = 0; y < dst.height; ++y) {
    const axisPick py = pick(y, src.height, dst.height);
    uint8_t* out = dst.data + y * dst.stride;
    for (int x = 0; x < dst.width; ++x) {
      const axisPick px = pick(x, src.width, dst.width);
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = referenceChannel(src, px, py, c);
    }
  }
}

// The double kernel blends with weights that are the exact rationals
// w / D (D = 2·dn / gcd(sn, dn)) up to a rounding error far below kWeightTol.
// In exact arithmetic a result byte is floor(257·N / (256·Dx·Dy)) for the
// integer blend N, and its distance to the next byte boundary is a multiple
// of 1 / (256·Dx·Dy). While that step is well above the double kernel's
// error and 257 divides neither denominator (so no exact result other than 0
// sits on a boundary), integer arithmetic gives the same bytes. Elsewhere
// each byte close to a boundary is recomputed the reference way.
void bilinearScaler::prepare(int sw, int sh, int dw, int dh) {
  sw_ = sw, sh_ = sh, dw_ = dw, dh_ = dh;
  bool valid = true;
  auto axis = [&](int sn, int dn, int64_t& den, std::vector<int32_t>& i0v,
                  std::vector<int32_t>& i1v, std::vector<int32_t>& wv) {
    const int64_t g = std::gcd(sn, dn);
    const int64_t snp = sn / g, dnp = dn / g;
    den = 2 * dnp;
    i0v.resize(dn), i1v.resize(dn), wv.resize(dn);
    for (int d = 0; d < dn; ++d) {
      const axisPick p = pick(d, sn, dn);
      int64_t w = 0;
      if (!p.single) {
        w = (2 * int64_t{d} + 1) * snp - dnp - int64_t{p.i0} * den;
        w = std::clamp<int64_t>(w, 0, den);
        if (std::fabs(p.f - static_cast<double>(w) / static_cast<double>(den)) > kWeightTol) {
          valid = false;
        }
      }
      i0v[d] = p.i0, i1v[d] = p.i1, wv[d] = static_cast<int32_t>(w);
    }
  };
  axis(sw, dw, dx_, col0_, col1_, colW_);
  axis(sh, dh, dy_, row0_, row1_, rowW_);
  for (int x = 0; x < dw; ++x) col0_[x] *= 4, col1_[x] *= 4;

  const int64_t p = dx_ * dy_;
  r_ = 257.0 / (256.0 * static_cast<double>(p));
  e_ = 1.0 / (512.0 * static_cast<double>(p));
  // Error of the double kernel in output units, doubled for safety.
  margin_ = 2 * (65535.0 * 2 * kWeightTol + 1e-9) / 256.0;
  const bool exact = valid && p <= kExactLimit && dx_ % 257 != 0 && dy_ % 257 != 0;
  if (!valid) {
    path_ = Path::Reference;
  } else if (exact && dx_ <= 128 && dy_ <= 32767) {
    path_ = Path::Sse2;
  } else if (exact) {
    path_ = Path::Exact;
  } else {
    path_ = Path::Checked;
  }
  colPair_.resize(dw);
  for (int x = 0; x < dw; ++x) {
    colPair_[x] = static_cast<int32_t>((static_cast<uint32_t>(colW_[x]) << 16) |
                                       static_cast<uint32_t>(dx_ - colW_[x]));
  }
}

void bilinearScaler::scale(const imageView& src, const imageSpan& dst) {
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return;
  if (src.width != sw_ || src.height != sh_ || dst.width != dw_ || dst.height != dh_ ||
      path_ == Path::Unset) {
    prepare(src.width, src.height, dst.width, dst.height);
  }
  if (path_ == Path::Reference) {
    scaleBilinearReference(src, dst);
    return;
  }
  const int64_t dx = dx_, dy = dy_;
  const int dw = dst.width;
  for (int y = 0; y < dst.height; ++y) {
    const uint8_t* p0 = src.data + row0_[y] * src.stride;
    const uint8_t* p1 = src.data + row1_[y] * src.stride;
    const int64_t wy = rowW_[y];
    uint8_t* out = dst.data + y * dst.stride;
    int x = 0;
    if (path_ == Path::Sse2) {
      const __m128i zero = _mm_setzero_si128();
      const __m128i wyv = _mm_set1_epi32(
          static_cast<int32_t>((static_cast<uint32_t>(wy) << 16) | static_cast<uint32_t>(dy - wy)));
      const __m128d rv = _mm_set1_pd(r_), ev = _mm_set1_pd(e_);
      // One pixel's four channels: horizontal blends of both rows, then the
      // vertical blend, all in exact integers; then the exact byte.
      auto pixel = [&](int px) {
        const int o0 = col0_[px], o1 = col1_[px];
        const __m128i wxv = _mm_set1_epi32(colPair_[px]);
        const __m128i t = _mm_unpacklo_epi8(
            _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(load32(p0 + o0))),
                              _mm_cvtsi32_si128(static_cast<int>(load32(p0 + o1)))),
            zero);
        const __m128i b = _mm_unpacklo_epi8(
            _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(load32(p1 + o0))),
                              _mm_cvtsi32_si128(static_cast<int>(load32(p1 + o1)))),
            zero);
        const __m128i ht = _mm_madd_epi16(t, wxv);
        const __m128i hb = _mm_madd_epi16(b, wxv);
        const __m128i packed = _mm_packs_epi32(ht, hb);
        const __m128i n =
            _mm_madd_epi16(_mm_unpacklo_epi16(packed, _mm_srli_si128(packed, 8)), wyv);
        const __m128i q01 = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(n), rv), ev));
        const __m128i q23 =
            _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(n, 8)), rv), ev));
        return _mm_unpacklo_epi64(q01, q23);
      };
      for (; x + 2 <= dw; x += 2) {
        const __m128i q = _mm_packs_epi32(pixel(x), pixel(x + 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x * 4), _mm_packus_epi16(q, q));
      }
    }
    for (; x < dw; ++x) {
      const int o0 = col0_[x], o1 = col1_[x];
      const int64_t wx = colW_[x];
      for (int c = 0; c < 4; ++c) {
        const int64_t ht = (dx - wx) * p0[o0 + c] + wx * p0[o1 + c];
        const int64_t hb = (dx - wx) * p1[o0 + c] + wx * p1[o1 + c];
        const int64_t n = (dy - wy) * ht + wy * hb;
        if (path_ != Path::Checked) {
          out[x * 4 + c] = static_cast<uint8_t>(static_cast<double>(n) * r_ + e_);
          continue;
        }
        const double v = static_cast<double>(n) * r_;
        const double fl = std::floor(v);
        if (n != 0 && (v - fl < margin_ || v - fl > 1 - margin_)) {
          out[x * 4 + c] = referenceChannel(src, pick(x, sw_, dw_), pick(y, sh_, dh_), c);
        } else {
          out[x * 4 + c] = static_cast<uint8_t>(fl);
        }
      }
    }
  }
}

void scaleBilinear(const imageView& src, const imageSpan& dst) {
  bilinearScaler s;
  s.scale(src, dst);
}

}  // namespace nv
