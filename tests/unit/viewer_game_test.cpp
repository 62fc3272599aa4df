// viewerGame driven tick by tick without a window: a recording connection,
// canned answers for the Yes/No box, a clock of our own, and the software
// renderer for its images.
#include "viewer_game.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "msgbox.h"
#include "support/process.h"
#include "unit/viewer_test_util.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nv::Key;
using nv::gl::inputState;
using nv::gl::updateResult;

// Builds one viewerGame wired to test doubles. The connection records what the game writes, each
// hook answers from or records into a field here, and the game reads its time from clock, so tests
// move time by adding to it. The destructor body calls finish before any member is destroyed, so
// the game stops while the fields its hooks write still exist.
struct harness {
  // Borrowed view of the connection that game owns; it stays usable only while game is alive.
  nvtest::recordingConn* conn = nullptr;
  std::unique_ptr<nv::viewerGame> game;
  std::unique_ptr<nv::gl::offscreen> gpu;

  // Scripted world.
  std::vector<bool> answers;  // next answers of the Yes/No box
  // Text and the (icon, default) pair of each Yes/No question, in the order the game asked them.
  std::vector<std::string> questions;
  std::vector<std::pair<unsigned, unsigned>> questionFlags;
  std::vector<std::string> chromeTitles;
  // Atomics because tests poll these with waitUntil while sendFile may run on another thread.
  std::atomic<int> fileSends{0};
  std::atomic<std::atomic<bool>*> fileSendFlag{nullptr};
  // The heartbeat hook appends under beatMu, so readers take the same lock. beatResult is what
  // each heartbeat returns: a default Status unless a test sets an error.
  std::mutex beatMu;
  std::vector<std::pair<std::string, json>> beats;
  nv::Status beatResult;
  // A fixed start that nothing moves but the tests, which add durations to it.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point(100s);

  explicit harness(int w = 1280, int h = 720) {
    auto c = std::make_unique<nvtest::recordingConn>();
    conn = c.get();
    nv::config cfg;
    cfg.APIBase = "http://127.0.0.1:9/api";
    nv::viewerHooks hooks;
    // Answers are taken from the front; once the list runs out, every further question gets No.
    hooks.askYesNo = [this](const std::string& text, unsigned icon, unsigned def) {
      questions.push_back(text);
      questionFlags.emplace_back(icon, def);
      bool a = answers.empty() ? false : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return a;
    };
    hooks.applyChrome = [this](const std::string& t) { chromeTitles.push_back(t); };
    // Only records the call and the target's sending flag; no file is chosen or sent.
    hooks.sendFile = [this](const nv::fileSendTarget& t) {
      fileSendFlag = t.sending;
      ++fileSends;
    };
    hooks.heartbeat = [this](const std::string& base, const json& body) {
      std::lock_guard lk(beatMu);
      beats.emplace_back(base, body);
      return beatResult;
    };
    hooks.now = [this] { return clock; };
    game = std::make_unique<nv::viewerGame>(std::move(c), cfg, "sess-1", "inst-9", hooks);
    // Layout comes before the first tick so cursor positions are normalised against w by h and
    // drawing uses that size.
    game->Layout(w, h);
    // The offscreen surface has the layout's size, so pixel coordinates in the tests are window
    // coordinates.
    auto o = nv::gl::offscreen::make(w, h);
    EXPECT_TRUE(o);
    gpu = std::move(*o);
  }
  ~harness() {
    if (game) game->finish();
  }

  // One pass of the loop; the default input presses, holds and moves nothing.
  updateResult tick(const inputState& in = {}) { return game->Update(in, *gpu); }
  // Feeds a message as the receive side would: false marks text, true marks picture bytes.
  void text(const std::string& t) { game->handleMessage({false, t}); }
  void frame(const std::string& jpeg) { game->handleMessage({true, jpeg}); }
  // Draws before sampling, so the pixel reflects the current picture and status even when no draw
  // was needed.
  nv::gl::rgba drawnAt(int x, int y) {
    game->Draw(*gpu);
    return gpu->pixel(x, y);
  }
};

// Keys in keys are pressed this tick and also held; keys in held are only held, like a modifier
// kept down from an earlier tick.
inputState pressed(std::initializer_list<Key> keys, std::initializer_list<Key> held = {}) {
  inputState in;
  for (Key k : keys) {
    in.pressed.set(nv::keyIndex(k));
    in.held.set(nv::keyIndex(k));
  }
  for (Key k : held) in.held.set(nv::keyIndex(k));
  return in;
}

