/*
 * Runs the remote viewer with a connection reader thread, an Update/Draw pair called by the
 * graphics loop, and short-lived threads for file sends and heartbeats. The reader decodes JPEG
 * frames into pending_ and sets the status and end flags under mu_. Update turns the pending
 * picture into a GPU texture, forwards input and starts the side tasks. Draw copies the texture
 * and status under mu_ and paints them. Connection writes are serialised by writeMu_, and finish
 * closes the connection and joins every thread, including from the destructor.
 */
#include "viewer_game.h"

#include <turbojpeg.h>

#include <new>

#include "msgbox.h"
#include "viewer_input.h"
#include "wire.h"

namespace nv {

namespace {

// Far above any screen the host sends (at most 1440 wide); keeps a forged
// header from asking for gigabytes.
constexpr long kMaxFramePixels = 7680L * 4320L;

// Owns one TurboJPEG decompressor and cannot be copied, so it is destroyed exactly once.
struct tjHandle {
  tjhandle h = tjInitDecompress();
  ~tjHandle() {
    if (h) tjDestroy(h);
  }
  tjHandle() = default;
  tjHandle(const tjHandle&) = delete;
  tjHandle& operator=(const tjHandle&) = delete;
};

}  // namespace

// frameKB is the last frame's size in whole KiB, as handleMessage records it.
std::string liveStatus(int frameKB) {
  return "canlı · " + std::to_string(frameKB) + " KB · Ctrl+O dosya · ESC çıkış";
}

std::optional<gl::picture> decodeJPEG(std::string_view bytes) {
  // thread_local gives each decoding thread its own handle.
  thread_local tjHandle tj;
  // A failed init or empty input yields no picture rather than an error.
  if (!tj.h || bytes.empty()) return std::nullopt;
  auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.h, src, static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp,
                          &colorspace) != 0) {
    return std::nullopt;
  }
  // A 1440×900 frame is 1,296,000 pixels, far below the 33,177,600 cap; a larger header is refused
  // before any buffer is allocated.
  if (w <= 0 || h <= 0 || static_cast<long>(w) * h > kMaxFramePixels) return std::nullopt;
  gl::picture p;
  p.width = w;
  p.height = h;
  try {
    // Four bytes per pixel for BGRX. Pitch 0 in tjDecompress2 below means tightly packed rows of
    // width × 4 bytes.
    p.bgrx.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // A damaged image is dropped whole rather than shown half grey.
  if (tjDecompress2(tj.h, src, static_cast<unsigned long>(bytes.size()), p.bgrx.data(), w, 0, h,
                    TJPF_BGRX, TJFLAG_STOPONWARNING) != 0) {
    return std::nullopt;
  }
  return p;
}

viewerGame::viewerGame(std::unique_ptr<viewerConn> conn, config cfg, std::string session,
                       std::string instID, viewerHooks hooks)
    : conn_(std::move(conn)),
      status_(kStatusConnecting),
      cfg_(std::move(cfg)),
      session_(std::move(session)),
      instID_(std::move(instID)),
      hooks_(std::move(hooks)) {
  // The first heartbeat comes kHeartbeatEvery after construction.
  lastBeat_ = hooks_.now();
}

viewerGame::~viewerGame() { finish(); }

void viewerGame::startReceive() {
  // Starting twice, or after finish, does nothing.
  if (receiveTask_.joinable() || finished_) return;
  receiveTask_ = std::jthread([this] { receiveLoop(); });
}

// Runs only once, and its order matters: the reader is joined after close unblocks its read, and
// the file task after any open picker is cancelled.
void viewerGame::finish() {
  if (finished_) return;
  finished_ = true;
  // Unblocks the reader and makes a file send under way fail at its next write.
  conn_->close();
  if (receiveTask_.joinable()) receiveTask_.join();
  // A picker left open would otherwise hold the end until someone answers it.
  if (fileTask_ && hooks_.cancelPick) hooks_.cancelPick();
  if (fileTask_ && fileTask_->thread.joinable()) fileTask_->thread.join();
  for (auto& t : heartbeatTasks_) {
    if (t.thread.joinable()) t.thread.join();
  }
  heartbeatTasks_.clear();
}

// Any failed read ends the loop and marks the session lost, including the one that follows finish
// closing the connection.
void viewerGame::receiveLoop() {
  for (;;) {
    auto m = conn_->read();
    if (!m) break;
    handleMessage(*m);
  }
  connectionLost();
}

