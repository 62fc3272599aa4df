/*
 * Implements the page's control operations. Each one copies cfg under mu, calls the service with
 * apiPost while holding no lock, and then locks again to store the reply and save the settings.
 * boot may instead start an update and schedule the window's close on a background task after
 * kUpdateExitDelay. The file also holds the request dispatcher and several helpers: writing the
 * page file, the once-only destroy action, local RFC 3339 time and window centring.
 */
#include "gui_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

#include "ids.h"
#include "platform/process.h"
#include "service_client.h"

namespace nv {

guiApp::guiApp(config c, webView* view, std::function<void()> destroyAction, guiHooks hooks)
    : cfg(std::move(c)), w(view), destroy(std::move(destroyAction)), hooks_(std::move(hooks)) {}

// request_stop wakes the stop-token wait in the exit task, so the task returns without calling
// destroy.
guiApp::~guiApp() {
  if (exitTask_.joinable()) {
    exitTask_.request_stop();
    exitTask_.join();
  }
}

config guiApp::snapshot() {
  std::lock_guard lock(mu);
  return cfg;
}

void guiApp::startUpdateExit() {
  // The jthread is never joined before destruction, so joinable stays true even after the task
  // ends. This means at most one exit task runs per guiApp.
  if (exitTask_.joinable()) return;  // one exit is enough
  exitTask_ = std::jthread([this](std::stop_token st) {
    {
      std::unique_lock lock(exitMu_);
      // Woken early only when the window goes first; then there is nothing to do.
      exitCv_.wait_for(lock, st, kUpdateExitDelay, [] { return false; });
      if (st.stop_requested()) return;
    }
    // Closing the window ends runGUI, and with it the process, with code 0.
    if (destroy) destroy();
  });
}

namespace {

// errno is read here. On the write path the Error is built before unlink runs, so unlink cannot
// overwrite the errno that gets reported.
Error sysError(const std::string& what) { return makeError(what + ": " + std::strerror(errno)); }

// Closes the descriptor on scope exit. Every early return closes the temporary file, and the
// block's end closes it before the rename.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The page is written to a temporary file in the same directory and then renamed over app.html.
// Because both sit on one filesystem, a reader sees either the old page or the complete new one.
Result<std::filesystem::path> writePageFile(const std::filesystem::path& dir,
                                            std::string_view html) {
  std::filesystem::path target = dir / "app.html";
  std::filesystem::path tmp = dir / ".app.html.tmp";
  {
    // O_TRUNC empties a temporary file left behind by an earlier run.
    fdCloser f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return sysError("open " + tmp.string());
    // The umask must not narrow what the web view's processes may read.
    if (::fchmod(f.fd, 0644) != 0) return sysError("chmod " + tmp.string());
    std::string_view rest = html;
    // write may take only part of the data. For example, a 10000-byte page taking 4096 bytes
    // leaves 5904 bytes for the next round, and EINTR simply retries.
    while (!rest.empty()) {
      ssize_t n = ::write(f.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e = sysError("write " + tmp.string());
        ::unlink(tmp.c_str());
        return e;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = sysError("rename " + target.string());
    ::unlink(tmp.c_str());
    return e;
  }
  return target;
}

// The flag lives in shared storage, so every copy of the returned function shares it. exchange
// lets only the first caller through. A concurrent second caller returns at once, even if the
// first is still stopping the host.
std::function<void()> onceDestroyAction(std::function<void()> stopHost,
                                        std::function<void()> close) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, stopHost = std::move(stopHost), close = std::move(close)] {
    if (done->exchange(true)) return;
    stopHost();
    close();
  };
}

// The update check comes first. If an update has started, registration is skipped and the window
// closes later. A failed check falls through to normal registration.
nlohmann::json guiApp::boot() {
  config snap = snapshot();
  updateOutcome up = hooks_.checkUpdate(snap.APIBase);
  if (!up.error && up.started) {
    startUpdateExit();
    return {{"updating", true}, {"message", up.message}, {"version", kAppVersion}};
  }

  std::string id;
  nlohmann::json body = {
      {"installation_id", snap.InstallationID}, {"hostname", hostnameOr("")}, {"os_info", kOSInfo}};
  replyFields fields{{"installation_id", &id}};
  Status st = apiPost(snap.APIBase, "/v1/installations/register", body, fields);
  // Error replies carry the version too, so the page can always show it.
  if (!st) return {{"error", st.error().text}, {"version", kAppVersion}};

  nlohmann::json out = {{"installation_id", id}, {"version", kAppVersion}};
  // The lock covers the saveConfig file write, but no service call is made while it is held.
  std::lock_guard lock(mu);
  cfg.InstallationID = id;
  (void)saveConfig(cfg);
  if (cfg.LastRemote) out["last_remote"] = lastRemoteJSON(*cfg.LastRemote);
  return out;
}

// The host stream gets only the digits of the public ID. The page gets the formatted ID and
// password.
nlohmann::json guiApp::startHost() {
  config snap = snapshot();
  std::string publicID, password;
  nlohmann::json body = {{"installation_id", snap.InstallationID},
                         {"display_name", hostnameOr("")}};
  replyFields fields{{"public_id", &publicID}, {"password", &password}};
  Status st = apiPost(snap.APIBase, "/v1/device/host", body, fields);
  if (!st) return {{"error", st.error().text}};
  hooks_.hostStart(snap, onlyDigits(publicID));
  return {{"public_id", formatPublicID(publicID)}, {"password", formatSessionPass(password)}};
}

// The local stream stops before the service is told. The service's answer is ignored, and the
// reply is always ok.
nlohmann::json guiApp::stopHost() {
  config snap = snapshot();
  hooks_.hostStop();
  (void)apiPost(snap.APIBase, "/v1/device/stop", {{"installation_id", snap.InstallationID}});
  return {{"ok", true}};
}

nlohmann::json guiApp::connectRemote(const std::string& publicID, const std::string& password) {
  config snap = snapshot();
  std::string sessionID, hostPublicID, hostDisplayName, hostHostname, hostOSInfo;
  nlohmann::json body = {
      {"installation_id", snap.InstallationID}, {"public_id", publicID}, {"password", password}};
  replyFields fields{{"session_id", &sessionID},
                     {"host_public_id", &hostPublicID},
                     {"host_display_name", &hostDisplayName},
                     {"host_hostname", &hostHostname},
                     {"host_os_info", &hostOSInfo}};
  Status st = apiPost(snap.APIBase, "/v1/session/connect", body, fields);
  if (!st) return {{"error", st.error().text}};

  Result<std::string> exe = hooks_.selfExe();
  if (!exe) return {{"error", exe.error().text}};
  // The viewer runs as a detached copy of this executable, given the session and installation IDs.
  Status started = hooks_.startProcess(*exe, {"--viewer", sessionID, snap.InstallationID});
  if (!started) return {{"error", "viewer_start: " + started.error().text}};

  lastRemote r;
  // The service's host ID is preferred. When that field is empty, the ID the user typed is stored
  // instead.
  r.PublicID = formatPublicID(hostPublicID.empty() ? publicID : hostPublicID);
  r.Password = formatSessionPass(password);
  r.Hostname = hostHostname;
  r.DisplayName = hostDisplayName;
  r.OSInfo = hostOSInfo;
  r.ConnectedAt = rfc3339Local(std::time(nullptr));
  nlohmann::json out = {{"session_id", sessionID}, {"last_remote", lastRemoteJSON(r)}};
  std::lock_guard lock(mu);
  cfg.LastRemote = std::move(r);
  (void)saveConfig(cfg);
  return out;
}

namespace {

// The page's texts; a number, null or anything else where a text is expected is refused.
Result<std::vector<std::string>> textArgs(std::string_view name, const nlohmann::json& args,
                                          size_t want) {
  // The count is checked before the types. For example, connectRemote called with ["a"] gives
  // "connectRemote: want 2 arguments, got 1".
  if (args.size() != want) {
    return makeError(std::string(name) + ": want " + std::to_string(want) + " arguments, got " +
                     std::to_string(args.size()));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].is_string()) {
      return makeError(std::string(name) + ": argument " + std::to_string(i + 1) +
                       " is not a text");
    }
    out.push_back(args[i].get<std::string>());
  }
  return out;
}

}  // namespace