// The per-channel tolerance absorbs JPEG rounding; callers pass 0 for colours the viewer paints
// itself rather than decodes.
bool near(nv::gl::rgba a, int r, int g, int b, int tol = 12) {
  return std::abs(a.r - r) <= tol && std::abs(a.g - g) <= tol && std::abs(a.b - b) <= tol;
}

// Each row gets a fresh harness, so the status starts at its initial text and the row's message is
// the only one seen. Key names match in any case but type values must match exactly. An absent or
// null error shows as <nil> and other values as their JSON text, while a file_ack path that is not
// a string shows as empty.
TEST(ViewerStatus, EveryMessageOfTheRelay) {
  struct row {
    std::string msg;
    std::string status;  // empty: unchanged ("bağlanıyor...")
    // ends: whether the message must make ended() true; only peer_left does.
    bool ends = false;
  };
  const row rows[] = {
      {R"({"type":"session_ready"})", "oturum hazır — ekran bekleniyor · Ctrl+O dosya"},
      {"{\"type\":\"session_ready\"}\n  ", "oturum hazır — ekran bekleniyor · Ctrl+O dosya"},
      {R"({"type":"peer_left"})", "host ayrıldı", true},
      {R"({"type":"file_ack","transfer_id":"x","path":"/home/u/Desktop/a.txt"})",
       "dosya uzak PC'ye yazıldı: /home/u/Desktop/a.txt"},
      {R"({"type":"file_ack"})", "dosya uzak PC'ye yazıldı: "},
      {R"({"type":"file_ack","path":42})", "dosya uzak PC'ye yazıldı: "},
      {R"({"type":"file_error","error":"boyut aşıldı"})", "dosya hata: boyut aşıldı"},
      {R"({"type":"file_error"})", "dosya hata: <nil>"},
      {R"({"type":"file_error","error":null})", "dosya hata: <nil>"},
      {R"({"type":"error","error":"oturum bulunamadı"})", "hata: oturum bulunamadı"},
      {R"({"type":"error"})", "hata: <nil>"},
      {R"({"type":"error","error":true})", "hata: true"},
      {R"({"type":"error","error":42})", "hata: 42"},
      {R"({"type":"error","error":1.5})", "hata: 1.5"},
      {R"({"TYPE":"error","Error":"k"})", "hata: k"},  // keys match in any case
      {R"({"type":"Session_Ready"})", ""},             // type values do not
      {R"({"type":"input","kind":"key"})", ""},
      {R"({"type":"meta","event":"viewer_close"})", ""},
      {R"({"type":7})", ""},
      {"null", ""},
      {"[]", ""},
      {"{}", ""},
      {"not json", ""},
  };
  for (const auto& r : rows) {
    harness h;
    h.text(r.msg);
    EXPECT_EQ(h.game->status(), r.status.empty() ? "bağlanıyor..." : r.status) << r.msg;
    EXPECT_EQ(h.game->ended(), r.ends) << r.msg;
    EXPECT_TRUE(h.conn->texts().empty()) << "never answered: " << r.msg;
  }
}

// startReceive reads on its own thread, hence the waits. Closing the connection ends the session
// with its own status, replacing the last error text. The next tick then terminates without the
// close question, although Escape and the close button are both pressed.
TEST(ViewerStatus, LostConnectionEndsAndClosesAfterTheLastMessages) {
  harness h;
  h.game->startReceive();
  h.conn->push(false, R"({"type":"error","error":"x"})");
  ASSERT_TRUE(nvtest::waitUntil([&] { return h.game->status() == "hata: x"; }, 5s));
  EXPECT_FALSE(h.game->ended());
  h.conn->close();
  ASSERT_TRUE(nvtest::waitUntil([&] { return h.game->ended(); }, 5s));
  EXPECT_EQ(h.game->status(), "bağlantı koptu");
  // The next tick ends the loop without asking anything.
  inputState in = pressed({Key::Escape});
  in.closing = true;
  EXPECT_EQ(h.tick(in), updateResult::terminate);
  EXPECT_TRUE(h.questions.empty());
}

