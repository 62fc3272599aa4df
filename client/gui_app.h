// The control operations behind the page's four functions, apart from the window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "result.h"
#include "update.h"

namespace nv {

class webView;

// System description sent at registration: this build's OS and architecture.
inline constexpr const char* kOSInfo = "linux/amd64";

// What the operations reach besides the service and the settings file: the
// window host gives the real facilities, tests record the exact calls.
struct guiHooks {
  std::function<updateOutcome(const std::string& apiBase)> checkUpdate;
  std::function<Result<std::string>()> selfExe;
  std::function<Status(const std::string& path, const std::vector<std::string>& args)> startProcess;
  std::function<void(const config& cfg, const std::string& publicIDDigits)> hostStart;
  std::function<void()> hostStop;
};

// Wait between a started update and the window's close.
inline constexpr std::chrono::milliseconds kUpdateExitDelay{600};

// The window's destroy action: stop, then close, at most once whoever calls it.
std::function<void()> onceDestroyAction(std::function<void()> stopHost,
                                        std::function<void()> close);

// The application object of the control window: one per control process.
class guiApp {
 public:
  guiApp(config c, webView* view, std::function<void()> destroyAction, guiHooks hooks);
  // Joins the update exit task (it is woken and skipped if still waiting).
  ~guiApp();
  guiApp(const guiApp&) = delete;
  guiApp& operator=(const guiApp&) = delete;

  nlohmann::json boot();
  nlohmann::json startHost();
  nlohmann::json stopHost();
  nlohmann::json connectRemote(const std::string& publicID, const std::string& password);

  // A copy of cfg taken under mu.
  config snapshot();

  config cfg;
  std::mutex mu;  // guards cfg; never held across a service call, update check or process start
  webView* w;
  std::function<void()> destroy;  // runs at most once, from any thread

 private:
  void startUpdateExit();

  guiHooks hooks_;
  std::mutex exitMu_;
  std::condition_variable_any exitCv_;
  std::jthread exitTask_;
};

// One page call: name and its arguments as a JSON array text. An error (the
// promise is rejected) when the arguments do not fit; then nothing runs.
Result<nlohmann::json> callOperation(guiApp& app, std::string_view name, std::string_view argsJSON);

// The page-facing form of a last-remote record (password in plain text).
nlohmann::json lastRemoteJSON(const lastRemote& r);

// RFC 3339 local time with whole seconds and the local offset ("Z" at zero).
std::string rfc3339Local(std::time_t t);

// Start of a window of `size` centred in `screen`, halves rounded down.
int centredStart(int screen, int size);

// Writes the page as "app.html" in dir, byte for byte, replacing any older
// copy (mode 0644). Gives the file's full path.
Result<std::filesystem::path> writePageFile(const std::filesystem::path& dir,
                                            std::string_view html);

}  // namespace nv
