// The game loop on SDL2 with SDL2_ttf for the debug text.
#include <SDL.h>
#include <SDL_ttf.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game_loop.h"

namespace nv::gl {

namespace {

constexpr const char* kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr int kFontPixels = 14;

// Physical key positions, as SDL's scancodes name them.
std::optional<Key> keyFromScancode(SDL_Scancode sc) {
  if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) {
    return keyAt(keyIndex(Key::A) + (sc - SDL_SCANCODE_A));
  }
  if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) {
    return keyAt(keyIndex(Key::Digit1) + (sc - SDL_SCANCODE_1));
  }
  if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) {
    return keyAt(keyIndex(Key::F1) + (sc - SDL_SCANCODE_F1));
  }
  if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24) {
    return keyAt(keyIndex(Key::F13) + (sc - SDL_SCANCODE_F13));
  }
  if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) {
    return keyAt(keyIndex(Key::Numpad1) + (sc - SDL_SCANCODE_KP_1));
  }
  switch (sc) {
    case SDL_SCANCODE_0:
      return Key::Digit0;
    case SDL_SCANCODE_KP_0:
      return Key::Numpad0;
    case SDL_SCANCODE_LALT:
      return Key::AltLeft;
    case SDL_SCANCODE_RALT:
      return Key::AltRight;
    case SDL_SCANCODE_DOWN:
      return Key::ArrowDown;
    case SDL_SCANCODE_LEFT:
      return Key::ArrowLeft;
    case SDL_SCANCODE_RIGHT:
      return Key::ArrowRight;
    case SDL_SCANCODE_UP:
      return Key::ArrowUp;
    case SDL_SCANCODE_GRAVE:
      return Key::Backquote;
    case SDL_SCANCODE_BACKSLASH:
    case SDL_SCANCODE_NONUSHASH:
      return Key::Backslash;
    case SDL_SCANCODE_BACKSPACE:
      return Key::Backspace;
    case SDL_SCANCODE_LEFTBRACKET:
      return Key::BracketLeft;
    case SDL_SCANCODE_RIGHTBRACKET:
      return Key::BracketRight;
    case SDL_SCANCODE_CAPSLOCK:
      return Key::CapsLock;
    case SDL_SCANCODE_COMMA:
      return Key::Comma;
    case SDL_SCANCODE_APPLICATION:
    case SDL_SCANCODE_MENU:
      return Key::ContextMenu;
    case SDL_SCANCODE_LCTRL:
      return Key::ControlLeft;
    case SDL_SCANCODE_RCTRL:
      return Key::ControlRight;
    case SDL_SCANCODE_DELETE:
      return Key::Delete;
    case SDL_SCANCODE_END:
      return Key::End;
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_RETURN2:
      return Key::Enter;
    case SDL_SCANCODE_EQUALS:
      return Key::Equal;
    case SDL_SCANCODE_ESCAPE:
      return Key::Escape;
    case SDL_SCANCODE_HOME:
      return Key::Home;
    case SDL_SCANCODE_INSERT:
      return Key::Insert;
    case SDL_SCANCODE_NONUSBACKSLASH:
      return Key::IntlBackslash;
    case SDL_SCANCODE_LGUI:
      return Key::MetaLeft;
    case SDL_SCANCODE_RGUI:
      return Key::MetaRight;
    case SDL_SCANCODE_MINUS:
      return Key::Minus;
    case SDL_SCANCODE_NUMLOCKCLEAR:
      return Key::NumLock;
    case SDL_SCANCODE_KP_PLUS:
      return Key::NumpadAdd;
    case SDL_SCANCODE_KP_PERIOD:
      return Key::NumpadDecimal;
    case SDL_SCANCODE_KP_DIVIDE:
      return Key::NumpadDivide;
    case SDL_SCANCODE_KP_ENTER:
      return Key::NumpadEnter;
    case SDL_SCANCODE_KP_EQUALS:
      return Key::NumpadEqual;
    case SDL_SCANCODE_KP_MULTIPLY:
      return Key::NumpadMultiply;
    case SDL_SCANCODE_KP_MINUS:
      return Key::NumpadSubtract;
    case SDL_SCANCODE_PAGEDOWN:
      return Key::PageDown;
    case SDL_SCANCODE_PAGEUP:
      return Key::PageUp;
    case SDL_SCANCODE_PAUSE:
      return Key::Pause;
    case SDL_SCANCODE_PERIOD:
      return Key::Period;
    case SDL_SCANCODE_PRINTSCREEN:
      return Key::PrintScreen;
    case SDL_SCANCODE_APOSTROPHE:
      return Key::Quote;
    case SDL_SCANCODE_SCROLLLOCK:
      return Key::ScrollLock;
    case SDL_SCANCODE_SEMICOLON:
      return Key::Semicolon;
    case SDL_SCANCODE_LSHIFT:
      return Key::ShiftLeft;
    case SDL_SCANCODE_RSHIFT:
      return Key::ShiftRight;
    case SDL_SCANCODE_SLASH:
      return Key::Slash;
    case SDL_SCANCODE_SPACE:
      return Key::Space;
    case SDL_SCANCODE_TAB:
      return Key::Tab;
    default:
      return std::nullopt;
  }
}

