// The control operations against the real norvanta-service: registration,
// sharing, connect and stop, with the settings file in a temporary folder.
// The host session and the viewer start are recorded, not run.
#include <regex>

#include <gtest/gtest.h>

#include "config.h"
#include "gui_app.h"
#include "ids.h"
#include "platform/process.h"
#include "support/service_fixture.h"
#include "support/tempdir.h"

namespace {

using nlohmann::json;

// One service serves the whole suite; each test gets its own temporary folder, with XDG config and
// data homes inside it, so the settings file is the one cfgFile() names.
class GuiAppServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc = std::make_unique<nvtest::Service>(); }
  static void TearDownTestSuite() { svc.reset(); }
  static std::unique_ptr<nvtest::Service> svc;

  // tmp is declared before the environment members, so it exists when they set the variables, and
  // they are restored before it is removed.
  nvtest::TempDir tmp;
  nvtest::ScopedEnv cfgHome{"XDG_CONFIG_HOME", (tmp.path() / "cfg").c_str()};
  nvtest::ScopedEnv dataHome{"XDG_DATA_HOME", (tmp.path() / "data").c_str()};

  std::string hostDigits;
  std::string hostWS;
  int hostStops = 0;
  std::string startedPath;
  std::vector<std::string> startedArgs;

  void SetUp() override { ASSERT_TRUE(svc->up()); }

  // Nothing is started: the update check returns an empty outcome, startProcess and hostStart
  // record their arguments and hostStop counts calls. The lambdas capture this, so the hooks must
  // not outlive the fixture.
  nv::guiHooks hooks() {
    nv::guiHooks h;
    h.checkUpdate = [](const std::string&) { return nv::updateOutcome{}; };
    h.selfExe = [] { return nv::selfExePath(); };
    h.startProcess = [this](const std::string& path, const std::vector<std::string>& args) {
      startedPath = path;
      startedArgs = args;
      return nv::Status{};
    };
    h.hostStart = [this](const nv::config& c, const std::string& digits) {
      hostDigits = digits;
      hostWS = c.WSURL;
    };
    h.hostStop = [this] { ++hostStops; };
    return h;
  }

  nv::config serviceConfig() {
    nv::config c;
    c.APIBase = svc->apiBase();
    c.WSURL = svc->wsURL();
    return c;
  }

  std::filesystem::path cfgFile() const {
    return tmp.path() / "cfg" / "NorvantaRemote" / "config.json";
  }
};
std::unique_ptr<nvtest::Service> GuiAppServiceTest::svc;

TEST_F(GuiAppServiceTest, BootRegistersOnceAndKeepsTheIdentity) {
  nv::config id;
  {
    // Scoped so this app is gone before the second one reads the settings file.
    nv::guiApp app(
        serviceConfig(), nullptr, [] {}, hooks());
    json r = app.boot();
    ASSERT_FALSE(r.contains("error")) << r;
    EXPECT_EQ(r["version"], "0.2.5");
    EXPECT_FALSE(r.contains("last_remote"));
    std::string first = r["installation_id"];
    EXPECT_FALSE(first.empty());
    // The page reloaded: the same installation registers again and keeps its ID.
    EXPECT_EQ(app.boot()["installation_id"], first);
    // loadConfig reads the file under the XDG_CONFIG_HOME set by the fixture.
    id = nv::loadConfig();
    EXPECT_EQ(id.InstallationID, first);
    EXPECT_EQ(id.APIBase, svc->apiBase());
    EXPECT_EQ(id.WSURL, svc->wsURL());
  }
  // The next start of the program reads the file and is the same installation.
  nv::guiApp again(
      nv::loadConfig(), nullptr, [] {}, hooks());
  EXPECT_EQ(again.boot()["installation_id"], id.InstallationID);
}

