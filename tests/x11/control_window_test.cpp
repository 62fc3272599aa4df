// The control window on a private X server: the web view's page functions
// in this process, and the real program against the real service.
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "gui_app.h"
#include "page/page.h"
#include "platform/webview_linux.h"
#include "service_client.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/service_fixture.h"
#include "support/tempdir.h"
#include "support/x_look.h"
#include "support/xvfb.h"
#include "wire.h"
#include "ws_conn.h"

namespace {

using nlohmann::json;

// One X server and one GTK for the whole process: GTK cannot be set up twice.
class WebViewTest : public ::testing::Test {
 protected:
  // Kept to the end of the process: GTK stays connected to it after the suite.
  static void SetUpTestSuite() {
    static nvtest::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty());
    // Set before any view is created, so GTK connects to this server.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    // Keeps GTK from connecting to the accessibility bus.
    setenv("NO_AT_BRIDGE", "1", 1);
    // A UTF-8 locale for the pages, which contain non-ASCII text.
    setenv("LANG", "C.UTF-8", 1);
  }

  // Each test gets a fresh temporary home. The ScopedEnv members point HOME and the XDG
  // directories into it for the test's lifetime. Declared after tmp, they are destroyed before it.
  nvtest::TempDir tmp;
  nvtest::ScopedEnv home{"HOME", tmp.path().c_str()};
  nvtest::ScopedEnv cfgHome{"XDG_CONFIG_HOME", (tmp.path() / "cfg").c_str()};
  nvtest::ScopedEnv dataHome{"XDG_DATA_HOME", (tmp.path() / "data").c_str()};
  nvtest::ScopedEnv cacheHome{"XDG_CACHE_HOME", (tmp.path() / "cache").c_str()};

  std::unique_ptr<nv::webView> makeView() {
    std::filesystem::create_directories(tmp.path() / "cache");
    // Title, width 980, height 700, and a data directory under the temporary home.
    auto v = nv::webView::create({"Norvanta Remote", 980, 700, tmp.path() / "webview2"});
    EXPECT_TRUE(v) << v.error().text;
    // On failure the test is marked failed and a null view returned; callers assert on it.
    return v ? std::move(*v) : nullptr;
  }

  // Runs the page until it reports `want` times through report(); gives the reports.
  std::vector<json> runPage(nv::webView& w, const std::string& html, size_t want) {
    std::vector<json> reports;
    // Its arguments arrive as a JSON array, and only the first element is kept.
    EXPECT_TRUE(w.bind("report", [&](std::string_view args) -> nv::Result<std::string> {
      json a = json::parse(args);
      reports.push_back(a.at(0));
      // Closing once the wanted count arrives makes run() return.
      if (reports.size() == want) w.requestClose();
      // The page's promise for report() resolves with null.
      return std::string("null");
    }));
    std::filesystem::create_directories(tmp.path() / "webview2");
    auto page = nv::writePageFile(tmp.path() / "webview2", html);
    EXPECT_TRUE(page);
    w.navigate(nv::fileURL(*page));
    // A page that never reports must not hang the test.
    std::jthread guard([&w](std::stop_token st) {
      for (int i = 0; i < 300 && !st.stop_requested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!st.stop_requested()) w.requestClose();
    });
    w.run();
    // Ends the guard early; the jthread is joined when it leaves scope.
    guard.request_stop();
    return reports;
  }
};

