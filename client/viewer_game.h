// viewerGame: one viewer session's state, shared by the game-loop thread,
// the receive task, the heartbeat tasks and the file-send task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "file_send.h"
#include "game_loop.h"
#include "result.h"
#include "ws_conn.h"

namespace nv {

inline constexpr std::string_view kViewerTitle = "Norvanta Remote — Uzak Masaüstü";
inline constexpr std::string_view kViewerHelpLine =
    "Norvanta Remote — ESC/X çıkış (onaylı) · Ctrl+O dosya";
inline constexpr std::string_view kCloseQuestion =
    "Uzaktan masaüstünden kopuyorsunuz.\n\nBağlantıyı kesmek istediğinize emin misiniz?";
inline constexpr std::string_view kStatusConnecting = "bağlanıyor...";
inline constexpr std::string_view kStatusReady = "oturum hazır — ekran bekleniyor · Ctrl+O dosya";
inline constexpr std::string_view kStatusPeerLeft = "host ayrıldı";
inline constexpr std::string_view kStatusLost = "bağlantı koptu";
inline constexpr std::string_view kHeartbeatPrefix = "heartbeat: ";
inline constexpr std::chrono::seconds kHeartbeatEvery{5};

// "canlı · %d KB · Ctrl+O dosya · ESC çıkış"
std::string liveStatus(int frameKB);

// The relay connection as the viewer uses it; writes are serialised by the
// viewer's write lock, reads come from the receive task alone.
class viewerConn {
 public:
  virtual ~viewerConn() = default;
  virtual Result<wsMessage> read() = 0;
  virtual Status writeText(std::string_view text) = 0;
  virtual Status writeBinary(std::string_view bytes) = 0;
  virtual void close() = 0;
};

// The outside facilities the session uses besides its connection. The
// program fills them with the real ones (viewer_stream.cpp).
struct viewerHooks {
  std::function<bool(const std::string& text, unsigned icon, unsigned defButton)> askYesNo;
  std::function<void(const std::string& title)> applyChrome;
  std::function<void(const fileSendTarget& target)> sendFile;
  // Closes a file picker that sendFile may have open, so its task can end.
  std::function<void()> cancelPick;
  // POST "/v1/session/heartbeat" with this body to the API base.
  std::function<Status(const std::string& apiBase, const nlohmann::json& body)> heartbeat;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Decodes a whole message as one JPEG; nullopt when it is not one (or is
// too large to be a screen).
std::optional<gl::picture> decodeJPEG(std::string_view bytes);

class viewerGame : public gl::game {
 public:
  viewerGame(std::unique_ptr<viewerConn> conn, config cfg, std::string session, std::string instID,
             viewerHooks hooks);
  // Ends the session's tasks: see finish().
  ~viewerGame() override;
  viewerGame(const viewerGame&) = delete;
  viewerGame& operator=(const viewerGame&) = delete;

  // Starts the receive task (once).
  void startReceive();
  // Closes the connection and waits for every task of the session.
  void finish();

  void setStatus(const std::string& text);
  Status sendJSON(std::string_view text);
  Status sendBinary(std::string_view bytes);
  bool requestClose();

  void forwardKeys(const gl::inputState& in);
  void forwardMouse(const gl::inputState& in);
  void forwardWheel(const gl::inputState& in);

  std::pair<int, int> Layout(int outsideWidth, int outsideHeight) override;
  gl::updateResult Update(const gl::inputState& in, gl::gpu& g) override;
  void Draw(gl::screen& s) override;
  bool drawNeeded() override;

  // One received message, as the receive task handles it.
  void handleMessage(const wsMessage& m);
  // What the receive task does when reading fails.
  void connectionLost();

  // Snapshots for tests and the bench.
  std::string status() const;
  bool ended() const;
  bool hasTexture() const;
  std::atomic<bool>& sending() { return sending_; }

 private:
  void receiveLoop();
  void startHeartbeat();
  void startFileSend();

  // The session's fields, in the order of the design.
  mutable std::mutex mu_;
  std::mutex writeMu_;
  std::shared_ptr<gl::texture> tex_;
  std::optional<gl::picture> pending_;
  int frameKB_ = 0;
  std::unique_ptr<viewerConn> conn_;
  int w_ = 0, h_ = 0;
  std::string status_;
  // What the last Draw showed, to tell whether another one is needed.
  uint64_t texSerial_ = 0, drawnTexSerial_ = ~uint64_t{0};
  std::string drawnStatus_;
  int drawnW_ = -1, drawnH_ = -1;
  bool ended_ = false;
  const config cfg_;
  const std::string session_;
  const std::string instID_;
  std::chrono::steady_clock::time_point lastBeat_;
  std::atomic<bool> sending_{false};
  std::once_flag chromeOnce_;

  viewerHooks hooks_;

  // Tasks, all joined by finish().
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::jthread receiveTask_;
  std::vector<task> heartbeatTasks_;
  std::optional<task> fileTask_;
  bool finished_ = false;
};

}  // namespace nv
