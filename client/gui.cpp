/*
 * Builds and runs the control window. It loads the settings, makes a web view whose data directory
 * sits under the config directory, and binds the page's four functions to guiApp through
 * callOperation. It then writes the page file, navigates to it and blocks in the window loop until
 * the window closes. A once-only destroy action, shared with guiApp, stops the host stream and
 * asks the window to close, and it runs on every exit path once the view exists.
 */
#include "gui.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "config.h"
#include "gui_app.h"
#include "host_stream.h"
#include "page/page.h"
#include "platform/process.h"
#include "platform/webview_linux.h"
#include "update.h"

namespace nv {

namespace {

constexpr const char* kNoWebView =
    "WebView2 oluşturulamadı — Windows WebView2 Runtime kurulu olmalı";

// These hooks go to the real update check, process start and host stream functions.
guiHooks realHooks() {
  guiHooks h;
  h.checkUpdate = [](const std::string& apiBase) { return checkAndApplyUpdate(apiBase); };
  h.selfExe = [] { return selfExePath(); };
  h.startProcess = [](const std::string& path, const std::vector<std::string>& args) {
    return startDetached(path, args);
  };
  h.hostStart = [](const config& c, const std::string& digits) { startHostStreamAsync(c, digits); };
  h.hostStop = [] { stopHostStreamAsync(); };
  return h;
}

}  // namespace

Status runGUI() {
  config cfg = loadConfig();
  std::filesystem::path dataDir = mustConfigDir() / "webview2";
  ::mkdir(dataDir.c_str(), 0755);  // a failure shows up at the page write

  Result<std::unique_ptr<webView>> created =
      webView::create({kWindowTitle, kWindowWidth, kWindowHeight, dataDir});
  if (!created) return makeError(kNoWebView);
  webView& w = **created;

  // The action is also handed to guiApp, whose update exit task may call it from another thread,
  // so both callers share one at-most-once flag.
  std::function<void()> destroy =
      onceDestroyAction([] { stopHostStreamAsync(); }, [&w] { w.requestClose(); });
  guiApp app(std::move(cfg), &w, destroy, realHooks());

  // Each name is a string literal, so the pointer captured by the binding stays valid for the
  // whole program.
  for (const char* name : {"appBoot", "startHost", "stopHost", "connectRemote"}) {
    Status st = w.bind(name, [&app, name](std::string_view args) -> Result<std::string> {
      Result<nlohmann::json> r = callOperation(app, name, args);
      if (!r) return r.error();
      // Compact output. The replace handler swaps invalid UTF-8 for U+FFFD instead of throwing
      // inside the binding.
      return r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
    if (!st) {
      destroy();
      return st.error();
    }
  }

  Result<std::filesystem::path> page = writePageFile(dataDir, controlPageHTML());
  if (!page) {
    destroy();
    return page.error();
  }
  w.navigate(fileURL(*page));
  w.run();
  // After a user close this stops the host stream. If the update exit task already ran the action,
  // this call does nothing.
  destroy();
  return {};
}

}  // namespace nv
