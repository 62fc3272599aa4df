// The bilinear kernel against the direct version and a plain copy of the
// same bytes. Prints CPU ms per frame.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bilinear.h"

namespace {

// Converts the calling thread's CPU clock to milliseconds. For example, 2 s plus 500000 ns gives
// 2000.5 ms.
double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// CPU time of this thread, so other work on the machine does not count.
template <class F>
double msPer(F f, int reps) {
  f();  // warm up
  const double t0 = cpuMs();
  for (int i = 0; i < reps; ++i) f();
  // t0 is read after the warm-up call, so only the reps timed calls count, and the result is their
  // mean.
  return (cpuMs() - t0) / reps;
}

// Turns the path the scaler reports into a table label. Any enumerator not listed prints "?".
const char* pathName(nv::bilinearScaler::Path p) {
  switch (p) {
    case nv::bilinearScaler::Path::Sse2:
      return "sse2";
    case nv::bilinearScaler::Path::Exact:
      return "exact";
    case nv::bilinearScaler::Path::Checked:
      return "checked";
    case nv::bilinearScaler::Path::Reference:
      return "reference";
    default:
      return "?";
  }
}

}  // namespace

int main() {
  struct sz {
    int sw, sh, dw, dh;
  } sizes[] = {{1920, 1080, 1440, 810},
               {2560, 1440, 1440, 810},
               {3840, 2160, 1440, 810},
               {2560, 1080, 1440, 607},
               {1921, 1081, 1440, 810}};
  // A fixed seed fills every source picture with the same bytes on every run.
  std::mt19937 rng(1);
  std::printf("%-22s %8s %10s %10s %10s %10s %8s\n", "size", "path", "kernel ms", "direct ms",
              "memcpy src", "memcpy dst", "speedup");
  for (const auto& s : sizes) {
    // Four bytes a pixel with no row padding. The two copy buffers are the same sizes as src and
    // dst, so the memcpy columns give the cost of only moving the bytes the kernel reads and
    // writes.
    std::vector<uint8_t> src(size_t(s.sw) * s.sh * 4), dst(size_t(s.dw) * s.dh * 4),
        copySrc(src.size()), copyDst(dst.size());
    for (auto& b : src) b = uint8_t(rng());
    // The stride is width times 4, e.g. 1921 * 4 = 7684 bytes for the odd-width source.
    nv::imageView v{src.data(), s.sw, s.sh, ptrdiff_t{s.sw} * 4};
    nv::imageSpan d{dst.data(), s.dw, s.dh, ptrdiff_t{s.dw} * 4};
    nv::bilinearScaler k;
    const double fast = msPer([&] { k.scale(v, d); }, 40);
    // The direct version runs 5 times against 40 for the others. msPer divides by reps, so every
    // column is still per frame.
    const double direct = msPer([&] { nv::scaleBilinearReference(v, d); }, 5);
    const double cs = msPer([&] { std::memcpy(copySrc.data(), src.data(), src.size()); }, 40);
    const double cd = msPer([&] { std::memcpy(copyDst.data(), dst.data(), dst.size()); }, 40);
    char label[64];
    std::snprintf(label, sizeof label, "%dx%d->%dx%d", s.sw, s.sh, s.dw, s.dh);
    // The path label is read after all calls on k. The speedup is direct over kernel time, e.g. 20
    // ms against 2 ms prints 10.0x.
    std::printf("%-22s %8s %10.2f %10.2f %10.2f %10.2f %7.1fx\n", label, pathName(k.lastPath()),
                fast, direct, cs, cd, direct / fast);
  }
  std::printf(
      "memcpy src = copying the source picture (what the kernel reads); "
      "memcpy dst = copying the output picture.\n");
  return 0;
}
