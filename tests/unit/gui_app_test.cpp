// The control operations against a recording HTTP server, with the update
// check, the host session and the process start recorded.
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "config.h"
#include "gui_app.h"
#include "ids.h"
#include "platform/process.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using nlohmann::json;
using nvtest::HttpReq;
using nvtest::HttpResp;

// Everything the operations did, in order, from any thread.
struct recorder {
  // Guards events, because the HTTP handler and the hooks may run on other threads.
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> all() {
    std::lock_guard l(mu);
    return events;
  }
};

// Each test gets its own temporary folders, a local HTTP server and hooks that record what the
// operations do instead of doing it.
class GuiAppTest : public ::testing::Test {
 protected:
  nvtest::TempDir tmp;
  // Points the config and data folders into the temporary folder, so a saved config lands at
  // cfgFile() and the tests can check whether anything was written.
  nvtest::ScopedEnv cfgHome{"XDG_CONFIG_HOME", (tmp.path() / "cfg").c_str()};
  nvtest::ScopedEnv dataHome{"XDG_DATA_HOME", (tmp.path() / "data").c_str()};
  recorder rec;
  nv::updateOutcome update;
  nv::Status startResult;
  std::string hostDigits;
  std::vector<std::string> startedArgs;
  // Called in the server handler before each reply. The lock tests use it to look at guiApp while
  // a request is in progress.
  std::function<void()> insideServiceCall;  // runs in the HTTP handler

  // The default replies, chosen by the end of the request path. A test may replace reply before it
  // makes any request, because the handler reads it at call time.
  std::function<HttpResp(const HttpReq&)> reply = [](const HttpReq& r) -> HttpResp {
    if (r.target.ends_with("/register")) return {200, "", {}, R"({"installation_id":"inst-1"})"};
    if (r.target.ends_with("/device/host"))
      return {200, "", {}, R"({"public_id":"123456789","password":"654321"})"};
    if (r.target.ends_with("/session/connect"))
      return {200,
              "",
              {},
              R"({"session_id":"sess-9","host_public_id":"987654321","host_display_name":"Ofis",)"
              R"("host_hostname":"ofis-pc","host_os_info":"linux/amd64"})"};
    return {200, "", {}, "{}"};
  };
  // Records each request as "POST <target>" before answering, so the order of server calls and
  // hook calls shows up in one list.
  nvtest::HttpServer srv{[this](const HttpReq& r) {
    rec.add("POST " + r.target);
    if (insideServiceCall) insideServiceCall();
    return reply(r);
  }};

  // The hooks record their calls and return the fixture's update, startResult and a fixed program
  // path, so no real update, process or host session is involved.
  nv::guiHooks hooks() {
    nv::guiHooks h;
    h.checkUpdate = [this](const std::string& base) {
      rec.add("update " + base);
      return update;
    };
    h.selfExe = [] { return nv::Result<std::string>(std::string("/opt/nv/norvanta-remote")); };
    h.startProcess = [this](const std::string& path, const std::vector<std::string>& args) {
      rec.add("start " + path);
      startedArgs = args;
      return startResult;
    };
    h.hostStart = [this](const nv::config& c, const std::string& digits) {
      rec.add("host start " + c.WSURL);
      hostDigits = digits;
    };
    h.hostStop = [this] { rec.add("host stop"); };
    return h;
  }

  // The API base points at the local server. The WebSocket URL is only passed on to hostStart and
  // is never dialled here.
  nv::config cfg() {
    nv::config c;
    c.InstallationID = "inst-0";
    c.APIBase = srv.base() + "/api";
    c.WSURL = "ws://127.0.0.1:1/ws";
    return c;
  }

  std::filesystem::path cfgFile() const {
    return tmp.path() / "cfg" / "NorvantaRemote" / "config.json";
  }
  json savedFile() { return json::parse(nvtest::readFile(cfgFile())); }
};