// After peer_left the tick terminates before anything else runs: no chrome, no question, no
// decoding of the waiting picture, nothing forwarded.
TEST(ViewerUpdate, EndedIsCheckedBeforeAnythingElse) {
  harness h;
  h.text(R"({"type":"peer_left"})");
  h.frame(nvtest::solidJPEG(16, 16, 255, 0, 0));
  inputState in = pressed({Key::Escape, Key::A});
  in.closing = true;
  EXPECT_EQ(h.tick(in), updateResult::terminate);
  EXPECT_TRUE(h.chromeTitles.empty()) << "chrome comes after the ended check";
  EXPECT_TRUE(h.questions.empty());
  EXPECT_FALSE(h.game->hasTexture());
  EXPECT_TRUE(h.conn->texts().empty());
  EXPECT_EQ(h.game->status(), "host ayrıldı");
}

// applyChrome runs once, on the first tick, however many ticks follow.
TEST(ViewerUpdate, ChromeOnTheFirstTickOnly) {
  harness h;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.tick(), updateResult::none);
  ASSERT_EQ(h.chromeTitles.size(), 1u);
  EXPECT_EQ(h.chromeTitles[0], "Norvanta Remote — Uzak Masaüstü");
}

// Two pictures arrive before one tick; only the later one is decoded and shown, and the live
// status gives its size as size / 1024 in whole KB. The size check keeps the status meaningful:
// with equal KB counts it could not tell which picture won.
TEST(ViewerUpdate, NewestPictureWinsWithItsOwnSize) {
  harness h(200, 100);
  std::string red = nvtest::solidJPEG(32, 32, 255, 0, 0, 50);
  std::string green = nvtest::solidJPEG(640, 360, 0, 255, 0, 100);
  ASSERT_NE(red.size() / 1024, green.size() / 1024);
  h.frame(red);
  h.frame(green);
  h.tick();
  EXPECT_EQ(h.game->status(),
            "canlı · " + std::to_string(green.size() / 1024) + " KB · Ctrl+O dosya · ESC çıkış");
  EXPECT_TRUE(near(h.drawnAt(100, 60), 0, 255, 0));
  // Nothing new: the picture and the text stay.
  h.game->setStatus("x");
  h.tick();
  EXPECT_EQ(h.game->status(), "x");
  EXPECT_TRUE(near(h.drawnAt(100, 60), 0, 255, 0));
}

TEST(ViewerDraw, NeededOnlyWhenThePictureTextOrSizeChanged) {
  harness h(200, 100);
  EXPECT_TRUE(h.game->drawNeeded()) << "nothing drawn yet";
  h.game->Draw(*h.gpu);
  EXPECT_FALSE(h.game->drawNeeded());
  h.tick();  // a tick with nothing new
  EXPECT_FALSE(h.game->drawNeeded());

  h.frame(nvtest::solidJPEG(32, 32, 255, 0, 0, 50));
  h.tick();
  EXPECT_TRUE(h.game->drawNeeded()) << "a new picture";
  h.game->Draw(*h.gpu);
  // The same bytes again are still a new picture (the screen may have gone
  // back to what it was).
  h.frame(nvtest::solidJPEG(32, 32, 255, 0, 0, 50));
  h.tick();
  EXPECT_TRUE(h.game->drawNeeded());
  h.game->Draw(*h.gpu);

  h.game->setStatus("dosya gönderiliyor");
  EXPECT_TRUE(h.game->drawNeeded()) << "a new text";
  h.game->Draw(*h.gpu);
  // A layout to a new width needs a draw; the same size again, at 307, does not.
  h.game->Layout(300, 100);
  EXPECT_TRUE(h.game->drawNeeded()) << "a new size";
  h.game->Draw(*h.gpu);
  h.game->Layout(300, 100);
  EXPECT_FALSE(h.game->drawNeeded());
}

// Each bad input must leave the last good blue picture on screen and the status unchanged. The
// status is reset to the live text each round, so a change caused by any single input is caught.
TEST(ViewerUpdate, NotAJPEGChangesNothing) {
  harness h(200, 100);
  h.frame(nvtest::solidJPEG(8, 8, 0, 0, 255));
  h.tick();
  const std::string live = h.game->status();
  std::string truncated = nvtest::solidJPEG(64, 64, 255, 0, 0);
  truncated.resize(truncated.size() / 2);
  // Four bytes, plain text, no bytes at all, and a JPEG cut to half its length.
  for (const std::string& bad :
       {std::string("\x01\xff\xd8\xff", 4), std::string("hello"), std::string(), truncated}) {
    h.frame(bad);
    h.game->setStatus(live);
    h.tick();
    EXPECT_EQ(h.game->status(), live);
    EXPECT_TRUE(near(h.drawnAt(100, 60), 0, 0, 255));
  }
  // The kind byte is not stripped by the viewer: a frame message as the host
  // writes it is not a picture.
  h.frame(nv::wire::frameMessage(nvtest::solidJPEG(8, 8, 255, 0, 0)));
  h.tick();
  EXPECT_TRUE(near(h.drawnAt(100, 60), 0, 0, 255));
}