// Also closes the connection, so a file send that is still writing fails at its next write.
void viewerGame::connectionLost() {
  {
    std::lock_guard lk(mu_);
    status_ = kStatusLost;
    ended_ = true;
  }
  conn_->close();
}

void viewerGame::handleMessage(const wsMessage& m) {
  wire::ViewerMessage v = wire::sortViewerMessage(m.binary, m.data);
  switch (v.kind) {
    // Only the newest decoded frame is kept. A frame Update has not taken yet is overwritten, and
    // a frame that will not decode changes nothing.
    case wire::ViewerMsg::Frame: {
      auto pic = decodeJPEG(m.data);
      if (!pic) return;
      std::lock_guard lk(mu_);
      pending_ = std::move(*pic);
      // Whole KiB, rounded down: a 150,000-byte frame shows as 146 KB.
      frameKB_ = static_cast<int>(m.data.size() / 1024);
      return;
    }
    case wire::ViewerMsg::SessionReady:
      setStatus(std::string(kStatusReady));
      return;
    case wire::ViewerMsg::PeerLeft: {
      std::lock_guard lk(mu_);
      status_ = kStatusPeerLeft;
      ended_ = true;
      return;
    }
    case wire::ViewerMsg::FileAck:
      setStatus("dosya uzak PC'ye yazıldı: " + v.text);
      return;
    case wire::ViewerMsg::FileError:
      setStatus("dosya hata: " + v.text);
      return;
    case wire::ViewerMsg::Error:
      setStatus("hata: " + v.text);
      return;
    case wire::ViewerMsg::Drop:
      return;
  }
}

void viewerGame::setStatus(const std::string& text) {
  std::lock_guard lk(mu_);
  status_ = text;
}

// writeMu_ keeps writes from the UI thread and the file task from interleaving; the status uses
// the separate mu_.
Status viewerGame::sendJSON(std::string_view text) {
  std::lock_guard lk(writeMu_);
  return conn_->writeText(text);
}

Status viewerGame::sendBinary(std::string_view bytes) {
  std::lock_guard lk(writeMu_);
  return conn_->writeBinary(bytes);
}

// Declining leaves the viewer running. On Yes, ended_ is set before the close message goes out, so
// the next Update ends even if the send fails.
bool viewerGame::requestClose() {
  if (!hooks_.askYesNo(std::string(kCloseQuestion), kIconQuestion, kDefButton2)) return false;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  (void)sendJSON(wire::meta("viewer_close"));
  return true;
}

void viewerGame::forwardKeys(const gl::inputState& in) {
  for (const auto& m : keyMessages(in)) (void)sendJSON(m);
}

void viewerGame::forwardMouse(const gl::inputState& in) {
  for (const auto& m : mouseMessages(in, w_, h_)) (void)sendJSON(m);
}

void viewerGame::forwardWheel(const gl::inputState& in) {
  for (const auto& m : wheelMessages(in, w_, h_)) (void)sendJSON(m);
}

// The stored size feeds the mouse and wheel mapping and the scaling in Draw.
std::pair<int, int> viewerGame::Layout(int outsideWidth, int outsideHeight) {
  w_ = outsideWidth;
  h_ = outsideHeight;
  return {w_, h_};
}

gl::updateResult viewerGame::Update(const gl::inputState& in, gl::gpu& g) {
  // A lost connection, a departed peer or an accepted close all end the loop here on the next
  // frame.
  if (ended()) return gl::updateResult::terminate;

  // The window chrome is applied once, on the first Update.
  std::call_once(chromeOnce_, [&] {
    if (hooks_.applyChrome) hooks_.applyChrome(std::string(kViewerTitle));
  });

  std::optional<gl::picture> pic;
  int kb = 0;
  {
    std::lock_guard lk(mu_);
    // The picture is taken and pending_ cleared under the lock. The texture is built outside the
    // lock, so GPU work never holds up the reader.
    pic = std::move(pending_);
    pending_.reset();
    kb = frameKB_;
  }
  if (pic) {
    std::shared_ptr<gl::texture> t = g.newTexture(*pic);
    pic.reset();
    if (t) {
      std::lock_guard lk(mu_);
      t.swap(tex_);  // the old image is released below, outside the lock
      ++texSerial_;
      // While a file send runs, its own messages keep the status line.
      if (!sending_.load()) status_ = liveStatus(kb);
    }
  }

  // Both closing the window and Escape ask first; a No keeps the viewer running.
  if (in.closing && requestClose()) return gl::updateResult::terminate;
  if (in.wasPressed(Key::Escape) && requestClose()) return gl::updateResult::terminate;

  // Ctrl+O or Meta+O starts a file send unless one is already under way.
  if ((in.isHeld(Key::Control) || in.isHeld(Key::Meta)) && in.wasPressed(Key::O) &&
      !sending_.load()) {
    startFileSend();
  }

  forwardKeys(in);
  forwardMouse(in);
  forwardWheel(in);

  auto now = hooks_.now();
  // Each heartbeat runs on its own thread, so a slow request never stalls the frame loop.
  if (now - lastBeat_ > kHeartbeatEvery) {
    lastBeat_ = now;
    startHeartbeat();
  }
  return gl::updateResult::none;
}