// Textures die with their renderer (SDL frees them in SDL_DestroyRenderer);
// each one checks that its renderer still lives before freeing itself.
struct rendererLife {};

class sdlTexture : public texture {
 public:
  sdlTexture(SDL_Texture* t, int w, int h, std::weak_ptr<rendererLife> life)
      : t_(t), w_(w), h_(h), life_(std::move(life)) {}
  ~sdlTexture() override {
    if (life_.lock()) SDL_DestroyTexture(t_);
  }
  sdlTexture(const sdlTexture&) = delete;
  sdlTexture& operator=(const sdlTexture&) = delete;
  int width() const override { return w_; }
  int height() const override { return h_; }
  SDL_Texture* get() const { return t_; }

 private:
  SDL_Texture* t_;
  int w_, h_;
  std::weak_ptr<rendererLife> life_;
};

// Without the font the window still works, only without its text.
struct fontHandle {
  TTF_Font* font = nullptr;
  bool inited = false;
  fontHandle() {
    inited = TTF_Init() == 0;
    if (inited) font = TTF_OpenFont(kFontPath, kFontPixels);
  }
  ~fontHandle() {
    if (font) TTF_CloseFont(font);
    if (inited) TTF_Quit();
  }
  fontHandle(const fontHandle&) = delete;
  fontHandle& operator=(const fontHandle&) = delete;
};

// Drawing and uploads on one SDL renderer; the owner destroys the renderer.
class sdlCanvas : public gpu {
 public:
  explicit sdlCanvas(SDL_Renderer* r) : r_(r), life_(std::make_shared<rendererLife>()) {}
  ~sdlCanvas() override { release(); }
  sdlCanvas(const sdlCanvas&) = delete;
  sdlCanvas& operator=(const sdlCanvas&) = delete;

  // Before the renderer goes: textures made here stop freeing themselves.
  void release() {
    lines_.clear();
    life_.reset();
  }

  std::unique_ptr<texture> newTexture(const picture& p) override {
    if (p.width <= 0 || p.height <= 0 ||
        p.bgrx.size() < static_cast<size_t>(p.width) * static_cast<size_t>(p.height) * 4) {
      return nullptr;
    }
    SDL_Texture* t =
        SDL_CreateTexture(r_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STATIC, p.width, p.height);
    if (!t) return nullptr;
    SDL_SetTextureScaleMode(t, SDL_ScaleModeNearest);
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
    SDL_UpdateTexture(t, nullptr, p.bgrx.data(), p.width * 4);
    return std::make_unique<sdlTexture>(t, p.width, p.height, life_);
  }

