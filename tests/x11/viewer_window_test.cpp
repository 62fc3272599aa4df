// The real viewer process (norvanta-remote --viewer) on its own X server,
// joined through the real norvanta-service to a host end made of wsConn.
// The API calls of the viewer pass through a recorder on their way to the
// same service, so the heartbeat and the session end can be checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <turbojpeg.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "config.h"
#include "ids.h"
#include "server/tests/service_util.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/service_fixture.h"
#include "support/tempdir.h"
#include "support/x_look.h"
#include "support/xvfb.h"
#include "wire.h"
#include "ws_conn.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nvtest::near;
using nvtest::rgb;
using nvtest::xclient;
using Window = nvtest::xwindow;

// Left half one colour, right half another.
std::string twoColourJPEG(int w, int h, rgb left, rgb right) {
  // Three bytes per pixel; the product is taken in size_t so w * h * 3 is not computed in int.
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Columns before w / 2 take the left colour: with w = 640, columns 0 to 319 are left and 320
      // to 639 right.
      const rgb& c = x < w / 2 ? left : right;
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(c.r);
      p[1] = static_cast<unsigned char>(c.g);
      p[2] = static_cast<unsigned char>(c.b);
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means rows of w * 3 bytes; turbojpeg allocates out, which is copied into the
  // string and then freed with tjFree.
  tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return s;
}

// The host end of the session: reads everything the relay passes on.
class hostEnd {
 public:
  // The reader thread stores every message in got_ under mu_ until read returns nothing, then sets
  // ended_; ofType, waitCount and clear share that list.
  explicit hostEnd(std::unique_ptr<nv::wsConn> c) : conn_(std::move(c)) {
    reader_ = std::jthread([this] {
      for (;;) {
        auto m = conn_->read();
        // The lock is taken only after read returns, so a blocking read never holds mu_ against
        // ofType or clear.
        std::lock_guard lk(mu_);
        if (!m) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        got_.push_back(std::move(*m));
        cv_.notify_all();
      }
    });
  }
  // The connection is closed before the join so the reader's pending read can end and the thread
  // can finish.
  ~hostEnd() {
    conn_->close();
    reader_.join();
  }
  nv::wsConn& conn() { return *conn_; }

  // Text messages of this type received so far, parsed.
  std::vector<json> ofType(const std::string& type) {
    // Binary messages (frames) are skipped; parsing without exceptions turns bad text into a
    // discarded value that is not an object, so it is skipped too.
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& m : got_) {
      if (m.binary) continue;
      auto j = json::parse(m.data, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) out.push_back(j);
    }
    return out;
  }
  // Polls ofType until at least n messages of the type have arrived, or t passes.
  bool waitCount(const std::string& type, size_t n, std::chrono::milliseconds t = 10s) {
    return nvtest::waitUntil([&] { return ofType(type).size() >= n; }, t);
  }
  // Lets a test step count only the messages that arrive after it.
  void clear() {
    std::lock_guard lk(mu_);
    got_.clear();
  }

 private:
  std::unique_ptr<nv::wsConn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nv::wsMessage> got_;
  bool ended_ = false;
  std::jthread reader_;
};

