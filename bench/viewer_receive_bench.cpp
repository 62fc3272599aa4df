// The viewer's receive path per 1440×810 frame: JPEG decode (receive task),
// upload into a new image (game loop), and the draw of the stretched frame
// into a 1280×720 window image, on SDL's software renderer as in the tests.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../tests/unit/viewer_test_util.h"
#include "game_loop.h"
#include "viewer_game.h"
#include "viewer_screen.h"

namespace {

using clk = std::chrono::steady_clock;

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct stats {
  std::vector<double> v;
  double median() {
    std::sort(v.begin(), v.end());
    // With the 190 samples kept from 200 frames, the median is element 95 and p95 is element 180
    // of the sorted list.
    return v[v.size() / 2];
  }
  double p95() {
    std::sort(v.begin(), v.end());
    return v[v.size() * 95 / 100];
  }
};

}  // namespace

int main() {
  const int kFrames = 200;
  std::vector<std::string> jpegs;
  for (int i = 0; i < 4; ++i) jpegs.push_back(nvbench::screenJPEG(1440, 810, i));
  std::printf("frame: 1440x810 JPEG q68 4:2:0, %zu KB\n", jpegs[0].size() / 1024);

  auto o = nv::gl::offscreen::make(1280, 720);
  if (!o) {
    std::fprintf(stderr, "offscreen: %s\n", o.error().text.c_str());
    return 1;
  }
  auto& scr = **o;

  stats decode, upload, draw, bare;
  // The game's own path: handleMessage decodes, Update uploads, Draw draws.
  nv::viewerHooks hooks;
  hooks.askYesNo = [](const std::string&, unsigned, unsigned) { return false; };
  auto conn = std::make_unique<nvtest::recordingConn>();
  // The viewer runs on a recordingConn with a 1280×720 layout, and askYesNo always answers no.
  nv::viewerGame game(std::move(conn), nv::config{}, "s", "i", hooks);
  game.Layout(1280, 720);

  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> buf(1440 * 810 * 4);
  for (int i = 0; i < kFrames; ++i) {
    const std::string& j = jpegs[i % jpegs.size()];
    auto t0 = clk::now();
    game.handleMessage({true, j});
    auto t1 = clk::now();
    game.Update({}, scr);
    auto t2 = clk::now();
    game.Draw(scr);
    scr.pixel(0, 0);  // flushes the renderer
    auto t3 = clk::now();
    // A plain TurboJPEG decode of the same frame, timed after the game's steps, gives the ratio of
    // the game's decode cost to the library alone.
    tjDecompress2(tj, reinterpret_cast<const unsigned char*>(j.data()), j.size(), buf.data(), 1440,
                  0, 810, TJPF_BGRX, 0);
    auto t4 = clk::now();
    // Iterations 0 to 9 run every step but record nothing, which leaves 190 samples.
    if (i < 10) continue;  // warm-up
    decode.v.push_back(ms(t1 - t0));
    upload.v.push_back(ms(t2 - t1));
    draw.v.push_back(ms(t3 - t2));
    bare.v.push_back(ms(t4 - t3));
  }
  tjDestroy(tj);
  game.finish();

  const double d = decode.median(), u = upload.median(), dr = draw.median();
  std::printf("decode (receive task)        median %.2f ms  p95 %.2f ms\n", d, decode.p95());
  std::printf("  bare tjDecompress2 (peer)  median %.2f ms  ratio %.2f\n", bare.median(),
              d / bare.median());
  std::printf("upload (new image)           median %.2f ms  p95 %.2f ms\n", u, upload.p95());
  std::printf("decode+upload per frame      %.2f ms\n", d + u);
  std::printf("draw 1280x720 (per tick)     median %.2f ms  p95 %.2f ms\n", dr, draw.p95());
  // ms per frame × 10 frames/s is ms of CPU per 1000 ms, and ×100 % / 1000 is the /10, so 4 ms
  // gives 4.0 %.
  std::printf("CPU share, receive path at 10 fps: %.1f %% of one core\n", (d + u) * 10 / 10);
  // The same rule at 60 draws a second: 1.5 ms per draw gives 1.5 × 60 / 10 = 9.0 %.
  std::printf("CPU share, drawing at 60 frames/s: %.1f %% of one core\n", dr * 60 / 10);
  return 0;
}