// boot checks for updates first, then registers with inst-0 and stores the returned inst-1 both in
// memory and in the saved file.
TEST_F(GuiAppTest, BootRegistersWithThisSystemAndSavesTheID) {
  nv::guiApp app(
      cfg(), nullptr, [] {}, hooks());
  json r = app.boot();
  EXPECT_EQ(r, (json{{"installation_id", "inst-1"}, {"version", "0.2.5"}}));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/installations/register");
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"installation_id", "inst-0"},
                                             {"hostname", nv::hostnameOr("")},
                                             {"os_info", "linux/amd64"}}));
  EXPECT_EQ(rec.all().front(), "update " + srv.base() + "/api");
  EXPECT_EQ(app.snapshot().InstallationID, "inst-1");
  EXPECT_EQ(savedFile()["installation_id"], "inst-1");
  EXPECT_EQ(savedFile()["api_base"], srv.base() + "/api");
}

// A reply without installation_id still counts as success: the ID becomes empty and is saved that
// way.
TEST_F(GuiAppTest, BootWithoutIDInReplySavesAnEmptyID) {
  reply = [](const HttpReq&) { return HttpResp{200, "", {}, R"({"other":1})"}; };
  nv::guiApp app(
      cfg(), nullptr, [] {}, hooks());
  EXPECT_EQ(app.boot(), (json{{"installation_id", ""}, {"version", "0.2.5"}}));
  EXPECT_EQ(app.snapshot().InstallationID, "");
  EXPECT_EQ(savedFile()["installation_id"], "");
}

// A stored last remote is returned by boot with all six fields, using the JSON names shown.
TEST_F(GuiAppTest, BootOffersTheLastRemote) {
  nv::config c = cfg();
  c.LastRemote = nv::lastRemote{"111-222-333", "444-555", "h", "d", "o", "2025-03-01T14:05:09Z"};
  nv::guiApp app(
      c, nullptr, [] {}, hooks());
  json r = app.boot();
  EXPECT_EQ(r["last_remote"], (json{{"public_id", "111-222-333"},
                                    {"password", "444-555"},
                                    {"hostname", "h"},
                                    {"display_name", "d"},
                                    {"os_info", "o"},
                                    {"connected_at", "2025-03-01T14:05:09Z"}}));
}

// The error text is the status line without its "HTTP/1.1 " part, followed by ": " and the body.
// The old ID stays, and no file is written.
TEST_F(GuiAppTest, BootRegistrationFailureKeepsVersionAndSavesNothing) {
  reply = [](const HttpReq&) {
    return HttpResp{503, "HTTP/1.1 503 Service Unavailable", {}, "bakım"};
  };
  nv::guiApp app(
      cfg(), nullptr, [] {}, hooks());
  EXPECT_EQ(app.boot(), (json{{"error", "503 Service Unavailable: bakım"}, {"version", "0.2.5"}}));
  EXPECT_EQ(app.snapshot().InstallationID, "inst-0");
  EXPECT_FALSE(std::filesystem::exists(cfgFile()));
}

