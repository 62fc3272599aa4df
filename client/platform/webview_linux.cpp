/*
 * Implements the control window's web view on GTK 3 and WebKitGTK. create builds the view with its
 * data directories and a hidden, centred top-level window. bind exposes native functions to pages
 * through script message handlers whose replies settle the page's promise. run shows the window
 * and spins a main loop that onWindowDestroy stops. windowState is the state other threads reach:
 * each request from requestClose holds its own shared copy, so the state outlives the webView
 * while requests are queued. ~impl disconnects the bindings, destroys the window and drains
 * pending sources before the members are freed.
 */
#include "platform/webview_linux.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "gui_app.h"

namespace nv {

namespace {

// Deleter for GObject smart pointers; a null pointer is skipped.
struct gobjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using gobj = std::unique_ptr<T, gobjectUnref>;

struct gfree {
  void operator()(gpointer p) const { g_free(p); }
};
using gstr = std::unique_ptr<char, gfree>;

// Window-thread state that posted close requests look at; it outlives the window.
struct windowState {
  GtkWidget* window = nullptr;  // null once destroyed
  GMainLoop* loop = nullptr;
};

struct binding {
  std::string name;
  pageCall fn;
};

// Runs on the main loop for each postMessage to a bound name. value holds the JSON.stringify'd
// argument array, and returning TRUE tells WebKit the reply is handled. A successful result is
// parsed as JSON in the page's context, so {"ok":true} resolves the promise with an object, while
// text that is not JSON rejects it with "<name>: bad result".
gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* b = static_cast<binding*>(data);
  gstr text(jsc_value_to_string(value));
  // A null string is passed on as empty text.
  Result<std::string> r = b->fn(text ? text.get() : "");
  if (!r) {
    webkit_script_message_reply_return_error_message(reply, r.error().text.c_str());
    return TRUE;
  }
  gobj<JSCValue> out(jsc_value_new_from_json(jsc_value_get_context(value), r->c_str()));
  if (!out) {
    webkit_script_message_reply_return_error_message(reply, (b->name + ": bad result").c_str());
    return TRUE;
  }
  webkit_script_message_reply_return_value(reply, out.get());
  return TRUE;
}

// Clears the shared window pointer so queued close requests and ~impl know the widget is gone,
// then ends run()'s loop if it is running.
gboolean onWindowDestroy(GtkWidget*, gpointer data) {
  auto* st = static_cast<windowState*>(data);
  st->window = nullptr;
  if (st->loop) g_main_loop_quit(st->loop);
  return FALSE;
}

// Hands keyboard focus back to the web view whenever the window regains focus.
gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer view) {
  gtk_widget_grab_focus(GTK_WIDGET(view));
  return FALSE;
}

// Returning TRUE stops WebKit from showing its context menu.
gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;
}

// Runs on the thread iterating the default main context, once per request, and does nothing when
// the window is already destroyed.
gboolean closeOnWindowThread(gpointer data) {
  auto& st = *static_cast<std::shared_ptr<windowState>*>(data);
  if (st->window) gtk_window_close(GTK_WINDOW(st->window));
  return G_SOURCE_REMOVE;
}

// GLib's destroy notify for a close request: deleting the heap copy of the shared pointer releases
// that request's hold on windowState.
void freeCloseRequest(gpointer data) {
  std::unique_ptr<std::shared_ptr<windowState>> owned(
      static_cast<std::shared_ptr<windowState>*>(data));
}

struct loopUnref {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};

}  // namespace

struct webView::impl {
  // Shared so that posted close requests can still check the window after this impl is gone.
  std::shared_ptr<windowState> st = std::make_shared<windowState>();
  GtkWidget* window = nullptr;  // owned by GTK; destroyed in ~impl unless already gone
  WebKitWebView* view = nullptr;
  gobj<WebKitUserContentManager> content;
  std::unique_ptr<GMainLoop, loopUnref> loop;
  std::vector<std::unique_ptr<binding>> bindings;

  ~impl() {
    // The bindings are freed after this body, so disconnecting first keeps a late script message
    // from reaching a freed binding.
    for (auto& b : bindings) g_signal_handlers_disconnect_by_data(content.get(), b.get());
    if (st->window) gtk_widget_destroy(st->window);
    // Close requests still queued find the window gone and only free themselves.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // The loop member is freed after this body, so the shared state must not keep pointing at it.
    st->loop = nullptr;
  }
};

