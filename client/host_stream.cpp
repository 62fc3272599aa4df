#include "host_stream.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "capture.h"
#include "file_xfer.h"
#include "input.h"
#include "platform/input_sink_linux.h"
#include "platform/screen_x11_linux.h"
#include "ws_conn.h"

namespace nv {

namespace {

// One whole line, in one write, so lines of several tasks never mix.
void diagLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::mutex factoryMu;
std::function<hostHooks()> hooksFactory;

hostHooks makeHooks() {
  std::function<hostHooks()> f;
  {
    std::lock_guard lk(factoryMu);
    f = hooksFactory;
  }
  return f ? f() : defaultHostHooks();
}

// The state that the tasks of one session share.
struct session {
  session(wsConn& c, hostHooks& h) : conn(c), hooks(h) {}
  ~session() { frameWriter = std::jthread(); }  // the connection is closed by now

  wsConn& conn;
  hostHooks& hooks;
  std::atomic<bool> streaming{false};
  std::atomic<bool> capturing{false};
  std::mutex writeMu;
  // Set once a frame write has failed or passed its deadline: a message cut
  // off half-way cannot be continued, so nothing more is written.
  bool writesBroken = false;  // under writeMu
  std::jthread frameWriter;   // under writeMu
  fileRecv files;

  // A reply runs without a deadline; its result is not looked at.
  void reply(const std::string& text) {
    std::lock_guard lk(writeMu);
    if (writesBroken) return;
    if (!conn.writeText(text)) writesBroken = true;
  }

  // The frame deadline is kept here rather than by the connection, whose
  // own deadline would end reading too: a frame that is not out within
  // 800 ms counts as failed and ends all writing, while the bytes already
  // handed over drain or fail in the background and reading goes on.
  void writeFrame(std::string_view frame) {
    std::lock_guard lk(writeMu);
    if (writesBroken) return;
    if (frameWriter.joinable()) frameWriter.join();  // finished: writes were not broken
    struct job {
      std::string bytes;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false, ok = false;
    };
    // The writer owns its copy, since the capture buffer is reused next tick.
    auto j = std::make_shared<job>();
    j->bytes.assign(frame);
    frameWriter = std::jthread([this, j] {
      const bool ok = conn.writeBinary(j->bytes).ok();
      std::lock_guard jl(j->mu);
      j->done = true;
      j->ok = ok;
      j->cv.notify_all();
    });
    std::unique_lock jl(j->mu);
    if (!j->cv.wait_for(jl, kFrameWriteDeadline, [&] { return j->done; }) || !j->ok) {
      writesBroken = true;
    }
  }

  void captureOnce() {
    struct clearFlag {
      std::atomic<bool>& f;
      ~clearFlag() { f.store(false); }
    } clear{capturing};
    auto frame = hooks.captureFrame ? hooks.captureFrame()
                                    : Result<std::string_view>(makeError("no capture"));
    if (!frame || frame->empty()) return;
    writeFrame(*frame);
  }

  void readLoop() {
    for (;;) {
      auto m = conn.read();
      if (!m) break;
      const wire::HostMessage msg = wire::sortHostMessage(m->binary, m->data);
      switch (msg.kind) {
        case wire::HostMsg::Chunk:
          if (auto st = files.writeChunk(msg.chunkID, msg.chunkData); !st) {
            reply(wire::fileError(wire::hexLower(msg.chunkID), st.error().text));
            files.closeQuiet();
          }
          break;
        case wire::HostMsg::SessionReady:
          streaming.store(true);
          break;
        case wire::HostMsg::PeerLeft:
          streaming.store(false);
          files.closeQuiet();
          break;
        case wire::HostMsg::Input:
          if (hooks.applyInput) hooks.applyInput(msg.input);
          break;
        case wire::HostMsg::FileStart:
          if (auto st = files.start(msg.transferID, msg.name, msg.size); !st) {
            reply(wire::fileError(msg.transferID, st.error().text));
          }
          break;
        case wire::HostMsg::FileEnd:
          if (auto path = files.finish(msg.transferID); !path) {
            reply(wire::fileError(msg.transferID, path.error().text));
          } else {
            reply(wire::fileAck(msg.transferID, *path));
            diagLine("dosya alındı: " + *path);
          }
          break;
        case wire::HostMsg::Drop:
          break;
      }
    }
    files.closeQuiet();
  }
};

// Every session task of the process, so none outlives the process's end:
// finished ones are joined at the next start, the rest when the process ends.
class hostRegistry {
 public:
  ~hostRegistry() {
    std::vector<task> all;
    {
      std::lock_guard lk(mu_);
      current_.reset();
      all = std::move(tasks_);
    }
    for (auto& t : all) {
      t.sig->give();
      t.dial->cancel();  // the process is ending: do not wait out a handshake
    }
  }  // all joined here