// None of the four outcomes stops registration or closes the window. Each boot registers once,
// giving 4 requests in total.
TEST_F(GuiAppTest, UpdateOutcomesThatDoNotStopRegistration) {
  struct Case {
    const char* name;
    nv::updateOutcome out;
  } cases[] = {
      {"up to date", {false, "", std::nullopt}},
      {"put off", {false, "sonra", std::nullopt}},
      {"no network", {false, "", nv::makeError("dial: connection refused")}},
      {"started but failed", {true, "x", nv::makeError("apply start: no such file")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update = c.out;
    bool destroyed = false;
    {
      nv::guiApp app(
          cfg(), nullptr, [&] { destroyed = true; }, hooks());
      EXPECT_EQ(app.boot(), (json{{"installation_id", "inst-1"}, {"version", "0.2.5"}}));
    }
    EXPECT_FALSE(destroyed);
  }
  EXPECT_EQ(srv.requests().size(), 4u);
}

// A started update returns its message instead of registering. The window closes once, on a thread
// other than the caller's.
TEST_F(GuiAppTest, StartedUpdateClosesTheWindowOnceWithoutRegistering) {
  update = {true, "Yeni sürüm 0.3.0 indirildi", std::nullopt};
  std::atomic<int> destroyed{0};
  std::thread::id destroyThread;
  nv::guiApp app(
      cfg(), nullptr,
      [&] {
        destroyThread = std::this_thread::get_id();
        ++destroyed;
      },
      hooks());
  json r = app.boot();
  EXPECT_EQ(
      r,
      (json{{"updating", true}, {"message", "Yeni sürüm 0.3.0 indirildi"}, {"version", "0.2.5"}}));
  EXPECT_TRUE(nvtest::waitUntil([&] { return destroyed.load() == 1; }, std::chrono::seconds(5)));
  EXPECT_NE(destroyThread, std::this_thread::get_id());
  // A reload of the page reports the update again but closes nothing twice.
  EXPECT_TRUE(app.boot().contains("updating"));
  // A pause long enough for a second close to show if the repeated boot had scheduled one.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(cfgFile()));
}

// When the app is destroyed before its update exit runs, the pending close is dropped.
TEST_F(GuiAppTest, WindowGoneBeforeTheUpdateExitSkipsIt) {
  update = {true, "", std::nullopt};
  bool destroyed = false;
  {
    nv::guiApp app(
        cfg(), nullptr, [&] { destroyed = true; }, hooks());
    app.boot();
  }  // the window closed first: the waiting task is woken and ends
  EXPECT_FALSE(destroyed);
}

// The host ID and password are sent to hostStart as bare digits. They come back formatted: 9
// digits as 3-3-3, and the last 6 password digits as 3-3 (1234567 becomes 234-567).
TEST_F(GuiAppTest, StartHostStartsSharingWithTheDigitsAlone) {
  reply = [](const HttpReq&) {
    return HttpResp{200, "", {}, R"({"public_id":"12-345-6789","password":"1234567"})"};
  };
  nv::guiApp app(
      cfg(), nullptr, [] {}, hooks());
  EXPECT_EQ(app.startHost(), (json{{"public_id", "123-456-789"}, {"password", "234-567"}}));
  EXPECT_EQ(hostDigits, "123456789");
  EXPECT_EQ(rec.all().back(), "host start ws://127.0.0.1:1/ws");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/device/host");
  EXPECT_EQ(json::parse(reqs[0].body),
            (json{{"installation_id", "inst-0"}, {"display_name", nv::hostnameOr("")}}));
  EXPECT_FALSE(std::filesystem::exists(cfgFile()));  // neither value is stored
}

// When the service refuses, neither hostStart nor hostStop is called.
TEST_F(GuiAppTest, StartHostFailureLeavesTheHostSessionAlone) {
  reply = [](const HttpReq&) { return HttpResp{401, "HTTP/1.1 401 Unauthorized", {}, "kim?"}; };
  nv::guiApp app(
      cfg(), nullptr, [] {}, hooks());
  EXPECT_EQ(app.startHost(), (json{{"error", "401 Unauthorized: kim?"}}));
  for (const auto& e : rec.all()) EXPECT_FALSE(e.starts_with("host")) << e;
}

// Sharing stops locally before the service is told. Stopping reports ok even when no server is
// listening.
TEST_F(GuiAppTest, StopHostStopsSharingFirstAndNeverFails) {
  nv::guiApp app(
      cfg(), nullptr, [] {}, hooks());
  EXPECT_EQ(app.stopHost(), (json{{"ok", true}}));
  EXPECT_EQ(rec.all(), (std::vector<std::string>{"host stop", "POST /api/v1/device/stop"}));
  EXPECT_EQ(json::parse(srv.requests().at(0).body), (json{{"installation_id", "inst-0"}}));

  nv::config gone = cfg();
  // A free port with nothing listening, so the request fails.
  gone.APIBase = "http://127.0.0.1:" + std::to_string(nvtest::freePort()) + "/api";
  nv::guiApp offline(
      gone, nullptr, [] {}, hooks());
  EXPECT_EQ(offline.stopHost(), (json{{"ok", true}}));
}

// The typed ID and password are sent as typed. The viewer is started with the session and
// installation IDs, and the last remote is built from the host's reply.
TEST_F(GuiAppTest, ConnectStartsTheViewerAndSavesTheLastRemote) {
  nv::guiApp app(
      cfg(), nullptr, [] {}, hooks());
  json r = app.connectRemote("987-654 321", "65-4321");

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v1/session/connect");
  EXPECT_EQ(
      json::parse(reqs[0].body),
      (json{{"installation_id", "inst-0"}, {"public_id", "987-654 321"}, {"password", "65-4321"}}));
  EXPECT_EQ(startedArgs, (std::vector<std::string>{"--viewer", "sess-9", "inst-0"}));
  EXPECT_EQ(rec.all().back(), "start /opt/nv/norvanta-remote");

  EXPECT_EQ(r["session_id"], "sess-9");
  json lr = r["last_remote"];
  EXPECT_EQ(lr["public_id"], "987-654-321");
  EXPECT_EQ(lr["password"], "654-321");
  EXPECT_EQ(lr["hostname"], "ofis-pc");
  EXPECT_EQ(lr["display_name"], "Ofis");
  EXPECT_EQ(lr["os_info"], "linux/amd64");
  // RFC 3339 local time, with either Z or a ±hh:mm offset.
  EXPECT_TRUE(std::regex_match(lr["connected_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));

  // The file holds the same record; its password reads back as typed, formatted.
  nv::config back = nv::loadConfig();
  ASSERT_TRUE(back.LastRemote);
  EXPECT_EQ(nv::lastRemoteJSON(*back.LastRemote), lr);
  // The saved password differs from its plain form, yet loadConfig returns the same record as the
  // reply.
  EXPECT_NE(savedFile()["last_remote"]["password"], "654-321");  // protected on disk
  ASSERT_TRUE(app.snapshot().LastRemote);
  EXPECT_EQ(nv::lastRemoteJSON(*app.snapshot().LastRemote), lr);
}

// With an empty host_public_id, the typed ID is stored instead, padded to 9 digits. The password
// is padded to 6.
TEST_F(GuiAppTest, ConnectWithoutHostIDStoresTheTypedID) {
  reply = [](const HttpReq&) {
    return HttpResp{200, "", {}, R"({"session_id":"s","host_public_id":""})"};
  };
  nv::guiApp app(
      cfg(), nullptr, [] {}, hooks());
  json r = app.connectRemote("12345", "99");
  EXPECT_EQ(r["last_remote"]["public_id"], "000-012-345");
  EXPECT_EQ(r["last_remote"]["password"], "000-099");
}

// The three cases fail at the service, at the program path and at the process start. In the last
// case startProcess was called, so args were recorded, and its error is prefixed "viewer_start: ".
TEST_F(GuiAppTest, ConnectFailuresSaveNothing) {
  struct Case {
    const char* name;
    HttpResp resp;
    nv::Result<std::string> exe;
    nv::Status start;
    std::string error;
    bool started;
  } cases[] = {
      {"refused",
       {403, "HTTP/1.1 403 Forbidden", {}, "ID veya şifre hatalı"},
       std::string("/x"),
       {},
       "403 Forbidden: ID veya şifre hatalı",
       false},
      {"no program path",
       {200, "", {}, R"({"session_id":"s"})"},
       nv::makeError("readlink /proc/self/exe: denied"),
       {},
       "readlink /proc/self/exe: denied",
       false},
      {"viewer not started",
       {200, "", {}, R"({"session_id":"s"})"},
       std::string("/x"),
       nv::makeError("spawn: No such file or directory"),
       "viewer_start: spawn: No such file or directory",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures c by reference, which stays valid because each app finishes within its own loop
    // pass.
    reply = [&](const HttpReq&) { return c.resp; };
    startResult = c.start;
    nv::guiHooks h = hooks();
    h.selfExe = [&] { return c.exe; };
    startedArgs.clear();
    nv::guiApp app(
        cfg(), nullptr, [] {}, h);
    EXPECT_EQ(app.connectRemote("123456789", "123456"), (json{{"error", c.error}}));
    EXPECT_EQ(!startedArgs.empty(), c.started);
    EXPECT_FALSE(app.snapshot().LastRemote);
    EXPECT_FALSE(std::filesystem::exists(cfgFile()));
  }
}

// While an operation waits for the service, the update check or a process
// start, another thread can take mu at once.
TEST_F(GuiAppTest, LockIsFreeDuringServiceCallsUpdateCheckAndProcessStart) {
  std::unique_ptr<nv::guiApp> app;
  std::vector<std::string> lockFree;
  auto probe = [&](std::string where) {
    // Another thread, so a lock held by the operation's thread would show.
    bool free = std::async(std::launch::async, [&] {
                  if (!app->mu.try_lock()) return false;
                  app->mu.unlock();
                  return true;
                }).get();
    if (free) lockFree.push_back(std::move(where));
  };
  insideServiceCall = [&] { probe("service"); };
  nv::guiHooks h = hooks();
  h.checkUpdate = [&](const std::string&) {
    probe("update");
    return nv::updateOutcome{};
  };
  h.startProcess = [&](const std::string&, const std::vector<std::string>&) {
    probe("start");
    return nv::Status{};
  };
  app = std::make_unique<nv::guiApp>(
      cfg(), nullptr, [] {}, h);
  app->boot();
  app->startHost();
  app->connectRemote("1", "2");
  app->stopHost();
  // The order follows the operations: boot (update check, then register), startHost, connectRemote
  // (service, then process start), stopHost.
  EXPECT_EQ(lockFree, (std::vector<std::string>{"update", "service", "service", "service", "start",
                                                "service"}));
}

// A second thread reads cfg while an operation is blocked in its service call.
TEST_F(GuiAppTest, OperationBlockedInServiceCallDoesNotBlockOthers) {
  // Only the first service call, boot's registration, blocks until release is set.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  insideServiceCall = [&] {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  };
  nv::guiApp app(
      cfg(), nullptr, [] {}, hooks());
  auto booting = std::async(std::launch::async, [&] { return app.boot(); });
  entered.get_future().wait();
  // Meanwhile the lock is free and another operation runs to its end.
  EXPECT_EQ(app.snapshot().InstallationID, "inst-0");
  EXPECT_EQ(app.stopHost(), (json{{"ok", true}}));
  release.set_value();
  EXPECT_EQ(booting.get()["installation_id"], "inst-1");
  EXPECT_EQ(app.snapshot().InstallationID, "inst-1");
}

// Argument count, list shape and text types are checked before anything runs: no hook is called
// and no request is sent.
TEST_F(GuiAppTest, PageCallsWithArgumentsThatDoNotFitRunNothing) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"connectRemote", R"(["123456789"])", "connectRemote: want 2 arguments, got 1"},
      {"connectRemote", R"([])", "connectRemote: want 2 arguments, got 0"},
      {"connectRemote", R"(["1","2","3"])", "connectRemote: want 2 arguments, got 3"},
      {"connectRemote", R"([123456789,"1"])", "connectRemote: argument 1 is not a text"},
      {"connectRemote", R"(["1",null])", "connectRemote: argument 2 is not a text"},
      {"appBoot", R"([1])", "appBoot: want 0 arguments, got 1"},
      {"stopHost", R"(["x"])", "stopHost: want 0 arguments, got 1"},
      {"startHost", R"({"a":1})", "startHost: arguments are not a list"},
      {"startHost", "not json", "startHost: arguments are not a list"},
      {"deleteAll", "[]", "unknown function deleteAll"},
  };
  nv::guiApp app(
      cfg(), nullptr, [] {}, hooks());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + c.args);
    auto r = nv::callOperation(app, c.name, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
  EXPECT_TRUE(rec.all().empty());
  EXPECT_TRUE(srv.requests().empty());
}

// Each page name reaches its operation and returns that operation's JSON.
TEST_F(GuiAppTest, PageCallsReachTheirOperations) {
  nv::guiApp app(
      cfg(), nullptr, [] {}, hooks());
  auto boot = nv::callOperation(app, "appBoot", "[]");
  ASSERT_TRUE(boot);
  EXPECT_EQ((*boot)["installation_id"], "inst-1");
  auto host = nv::callOperation(app, "startHost", "[]");
  ASSERT_TRUE(host);
  EXPECT_EQ((*host)["public_id"], "123-456-789");
  auto conn = nv::callOperation(app, "connectRemote", R"(["987-654-321","654-321"])");
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)["session_id"], "sess-9");
  auto stop = nv::callOperation(app, "stopHost", "[]");
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, (json{{"ok", true}}));
}