  void fill(rgba c) {
    SDL_SetRenderDrawBlendMode(r_, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(r_, c.r, c.g, c.b, c.a);
    SDL_RenderClear(r_);
  }

  void drawImage(const texture& t, const geoM& m) {
    const auto* st = dynamic_cast<const sdlTexture*>(&t);
    if (!st) return;
    // 180 × (708 / 180) can come out a hair under 708, and the renderer would
    // then leave the last row of the target unpainted.
    auto snap = [](double v) {
      const double r = std::round(v);
      return static_cast<float>(std::abs(v - r) < 1e-6 ? r : v);
    };
    SDL_FRect dst{snap(m.tx), snap(m.ty), snap(t.width() * m.sx), snap(t.height() * m.sy)};
    SDL_RenderCopyF(r_, st->get(), nullptr, &dst);
  }

  void strokeRect(double x, double y, double w, double h, double lw, rgba c) {
    const double half = lw / 2;
    const double x0 = x - half, y0 = y - half, x1 = x + w + half, y1 = y + h + half;
    const double ix0 = x + half, iy0 = y + half, ix1 = x + w - half, iy1 = y + h - half;
    SDL_SetRenderDrawBlendMode(r_, c.a == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(r_, c.r, c.g, c.b, c.a);
    auto f = [](double v) { return static_cast<float>(v); };
    if (ix1 <= ix0 || iy1 <= iy0) {
      SDL_FRect all{f(x0), f(y0), f(x1 - x0), f(y1 - y0)};
      SDL_RenderFillRectF(r_, &all);
      return;
    }
    SDL_FRect rects[4] = {
        {f(x0), f(y0), f(x1 - x0), f(iy0 - y0)},     // top
        {f(x0), f(iy1), f(x1 - x0), f(y1 - iy1)},    // bottom
        {f(x0), f(iy0), f(ix0 - x0), f(iy1 - iy0)},  // left
        {f(ix1), f(iy0), f(x1 - ix1), f(iy1 - iy0)}  // right
    };
    SDL_RenderFillRectsF(r_, rects, 4);
  }

  // White text over a half-transparent black shadow one pixel down and right.
  void debugText(std::string_view text, int x, int y) {
    if (!font_.font) return;
    std::vector<std::string> want;
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      want.emplace_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    if (want.size() != lines_.size()) lines_.resize(want.size());
    const int step = TTF_FontLineSkip(font_.font);
    for (size_t i = 0; i < want.size(); ++i) {
      line& l = lines_[i];
      if (!l.tex || l.text != want[i]) {
        l.text = want[i];
        l.tex = renderLine(l.text);
      }
      if (!l.tex) continue;
      auto* st = static_cast<sdlTexture*>(l.tex.get());
      SDL_Rect dst{x + 1, y + 1 + static_cast<int>(i) * step, st->width(), st->height()};
      SDL_SetTextureColorMod(st->get(), 0, 0, 0);
      SDL_SetTextureAlphaMod(st->get(), 128);
      SDL_RenderCopy(r_, st->get(), nullptr, &dst);
      dst.x -= 1;
      dst.y -= 1;
      SDL_SetTextureColorMod(st->get(), 255, 255, 255);
      SDL_SetTextureAlphaMod(st->get(), 255);
      SDL_RenderCopy(r_, st->get(), nullptr, &dst);
    }
  }

 private:
  struct line {
    std::string text;
    std::unique_ptr<texture> tex;
  };

  std::unique_ptr<texture> renderLine(const std::string& s) {
    if (s.empty()) return nullptr;
    SDL_Surface* surf =
        TTF_RenderUTF8_Blended(font_.font, s.c_str(), SDL_Color{255, 255, 255, 255});
    if (!surf) return nullptr;
    SDL_Texture* t = SDL_CreateTextureFromSurface(r_, surf);
    int w = surf->w, h = surf->h;
    SDL_FreeSurface(surf);
    if (!t) return nullptr;
    SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
    return std::make_unique<sdlTexture>(t, w, h, life_);
  }

  SDL_Renderer* r_;
  std::shared_ptr<rendererLife> life_;
  fontHandle font_;
  std::vector<line> lines_;
};

class canvasScreen : public screen {
 public:
  explicit canvasScreen(sdlCanvas& c) : c_(c) {}
  void fill(rgba c) override { c_.fill(c); }
  void drawImage(const texture& t, const geoM& m) override { c_.drawImage(t, m); }
  void strokeRect(double x, double y, double w, double h, double lw, rgba c) override {
    c_.strokeRect(x, y, w, h, lw, c);
  }
  void debugText(std::string_view text, int x, int y) override { c_.debugText(text, x, y); }

 private:
  sdlCanvas& c_;
};

std::atomic<int> gStopSignal{0};

extern "C" void onStopSignal(int sig) { gStopSignal.store(sig); }

// SIGTERM and SIGINT end the loop like a finished game; a second one of
// either kills the process the default way.
class stopSignals {
 public:
  stopSignals() {
    gStopSignal.store(0);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGTERM, &sa, &oldTerm_);
    sigaction(SIGINT, &sa, &oldInt_);
  }
  ~stopSignals() {
    sigaction(SIGTERM, &oldTerm_, nullptr);
    sigaction(SIGINT, &oldInt_, nullptr);
  }
  stopSignals(const stopSignals&) = delete;
  stopSignals& operator=(const stopSignals&) = delete;
  bool stopped() const { return gStopSignal.load() != 0; }

 private:
  struct sigaction oldTerm_ {};
  struct sigaction oldInt_ {};
};

struct sdlVideo {
  bool ok = false;
  sdlVideo() { ok = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0; }
  ~sdlVideo() {
    if (ok) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  sdlVideo(const sdlVideo&) = delete;
  sdlVideo& operator=(const sdlVideo&) = delete;
};

struct windowDeleter {
  void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct rendererDeleter {
  void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
struct surfaceDeleter {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};

class inputPump {
 public:
  explicit inputPump(inputTracker& t) : t_(t) {}
  void setScale(double sx, double sy) {
    sx_ = sx;
    sy_ = sy;
  }
  void handle(const SDL_Event& e) {
    switch (e.type) {
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        if (e.key.repeat) break;
        auto k = keyFromScancode(e.key.keysym.scancode);
        if (!k) break;
        if (e.type == SDL_KEYDOWN) {
          t_.keyDown(*k);
        } else {
          t_.keyUp(*k);
        }
        break;
      }
      case SDL_MOUSEMOTION:
        t_.cursor(e.motion.x * sx_, e.motion.y * sy_);
        break;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        t_.cursor(e.button.x * sx_, e.button.y * sy_);
        mouseButton b = e.button.button == SDL_BUTTON_LEFT    ? mouseButton::left
                        : e.button.button == SDL_BUTTON_RIGHT ? mouseButton::right
                                                              : mouseButton::other;
        if (e.type == SDL_MOUSEBUTTONDOWN) {
          t_.buttonDown(b);
        } else {
          t_.buttonUp(b);
        }
        break;
      }
      case SDL_MOUSEWHEEL:
        // SDL counts x positive to the right; ours is positive to the left.
        t_.wheel(-static_cast<double>(e.wheel.preciseX), static_cast<double>(e.wheel.preciseY));
        break;
      case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) t_.closeRequested();
        break;
      default:
        break;
    }
  }

