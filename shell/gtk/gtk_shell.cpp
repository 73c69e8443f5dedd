#include "shell/gtk/gtk_shell.h"

#include <cstdio>
#include <deque>
#include <functional>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <mutex>
#include <thread>
#include <webkit2/webkit2.h>

#include "assets/gtk_shell_assets.h"
#include "assets/page_assets.h"
#include "file_chooser.h"
#include "frameless_drag.h"
#include "present_time.h"
#include "script_dialogs.h"
#include "shell/adapter_script.h"
#include "shell/call_runner.h"
#include "shell/error_line.h"
#include "tpack/json.h"

namespace shell::gtk {
namespace {

constexpr char kScheme[] = "tavro";
constexpr char kPageAddress[] = "tavro://studio/index.html";

// A message of the page's adapter.
struct PageMessage {
  std::string kind;  // "call" or "drag"
  std::int64_t id = 0;
  std::string name;
  tpack::json::RawJSON args;
};

}  // namespace
}  // namespace shell::gtk

template <>
struct tpack::json::Schema<shell::gtk::PageMessage> {
  using M = shell::gtk::PageMessage;
  static constexpr auto members =
      std::tuple{field("kind", &M::kind), field("id", &M::id), field("name", &M::name), field("args", &M::args)};
};

namespace shell::gtk {
namespace {

// The shell: the window, its web view, and the queue through which other
// threads reach the main thread. Lives on main()'s stack for the whole run.
class Window final : public Shell {
 public:
  Window(const WindowSettings& settings, const Hooks& hooks)
      : settings_(settings), hooks_(hooks), fileChoosers_([this](auto work) { return onMain(std::move(work)); }) {}

  // ---- Shell, from any thread -------------------------------------------------

  void minimise() override {
    onMain([this] { gtk_window_iconify(window_); });
  }

  void toggleMaximise() override {
    onMain([this] {
      if (gtk_window_is_maximized(window_)) {
        gtk_window_unmaximize(window_);
      } else {
        gtk_window_maximize(window_);
      }
    });
  }

  void quit() override {
    onMain([this] { gtk_widget_destroy(GTK_WIDGET(window_)); });
  }

  void present() override {
    onMain([this] {
      if (view_ == nullptr) return;
      gtk_window_deiconify(window_);
      gtk_window_present_with_time(window_, presentTime(window_));
    });
  }

  std::string pageAddress() const override { return {}; }

  void logError(std::string_view line) override { writeErrorLine(line); }

  void emit(std::string_view event, std::string_view json) override {
    std::string script = "window.__tavroShellCore && window.__tavroShellCore.deliver(";
    tpack::json::AppendQuoted(script, event);
    script.append(",").append(json).append(");");
    onMain([this, script = std::move(script)] { evaluate(script); });
  }

  tpack::Result<std::string> openFileDialog(const OpenDialogOptions& options) override {
    return fileChoosers_.open(options);
  }

  tpack::Result<std::string> saveFileDialog(const SaveDialogOptions& options) override {
    return fileChoosers_.save(options);
  }

  // ---- The run, on the main thread -----------------------------------------------

  void build() {
    buildWindow();
    view_ = newWebView();
    confinePage();
    answerScriptDialogs(view_, window_, settings_.title);
    frameless_.attach(window_, GTK_WIDGET(view_));
    fileChoosers_.setParent(window_);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, kPageAddress);
    gtk_widget_show_all(GTK_WIDGET(window_));
  }

  void runLoop() {
    // The sources stay until removed below, whichever of them fired.
    const auto stop = +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_CONTINUE;
    };
    const guint term = g_unix_signal_add(SIGTERM, stop, nullptr);
    const guint interrupt = g_unix_signal_add(SIGINT, stop, nullptr);

    std::thread startup([this] { hooks_.startup(this); });
    gtk_main();
    g_source_remove(term);
    g_source_remove(interrupt);

    // Whatever ended the loop, the window goes at once: the user sees the quit
    // done while the calls still running come to an end.
    if (view_ != nullptr) {
      gtk_widget_hide(GTK_WIDGET(window_));
      gdk_display_flush(gdk_display_get_default());
    }
    {
      const std::lock_guard lock(queueMu_);
      closing_ = true;
    }
    fileChoosers_.cancelOpen();
    dropQueuedWork();
    startup.join();
    calls_.close([this] {
      if (hooks_.beginShutdown) hooks_.beginShutdown();
    });
    hooks_.shutdown(this);
  }

 private:
  // ---- Building the window -----------------------------------------------------------------