// The four operations are bound the way the program binds them. The page checks that they exist at
// once, return promises that resolve with plain objects, and reject wrong argument counts or
// types.
TEST_F(WebViewTest, PageFunctionsResolveWithPlainObjectsAndRejectBadArguments) {
  // Fake service: the registration path answers with an installation ID, and every other path with
  // an empty object.
  nvtest::HttpServer srv([](const nvtest::HttpReq& r) -> nvtest::HttpResp {
    if (r.target.ends_with("/register")) return {200, "", {}, R"({"installation_id":"i-7"})"};
    return {200, "", {}, "{}"};
  });
  auto w = makeView();
  ASSERT_TRUE(w);
  std::vector<std::thread::id> opThreads;
  int hostStops = 0;
  // Two hooks record the thread that ran the operation; the others do nothing, so no real process
  // or host starts.
  nv::guiHooks h;
  h.checkUpdate = [&](const std::string&) {
    opThreads.push_back(std::this_thread::get_id());
    return nv::updateOutcome{};
  };
  h.hostStop = [&] {
    opThreads.push_back(std::this_thread::get_id());
    ++hostStops;
  };
  h.selfExe = [] { return nv::Result<std::string>(std::string("/bin/true")); };
  h.startProcess = [](const std::string&, const std::vector<std::string>&) { return nv::Status{}; };
  h.hostStart = [](const nv::config&, const std::string&) {};
  nv::config c;
  c.APIBase = srv.base() + "/api";
  nv::guiApp app(
      c, w.get(), [] {}, h);
  for (const char* name : {"appBoot", "startHost", "stopHost", "connectRemote"}) {
    ASSERT_TRUE(w->bind(name, [&app, name](std::string_view args) -> nv::Result<std::string> {
      // callOperation checks the arguments and runs the operation. Its error rejects the page's
      // promise, and its JSON value, dumped to text, resolves it.
      auto r = nv::callOperation(app, name, args);
      if (!r) return r.error();
      return r->dump();
    }));
  }
  // Binding a name that is already bound is refused.
  auto second = w->bind("appBoot", [](std::string_view) { return nv::Result<std::string>("1"); });
  EXPECT_FALSE(second);

  // Calls stopHost before any await to see whether it returns a Promise, then makes the good and
  // bad calls in turn and reports once.
  const std::string page = R"(<!doctype html><meta charset="utf-8"><script>
const early = [typeof appBoot, typeof startHost, typeof stopHost, typeof connectRemote];
async function outcome(f) {
  try { const v = await f(); return {ok: v, proto: Object.getPrototypeOf(v) === Object.prototype}; }
  catch (e) { return {rejected: String(e && e.message !== undefined ? e.message : e)}; }
}
(async () => {
  const p = stopHost();
  const r = {early, isPromise: p instanceof Promise, stop: await outcome(() => p)};
  r.boot = await outcome(() => appBoot());
  r.oneArg = await outcome(() => connectRemote("123-456-789"));
  r.number = await outcome(() => connectRemote(123456789, "123-456"));
  r.extra = await outcome(() => appBoot(1));
  r.bigint = await outcome(() => connectRemote(1n, "x"));
  report(r);
})();
</script>)";
  auto reports = runPage(*w, page, 1);
  ASSERT_EQ(reports.size(), 1u);
  json r = reports[0];
  EXPECT_EQ(r["early"], json({"function", "function", "function", "function"}));
  EXPECT_EQ(r["isPromise"], true);
  EXPECT_EQ(r["stop"], (json{{"ok", {{"ok", true}}}, {"proto", true}}));
  // appBoot resolves with the installation ID the fake service issued and the version.
  EXPECT_EQ(r["boot"]["ok"], (json{{"installation_id", "i-7"}, {"version", "0.2.5"}}));
  EXPECT_EQ(r["boot"]["proto"], true);
  EXPECT_EQ(r["oneArg"], (json{{"rejected", "connectRemote: want 2 arguments, got 1"}}));
  EXPECT_EQ(r["number"], (json{{"rejected", "connectRemote: argument 1 is not a text"}}));
  EXPECT_EQ(r["extra"], (json{{"rejected", "appBoot: want 0 arguments, got 1"}}));
  // For a BigInt argument only a rejection is required, not its message.
  EXPECT_TRUE(r["bigint"].contains("rejected"));
  // Only the two good calls ran, both on this (the window's) thread.
  EXPECT_EQ(hostStops, 1);
  ASSERT_EQ(opThreads.size(), 2u);
  for (auto id : opThreads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(srv.requests().size(), 2u);  // the stop and the one registration
}