 private:
  inputTracker& t_;
  double sx_ = 1, sy_ = 1;
};

class offscreenSDL : public offscreen {
 public:
  offscreenSDL(std::unique_ptr<SDL_Surface, surfaceDeleter> s,
               std::unique_ptr<SDL_Renderer, rendererDeleter> r)
      : surf_(std::move(s)), rend_(std::move(r)), canvas_(rend_.get()) {}
  ~offscreenSDL() override { canvas_.release(); }

  void fill(rgba c) override { canvas_.fill(c); }
  void drawImage(const texture& t, const geoM& m) override { canvas_.drawImage(t, m); }
  void strokeRect(double x, double y, double w, double h, double lw, rgba c) override {
    canvas_.strokeRect(x, y, w, h, lw, c);
  }
  void debugText(std::string_view text, int x, int y) override { canvas_.debugText(text, x, y); }
  std::unique_ptr<texture> newTexture(const picture& p) override { return canvas_.newTexture(p); }

  rgba pixel(int x, int y) const override {
    SDL_RenderFlush(rend_.get());
    if (x < 0 || y < 0 || x >= surf_->w || y >= surf_->h) return {};
    const auto* row = static_cast<const uint8_t*>(surf_->pixels) + y * surf_->pitch;
    uint32_t v;
    std::memcpy(&v, row + x * 4, 4);
    rgba c;
    SDL_GetRGBA(v, surf_->format, &c.r, &c.g, &c.b, &c.a);
    return c;
  }

 private:
  std::unique_ptr<SDL_Surface, surfaceDeleter> surf_;
  std::unique_ptr<SDL_Renderer, rendererDeleter> rend_;
  sdlCanvas canvas_;
};

std::string sdlError(std::string_view what) { return std::string(what) + ": " + SDL_GetError(); }

}  // namespace