  void buildWindow() {
    g_set_prgname(settings_.programName.c_str());
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, settings_.title.c_str());
    gtk_window_set_default_size(window_, settings_.width, settings_.height);
    GdkGeometry hints{};
    hints.min_width = settings_.minWidth;
    hints.min_height = settings_.minHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(window_, settings_.frameless ? FALSE : TRUE);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    paintBackground();
    setIcon();
    g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::onDeleteEvent), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       // Work still queued (a call's settling, an event) finds no page.
                       static_cast<Window*>(self)->view_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);
  }

  void setIcon() {
    if (settings_.iconPng.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(settings_.iconPng.data()), settings_.iconPng.size(),
                            nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
        // X limits _NET_WM_ICON to 262,144 values, which 512 by 512 just
        // exceeds: the window gets the picture scaled to the usual sizes.
        GList* sizes = nullptr;
        for (const int size : {256, 128, 64, 48, 32, 16}) {
          sizes = g_list_append(sizes, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
        }
        gtk_window_set_icon_list(window_, sizes);
        g_list_free_full(sizes, g_object_unref);
      }
    }
    g_object_unref(loader);
  }

  // The view of the page, served from the program's own bytes under the
  // studio's scheme, with the adapter injected and its messages heard.
  WebKitWebView* newWebView() {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, kScheme, &Window::servePage, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Local, so that the page may show the pack's icon by its file address;
    // secure, so that it counts as a secure context.
    webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string adapter = adapterScript();
    WebKitUserScript* script = webkit_user_script_new(adapter.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-received::tavro", G_CALLBACK(&Window::onMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, "tavro");

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);

    WebKitSettings* webSettings = webkit_web_view_get_settings(view);
    webkit_settings_set_hardware_acceleration_policy(webSettings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
    webkit_settings_set_enable_developer_extras(webSettings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(webSettings, FALSE);

    const GdkRGBA background = backgroundColour();
    webkit_web_view_set_background_color(view, &background);
    return view;
  }

  // The page behaves as an application, not a browser tab: no context menu,
  // no navigation away, no new windows, no zoom, no dropped files.
  void confinePage() {
    g_signal_connect(
        view_, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }),
        nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::decidePolicy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no new windows
                     }),
                     nullptr);
    // No zoom: neither Ctrl and the wheel nor a pinch changes the page's scale.
    g_signal_connect(view_, "scroll-event", G_CALLBACK(+[](GtkWidget*, GdkEventScroll* event, gpointer) -> gboolean {
                       return (event->state & GDK_CONTROL_MASK) != 0;
                     }),
                     nullptr);
    g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer) {
                       if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
                     }),
                     nullptr);
    gtk_drag_dest_unset(GTK_WIDGET(view_));  // dropped files are not the studio's to open
  }

  // ---- The main-thread queue ---------------------------------------------------------

  // Runs `work` on the main thread, after everything queued before it; false
  // once the window has closed and nothing runs there any more.
  bool onMain(std::function<void()> work) {
    bool schedule = false;
    {
      const std::lock_guard lock(queueMu_);
      if (closing_) return false;
      schedule = queue_.empty();
      queue_.push_back(std::move(work));
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &Window::drainQueue, this, nullptr);
    return true;
  }

  static gboolean drainQueue(gpointer self) {
    auto* window = static_cast<Window*>(self);
    for (;;) {
      std::function<void()> work;
      {
        const std::lock_guard lock(window->queueMu_);
        if (window->queue_.empty()) break;
        work = std::move(window->queue_.front());
        window->queue_.pop_front();
      }
      work();
    }
    return G_SOURCE_REMOVE;
  }

  // Work queued for the main thread that never ran may hold a dialog's waiter
  // too: once the loop has ended it goes, unrun.
  void dropQueuedWork() {
    std::deque<std::function<void()>> dropped;
    {
      const std::lock_guard lock(queueMu_);
      dropped.swap(queue_);
    }
    dropped.clear();
  }

  void evaluate(const std::string& script) {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // ---- The page ----------------------------------------------------------------------------

  std::string adapterScript() const {
    return shell::adapterScript(hooks_.operations, assets::gtk_shell::find("gtk_adapter.js")->bytes);
  }

  static void servePage(WebKitURISchemeRequest* request, gpointer) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    const auto* file = assets::page::find(path);
    if (file == nullptr) {
      GError* error =
          g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %.*s", static_cast<int>(path.size()), path.data());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes are built into the program: the stream borrows them.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
    const std::string type(file->contentType.substr(0, file->contentType.find(';')));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->bytes.size()), type.c_str());
    g_object_unref(stream);
  }

  // The page stays itself: no navigation elsewhere, no new windows.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !g_str_has_prefix(uri, "tavro://studio/")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  // ---- The window's background -------------------------------------------------------------

  // Only an alpha of 0 asks for a see-through window. Any other alpha is
  // painted opaque, as the other platforms' shells do: the window and the web
  // view show the colour from the moment the window maps until the page has
  // drawn (which covers it), never the desktop behind them nor, without a
  // compositor, black.
  bool seeThrough() const { return settings_.background.alpha == 0; }

  GdkRGBA backgroundColour() const {
    const auto& bg = settings_.background;
    return {bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, seeThrough() ? 0.0 : 1.0};
  }

  void paintBackground() {
    GtkWidget* widget = GTK_WIDGET(window_);
    if (seeThrough()) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
        gtk_widget_set_visual(widget, rgba);
        gtk_widget_set_app_paintable(widget, TRUE);
      }
      return;
    }
    // As the window's style, so that GTK also gives the colour to the X window
    // itself, which the server paints before any drawing of ours.
    const auto& bg = settings_.background;
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgb(%u, %u, %u); background-image: none; }",
                  static_cast<unsigned>(bg.red), static_cast<unsigned>(bg.green), static_cast<unsigned>(bg.blue));
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }

  // ---- Closing -----------------------------------------------------------------------------

  // The window manager's close (its button, Alt+F4) is put to the page first,
  // which may hold edits its user has not saved: the page answers at once
  // whether the window may go; when it may not, it asks its user and quits
  // itself. A page that gives no answer (not loaded yet, or failing) lets the
  // window go, and so does a second close while the first is still unanswered,
  // so that a hung page never keeps the window. Quit() destroys the window
  // without this question: the page asked before calling it.
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<Window*>(self);
    if (window->view_ == nullptr || window->askingPage_) return FALSE;
    window->askingPage_ = true;
    static constexpr char kAsk[] =
        "window.__tavroShellCore ? window.__tavroShellCore.closeRequested() !== false : true";
    webkit_web_view_evaluate_javascript(window->view_, kAsk, -1, nullptr, nullptr, nullptr, &Window::onPageAnswer,
                                        window);
    return TRUE;
  }

  // On the main thread, while the window lives: the loop that runs this ends
  // only once the window has been destroyed.
  static void onPageAnswer(GObject* view, GAsyncResult* result, gpointer self) {
    auto* window = static_cast<Window*>(self);
    window->askingPage_ = false;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    const bool mayClose = value == nullptr || !jsc_value_is_boolean(value) || jsc_value_to_boolean(value);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    if (mayClose && window->view_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window->window_));
  }

  // ---- Messages from the page ---------------------------------------------------------------

  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* window = static_cast<Window*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto message = tpack::json::Unmarshal<PageMessage>(text);
    g_free(text);
    if (!message) return;
    if (message->kind == "drag") return window->frameless_.beginMove();
    if (message->kind == "call") window->startCall(message->id, message->name, message->args.text.value_or("[]"));
  }

  // Each call on a thread of its own; its outcome settles the page's promise on
  // the main thread. Calls that arrive once the window has closed are not run.
  void startCall(std::int64_t id, std::string name, std::string arguments) {
    calls_.start([this, id, name = std::move(name), arguments = std::move(arguments)] {
      const std::string head = "window.__tavroShellCore.settle(" + std::to_string(id) + ",";
      std::string script = head + "true,";
      if (const auto written = hooks_.call(name, arguments, script)) {
        script += *written ? ");" : "null);";
      } else {
        script = head + "false,";
        tpack::json::AppendQuoted(script, written.error().text());
        script += ");";
      }
      onMain([this, script = std::move(script)] { evaluate(script); });
    });
  }

  const WindowSettings& settings_;
  const Hooks& hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  FramelessDrag frameless_;
  FileChoosers fileChoosers_;

  std::mutex queueMu_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;  // guarded by queueMu_ once the loop has ended
  bool askingPage_ = false;  // a close waits for the page's answer; main thread only

  CallRunner calls_;
};

}  // namespace

tpack::Status run(const WindowSettings& settings, const Hooks& hooks) {
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return tpack::Fail("cannot open display: DISPLAY is not set");
    return tpack::Fail(std::string("cannot open display: ") + display);
  }
  Window window(settings, hooks);
  window.build();
  window.runLoop();
  return {};
}

}  // namespace shell::gtk
