#include "shell/gtk/gtk_shell.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <mutex>
#include <thread>
#include <vector>
#include <webkit2/webkit2.h>

#include "assets/gtk_shell_assets.h"
#include "assets/page_assets.h"
#include "shell/adapter_script.h"
#include "shell/call_runner.h"
#include "shell/error_line.h"
#include "tpack/json.h"

namespace shell::gtk {
namespace {

constexpr char kScheme[] = "tavro";
constexpr char kPageAddress[] = "tavro://studio/index.html";
constexpr int kResizeBorder =
    4;  // px of the window's edge that resize: narrow, since the page's scroll bar lies under the right one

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
  Window(const WindowSettings& settings, const Hooks& hooks) : settings_(settings), hooks_(hooks) {}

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

  void logError(std::string_view line) override { writeErrorLine(line); }

  void emit(std::string_view event, std::string_view json) override {
    std::string script = "window.__tavroShellCore && window.__tavroShellCore.deliver(";
    tpack::json::AppendQuoted(script, event);
    script.append(",").append(json).append(");");
    onMain([this, script = std::move(script)] { evaluate(script); });
  }

  tpack::Result<std::string> openFileDialog(const OpenDialogOptions& options) override {
    return runDialog(GTK_FILE_CHOOSER_ACTION_OPEN, options.title, "", options.filters);
  }

  tpack::Result<std::string> saveFileDialog(const SaveDialogOptions& options) override {
    return runDialog(GTK_FILE_CHOOSER_ACTION_SAVE, options.title, options.suggestedName, options.filters);
  }

  // ---- The run, on the main thread -----------------------------------------------

  void build() {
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
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       // Work still queued (a call's settling, an event) finds no page.
                       static_cast<Window*>(self)->view_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);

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

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);