bool debugTextCovers(std::string_view utf8) {
  fontHandle f;
  if (!f.font) return false;
  // Walk the UTF-8 by hand: SDL_ttf asks per code point.
  size_t i = 0;
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > utf8.size()) return false;
    Uint32 cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    if (cp != '\n' && !TTF_GlyphIsProvided32(f.font, cp)) return false;
    i += len;
  }
  return true;
}

Result<std::unique_ptr<offscreen>> offscreen::make(int width, int height) {
  std::unique_ptr<SDL_Surface, surfaceDeleter> s(
      SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888));
  if (!s) return makeError(sdlError("surface"));
  std::unique_ptr<SDL_Renderer, rendererDeleter> r(SDL_CreateSoftwareRenderer(s.get()));
  if (!r) return makeError(sdlError("renderer"));
  std::unique_ptr<offscreen> o = std::make_unique<offscreenSDL>(std::move(s), std::move(r));
  return o;
}

Status runGame(game& g, const windowOptions& opt) {
  // Our own SIGTERM handling below; SDL's would turn it into a close request.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  stopSignals signals;
  sdlVideo video;
  if (!video.ok) return makeError(sdlError("video"));

  Uint32 flags = SDL_WINDOW_SHOWN | (opt.resizable ? SDL_WINDOW_RESIZABLE : 0);
  std::unique_ptr<SDL_Window, windowDeleter> win(
      SDL_CreateWindow(opt.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, opt.width,
                       opt.height, flags));
  if (!win) return makeError(sdlError("window"));
  std::unique_ptr<SDL_Renderer, rendererDeleter> rend(SDL_CreateRenderer(win.get(), -1, 0));
  if (!rend) return makeError(sdlError("renderer"));
  // Raw key positions only: no input method between the keys and the game.
  SDL_StopTextInput();

  sdlCanvas canvas(rend.get());
  canvasScreen scr(canvas);
  inputTracker tracker;
  inputPump pump(tracker);

  using clock = std::chrono::steady_clock;
  const auto tick = std::chrono::duration_cast<clock::duration>(
      std::chrono::nanoseconds(1'000'000'000 / kTicksPerSecond));
  auto next = clock::now();
  auto lastDraw = next;
  int lastW = -1, lastH = -1;
  bool redraw = true;
  bool running = true;
  while (running && !signals.stopped()) {
    int ow = 0, oh = 0;
    SDL_GetWindowSize(win.get(), &ow, &oh);
    auto [lw, lh] = g.Layout(ow, oh);
    pump.setScale(ow > 0 && lw > 0 ? double(lw) / ow : 1.0,
                  oh > 0 && lh > 0 ? double(lh) / oh : 1.0);

    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      if (e.type == SDL_WINDOWEVENT) redraw = true;  // exposed, resized, shown...
      pump.handle(e);
    }

    int ran = 0;
    // At most a few catch-up ticks; a long stall (a modal box) is skipped.
    while (running && clock::now() >= next && ran < 4) {
      if (g.Update(tracker.takeTick(), canvas) == updateResult::terminate) running = false;
      next += tick;
      ++ran;
    }
    if (!running || signals.stopped()) break;
    if (clock::now() > next + 4 * tick) next = clock::now() + tick;

    if (ow != lastW || oh != lastH || clock::now() - lastDraw >= std::chrono::seconds(1)) {
      redraw = true;
    }
    // A picture that has not changed is not painted again: at 60 ticks a
    // second that alone is most of an idle viewer's CPU.
    if (ran > 0 && (g.drawNeeded() || redraw)) {
      redraw = false;
      lastW = ow, lastH = oh;
      lastDraw = clock::now();
      int pw = ow, ph = oh;
      SDL_GetRendererOutputSize(rend.get(), &pw, &ph);
      SDL_RenderSetScale(rend.get(), lw > 0 ? float(pw) / lw : 1.0f,
                         lh > 0 ? float(ph) / lh : 1.0f);
      scr.fill({0, 0, 0, 255});
      g.Draw(scr);
      SDL_RenderPresent(rend.get());
    }

    auto left = next - clock::now();
    if (left >= std::chrono::milliseconds(1)) {
      SDL_WaitEventTimeout(
          nullptr,
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    } else if (left > clock::duration::zero()) {
      std::this_thread::sleep_for(left);
    }
  }
  canvas.release();
  return {};
}

}  // namespace nv::gl
