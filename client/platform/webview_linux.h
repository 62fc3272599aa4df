// The control window's web view: a GTK 3 window holding a WebKitGTK view.
// Everything but requestClose() belongs to the thread that called create().
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "result.h"

namespace nv {

struct webViewSettings {
  std::string title;
  int width = 0;
  int height = 0;
  std::filesystem::path dataDir;  // cookies, storage and cache of the view
};

// A page call: its arguments as a JSON array text. The result is the JSON
// text the promise resolves with, or the text it is rejected with.
using pageCall = std::function<Result<std::string>(std::string_view argsJSON)>;

class webView {
 public:
  // Initialises GTK on the calling thread and makes the window (not yet shown),
  // centred on the primary monitor, developer tools and context menus off.
  static Result<std::unique_ptr<webView>> create(const webViewSettings& s);
  ~webView();
  webView(const webView&) = delete;
  webView& operator=(const webView&) = delete;

  // window.<name>(...args) on every page, before the page's own scripts,
  // returning a promise. Calls run on this thread from the main loop.
  Status bind(const std::string& name, pageCall fn);
  void navigate(const std::string& url);
  // Shows the window and runs the main loop until the window is gone.
  void run();
  // Any thread, any time: asks the window to close (posted to its thread).
  void requestClose();

  struct impl;

 private:
  explicit webView(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

// The file:// URL of an absolute local path, escaped where a URL needs it.
std::string fileURL(const std::filesystem::path& p);

}  // namespace nv