// While sending() is true a new picture is still shown but the status keeps the send progress
// text; once it is false the next picture brings back the live status.
TEST(ViewerUpdate, PictureDuringAFileSendKeepsTheStatus) {
  harness h(200, 100);
  h.game->sending() = true;
  h.game->setStatus("dosya gönderiliyor… 50% · a.bin");
  h.frame(nvtest::solidJPEG(8, 8, 255, 0, 0));
  h.tick();
  EXPECT_EQ(h.game->status(), "dosya gönderiliyor… 50% · a.bin");
  EXPECT_TRUE(near(h.drawnAt(100, 60), 255, 0, 0));
  h.game->sending() = false;
  h.frame(nvtest::solidJPEG(8, 8, 255, 0, 0));
  h.tick();
  EXPECT_EQ(h.game->status().rfind("canlı · ", 0), 0u);
}

// The close button and Escape each ask their own question in the same tick, both with the same
// text. Two No answers leave the session running and send nothing.
TEST(ViewerClose, CloseButtonThenEscapeBothAskInOneTick) {
  harness h;
  h.answers = {false, false};
  inputState in = pressed({Key::Escape});
  in.closing = true;
  EXPECT_EQ(h.tick(in), updateResult::none);
  ASSERT_EQ(h.questions.size(), 2u);
  for (const auto& q : h.questions) {
    EXPECT_EQ(q,
              "Uzaktan masaüstünden kopuyorsunuz.\n\nBağlantıyı kesmek istediğinize emin misiniz?");
  }
  EXPECT_EQ(h.questionFlags[0], std::make_pair(0x20u, 0x100u));
  EXPECT_TRUE(h.conn->texts().empty()) << "No changes nothing and Escape is never sent";
  EXPECT_FALSE(h.game->ended());
}

// The close button's question comes first. Yes to the Escape question sends the close meta
// message, ends the session and terminates the tick before A is forwarded.
TEST(ViewerClose, NoToTheCloseButtonYesToEscape) {
  harness h;
  h.answers = {false, true};
  inputState in = pressed({Key::Escape, Key::A});
  in.closing = true;
  EXPECT_EQ(h.tick(in), updateResult::terminate);
  EXPECT_EQ(h.questions.size(), 2u);
  EXPECT_EQ(h.conn->texts(), std::vector<std::string>{nv::wire::meta("viewer_close")})
      << "the tick ends before forwarding A";
  EXPECT_TRUE(h.game->ended());
}

// Even with every write failing, a Yes makes requestClose return true and end the session, so the
// next tick terminates.
TEST(ViewerClose, YesSendsMetaEvenWhenTheWriteFailsAndEnds) {
  harness h;
  h.answers = {true};
  h.conn->failWrites(true);
  EXPECT_TRUE(h.game->requestClose());
  EXPECT_TRUE(h.game->ended());
  inputState none;
  EXPECT_EQ(h.tick(none), updateResult::terminate);
}