// Eight threads and one more direct call run the action, yet stop and then close each happen once,
// in that order.
TEST(GuiAppDestroy, RunsStopThenCloseOnceFromManyThreads) {
  recorder rec;
  auto destroy = nv::onceDestroyAction([&] { rec.add("stop"); }, [&] { rec.add("close"); });
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { destroy(); });
  // Clearing the jthreads joins them all before the last direct call.
  ts.clear();
  destroy();
  EXPECT_EQ(rec.all(), (std::vector<std::string>{"stop", "close"}));
}

// POSIX TZ strings give the offset with the opposite sign, so "<+03>-3" is UTC+3. The same
// instant, 14:05:09 UTC, becomes 17:05:09+03:00 and 04:35:09-09:30.
TEST(GuiAppTime, Rfc3339LocalWithOffsetOrZ) {
  struct Case {
    const char* tz;
    std::time_t t;
    const char* want;
  } cases[] = {
      {"UTC0", 1740837909, "2025-03-01T14:05:09Z"},
      {"<+03>-3", 1740837909, "2025-03-01T17:05:09+03:00"},
      {"<-0930>9:30", 1740837909, "2025-03-01T04:35:09-09:30"},
  };
  for (const auto& c : cases) {
    nvtest::ScopedEnv tz("TZ", c.tz);
    tzset();
    EXPECT_EQ(nv::rfc3339Local(c.t), c.want) << c.tz;
  }
  // Runs again after the last ScopedEnv has restored TZ, so later tests see the normal zone.
  tzset();
}