  void start(const config& cfg, const std::string& publicID) {
    std::vector<task> finished;
    {
      std::lock_guard lk(mu_);  // the session lock
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
      if (current_) current_->give();
      task t;
      t.sig = std::make_shared<cancelSignal>();
      t.dial = std::make_shared<wsDialCancel>();
      t.done = std::make_shared<std::atomic<bool>>(false);
      current_ = t.sig;
      t.th = std::jthread([sig = t.sig, dial = t.dial, done = t.done, cfg, publicID] {
        {
          hostHooks hooks = makeHooks();
          Status st = runHostStream(*sig, publicID, cfg, hooks, dial.get());
          if (!st && !sig->given()) diagLine("host stream: " + st.error().text);
        }
        done->store(true);
      });
      tasks_.push_back(std::move(t));
    }
  }  // finished tasks joined outside the lock

  void stop() {
    std::lock_guard lk(mu_);
    if (current_) {
      current_->give();
      current_.reset();
    }
  }

  bool allEnded() {
    std::lock_guard lk(mu_);
    for (auto& t : tasks_) {
      if (!t.done->load()) return false;
    }
    return true;
  }

 private:
  struct task {
    std::shared_ptr<cancelSignal> sig;
    std::shared_ptr<wsDialCancel> dial;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread th;
  };
  std::mutex mu_;
  std::shared_ptr<cancelSignal> current_;  // the cancel action
  std::vector<task> tasks_;
};

hostRegistry& registry() {
  static hostRegistry r;
  return r;
}

}  // namespace

hostHooks defaultHostHooks() {
  std::shared_ptr<screenSource> screen = newX11ScreenSource();
  auto capturer =
      std::make_shared<jpegCapturer>(*screen, std::string(1, static_cast<char>(wire::kFrameKind)));
  std::shared_ptr<inputSink> sink = newX11InputSink();
  hostHooks h;
  h.captureFrame = [screen, capturer]() -> Result<std::string_view> {
    captureResult r = capturer->captureJPEG(kHostMaxWidth, kHostQuality);
    if (r.err) return *r.err;
    if (r.jpeg.empty()) return std::string_view{};
    return r.message;
  };
  h.applyInput = [sink](const wire::InputEvent& e) {
    applyInput(*sink, e.kind, e.button, e.keyCode, e.down, e.nx, e.ny, e.wheelX, e.wheelY);
  };
  return h;
}

void setHostHooksFactory(std::function<hostHooks()> factory) {
  std::lock_guard lk(factoryMu);
  hooksFactory = std::move(factory);
}

Status runHostStream(const cancelSignal& sig, const std::string& publicIDDigits, const config& cfg,
                     hostHooks& hooks, const wsDialCancel* dialCancel) {
  // Not tied to the signal: a stopped session still waits out its dial.
  auto dialed = wsConn::dial(cfg.WSURL, dialCancel);
  if (!dialed) return dialed.error();
  std::unique_ptr<wsConn> conn = std::move(dialed.value());

  std::jthread closer([&](std::stop_token st) {
    if (sig.wait(st)) conn->close();
  });
  struct closeOnExit {
    wsConn& c;
    ~closeOnExit() { c.close(); }
  };

  if (auto st = conn->writeText(wire::hostWait(publicIDDigits)); !st) {
    closeOnExit close{*conn};
    return st.error();
  }

  session s(*conn, hooks);
  std::jthread reader([&] { s.readLoop(); });
  std::jthread capture;
  {
    // Declared last: closing the connection comes before joining the reader
    // and the capture task, which then fail and end.
    closeOnExit close{*conn};
    auto next = std::chrono::steady_clock::now() + kHostTick;
    for (;;) {
      if (sig.waitUntil(next)) break;
      const auto now = std::chrono::steady_clock::now();
      next += kHostTick;
      if (next <= now) next = now + kHostTick;  // a late wake-up does not bunch ticks
      if (!s.streaming.load()) continue;
      if (s.capturing.exchange(true)) continue;  // skipped, not kept for later
      if (capture.joinable()) capture.join();    // already done: the flag was clear
      capture = std::jthread([&s] { s.captureOnce(); });
    }
  }
  capture = std::jthread();  // joins
  reader = std::jthread();
  return cancelSignal::error();
}

void startHostStreamAsync(const config& cfg, const std::string& publicIDDigits) {
  registry().start(cfg, publicIDDigits);
}

void stopHostStreamAsync() { registry().stop(); }

bool waitHostStreamsEnded(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!registry().allEnded()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace nv
