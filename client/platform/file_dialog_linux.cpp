// GTK 3 file chooser on a thread that owns GTK for the whole process.
#include "platform/file_dialog_linux.h"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace nv::platform {
namespace {

// One dialog request; shared by the waiting caller and the GTK thread.
struct dialogCall {
  openFileRequest req;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> path;
  GtkWidget* dialog = nullptr;  // GTK thread only

  void complete(std::optional<std::string> p) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    path = std::move(p);
    cv.notify_all();
  }
  bool finished() {
    std::lock_guard lock(mu);
    return done;
  }
};

using callPtr = std::shared_ptr<dialogCall>;

class gtkThread;
std::atomic<gtkThread*> gInstance{nullptr};  // set once the thread runs

class gtkThread {
 public:
  static gtkThread& get() {
    static gtkThread t;
    return t;
  }

  ~gtkThread() {
    gInstance = nullptr;
    std::set<callPtr> waiting;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Running) {
        state_ = State::Stopping;
        g_main_context_invoke(nullptr, &gtkThread::quitOnGtk, this);
      }
      waiting.swap(calls_);
    }
    for (const auto& c : waiting) c->complete(std::nullopt);
    if (!th_.joinable()) return;
    if (th_.get_id() == std::this_thread::get_id()) {
      // GTK itself is ending the process from its own thread (the X
      // connection went away); it cannot join itself.
      th_.detach();
      return;
    }
    th_.join();
  }

  Result<std::optional<std::string>> open(const openFileRequest& req) {
    auto call = std::make_shared<dialogCall>();
    call->req = req;
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Failed) return makeError("gtk: ekran açılamadı");
      if (state_ != State::Running) return std::optional<std::string>();
      calls_.insert(call);
      auto holder = std::make_unique<callPtr>(call);
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &gtkThread::showOnGtk,
                                 holder.release(), &gtkThread::dropHolder);
    }
    {
      std::unique_lock lock(call->mu);
      call->cv.wait(lock, [&] { return call->done; });
    }
    std::lock_guard lock(mu_);
    calls_.erase(call);
    return call->path;
  }

  void cancelAll() {
    std::set<callPtr> waiting;
    {
      std::lock_guard lock(mu_);
      if (state_ != State::Running) return;
      waiting = calls_;
      g_main_context_invoke(nullptr, &gtkThread::closeAllOnGtk, this);
    }
    for (const auto& c : waiting) c->complete(std::nullopt);
  }

 private:
  enum class State { Starting, Running, Failed, Stopping };

  gtkThread() {
    th_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ != State::Starting; });
    gInstance = this;
  }

  void run() {
    if (!gtk_init_check(nullptr, nullptr)) {
      std::lock_guard lock(mu_);
      state_ = State::Failed;
      cv_.notify_all();
      return;
    }
    self_ = this;
    loop_ = g_main_loop_new(nullptr, FALSE);
    // Callers may queue work only once the loop owns the default context;
    // until then g_main_context_invoke could run it on the caller's thread.
    g_idle_add(&gtkThread::markRunning, this);
    g_main_loop_run(loop_);
    closeAll();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }

  static gboolean markRunning(gpointer self) {
    auto* t = static_cast<gtkThread*>(self);
    std::lock_guard lock(t->mu_);
    t->state_ = State::Running;
    t->cv_.notify_all();
    return G_SOURCE_REMOVE;
  }

  static gboolean quitOnGtk(gpointer self) {
    auto* t = static_cast<gtkThread*>(self);
    t->closeAll();
    g_main_loop_quit(t->loop_);
    return G_SOURCE_REMOVE;
  }

  static gboolean closeAllOnGtk(gpointer self) {
    static_cast<gtkThread*>(self)->closeAll();
    return G_SOURCE_REMOVE;
  }

  static void dropHolder(gpointer p) { std::unique_ptr<callPtr> gone(static_cast<callPtr*>(p)); }

  // GTK thread only.
  void closeAll() {
    std::vector<callPtr> shown;
    shown.swap(shown_);
    for (const auto& c : shown) {
      c->complete(std::nullopt);
      if (c->dialog != nullptr) gtk_widget_destroy(c->dialog);
      c->dialog = nullptr;
    }
  }

  static gboolean showOnGtk(gpointer p) {
    callPtr call = *static_cast<callPtr*>(p);
    if (call->finished()) return G_SOURCE_REMOVE;  // cancelled while queued
    auto& self = *self_;
    GtkWidget* dlg = gtk_file_chooser_dialog_new(
        call->req.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_İptal",
        GTK_RESPONSE_CANCEL, "_Aç", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, call->req.filterName.c_str());
    gtk_file_filter_add_pattern(filter, call->req.filterPattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    call->dialog = dlg;
    self.shown_.push_back(call);
    g_signal_connect(dlg, "response", G_CALLBACK(&gtkThread::onResponse), call.get());
    gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
    gtk_window_present(GTK_WINDOW(dlg));
    return G_SOURCE_REMOVE;
  }

  static void onResponse(GtkDialog* dlg, gint response, gpointer p) {
    auto* raw = static_cast<dialogCall*>(p);
    auto& self = *self_;
    callPtr call;
    for (auto it = self.shown_.begin(); it != self.shown_.end(); ++it) {
      if (it->get() == raw) {
        call = *it;
        self.shown_.erase(it);
        break;
      }
    }
    if (!call) return;
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
        path = name;
        g_free(name);
      } else {
        path = std::string();
      }
    }
    call->dialog = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dlg));
    call->complete(std::move(path));
  }

  // Set on the GTK thread before its loop runs; read only there.
  static inline gtkThread* self_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  std::set<callPtr> calls_;     // callers waiting for an answer (mu_)
  std::vector<callPtr> shown_;  // dialogs on screen (GTK thread only)
  GMainLoop* loop_ = nullptr;
  std::thread th_;
};

}  // namespace

Result<std::optional<std::string>> showOpenFileDialog(const openFileRequest& req) {
  return gtkThread::get().open(req);
}

void cancelFileDialogs() {
  // Nothing to close when GTK never started; do not start it for this.
  if (gtkThread* t = gInstance.load()) t->cancelAll();
}

}  // namespace nv::platform