    WebKitSettings* webSettings = webkit_web_view_get_settings(view_);
    webkit_settings_set_hardware_acceleration_policy(webSettings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
    webkit_settings_set_enable_developer_extras(webSettings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(webSettings, FALSE);

    const GdkRGBA background = backgroundColour();
    webkit_web_view_set_background_color(view_, &background);

    g_signal_connect(
        view_, "context-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }),
        nullptr);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::decidePolicy), nullptr);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&Window::onScriptDialog), this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no new windows
                     }),
                     nullptr);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&Window::onPress), this);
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
    cancelOpenDialogs();
    startup.join();
    calls_.close([this] {
      if (hooks_.beginShutdown) hooks_.beginShutdown();
    });
    hooks_.shutdown(this);
  }

 private:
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

  // ---- The page's alert, confirm and prompt --------------------------------------------------

  // Answered by a dialog of this window, titled as the window and in the
  // studio's language, rather than by WebKit's own, which is titled with the
  // page's address and speaks English. The page's script waits meanwhile, as
  // it would for WebKit's: prompt() returns the entry's text, or null when
  // cancelled (the button, Escape, or closing the dialog). A dialog still open
  // when the window closes goes with it, and its script gets the cancel.
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* request, gpointer self) {
    const auto type = webkit_script_dialog_get_dialog_type(request);
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;  // the page never leaves itself
    static_cast<Window*>(self)->showScriptDialog(request, type);
    return TRUE;
  }

  void showScriptDialog(WebKitScriptDialog* request, WebKitScriptDialogType type) {
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        settings_.title.c_str(), window_,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), nullptr, nullptr);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancelar", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_Aceptar", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);

    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_box_set_spacing(GTK_BOX(content), 10);
    gtk_container_set_border_width(GTK_CONTAINER(content), 14);
    GtkWidget* question = gtk_label_new(webkit_script_dialog_get_message(request));
    gtk_label_set_line_wrap(GTK_LABEL(question), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(question), 60);
    gtk_label_set_xalign(GTK_LABEL(question), 0);
    gtk_container_add(GTK_CONTAINER(content), question);
    GtkWidget* entry = nullptr;
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      entry = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(request));
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);  // Enter accepts
      gtk_entry_set_width_chars(GTK_ENTRY(entry), 36);
      gtk_container_add(GTK_CONTAINER(content), entry);
    }

    // The request stays with the dialog: answered on its response, or dropped,
    // which WebKit takes as a cancel, when the dialog goes unanswered.
    g_object_set_data_full(G_OBJECT(dialog), "tavro-request", webkit_script_dialog_ref(request),
                           reinterpret_cast<GDestroyNotify>(&webkit_script_dialog_unref));
    g_object_set_data(G_OBJECT(dialog), "tavro-entry", entry);
    g_signal_connect(dialog, "response", G_CALLBACK(&Window::onScriptDialogResponse), nullptr);
    gtk_widget_show_all(dialog);
    if (entry != nullptr) {
      gtk_widget_grab_focus(entry);
      gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);  // typing replaces the suggestion
    }
  }

  static void onScriptDialogResponse(GtkDialog* dialog, gint response, gpointer) {
    auto* request = static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(dialog), "tavro-request"));
    const bool accepted = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(request)) {
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(request, accepted);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT:
        if (accepted) {
          auto* entry = static_cast<GtkEntry*>(g_object_get_data(G_OBJECT(dialog), "tavro-entry"));
          webkit_script_dialog_prompt_set_text(request, gtk_entry_get_text(entry));
        }
        break;
      default:
        break;
    }
    webkit_script_dialog_close(request);
    gtk_widget_destroy(GTK_WIDGET(dialog));  // drops the request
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
    if (message->kind == "drag") return window->beginMoveDrag();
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

  // ---- Moving and resizing the frameless window ---------------------------------------------

  // The press's root coordinates and time come from GDK: the page's own are not
  // X server time.
  static gboolean onPress(GtkWidget* widget, GdkEventButton* event, gpointer self) {
    auto* window = static_cast<Window*>(self);
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    window->lastPress_ = {event->button, event->x_root, event->y_root, event->time};
    if (event->button != GDK_BUTTON_PRIMARY || gtk_window_is_maximized(window->window_)) return FALSE;
    GtkAllocation box;
    gtk_widget_get_allocation(widget, &box);
    const bool left = event->x < kResizeBorder, right = event->x >= box.width - kResizeBorder;
    const bool top = event->y < kResizeBorder, bottom = event->y >= box.height - kResizeBorder;
    if (!(left || right || top || bottom)) return FALSE;
    const GdkWindowEdge edge = top      ? (left    ? GDK_WINDOW_EDGE_NORTH_WEST
                                           : right ? GDK_WINDOW_EDGE_NORTH_EAST
                                                   : GDK_WINDOW_EDGE_NORTH)
                               : bottom ? (left    ? GDK_WINDOW_EDGE_SOUTH_WEST
                                           : right ? GDK_WINDOW_EDGE_SOUTH_EAST
                                                   : GDK_WINDOW_EDGE_SOUTH)
                               : left   ? GDK_WINDOW_EDGE_WEST
                                        : GDK_WINDOW_EDGE_EAST;
    gtk_window_begin_resize_drag(window->window_, edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }

  void beginMoveDrag() {
    if (lastPress_.button != GDK_BUTTON_PRIMARY) return;
    gtk_window_begin_move_drag(window_, static_cast<gint>(lastPress_.button), static_cast<gint>(lastPress_.xRoot),
                               static_cast<gint>(lastPress_.yRoot), lastPress_.time);
  }

  // ---- Dialogs -------------------------------------------------------------------------------

  struct OpenDialog {
    GtkFileChooserNative* chooser = nullptr;
    std::promise<std::string> answer;
    bool answered = false;
  };

  // Called on a bound call's thread: the dialog runs on the main thread while
  // this thread waits for its answer.
  tpack::Result<std::string> runDialog(GtkFileChooserAction action, const std::string& title,
                                       const std::string& suggested, const std::vector<FileFilter>& filters) {
    auto dialog = std::make_shared<OpenDialog>();
    auto answer = dialog->answer.get_future();
    {
      // Known before it is shown, so that closing the window answers it.
      const std::lock_guard lock(dialogsMu_);
      dialogs_.push_back(dialog);
    }
    if (!onMain([this, dialog, action, title, suggested, filters] {
          showDialog(dialog, action, title, suggested, filters);
        })) {
      return std::string();  // the window is gone: a cancel
    }
    return answer.get();
  }

  void showDialog(const std::shared_ptr<OpenDialog>& dialog, GtkFileChooserAction action, const std::string& title,
                  const std::string& suggested, const std::vector<FileFilter>& filters) {
    const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    dialog->chooser =
        gtk_file_chooser_native_new(title.c_str(), window_, action, saving ? "_Guardar" : "_Abrir", "_Cancelar");
    auto* chooser = GTK_FILE_CHOOSER(dialog->chooser);
    if (saving) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.c_str());
    }
    for (const auto& f : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.displayName.c_str());
      for (const auto& pattern : caseInsensitivePatterns(f.patterns))
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    auto* held = new std::shared_ptr<OpenDialog>(dialog);
    g_signal_connect_data(
        dialog->chooser, "response", G_CALLBACK(&Window::onDialogResponse), held,
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<OpenDialog>*>(data); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog->chooser));
  }

  static void onDialogResponse(GtkNativeDialog* native, gint response, gpointer data) {
    const auto dialog = *static_cast<std::shared_ptr<OpenDialog>*>(data);
    std::string path;
    if (response == GTK_RESPONSE_ACCEPT) {
      if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
        path = chosen;
        g_free(chosen);
      }
    }
    answer(*dialog, path);
    g_object_unref(native);  // also drops the signal's hold on the dialog record
  }

  // Main thread only (the response, or the close of the window).
  static void answer(OpenDialog& dialog, const std::string& path) {
    if (dialog.answered) return;
    dialog.answered = true;
    dialog.answer.set_value(path);
  }

  // Dialogs still open when the window closes answer as cancelled, so that no
  // call's thread waits for ever.
  void cancelOpenDialogs() {
    std::vector<std::shared_ptr<OpenDialog>> open;
    {
      const std::lock_guard lock(dialogsMu_);
      open.swap(dialogs_);
    }
    for (auto& dialog : open) {
      if (!dialog->answered && dialog->chooser != nullptr) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog->chooser));
      answer(*dialog, "");
    }
    // Work queued for the main thread that never ran may hold a dialog's waiter too.
    std::deque<std::function<void()>> dropped;
    {
      const std::lock_guard lock(queueMu_);
      dropped.swap(queue_);
    }
    dropped.clear();
  }

  // "*.png" matches "ICON.PNG" too: GTK's patterns care about case, the
  // studio's filters do not.
  static std::vector<std::string> caseInsensitivePatterns(const std::string& patterns) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= patterns.size()) {
      auto end = patterns.find(';', start);
      if (end == std::string::npos) end = patterns.size();
      std::string pattern;
      for (const char c : patterns.substr(start, end - start)) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += g_ascii_tolower(c);
          pattern += g_ascii_toupper(c);
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      if (!pattern.empty()) out.push_back(pattern);
      start = end + 1;
    }
    return out;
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

  struct Press {
    guint button = 0;
    gdouble xRoot = 0, yRoot = 0;
    guint32 time = 0;
  };

  const WindowSettings& settings_;
  const Hooks& hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Press lastPress_;

  std::mutex queueMu_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;  // guarded by queueMu_ once the loop has ended

  std::mutex dialogsMu_;
  std::vector<std::shared_ptr<OpenDialog>> dialogs_;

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