TEST_F(WebViewTest, FunctionsArePresentOnEveryPageBeforeItsScripts) {
  auto w = makeView();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->bind("appBoot", [](std::string_view) {
    return nv::Result<std::string>(std::string(R"({"n":1})"));
  }));
  std::filesystem::create_directories(tmp.path() / "webview2");
  nvtest::writeFile(tmp.path() / "webview2" / "second.html", R"(<!doctype html><script>
report({page: 2, type: typeof appBoot});
</script>)");
  // Page 1 reports and, once that resolves, moves to second.html; the run ends at the second
  // report.
  auto reports = runPage(*w, R"(<!doctype html><script>
report({page: 1, type: typeof appBoot}).then(() => { location.href = "second.html"; });
</script>)",
                         2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (json{{"page", 1}, {"type", "function"}}));
  EXPECT_EQ(reports[1], (json{{"page", 2}, {"type", "function"}}));
}

TEST_F(WebViewTest, CloseRequestFromAnotherThreadEndsTheLoopAndLaterOnesAreHarmless) {
  auto w = makeView();
  ASSERT_TRUE(w);
  w->navigate("about:blank");
  std::atomic<bool> asked{false};
  std::jthread other([&] {
    // Waits so that the loop is already running when the request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    asked = true;
    w->requestClose();
  });
  w->run();
  // run() returned only after the other thread had asked.
  EXPECT_TRUE(asked);
  other.join();
  // These calls come after the window is gone and must do nothing; the second run() returns at
  // once.
  w->requestClose();  // window already gone
  w->run();           // returns at once
}

// Viewable windows on the display, the root included.
size_t viewableWindows() {
  nvtest::ProcessOptions o;
  o.captureStdout = true;
  // An empty name matches every window, and each listed window is one line of output.
  nvtest::Process p({"xdotool", "search", "--onlyvisible", "--name", ""}, o);
  size_t n = 0;
  while (p.readLine(std::chrono::seconds(10))) ++n;
  // Waits up to 10 seconds for xdotool to exit.
  p.wait(std::chrono::seconds(10));
  return n;
}

// Runs xdotool with the given arguments and waits up to 10 seconds for it to finish.
void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  nvtest::Process p(std::move(args));
  p.wait(std::chrono::seconds(10));
}

// A right click inside the page must not add a visible window, such as a context menu.
TEST_F(WebViewTest, RightClickOpensNoContextMenu) {
  auto w = makeView();
  ASSERT_TRUE(w);
  size_t before = 0, after = 0;
  std::jthread clicker;
  // The page calls ready only after load, so the click lands on a rendered page.
  ASSERT_TRUE(w->bind("ready", [&](std::string_view) {
    // The clicks must reach the window while its loop runs: from another thread.
    clicker = std::jthread([&] {
      before = viewableWindows();
      // Right button (3) at 640,400, inside the 980 by 700 window.
      xdotool({"mousemove", "640", "400", "click", "3"});
      // Gives a menu time to appear before counting again.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      after = viewableWindows();
      w->requestClose();
    });
    return nv::Result<std::string>(std::string("null"));
  }));
  auto reports = runPage(*w, R"(<!doctype html><body style="height:100vh">
<p>Sağ tık</p><a href="https://example.invalid/">bağlantı</a>
<script>window.addEventListener("load", () => ready());</script>)",
                         1);
  // Joins the clicker, which ended run() through requestClose, before before and after are read.
  clicker = {};
  EXPECT_GE(before, 2u);  // the root and this window
  EXPECT_EQ(after, before);
}

// ---- The real program against the real service ----

