/*
 * Runs one viewer session. It dials the relay, sends the join message, then hands the connection
 * to a viewerGame and drives that game with the window loop until the window closes. wsViewerConn
 * adapts wsConn to the viewerConn interface the game writes and reads through. programHooks wires
 * the game's outside facilities to the real dialogs, window chrome and heartbeat service call.
 */
#include "viewer_stream.h"

#include "msgbox.h"
#include "service_client.h"
#include "viewer_game.h"
#include "wire.h"
#include "ws_conn.h"

namespace nv {

namespace {

class wsViewerConn : public viewerConn {
 public:
  explicit wsViewerConn(std::unique_ptr<wsConn> c) : c_(std::move(c)) {}
  Result<wsMessage> read() override { return c_->read(); }
  Status writeText(std::string_view text) override { return c_->writeText(text); }
  Status writeBinary(std::string_view bytes) override { return c_->writeBinary(bytes); }
  void close() override { c_->close(); }

 private:
  std::unique_ptr<wsConn> c_;
};

viewerHooks programHooks() {
  viewerHooks h;
  h.askYesNo = messageBoxYesNo;
  h.applyChrome = applyViewerWindowChrome;
  h.sendFile = [](const fileSendTarget& t) { sendFileDialog(t); };
  h.cancelPick = cancelOpenFile;
  h.heartbeat = [](const std::string& apiBase, const nlohmann::json& body) {
    nlohmann::json reply;
    // The reply body is parsed into a local and discarded; only the status reaches the session.
    return apiPostObject(apiBase, "/v1/session/heartbeat", body, reply);
  };
  return h;
}

}  // namespace

Status runViewerStream(const config& cfg, const std::string& sessionID,
                       const std::string& installationID) {
  auto dialed = wsConn::dial(cfg.WSURL);
  if (!dialed) return dialed.error();
  std::unique_ptr<wsConn> conn = std::move(*dialed);
  // If the join cannot be written, the connection is closed here, because no viewerGame exists yet
  // to own and close it.
  if (Status st = conn->writeText(wire::viewerJoin(sessionID, installationID)); !st) {
    conn->close();
    return st.error();
  }

  viewerGame game(std::make_unique<wsViewerConn>(std::move(conn)), cfg, sessionID, installationID,
                  programHooks());
  // The receive task starts before the window opens, so messages that arrive while the window is
  // being created are already read.
  game.startReceive();

  gl::windowOptions win;
  win.title = std::string(kViewerTitle);
  win.width = 1280;
  win.height = 720;
  win.resizable = true;
  Status run = gl::runGame(game, win);
  // finish runs even when runGame failed, so every task is joined before game leaves scope. The
  // window loop's status is what the caller gets.
  game.finish();
  return run;
}

}  // namespace nv