Result<std::unique_ptr<webView>> webView::create(const webViewSettings& s) {
  // Fails without a usable display, before any WebKit object exists.
  if (!gtk_init_check(nullptr, nullptr)) return makeError("gtk: cannot open the display");
  auto p = std::make_unique<impl>();

  std::string dir = s.dataDir.string();
  // Cookies, storage and cache all go under the single dataDir.
  gobj<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", dir.c_str(), nullptr));
  gobj<WebKitWebContext> ctx(webkit_web_context_new_with_website_data_manager(data.get()));
  p->content.reset(webkit_user_content_manager_new());
  gobj<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx.get(),
                                            "user-content-manager", p->content.get(), "settings",
                                            settings.get(), nullptr));
  // On this early return the smart pointers release the data manager, context and settings.
  if (!view) return makeError("webkit: cannot create the web view");
  p->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "context-menu", G_CALLBACK(noContextMenu), nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  p->window = win;
  // Both fields point at the same widget; only the copy in st is cleared on destroy.
  p->st->window = win;
  gtk_window_set_title(GTK_WINDOW(win), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), s.width, s.height);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* mon = gdk_display_get_primary_monitor(display);
  // Falls back to the first monitor when none is marked primary; with no monitor at all the
  // position is left unchanged.
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  if (mon) {
    GdkRectangle g;
    gdk_monitor_get_geometry(mon, &g);
    gtk_window_move(GTK_WINDOW(win), g.x + centredStart(g.width, s.width),
                    g.y + centredStart(g.height, s.height));
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  // The raw pointer stays valid because impl owns st for as long as the window can emit destroy.
  g_signal_connect(win, "destroy", G_CALLBACK(onWindowDestroy), p->st.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(onFocusIn), view);
  gtk_widget_grab_focus(view);

  p->loop.reset(g_main_loop_new(nullptr, FALSE));
  return std::unique_ptr<webView>(new webView(std::move(p)));
}

webView::webView(std::unique_ptr<impl> p) : p_(std::move(p)) {}

webView::~webView() = default;

Status webView::bind(const std::string& name, pageCall fn) {
  // Fails when the name already has a handler, so each name can be bound once; nothing is
  // connected in that case.
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          p_->content.get(), name.c_str(), nullptr)) {
    return makeError("bind " + name + ": the name is already bound");
  }
  auto b = std::make_unique<binding>(binding{name, std::move(fn)});
  // The signal detail limits this handler to messages sent to this name.
  std::string signal = "script-message-with-reply-received::" + name;
  g_signal_connect(p_->content.get(), signal.c_str(), G_CALLBACK(onScriptMessage), b.get());
  p_->bindings.push_back(std::move(b));

  // The handler is taken at document start, so a page cannot swap it out later;
  // an async function turns every failure, even of JSON.stringify, into a rejection.
  std::string q = nlohmann::json(name).dump();
  std::string js = "(() => { const h = window.webkit.messageHandlers[" + q + "]; window[" + q +
                   "] = async (...args) => h.postMessage(JSON.stringify(args)); })();";
  // Injected into the top frame only, so child frames do not get the function.
  WebKitUserScript* script =
      webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(p_->content.get(), script);
  webkit_user_script_unref(script);
  return {};
}

void webView::navigate(const std::string& url) { webkit_web_view_load_uri(p_->view, url.c_str()); }

void webView::run() {
  // Returns at once if the window has already been destroyed.
  if (!p_->st->window) return;
  gtk_widget_show_all(p_->window);
  gtk_window_present(GTK_WINDOW(p_->window));
  // Published only while the loop runs, so onWindowDestroy quits it only then.
  p_->st->loop = p_->loop.get();
  g_main_loop_run(p_->loop.get());
  p_->st->loop = nullptr;
}

void webView::requestClose() {
  // Always queued: never runs on the caller's thread, even where it could own the context.
  auto req = std::make_unique<std::shared_ptr<windowState>>(p_->st);
  // The heap copy keeps windowState alive until GLib drops the source and calls freeCloseRequest,
  // whether or not the callback ran.
  g_idle_add_full(G_PRIORITY_DEFAULT, closeOnWindowThread, req.release(), freeCloseRequest);
}

std::string fileURL(const std::filesystem::path& p) {
  GError* err = nullptr;
  gstr uri(g_filename_to_uri(p.c_str(), nullptr, &err));
  if (!uri) {
    g_clear_error(&err);
    return "file://" + p.string();
  }
  return uri.get();
}

}  // namespace nv