// Ctrl+O starts a file send through the sendFile hook and O is not forwarded. The first tick
// presses Control alone, so in the second it is held from before, as in real use; the key messages
// of that first tick are then cleared.
TEST(ViewerFileShortcut, CtrlOStartsOneSendAndIsNotForwarded) {
  harness h;
  h.tick(pressed({Key::ControlLeft}));
  h.conn->clearTexts();
  h.tick(pressed({Key::O}, {Key::ControlLeft, Key::Control}));
  ASSERT_TRUE(nvtest::waitUntil([&] { return h.fileSends.load() == 1; }, 5s));
  // The hook receives a pointer to the same flag that sending() returns.
  EXPECT_EQ(h.fileSendFlag.load(), &h.game->sending());
  EXPECT_TRUE(h.conn->texts().empty()) << "the press of O stays local";

  // While a send is under way the shortcut does nothing.
  h.game->sending() = true;
  // The sleep gives any stray send time to start before the count is checked, since nothing
  // signals that a send did not happen.
  h.tick(pressed({Key::O}, {Key::MetaRight, Key::Meta}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h.fileSends.load(), 1);
  // Once it is over, Meta+O starts the next one.
  h.game->sending() = false;
  h.tick(pressed({Key::O}, {Key::MetaRight, Key::Meta}));
  ASSERT_TRUE(nvtest::waitUntil([&] { return h.fileSends.load() == 2; }, 5s));
  // O alone is an ordinary key.
  h.conn->clearTexts();
  h.tick(pressed({Key::O}));
  EXPECT_EQ(h.fileSends.load(), 2);
  EXPECT_EQ(h.conn->texts(), std::vector<std::string>{nv::wire::inputKey(79, true)});
}

// Within one tick forwarding sends keys first, then the button, then the wheel, all at the cursor
// normalised by the window: 640 / 1280 = 0.5 and 180 / 720 = 0.25.
TEST(ViewerForwarding, KeysThenMouseThenWheelInOneTick) {
  harness h;
  inputState in = pressed({Key::B});
  in.left = {true, true, false};
  in.wheelY = 2;
  in.cursorX = 640;
  in.cursorY = 180;
  h.tick(in);
  std::vector<std::string> want = {nv::wire::inputKey(66, true),
                                   nv::wire::inputPointer("mousedown", 0.5, 0.25, "left"),
                                   nv::wire::inputWheel(0.5, 0.25, 0, 2)};
  EXPECT_EQ(h.conn->texts(), want);
}

// A heartbeat goes out only once more than 5 s has passed on the game's clock. Timeline: +5 s
// sends none; +1 ms sends the first; +4 s and +1 s bring the gap to exactly 5 s and send none; +2
// ms sends the second. Beats run off the tick thread, hence the lock and the waits.
TEST(ViewerHeartbeat, EveryFiveSecondsStrictlyAfterTheLast) {
  harness h;
  auto beats = [&] {
    std::lock_guard lk(h.beatMu);
    return h.beats.size();
  };
  h.clock += 5s;
  h.tick();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(beats(), 0u) << "exactly 5 s is not more than 5 s";
  h.clock += 1ms;
  h.tick();
  ASSERT_TRUE(nvtest::waitUntil([&] { return beats() == 1; }, 5s));
  {
    std::lock_guard lk(h.beatMu);
    EXPECT_EQ(h.beats[0].first, "http://127.0.0.1:9/api");
    // The base URL comes from cfg.APIBase, and the body carries the session and installation ids
    // given to the constructor.
    EXPECT_EQ(h.beats[0].second, (json{{"session_id", "sess-1"}, {"installation_id", "inst-9"}}));
  }
  h.clock += 4s;
  h.tick();
  h.clock += 1s;
  h.tick();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(beats(), 1u);
  h.clock += 2ms;
  h.tick();
  ASSERT_TRUE(nvtest::waitUntil([&] { return beats() == 2; }, 5s));
  EXPECT_EQ(h.game->status(), "bağlanıyor...") << "success changes nothing";
}

// A failed heartbeat shows its error text after a fixed prefix in the status; the tick that shows
// the next picture replaces it with the live status.
TEST(ViewerHeartbeat, FailureShowsItsTextBehindThePrefixUntilTheNextPicture) {
  harness h;
  h.beatResult = nv::makeError("404 Not Found: no such session");
  h.clock += 6s;
  h.tick();
  ASSERT_TRUE(nvtest::waitUntil(
      [&] { return h.game->status() == "heartbeat: 404 Not Found: no such session"; }, 5s));
  h.frame(nvtest::solidJPEG(8, 8, 1, 2, 3));
  h.tick();
  EXPECT_EQ(h.game->status().rfind("canlı · ", 0), 0u);
}

// In a 600 by 100 window, a 4-pixel outline and a 2-pixel margin surround the picture. The 10 by
// 10 picture is stretched over the rest, x 6 to 593 and y 6 to 93. The sampled row and column lie
// where the status text does not reach.
TEST(ViewerDraw, FrameInsideTheMarginOutlineAndBackground) {
  harness h(600, 100);
  h.frame(nvtest::solidJPEG(10, 10, 255, 0, 0));
  h.tick();
  h.game->Draw(*h.gpu);
  auto& s = *h.gpu;
  // Left to right along y = 60 (below the text).
  for (int x = 0; x < 600; ++x) {
    auto c = s.pixel(x, 60);
    if (x < 4 || x >= 596) {
      EXPECT_TRUE(near(c, 255, 152, 0, 0)) << "outline x=" << x;
    } else if (x < 6 || x >= 594) {
      EXPECT_TRUE(near(c, 8, 18, 32, 0)) << "margin x=" << x;
    } else {
      EXPECT_TRUE(near(c, 255, 0, 0)) << "frame x=" << x;
    }
  }
  // Top to bottom along x = 580 (right of the text).
  for (int y = 0; y < 100; ++y) {
    auto c = s.pixel(580, y);
    if (y < 4 || y >= 96) {
      EXPECT_TRUE(near(c, 255, 152, 0, 0)) << "outline y=" << y;
    } else if (y < 6 || y >= 94) {
      EXPECT_TRUE(near(c, 8, 18, 32, 0)) << "margin y=" << y;
    } else {
      EXPECT_TRUE(near(c, 255, 0, 0)) << "frame y=" << y;
    }
  }
}

// A 13-pixel-wide window leaves an inner area 1 pixel wide, narrower than the picture. The picture
// is then drawn at its own 10 by 150 size, so y = 120 falls on it and y = 170 is below it on the
// margin colour.
TEST(ViewerDraw, TinyWindowShowsTheFrameAtItsOwnSize) {
  harness h(13, 200);  // w - 12 = 1: no stretching
  h.frame(nvtest::solidJPEG(10, 150, 0, 0, 255));
  h.tick();
  EXPECT_TRUE(near(h.drawnAt(6, 120), 0, 0, 255));
  EXPECT_TRUE(near(h.drawnAt(6, 170), 8, 18, 32, 0)) << "below the picture's own height";
}

// Counts near-white pixels in horizontal bands. The band from 4 to 17 must hold text before any
// status is set, the band from 17 to 34 follows the status length, and with no picture nothing
// below 40 may be near-white.
TEST(ViewerDraw, TheTwoTextLinesAreDrawn) {
  harness h(400, 100);
  auto light = [&](int y0, int y1) {
    h.game->Draw(*h.gpu);
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = 6; x < 394; ++x) {
        auto c = h.gpu->pixel(x, y);
        n += c.r > 200 && c.g > 200 && c.b > 200;
      }
    }
    return n;
  };
  const int line1 = light(4, 17);
  EXPECT_GT(line1, 50);
  const int statusConnecting = light(17, 34);
  EXPECT_GT(statusConnecting, 20);
  h.game->setStatus("oturum hazır — ekran bekleniyor · Ctrl+O dosya");
  EXPECT_GT(light(17, 34), statusConnecting) << "the longer status draws more";
  EXPECT_EQ(light(40, 94), 0);
}