TEST_F(GuiAppServiceTest, ShareConnectAndStop) {
  nv::guiApp host(
      serviceConfig(), nullptr, [] {}, hooks());
  ASSERT_FALSE(host.boot().contains("error"));
  nv::guiHooks vh = hooks();
  nv::guiApp viewer(
      serviceConfig(), nullptr, [] {}, vh);
  json vb = viewer.boot();
  ASSERT_FALSE(vb.contains("error")) << vb;
  std::string viewerID = vb["installation_id"];
  // Both apps start from a config with no installation ID, so each registers on its own, and the
  // two IDs must differ.
  ASSERT_NE(viewerID, host.snapshot().InstallationID);

  json shared = host.startHost();
  ASSERT_FALSE(shared.contains("error")) << shared;
  std::string pid = shared["public_id"], pass = shared["password"];
  EXPECT_TRUE(std::regex_match(pid, std::regex(R"(\d{3}-\d{3}-\d{3})"))) << pid;
  EXPECT_TRUE(std::regex_match(pass, std::regex(R"(\d{3}-\d{3})"))) << pass;
  EXPECT_EQ(hostDigits, nv::onlyDigits(pid));
  EXPECT_EQ(hostWS, svc->wsURL());

  // A wrong password: the service's refusal reaches the page, nothing is saved.
  std::string before = nvtest::readFile(cfgFile());
  // A password that surely differs from the real one.
  std::string wrong = pass == "000-000" ? "111-111" : "000-000";
  json refused = viewer.connectRemote(pid, wrong);
  ASSERT_TRUE(refused.contains("error")) << refused;
  // The page gets the service's text: a 4xx code, a reason, ": " and at least one more character.
  EXPECT_TRUE(std::regex_search(refused["error"].get<std::string>(), std::regex(R"(^4\d\d .*: .)")))
      << refused;
  EXPECT_TRUE(startedArgs.empty());
  // The settings file is unchanged byte for byte.
  EXPECT_EQ(nvtest::readFile(cfgFile()), before);

  // The viewer cannot be started: "viewer_start: ", and again nothing saved.
  nv::guiHooks broken = hooks();
  // selfExe names a path that does not exist and startProcess really starts it, so starting the
  // viewer fails.
  broken.selfExe = [&] { return nv::Result<std::string>((tmp.path() / "gone").string()); };
  broken.startProcess = [](const std::string& path, const std::vector<std::string>& args) {
    return nv::startDetached(path, args);
  };
  nv::guiApp brokenViewer(
      viewer.snapshot(), nullptr, [] {}, broken);
  json noViewer = brokenViewer.connectRemote(pid, pass);
  ASSERT_TRUE(noViewer.contains("error")) << noViewer;
  EXPECT_TRUE(noViewer["error"].get<std::string>().starts_with("viewer_start: ")) << noViewer;
  EXPECT_FALSE(brokenViewer.snapshot().LastRemote);
  EXPECT_EQ(nvtest::readFile(cfgFile()), before);

  // Typed as the page passes them: dashes and all.
  json conn = viewer.connectRemote(pid, pass);
  ASSERT_FALSE(conn.contains("error")) << conn;
  std::string sid = conn["session_id"];
  EXPECT_FALSE(sid.empty());
  // The viewer is this program with "--viewer", the session ID and the viewer's own installation
  // ID.
  EXPECT_EQ(startedArgs, (std::vector<std::string>{"--viewer", sid, viewerID}));
  EXPECT_EQ(startedPath, *nv::selfExePath());
  json lr = conn["last_remote"];
  EXPECT_EQ(lr["public_id"], pid);
  EXPECT_EQ(lr["password"], pass);
  EXPECT_EQ(lr["hostname"], nv::hostnameOr(""));
  EXPECT_EQ(lr["display_name"], nv::hostnameOr(""));
  EXPECT_EQ(lr["os_info"], "linux/amd64");  // as the host registered itself

  nv::config saved = nv::loadConfig();
  EXPECT_EQ(saved.InstallationID, viewerID);
  ASSERT_TRUE(saved.LastRemote);
  // The saved record, turned back into JSON, equals what the page received.
  EXPECT_EQ(nv::lastRemoteJSON(*saved.LastRemote), lr);

  // A later boot offers the record to the page.
  EXPECT_EQ(viewer.boot()["last_remote"], lr);

  // Stopping: the host session first, then the service drops the sharing.
  EXPECT_EQ(host.stopHost(), (json{{"ok", true}}));
  EXPECT_EQ(hostStops, 1);
  // After the stop the same credentials are refused.
  json afterStop = viewer.connectRemote(pid, pass);
  EXPECT_TRUE(afterStop.contains("error")) << afterStop;
  // Stopping again with nothing shared is still fine.
  EXPECT_EQ(host.stopHost(), (json{{"ok", true}}));
}

// Without boot the app has no installation ID: the reply holds only "error" and hostStart never
// runs.
TEST_F(GuiAppServiceTest, StartHostBeforeRegistrationIsRefusedAndStartsNothing) {
  nv::guiApp app(
      serviceConfig(), nullptr, [] {}, hooks());
  json r = app.startHost();
  ASSERT_TRUE(r.contains("error")) << r;
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(hostDigits.empty());
}

TEST_F(GuiAppServiceTest, ServiceUnreachable) {
  nv::config c = serviceConfig();
  // A free port on loopback, where nothing answers.
  c.APIBase = "http://127.0.0.1:" + std::to_string(nvtest::freePort()) + "/api";
  nv::guiApp app(
      c, nullptr, [] {}, hooks());
  json b = app.boot();
  // Boot still answers, with two keys: the error and the version.
  EXPECT_EQ(b.size(), 2u);
  EXPECT_FALSE(b.value("error", "").empty());
  EXPECT_EQ(b["version"], "0.2.5");
  EXPECT_TRUE(app.startHost().contains("error"));
  EXPECT_TRUE(app.connectRemote("123-456-789", "123-456").contains("error"));
  EXPECT_EQ(app.stopHost(), (json{{"ok", true}}));
  EXPECT_TRUE(startedArgs.empty());
  // A failed registration writes no settings file.
  EXPECT_FALSE(std::filesystem::exists(cfgFile()));
}

}  // namespace