class ViewerWindow : public ::testing::Test {
 protected:
  // Order matters: the service comes first, then the recorder in front of it, the two
  // installations, the host sharing and waiting, the viewer's connect, and only then the viewer
  // process, whose config points at the recorder.
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty());
    svcOpt_.stderrFile = (home_ / "service.log").string();
    svc_ = std::make_unique<nvtest::Service>(svcOpt_);
    ASSERT_TRUE(svc_->up());
    const std::string api = svc_->apiBase();
    // The viewer's API calls: recorded, then answered by the real service.
    recorder_ = std::make_unique<nvtest::HttpServer>([this](const nvtest::HttpReq& r) {
      std::string req = r.method + " " + r.target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
      // Each recorded request is replayed as raw HTTP/1.1 to the real service and its reply handed
      // back to the viewer.
      std::string raw = svctest::rawHTTP(svc_->port(), req);
      nvtest::HttpResp resp;
      auto eol = raw.find("\r\n");
      auto bodyAt = raw.find("\r\n\r\n");
      resp.statusLine = raw.substr(0, eol);
      // The status is read from bytes 9 to 11 of the status line: "HTTP/1.1 404 Not Found" gives
      // 404; a reply without any CRLF gives 502.
      resp.status = eol == std::string::npos ? 502 : std::atoi(raw.substr(9, 3).c_str());
      resp.body = bodyAt == std::string::npos ? "" : raw.substr(bodyAt + 4);
      // The reply always goes back as JSON, whatever type the service sent.
      resp.headers.push_back({"Content-Type", "application/json"});
      return resp;
    });

    hostInst_ = svctest::registerInstallation(api, "host-pc");
    viewerInst_ = svctest::registerInstallation(api, "viewer-pc");
    auto share = svctest::startSharing(api, hostInst_);
    ASSERT_TRUE(share) << share.error().text;
    host_ = std::make_unique<hostEnd>(svctest::dial(svc_->wsURL()));
    ASSERT_TRUE(host_->conn().writeText(nv::wire::hostWait(nv::onlyDigits(share->publicID))));
    // Gives the service time to take the host's wait before the viewer's connect asks for that
    // host.
    std::this_thread::sleep_for(100ms);
    auto c = svctest::connect(api, viewerInst_, share->publicID, share->password);
    ASSERT_TRUE(c) << c.error().text;
    session_ = c->sessionID;

    for (const char* d : {"cfg/NorvantaRemote", "data", "cache", "run"}) {
      std::filesystem::create_directories(home_ / d);
    }
    // The runtime directory is made owner-only, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    nv::config cfg;
    cfg.InstallationID = viewerInst_;
    // Only the API calls go through the recorder; the WebSocket goes straight to the service.
    cfg.APIBase = recorder_->base() + "/api";
    cfg.WSURL = svc_->wsURL();
    auto file = nv::encodeConfig(cfg);
    ASSERT_TRUE(file);
    nvtest::writeFile(home_ / "cfg/NorvantaRemote/config.json", *file);

    nvtest::ProcessOptions o;
    o.env = env();
    o.stderrFile = (home_ / "viewer.log").string();
    // An empty third argument: the Installation ID comes from the settings.
    viewer_ = std::make_unique<nvtest::Process>(
        std::vector<std::string>{"dbus-run-session", "--", nvtest::binPath("norvanta-remote"),
                                 "--viewer", session_, ""},
        o);
    // The host end hears session_ready only once the viewer has joined, so this also waits for the
    // viewer to start.
    ASSERT_TRUE(host_->waitCount("session_ready", 1, 20s)) << log("viewer.log");
    xc_ = std::make_unique<xclient>(x_.display());
    ASSERT_TRUE(xc_->ok());
    auto w = xc_->viewerWindow();
    ASSERT_TRUE(w) << log("viewer.log");
    win_ = *w;
  }

  void TearDown() override {
    // Tests that end the viewer themselves leave nothing to kill; any other viewer is killed
    // outright.
    if (viewer_ && viewer_->running()) viewer_->signal(SIGKILL);
  }

  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", x_.display()},
            {"HOME", home_.path().string()},
            {"XDG_CONFIG_HOME", (home_ / "cfg").string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"LANG", "C.UTF-8"},
            {"NO_AT_BRIDGE", "1"},
            {"SDL_RENDER_DRIVER", "software"}};
  }

  std::string log(const std::string& name) { return nvtest::readFile(home_ / name); }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    nvtest::ProcessOptions o;
    o.env = env();
    nvtest::Process p(args, o);
    // An ASSERT failing here returns only from this helper; the calling test carries on, with the
    // failure recorded.
    ASSERT_EQ(p.wait(10s), 0) << args[1];
  }

  std::vector<nvtest::HttpReq> apiCalls(const std::string& target) {
    std::vector<nvtest::HttpReq> out;
    for (auto& r : recorder_->requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  // Input messages that reached the host, in order.
  std::vector<json> inputs() { return host_->ofType("input"); }

  void sendFrame(const std::string& jpeg) {
    ASSERT_TRUE(host_->conn().writeBinary(nv::wire::frameMessage(jpeg)));
  }

  // Waits until the viewer window shows a picture for which pred holds.
  std::optional<xclient::image> waitShown(const std::function<bool(const xclient::image&)>& pred) {
    // The last grab is returned even when pred never held, so the caller can check or print it.
    std::optional<xclient::image> last;
    nvtest::waitUntil(
        [&] {
          last = xc_->grab(win_);
          return last && pred(*last);
        },
        10s, 100ms);
    return last;
  }

  // Clicks the "Evet" button of the message box: the leftmost of the two
  // button faces, found by their colour.
  void clickYes(Window dialog) {
    auto img = xc_->grab(dialog);
    ASSERT_TRUE(img);
    auto yes = nvtest::yesButton(*img);
    ASSERT_TRUE(yes) << "no button faces in the box";
    const auto [cx, cy] = *yes;
    xdotool({"mousemove", "--sync", std::to_string(cx), std::to_string(cy)});
    xdotool({"click", "1"});
  }

  void answerNoWithKey(const std::string& key) {
    auto d = xc_->dialog();
    ASSERT_TRUE(d) << "no question asked";
    std::ostringstream id;
    id << *d;
    xdotool({"windowfocus", "--sync", id.str()});
    xdotool({"key", key});
    // Waits for the dialog window to disappear, so later steps do not race with the box.
    ASSERT_TRUE(nvtest::waitUntil([&] { return !xc_->exists(*d); }, 10s));
  }

  std::string winID() const { return std::to_string(win_); }

  // Exactly one end call, with reason viewer_exit, must have passed through the recorder.
  void expectSessionEndCall() {
    auto ends = apiCalls("/api/v1/session/end");
    ASSERT_EQ(ends.size(), 1u);
    json body = json::parse(ends[0].body);
    EXPECT_EQ(body, (json{{"session_id", session_},
                          {"installation_id", viewerInst_},
                          {"reason", "viewer_exit"}}));
  }

  nvtest::TempDir home_;
  nvtest::Xvfb x_{1400, 900};
  nvtest::ServiceOptions svcOpt_;
  std::unique_ptr<nvtest::Service> svc_;
  std::unique_ptr<nvtest::HttpServer> recorder_;
  std::string hostInst_, viewerInst_, session_;
  std::unique_ptr<hostEnd> host_;
  std::unique_ptr<nvtest::Process> viewer_;
  std::unique_ptr<xclient> xc_;
  Window win_ = 0;
};

TEST_F(ViewerWindow, ShowsFramesForwardsInputAndClosesAfterYes) {
  // Window frame colours: what X11 offers.
  EXPECT_TRUE(nvtest::waitUntil(
      [&] { return xc_->property(win_, "_GTK_THEME_VARIANT", "UTF8_STRING") == "dark"; }, 5s));

  const rgb red{220, 30, 40}, blue{30, 60, 220};
  sendFrame(twoColourJPEG(640, 360, red, blue));
  auto img = waitShown([&](const xclient::image& i) {
    // A 640x360 frame is checked in a 1280x720 window image: x 600 lies in the red half and x 680
    // in the blue one.
    return i.w == 1280 && i.h == 720 && near(i.at(600, 400), red) && near(i.at(680, 400), blue);
  });
  ASSERT_TRUE(img);
  ASSERT_EQ(img->w, 1280);
  ASSERT_EQ(img->h, 720);
  // Stretched to the window less 6 pixels a side: the halves meet at x = 640.
  EXPECT_TRUE(near(img->at(636, 400), red));
  EXPECT_TRUE(near(img->at(644, 400), blue));
  EXPECT_TRUE(near(img->at(6, 400), red));
  EXPECT_TRUE(near(img->at(1273, 400), blue));
  // Likewise rows 6 to 713 are picture, so row 713 is its last.
  EXPECT_TRUE(near(img->at(900, 713), blue)) << img->at(900, 713);  // the last row is picture
  // The orange outline (outer 4 pixels), then the background band.
  for (int x : {0, 3, 1276, 1279}) EXPECT_TRUE(near(img->at(x, 400), {255, 152, 0}, 2)) << x;
  // Columns 0 to 3 are the outline and 4 and 5 the background band; rows follow the same widths at
  // the top and bottom.
  for (int x : {4, 5, 1274, 1275}) EXPECT_TRUE(near(img->at(x, 400), {8, 18, 32}, 2)) << x;
  for (int y : {0, 3, 716, 719}) EXPECT_TRUE(near(img->at(900, y), {255, 152, 0}, 2)) << y;
  for (int y : {4, 5, 714, 715}) EXPECT_TRUE(near(img->at(900, y), {8, 18, 32}, 2)) << y;
  // The two text lines, white on the picture.
  int white1 = 0, white2 = 0;
  // Counts near-white pixels in rows 4 to 39 and columns 6 to 599: rows above 18 count for the
  // first text line, the rest for the second.
  for (int y = 4; y < 40; ++y) {
    for (int x = 6; x < 600; ++x) {
      auto c = img->at(x, y);
      if (c.r > 230 && c.g > 230 && c.b > 230) (y < 18 ? white1 : white2)++;
    }
  }
  EXPECT_GT(white1, 100);
  EXPECT_GT(white2, 50);

  // A newer frame replaces the picture.
  sendFrame(twoColourJPEG(320, 180, blue, red));
  // The second frame swaps the halves, so x 600 turning blue shows the picture was replaced.
  ASSERT_TRUE(waitShown([&](const xclient::image& i) { return near(i.at(600, 400), blue); }));

  // Input on the window arrives at the host end.
  xdotool({"mousemove", "--window", winID(), "640",
           "360"});  // no --sync: the pointer may be there already
  xdotool({"windowfocus", "--sync", winID()});
  // Cleared after moving and focusing, so only the click's messages are counted.
  host_->clear();
  xdotool({"click", "1"});
  // 640 and 360 in the 1280x720 window give nx and ny 0.5 for both messages.
  ASSERT_TRUE(host_->waitCount("input", 2)) << log("viewer.log");
  auto in = inputs();
  EXPECT_EQ(
      in[0],
      (json{
          {"type", "input"}, {"kind", "mousedown"}, {"nx", 0.5}, {"ny", 0.5}, {"button", "left"}}));
  EXPECT_EQ(
      in[1],
      (json{{"type", "input"}, {"kind", "mouseup"}, {"nx", 0.5}, {"ny", 0.5}, {"button", "left"}}));

  host_->clear();
  xdotool({"key", "a"});
  xdotool({"key", "KP_Home"});  // the Numpad7 key with NumLock off
  xdotool({"keydown", "Shift_L"});
  xdotool({"keyup", "Shift_L"});
  xdotool({"key", "F13"});  // never sent
  xdotool({"key", "b"});
  // Four keys that are sent, each down and up, make 8; a message for F13 would shift every later
  // entry.
  ASSERT_TRUE(host_->waitCount("input", 8));
  std::vector<std::pair<int, bool>> keys;
  for (const auto& j : inputs()) keys.emplace_back(j["key_code"].get<int>(), j["down"].get<bool>());
  std::vector<std::pair<int, bool>> wantKeys = {{65, true}, {65, false}, {55, true}, {55, false},
                                                {16, true}, {16, false}, {66, true}, {66, false}};
  EXPECT_EQ(keys, wantKeys);

  host_->clear();
  xdotool({"click", "5"});  // one notch towards the user
  xdotool({"click", "6"});  // a tilt to the left
  ASSERT_TRUE(host_->waitCount("input", 2));
  in = inputs();
  // Button 5 becomes wheel_y -1 and button 6 wheel_x 1, with the pointer still at the window's
  // centre.
  EXPECT_EQ(in[0], (json{{"type", "input"},
                         {"kind", "wheel"},
                         {"nx", 0.5},
                         {"ny", 0.5},
                         {"wheel_x", 0},
                         {"wheel_y", -1}}));
  EXPECT_EQ(in[1]["wheel_x"], 1);
  EXPECT_EQ(in[1]["wheel_y"], 0);

  // A right-button drag: down, moves while held, up.
  host_->clear();
  xdotool({"mousedown", "3"});
  xdotool({"mousemove", "--window", winID(), "--sync", "320", "180"});
  std::this_thread::sleep_for(200ms);
  xdotool({"mouseup", "3"});
  ASSERT_TRUE(nvtest::waitUntil(
      [&] {
        auto v = inputs();
        return !v.empty() && v.back()["kind"] == "mouseup";
      },
      5s));
  in = inputs();
  EXPECT_EQ(in.front()["kind"], "mousedown");
  EXPECT_EQ(in.front()["button"], "right");
  // At least the mousedown, three moves and the mouseup.
  EXPECT_GE(in.size(), 5u) << "a move on every tick while held";
  // Every message between the first and the last is a move carrying the held right button.
  for (size_t i = 1; i + 1 < in.size(); ++i) {
    EXPECT_EQ(in[i]["kind"], "move");
    EXPECT_EQ(in[i]["button"], "right");
  }
  // The drag ends at 320 and 180, which is 0.25 of 1280 and of 720.
  EXPECT_EQ(in.back(), (json{{"type", "input"},
                             {"kind", "mouseup"},
                             {"nx", 0.25},
                             {"ny", 0.25},
                             {"button", "right"}}));

  // The first heartbeat, about 5 s after the start, accepted by the service.
  ASSERT_TRUE(
      nvtest::waitUntil([&] { return !apiCalls("/api/v1/session/heartbeat").empty(); }, 10s));
  EXPECT_EQ(json::parse(apiCalls("/api/v1/session/heartbeat")[0].body),
            (json{{"session_id", session_}, {"installation_id", viewerInst_}}));

  // Close button, "Hayır" (Return picks it): the window stays, nothing is sent.
  host_->clear();
  xc_->pressCloseButton(win_);
  answerNoWithKey("Return");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(viewer_->running());
  EXPECT_TRUE(xc_->exists(win_));
  // Answering No sends nothing: no viewer_close in the service log and no end call.
  EXPECT_EQ(log("service.log").find("viewer_close"), std::string::npos);
  EXPECT_TRUE(apiCalls("/api/v1/session/end").empty());

  // Close button, "Evet": meta goes out, the window closes, the session ends.
  xc_->pressCloseButton(win_);
  auto d = xc_->dialog();
  ASSERT_TRUE(d);
  // The box's window is grabbed again and its Yes face clicked by position.
  clickYes(*d);
  auto code = viewer_->wait(30s);
  ASSERT_TRUE(code.has_value()) << "the viewer did not end";
  EXPECT_EQ(*code, 0) << log("viewer.log");
  EXPECT_NE(log("service.log").find("meta event \"viewer_close\""), std::string::npos)
      << log("service.log");
  expectSessionEndCall();
  EXPECT_TRUE(host_->waitCount("peer_left", 1));
  // The list was cleared before the first close, so the close button clicks and both answers
  // produced no input at all.
  EXPECT_TRUE(inputs().empty()) << "neither the close button nor the answers reach the host";
}

TEST_F(ViewerWindow, EscapeAsksAndNeverReachesTheHostThenPeerLeftClosesWithoutAsking) {
  // Escape opens the question and Escape answers No; afterwards 'c' still reaches the host.
  xdotool({"mousemove", "--window", winID(), "--sync", "100", "100"});
  xdotool({"windowfocus", "--sync", winID()});
  xdotool({"key", "Escape"});
  answerNoWithKey("Escape");
  xdotool({"windowfocus", "--sync", winID()});
  xdotool({"key", "c"});
  ASSERT_TRUE(host_->waitCount("input", 2));
  // Every input the host got is the 'c' key, so Escape itself was never forwarded.
  for (const auto& j : inputs()) EXPECT_EQ(j["key_code"], 67) << j.dump();

  // The host goes: the viewer closes at once, with no question.
  host_->conn().close();
  auto code = viewer_->wait(15s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << log("viewer.log");
  EXPECT_FALSE(xc_->dialog(200ms).has_value());
  expectSessionEndCall();
}

TEST_F(ViewerWindow, SigtermEndsTheViewerCleanly) {
  // viewer_ is the dbus-run-session process, so the viewer's own pid is read from its window's
  // _NET_WM_PID.
  std::string pid = xc_->property(win_, "_NET_WM_PID", "CARDINAL");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(kill(std::stoi(pid), SIGTERM), 0);
  auto code = viewer_->wait(15s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << log("viewer.log");
  // A clean exit on SIGTERM with no box shown and the same single end call.
  EXPECT_FALSE(xc_->dialog(200ms).has_value()) << "no question on SIGTERM";
  expectSessionEndCall();
  EXPECT_TRUE(host_->waitCount("peer_left", 1));
}

}  // namespace