// Standard output of a short command, whole.
std::string output(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  nvtest::ProcessOptions o;
  o.env = env;
  o.captureStdout = true;
  nvtest::Process p(std::move(argv), o);
  // Each line is read with a 10 second limit until the output ends.
  std::string out;
  while (auto line = p.readLine(std::chrono::seconds(10))) out += *line + "\n";
  p.wait(std::chrono::seconds(10));
  return out;
}

// Reads relay messages until one of the given kind arrives.
bool awaitMessage(nv::wsConn& ws, nv::wire::ViewerMsg want) {
  // Other kinds are skipped. It returns false once a read fails, for example when the connection
  // is closed.
  for (;;) {
    auto m = ws.read();
    if (!m) return false;
    if (nv::wire::sortViewerMessage(m->binary, m->data).kind == want) return true;
  }
}

// Runs the real service and program on a private X server and follows them end to end. It checks
// registration, the page file, the window, automatic sharing, frames on the relay, and a clean
// exit when the window is closed.
TEST(ControlWindowProgram, SharesOnItsOwnShowsTheIDAndStopsSharingWhenClosed) {
  nvtest::TempDir tmp;
  nvtest::Service svc({{}, (tmp.path() / "service.log").string()});
  ASSERT_TRUE(svc.up());
  nvtest::Xvfb x(1280, 800);
  ASSERT_FALSE(x.display().empty());

  auto home = tmp.path() / "home";
  // The program gets its own home and XDG directories in the temporary directory. The runtime
  // directory must be private, hence mode 0700 below.
  std::map<std::string, std::string> env{{"DISPLAY", x.display()},
                                         {"HOME", home.string()},
                                         {"XDG_CONFIG_HOME", (home / "cfg").string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CACHE_HOME", (home / "cache").string()},
                                         {"XDG_RUNTIME_DIR", (home / "run").string()},
                                         {"LANG", "C.UTF-8"}};
  for (const auto& k : {"cfg", "data", "cache", "run"})
    std::filesystem::create_directories(home / k);
  chmod((home / "run").c_str(), 0700);
  auto settings = home / "cfg" / "NorvantaRemote";
  std::filesystem::create_directories(settings / "webview2");
  // An empty installation ID makes the program register, and the addresses point at the test
  // service.
  nvtest::writeFile(
      settings / "config.json",
      json{{"installation_id", ""}, {"api_base", svc.apiBase()}, {"ws_url", svc.wsURL()}}.dump(2));
  // A stale, edited page with mode 0600: the program must replace its content and reset the mode.
  nvtest::writeFile(settings / "webview2" / "app.html", "<p>an older page, edited</p>");
  chmod((settings / "webview2" / "app.html").c_str(), 0600);

  nvtest::ProcessOptions po;
  po.env = env;
  po.stderrFile = (tmp.path() / "program.log").string();
  // dbus-run-session gives the program a session bus of its own.
  nvtest::Process prog({"dbus-run-session", "--", nvtest::binPath("norvanta-remote")}, po);

  // The page boots by itself: the registration lands in the settings file.
  std::string installationID;
  ASSERT_TRUE(nvtest::waitUntil(
      [&] {
        // Parsed without exceptions, since the file may be part-written. The wait also ends early
        // if the program exits.
        auto j = json::parse(nvtest::readFile(settings / "config.json"), nullptr, false);
        if (j.is_object()) installationID = j.value("installation_id", "");
        return !installationID.empty() || !prog.running();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)));
  ASSERT_FALSE(installationID.empty()) << nvtest::readFile(tmp.path() / "program.log");

  // The page file is this build's page, readable by everyone.
  EXPECT_TRUE(nvtest::readFile(settings / "webview2" / "app.html") == nv::controlPageHTML());
  struct stat st {};
  ASSERT_EQ(stat((settings / "webview2" / "app.html").c_str(), &st), 0);
  // Only the permission bits are compared: 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // One window, titled, 980 by 700, centred on the 1280 by 800 screen.
  std::string wid;
  ASSERT_TRUE(nvtest::waitUntil(
      [&] {
        std::string ids =
            output({"xdotool", "search", "--onlyvisible", "--classname", "norvanta-remote"}, env);
        std::smatch m;
        // Takes the first window ID that xdotool prints.
        if (std::regex_search(ids, m, std::regex(R"(\d+)"))) wid = m[0];
        return !wid.empty();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200)));
  EXPECT_EQ(output({"xdotool", "getwindowname", wid}, env), "Norvanta Remote\n");
  std::string geom = output({"xdotool", "getwindowgeometry", wid}, env);
  // Centred: (1280 - 980) / 2 = 150 and (800 - 700) / 2 = 50.
  EXPECT_NE(geom.find("Position: 150,50"), std::string::npos) << geom;
  EXPECT_NE(geom.find("Geometry: 980x700"), std::string::npos) << geom;

  // Sharing started without a click: select the page's text with the keyboard
  // (focus goes into the page) and read what it shows from the clipboard.
  std::string publicID, password;
  ASSERT_TRUE(nvtest::waitUntil(
      [&] {
        output({"xdotool", "windowfocus", "--sync", wid}, env);
        output({"xdotool", "key", "--clearmodifiers", "ctrl+a", "ctrl+c"}, env);
        std::string text = output({"xclip", "-o", "-selection", "clipboard"}, env);
        std::smatch id, pw;
        // The ID is three groups of three digits. The password, two groups of three, is searched
        // for only after it.
        if (!std::regex_search(text, id, std::regex(R"(\b\d{3}-\d{3}-\d{3}\b)"))) return false;
        std::string rest = id.suffix();
        if (!std::regex_search(rest, pw, std::regex(R"(\b\d{3}-\d{3}\b)"))) return false;
        publicID = id[0];
        password = pw[0];
        return true;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(500)));

  // What the page shows is what the service issued, and the host is on the relay.
  std::string me;
  // Registers a second installation that acts as the viewer.
  ASSERT_TRUE(nv::apiPost(svc.apiBase(), "/v1/installations/register",
                          json{{"installation_id", ""}, {"hostname", "test"}, {"os_info", "test"}},
                          nv::replyFields{{"installation_id", &me}}));
  std::string sid, hostOS;
  nv::Status conn =
      nv::apiPost(svc.apiBase(), "/v1/session/connect",
                  json{{"installation_id", me}, {"public_id", publicID}, {"password", password}},
                  nv::replyFields{{"session_id", &sid}, {"host_os_info", &hostOS}});
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(hostOS, "linux/amd64");
  auto ws = nv::wsConn::dial(svc.wsURL());
  ASSERT_TRUE(ws) << ws.error().text;
  // Closes the socket after at most 60 seconds, so a blocked read returns instead of hanging. It
  // also closes it when the jthread is stopped on leaving scope.
  std::jthread watchdog([&](std::stop_token stop) {
    for (int i = 0; i < 600 && !stop.stop_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*ws)->close();
  });
  // Joins the session as the viewer; the relay must first send session_ready and then a frame.
  ASSERT_TRUE((*ws)->writeText(nv::wire::viewerJoin(sid, me)));
  ASSERT_TRUE(awaitMessage(**ws, nv::wire::ViewerMsg::SessionReady));
  ASSERT_TRUE(awaitMessage(**ws, nv::wire::ViewerMsg::Frame));  // this screen, shared

  // Closing the window ends the program with 0 and its relay connection with it.
  nvtest::xclient look(x.display());
  ASSERT_TRUE(look.ok());
  // Presses the close button of the window found by ID above.
  look.pressCloseButton(std::stoul(wid));
  auto code = prog.wait(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value()) << "the program is still running";
  EXPECT_EQ(*code, 0) << nvtest::readFile(tmp.path() / "program.log");
  // After the exit the relay tells the viewer that the host left.
  EXPECT_TRUE(awaitMessage(**ws, nv::wire::ViewerMsg::PeerLeft));
}

}  // namespace
