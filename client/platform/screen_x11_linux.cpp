/*
 * Captures rectangles of an X11 screen and lists its monitors for the screenSource interface. An
 * x11Screen opens its connection lazily in ensureOpen, which also probes XRandR 1.5 and MIT-SHM.
 * displayCount refreshes the monitor list, while displayBounds reuses the cached one. capture
 * first tries a shared-memory image sized to the rectangle and falls back to XGetImage, recording
 * in usedShm_ which path served the call. The returned view points into the object's own XImage
 * buffer, so a later capture may overwrite or free it.
 */
#include "platform/screen_x11_linux.h"

// Before the X headers, whose Status macro would clash with ours.
#include "platform/x11_display_linux.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>
#include <vector>

namespace nv {

namespace {

class x11Screen final : public screenSource {
 public:
  explicit x11Screen(const char* name) : name_(name ? name : "") {}
  // Shared-memory teardown needs dpy_ to detach, and dpy_ is a member destroyed after this body
  // runs, so the connection is still open here.
  ~x11Screen() override {
    dropShm();
    dropImage();
  }

  int displayCount() override {
    if (!ensureOpen()) return 0;
    // Rebuilt on every call, so monitors added or removed since the last count are seen.
    listMonitors();
    return static_cast<int>(monitors_.size());
  }

  Result<rect> displayBounds(int index) override {
    if (!ensureOpen()) return makeError(kNoActiveDisplay);
    // Lists only when nothing is cached yet; indices follow the order of the last listing.
    if (monitors_.empty()) listMonitors();
    if (index < 0 || index >= static_cast<int>(monitors_.size())) {
      return makeError("display " + std::to_string(index) + " not found");
    }
    return monitors_[index];
  }

  Result<capturedImage> capture(const rect& r) override {
    if (!ensureOpen()) return makeError(kNoActiveDisplay);
    // The rectangle is half-open: left 100 and right 612 give w 512.
    const int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return makeError("capture: empty rectangle");
    Display* d = dpy_->get();
    const Window root = DefaultRootWindow(d);
    XImage* img = nullptr;
    if (useShm_ && prepareShm(w, h)) {
      // Clears errors left from earlier requests so only one raised by XShmGetImage counts; the
      // call waits for the server's reply, so such an error is already recorded when takeError
      // runs.
      dpy_->takeError();
      if (XShmGetImage(d, root, shmImg_, r.left, r.top, AllPlanes) && dpy_->takeError() == 0) {
        img = shmImg_;
      }
    }
    // Reached when shared memory is off, could not be set up for this size, or the read failed.
    if (!img) {
      usedShm_ = false;
      // The previous fallback image is freed before a new one is fetched, so at most one plainImg_
      // is held.
      dropImage();
      dpy_->takeError();
      plainImg_ = XGetImage(d, root, r.left, r.top, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
      const int err = dpy_->takeError();
      if (!plainImg_ || err != 0) {
        dropImage();
        return makeError("capture: XGetImage failed (X error " + std::to_string(err) + ")");
      }
      img = plainImg_;
    } else {
      usedShm_ = true;
    }
    return describe(img);
  }

  bool usedShm() const { return usedShm_; }

 private:
  // XRRGetMonitors needs RandR 1.5, so older servers leave randr_ false and listMonitors falls
  // back to the screen size.
  bool ensureOpen() {
    if (dpy_) return true;
    auto d = x11Display::open(name_.c_str());
    if (!d) return false;
    dpy_ = std::move(d.value());
    Display* x = dpy_->get();
    int ev = 0, er = 0, major = 0, minor = 0;
    randr_ = XRRQueryExtension(x, &ev, &er) && XRRQueryVersion(x, &major, &minor) &&
             (major > 1 || (major == 1 && minor >= 5));
    useShm_ = XShmQueryExtension(x);
    return true;
  }

  void listMonitors() {
    monitors_.clear();
    Display* d = dpy_->get();
    if (randr_) {
      int n = 0;
      // True asks for active monitors only; a monitor at x 1920 with width 2560 becomes left 1920,
      // right 4480.
      XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
      for (int i = 0; i < n; ++i) {
        monitors_.push_back({m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height});
      }
      if (m) XRRFreeMonitors(m);
    }
    // Without RandR, or when it reports no monitor, the whole default screen becomes display 0.
    if (monitors_.empty()) {
      const int s = DefaultScreen(d);
      monitors_.push_back({0, 0, DisplayWidth(d, s), DisplayHeight(d, s)});
    }
  }

  // A shared-memory image of w × h, made once per size. A failed attach
  // (remote X server, no permission) switches to XGetImage for good.
  bool prepareShm(int w, int h) {
    // Same size as last time: the attached segment is reused without any new system call.
    if (shmImg_ && shmImg_->width == w && shmImg_->height == h) return true;
    dropShm();
    Display* d = dpy_->get();
    const int s = DefaultScreen(d);
    shmImg_ =
        XShmCreateImage(d, DefaultVisual(d, s), static_cast<unsigned>(DefaultDepth(d, s)), ZPixmap,
                        nullptr, &shm_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!shmImg_) return disableShm();
    // Sized by the line stride Xlib chose: 1920×1080 with 7680 bytes per line takes 8,294,400
    // bytes. Mode 0600 keeps other users out.
    shm_.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(shmImg_->bytes_per_line) * h, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return disableShm();
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = nullptr;
      return disableShm();
    }
    shmImg_->data = shm_.shmaddr;
    shm_.readOnly = False;
    dpy_->takeError();
    // The sync makes the server process the attach now, so an error it raises is seen here rather
    // than on a later request.
    const bool attached = XShmAttach(d, &shm_) && dpy_->syncAndTakeError() == 0;
    // Marked for removal now: it goes away with the last user, even on a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) return disableShm();
    attached_ = true;
    return true;
  }