// Half of the size difference, rounded down. (1081 − 700) / 2 = 190.5 gives 190, and (799 − 980) /
// 2 = −90.5 gives −91.
TEST(GuiAppWindow, CentredStartRoundsHalvesDown) {
  EXPECT_EQ(nv::centredStart(1920, 980), 470);
  EXPECT_EQ(nv::centredStart(1081, 700), 190);
  EXPECT_EQ(nv::centredStart(980, 980), 0);
  EXPECT_EQ(nv::centredStart(800, 980), -90);
  EXPECT_EQ(nv::centredStart(799, 980), -91);  // -90.5 rounded down
}

TEST(GuiAppPageFile, WrittenByteForByteOverAnEditedCopyWithMode0644) {
  nvtest::TempDir tmp;
  // The page holds a NUL byte. sizeof raw − 1 drops only the final terminator, so the NUL byte in
  // the middle is written too.
  const char raw[] = "<!doctype html><p>Merhaba \xC5\x9F\x00 son</p>\n";
  std::string html(raw, sizeof raw - 1);  // with its NUL byte
  nvtest::writeFile(tmp / "app.html",
                    "edited by someone else, much longer than the page itself...");
  chmod((tmp / "app.html").c_str(), 0600);
  // With umask 077 the file would normally come out 0600. Expecting 0644 shows that the mode is
  // set directly and is not taken from the old file either.
  mode_t old = umask(077);
  auto p = nv::writePageFile(tmp.path(), html);
  umask(old);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(*p, tmp / "app.html");
  EXPECT_EQ(nvtest::readFile(*p), html);
  struct stat st {};
  ASSERT_EQ(stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only app.html remains in the folder afterwards.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

// A missing folder makes the write fail, and the error text names the path.
TEST(GuiAppPageFile, UnwritableFolderIsAnError) {
  nvtest::TempDir tmp;
  auto p = nv::writePageFile(tmp / "missing", "x");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text.find("missing"), std::string::npos);
}

}  // namespace