// Checks run in this order: parse, array shape, known name, argument count and types. Only then is
// an operation dispatched, so a rejected call runs nothing. Bad JSON is reported as "arguments are
// not a list" even for an unknown name.
Result<nlohmann::json> callOperation(guiApp& app, std::string_view name,
                                     std::string_view argsJSON) {
  // With no callback and exceptions off, bad JSON yields a discarded value instead of throwing.
  nlohmann::json args = nlohmann::json::parse(argsJSON, nullptr, false);
  if (args.is_discarded() || !args.is_array()) {
    return makeError(std::string(name) + ": arguments are not a list");
  }
  const bool connect = name == "connectRemote";
  if (!connect && name != "appBoot" && name != "startHost" && name != "stopHost") {
    return makeError("unknown function " + std::string(name));
  }
  // appBoot, startHost and stopHost accept only an empty list; connectRemote needs exactly two
  // texts.
  Result<std::vector<std::string>> texts = textArgs(name, args, connect ? 2 : 0);
  if (!texts) return texts.error();
  if (connect) return app.connectRemote((*texts)[0], (*texts)[1]);
  if (name == "appBoot") return app.boot();
  if (name == "startHost") return app.startHost();
  return app.stopHost();
}

nlohmann::json lastRemoteJSON(const lastRemote& r) {
  return {{"public_id", r.PublicID}, {"password", r.Password},
          {"hostname", r.Hostname},  {"display_name", r.DisplayName},
          {"os_info", r.OSInfo},     {"connected_at", r.ConnectedAt}};
}

// localtime_r is used because it is reentrant.
std::string rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // tm_gmtoff is the offset in seconds east of UTC. For example, 10800 becomes "+03:00" and -19800
  // becomes "-05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Only hours and minutes are printed; leftover seconds of an offset are dropped.
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

// C++ division truncates toward zero, so a negative difference is rounded down by hand. For a
// screen of 1000: size 981 gives d=19 and a start of 9, size 1001 gives d=-1 and a start of -1,
// and size 1003 gives d=-3 and a start of -2.
int centredStart(int screen, int size) {
  int d = screen - size;
  return d >= 0 ? d / 2 : -((-d + 1) / 2);
}

}  // namespace nv