void viewerGame::startFileSend() {
  // A task that has not yet claimed `sending` would refuse a second start anyway.
  if (fileTask_) {
    // A send that is still running is left alone; a finished one is joined and dropped before a
    // new one starts.
    if (!fileTask_->done->load()) return;
    fileTask_->thread.join();
    fileTask_.reset();
  }
  if (!hooks_.sendFile) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  fileSendTarget target;
  // These callbacks capture this. finish joins the file thread, which keeps the object alive while
  // they run.
  target.setStatus = [this](const std::string& s) { setStatus(s); };
  target.sendJSON = [this](std::string_view t) { return sendJSON(t); };
  target.sendBinary = [this](std::string_view b) { return sendBinary(b); };
  target.sending = &sending_;
  fileTask_ = task{std::jthread([this, target, done] {
                     hooks_.sendFile(target);
                     done->store(true);
                   }),
                   done};
}

void viewerGame::startHeartbeat() {
  // Finished heartbeat threads are joined and removed first so the list does not keep growing;
  // running ones stay.
  std::erase_if(heartbeatTasks_, [](task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  if (!hooks_.heartbeat) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  nlohmann::json body = {{"session_id", session_}, {"installation_id", instID_}};
  heartbeatTasks_.push_back(task{std::jthread([this, body, done] {
                                   Status st = hooks_.heartbeat(cfg_.APIBase, body);
                                   if (!st)
                                     setStatus(std::string(kHeartbeatPrefix) + st.error().text);
                                   done->store(true);
                                 }),
                                 done});
}

// True when something Draw shows has changed since the last Draw: the texture serial, the status
// text or the size.
bool viewerGame::drawNeeded() {
  std::lock_guard lk(mu_);
  return texSerial_ != drawnTexSerial_ || status_ != drawnStatus_ || w_ != drawnW_ || h_ != drawnH_;
}

void viewerGame::Draw(gl::screen& s) {
  std::shared_ptr<gl::texture> tex;
  std::string status;
  {
    std::lock_guard lk(mu_);
    tex = tex_;
    status = status_;
    drawnTexSerial_ = texSerial_;
    drawnStatus_ = status_;
    drawnW_ = w_;
    drawnH_ = h_;
  }
  s.fill({8, 18, 32, 255});
  if (tex) {
    gl::geoM m;
    const int tw = tex->width(), th = tex->height();
    // The picture is stretched to the window less a 6-pixel margin on each side: a 1280×720 frame
    // in a 1292×732 window gets scale 1.0. In a smaller window the transform is left as it is.
    if (tw > 0 && th > 0 && w_ - 12 > 1 && h_ - 12 > 1) {
      m.sx = static_cast<double>(w_ - 12) / tw;
      m.sy = static_cast<double>(h_ - 12) / th;
      m.tx = 6;
      m.ty = 6;
    }
    s.drawImage(*tex, m);
  }
  // A 6-pixel orange frame around the window, drawn over the picture.
  s.strokeRect(1, 1, w_ - 2, h_ - 2, 6, {255, 152, 0, 255});
  s.debugText(std::string(kViewerHelpLine) + "\n" + status, 0, 0);
}

std::string viewerGame::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

bool viewerGame::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

bool viewerGame::hasTexture() const {
  std::lock_guard lk(mu_);
  return tex_ != nullptr;
}

}  // namespace nv