  bool disableShm() {
    dropShm();
    useShm_ = false;
    return false;
  }

  void dropShm() {
    // Nothing allocated: covers the initial state and repeated calls after an earlier drop.
    if (!shmImg_ && !shm_.shmaddr) return;
    // Detach is sent only when the server accepted the attach and the connection still exists.
    if (attached_ && dpy_) {
      XShmDetach(dpy_->get(), &shm_);
      dpy_->syncAndTakeError();
    }
    attached_ = false;
    if (shmImg_) {
      shmImg_->data = nullptr;  // not Xlib's to free
      XDestroyImage(shmImg_);
      shmImg_ = nullptr;
    }
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
    // Reset so a later dropShm finds no segment and neither detaches nor removes again.
    shm_ = XShmSegmentInfo{};
    shm_.shmid = -1;
  }

  void dropImage() {
    if (plainImg_) XDestroyImage(plainImg_);
    plainImg_ = nullptr;
  }

  static Result<capturedImage> describe(XImage* img) {
    // Only 32-bit pixels with 8-bit red, green and blue at these masks are accepted; any other
    // layout, such as 16-bit pixels, yields an error naming the depth and bits per pixel.
    if (img->bits_per_pixel != 32 || img->red_mask != 0xff0000 || img->green_mask != 0xff00 ||
        img->blue_mask != 0xff) {
      return makeError("capture: unsupported X pixel format (depth " + std::to_string(img->depth) +
                       ", " + std::to_string(img->bits_per_pixel) + " bits per pixel)");
    }
    capturedImage c;
    c.view = imageView{reinterpret_cast<const uint8_t*>(img->data), img->width, img->height,
                       img->bytes_per_line};
    // With these masks a pixel is the 32-bit value 0x00RRGGBB. Stored least significant byte
    // first, its bytes read B, G, R, X in memory; otherwise they read X, R, G, B.
    c.order = img->byte_order == LSBFirst ? pixelOrder::BGRX : pixelOrder::XRGB;
    return c;
  }

  std::string name_;
  std::unique_ptr<x11Display> dpy_;
  bool randr_ = false;
  bool useShm_ = false;
  bool usedShm_ = false;
  bool attached_ = false;
  std::vector<rect> monitors_;
  XShmSegmentInfo shm_{0, -1, nullptr, False};
  XImage* shmImg_ = nullptr;
  XImage* plainImg_ = nullptr;
};

}  // namespace

std::unique_ptr<screenSource> newX11ScreenSource(const char* displayName) {
  return std::make_unique<x11Screen>(displayName);
}

bool x11ScreenUsesShm(screenSource& src) {
  // Returns false for any other screenSource, since the cast then yields null.
  auto* s = dynamic_cast<x11Screen*>(&src);
  return s && s->usedShm();
}

}  // namespace nv