// finish closes the connection, and the reader started by startReceive sees the close and ends the
// session. The tick at +6 s has also started a heartbeat, so finish runs while that beat may still
// be in flight.
TEST(ViewerFinish, ClosesTheConnectionAndJoinsItsTasks) {
  harness h;
  h.game->startReceive();
  h.clock += 6s;
  h.tick();
  h.game->finish();
  EXPECT_TRUE(h.conn->closed());
  EXPECT_TRUE(h.game->ended()) << "the reader saw the closed connection";
}

// The picker hook blocks until cancelPick runs, as an open dialog would, so finish has to cancel
// the pick rather than wait for it. The harness game is reset first; only its offscreen surface is
// used here.
TEST(ViewerFinish, ClosesAFilePickerLeftOpenInsteadOfWaitingForIt) {
  harness h;
  // The picker blocks its task until it is cancelled, as an open dialog does.
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::atomic<bool> picking{false};
  h.game.reset();
  auto c = std::make_unique<nvtest::recordingConn>();
  nv::viewerHooks hooks;
  hooks.sendFile = [&](const nv::fileSendTarget&) {
    picking = true;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return cancelled; });
  };
  hooks.cancelPick = [&] {
    std::lock_guard lk(mu);
    cancelled = true;
    cv.notify_all();
  };
  nv::viewerGame game(std::move(c), nv::config{}, "s", "i", hooks);
  game.Layout(640, 480);
  // Control down alone, then O with Control held: the same two ticks that start a send in the
  // Ctrl+O case.
  game.Update(pressed({Key::ControlLeft}), *h.gpu);
  game.Update(pressed({Key::O}, {Key::ControlLeft, Key::Control}), *h.gpu);
  ASSERT_TRUE(nvtest::waitUntil([&] { return picking.load(); }, 5s));
  game.finish();  // would block for good without the cancel
  EXPECT_TRUE(cancelled);
}

}  // namespace
