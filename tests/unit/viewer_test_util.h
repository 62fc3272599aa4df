// Shared pieces of the viewer tests: a relay connection that records what
// the viewer writes and hands it scripted messages, and JPEG pictures.
#pragma once

#include <turbojpeg.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "viewer_game.h"

namespace nvtest {

// Stands in for the relay connection: read() hands out messages queued by push() in order, and the
// write methods record what was sent. One mutex guards every field, so the test thread and the
// viewer's threads can use it together.
class recordingConn : public nv::viewerConn {
 public:
  nv::Result<nv::wsMessage> read() override {
    std::unique_lock lk(mu_);
    // Blocks until a message is queued or close() is called. Messages already queued are still
    // delivered after close; the error comes only once the queue is empty.
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (in_.empty()) return nv::makeError("use of closed network connection");
    nv::wsMessage m = std::move(in_.front());
    in_.pop_front();
    return m;
  }
  nv::Status writeText(std::string_view t) override {
    std::lock_guard lk(mu_);
    // With failWrites(true) a text write fails and is not recorded.
    if (failWrites_) return nv::makeError("write: broken pipe");
    texts_.emplace_back(t);
    return {};
  }
  nv::Status writeBinary(std::string_view b) override {
    std::lock_guard lk(mu_);
    binaries_.emplace_back(b);
    return {};
  }
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Wakes any read() blocked in its wait.
  void push(bool binary, std::string data) {
    std::lock_guard lk(mu_);
    in_.push_back(nv::wsMessage{binary, std::move(data)});
    cv_.notify_all();
  }
  // Returns a copy, so the caller can inspect it while the viewer keeps writing.
  std::vector<std::string> texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }
  void clearTexts() {
    std::lock_guard lk(mu_);
    texts_.clear();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void failWrites(bool f) {
    std::lock_guard lk(mu_);
    failWrites_ = f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nv::wsMessage> in_;
  std::vector<std::string> texts_, binaries_;
  bool closed_ = false;
  bool failWrites_ = false;
};

// A baseline JPEG of one colour.
inline std::string solidJPEG(int w, int h, unsigned char r, unsigned char g, unsigned char b,
                             int quality = 90) {
  // Tightly packed RGB, three bytes per pixel: a 4 by 2 picture takes 24 bytes.
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < px.size(); i += 3) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 tells TurboJPEG that rows are w*3 bytes apart; chroma is subsampled 4:2:0.
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
  // The compressed bytes are copied into the string before TurboJPEG's buffer is freed.
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return s;
}

}  // namespace nvtest
