// The GTK 3 window and its WebKitGTK view: the asset scheme, the page bridge
// over the script message handler, the GTK dialogs, alert/confirm boxes,
// file drops and the window's life (ready, shown, exit-requested, exit).
// GTK runs on the main thread only; every call from another thread goes
// through run_on_main.
#include "shell/window_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdio>
#include <csignal>
#include <atomic>
#include <map>
#include <thread>

#include "lib/router/command_router.h"
#include "shell/bridge_script.h"
#include "shell/held_commands.h"

namespace km::shell {

namespace {

// The script message handler's name; the bridge script posts to it.
constexpr const char* kMessageHandler = "km";
// A drag that leaves and does not come back within this time has left.
constexpr guint kDragLeaveDelayMs = 80;

// The thread that opened the display: GTK and WebKit are only ever touched
// from it.
std::atomic<std::thread::id> g_main_thread{};

void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread: at once when called there, else from the main
// loop. GLib alone would run it on a calling thread that finds the loop not
// yet running, which for the back end's thread (built beside the window's
// start) would touch WebKit off the main thread.
void run_on_main(std::function<void()> fn) {
  const std::thread::id main = g_main_thread.load();
  if (main != std::thread::id{} && main != std::this_thread::get_id()) {
    post_to_main(std::move(fn));
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs `fn` from the main loop, later, whichever thread asks: unlike
// run_on_main it never runs `fn` at once, not even on the main thread.
void post_to_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Opens the display on the calling thread; true when it is open (a second
// call finds it so).
bool open_display() {
  g_set_prgname("kestrelmound");
  g_main_thread.store(std::this_thread::get_id());
  return gtk_init_check(nullptr, nullptr);
}

std::string mime_without_parameters(std::string_view mime) {
  return std::string(mime.substr(0, mime.find(';')));
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      if (ext == "*") {
        gtk_file_filter_add_pattern(filter, "*");
        continue;
      }
      // GTK patterns are case-sensitive; scanned files often are not lower case.
      std::string pattern = "*.";
      for (char c : ext) {
        const char lo = static_cast<char>(g_ascii_tolower(c)), up = static_cast<char>(g_ascii_toupper(c));
        if (lo == up) pattern += c;
        else pattern += std::string("[") + lo + up + "]";
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::vector<std::string> chooser_paths(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n; n = n->next) {
    out.emplace_back(static_cast<char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return out;
}

// The native dialogs, shown without blocking the loop; each answers from its
// "response" signal.
class GtkDialogs final : public DialogProvider {
 public:
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  void open(const OpenDialogRequest& req, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    const auto action = req.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = !req.title.empty() ? req.title : (req.directory ? "选择文件夹" : "打开");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent_(), action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, req.multiple);
    if (!req.default_path.empty()) {
      if (g_file_test(req.default_path.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, req.default_path.c_str());
      else gtk_file_chooser_set_filename(chooser, req.default_path.c_str());
    }
    add_filters(chooser, req.filters);
    respond(dialog, [done = std::move(done)](GtkNativeDialog* d, int response) {
      if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
      done(chooser_paths(GTK_FILE_CHOOSER(d)));
    });
  }

  void save(const SaveDialogRequest& req, std::function<void(std::optional<std::string>)> done) override {
    const std::string title = req.title.empty() ? "保存" : req.title;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent_(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!req.default_path.empty()) {
      gchar* dir = g_path_get_dirname(req.default_path.c_str());
      gchar* base = g_path_get_basename(req.default_path.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR) && std::string_view(dir) != ".") gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    }
    add_filters(chooser, req.filters);
    respond(dialog, [done = std::move(done)](GtkNativeDialog* d, int response) {
      if (response != GTK_RESPONSE_ACCEPT) return done(std::nullopt);
      gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
      std::optional<std::string> path;
      if (name) path = name;
      g_free(name);
      done(path);
    });
  }

  void message(const MessageRequest& req, std::function<void()> done) override {
    const auto type = req.kind == "error" ? GTK_MESSAGE_ERROR : req.kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    box(req, type, GTK_BUTTONS_OK, [done = std::move(done)](int) { done(); });
  }

  void confirm(const MessageRequest& req, std::function<void(bool)> done) override {
    box(req, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, [done = std::move(done)](int r) { done(r == GTK_RESPONSE_OK); });
  }

 private:
  using NativeResponse = std::function<void(GtkNativeDialog*, int)>;
  using BoxResponse = std::function<void(int)>;

  static void respond(GtkFileChooserNative* dialog, NativeResponse fn) {
    auto* heap = new NativeResponse(std::move(fn));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       auto* f = static_cast<NativeResponse*>(p);
                       (*f)(d, response);
                       delete f;
                       g_object_unref(d);
                     }),
                     heap);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  void box(const MessageRequest& req, GtkMessageType type, GtkButtonsType buttons, BoxResponse fn) {
    GtkWidget* dialog = gtk_message_dialog_new(parent_(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               buttons, "%s", req.message.c_str());
    if (!req.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), req.title.c_str());
    auto* heap = new BoxResponse(std::move(fn));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                       auto* f = static_cast<BoxResponse*>(p);
                       (*f)(response);
                       delete f;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     heap);
    gtk_widget_show_all(dialog);
  }

  std::function<GtkWindow*()> parent_;
};

}  // namespace

std::unique_ptr<DialogProvider> make_native_dialogs() {
  return std::make_unique<GtkDialogs>([] { return static_cast<GtkWindow*>(nullptr); });
}

// The menu's texts before the page names them, and the item's accelerator
// (Ctrl+Shift+A; the page's own item in the browser host uses the same keys,
// frontend/src/frame/menu.ts).
constexpr const char* kDefaultMenuLabel = "视图";
constexpr const char* kDefaultAdvancedLabel = "进阶模式";
constexpr guint kAdvancedAccelKey = GDK_KEY_a;
constexpr GdkModifierType kAdvancedAccelMods = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);

struct WindowHost::Impl : std::enable_shared_from_this<WindowHost::Impl> {
  const AppConfig& config;
  // The router once the back end is built; the page's commands wait here
  // until then.
  HeldCommands commands;
  EventHub& events;
  std::unique_ptr<GtkDialogs> dialogs;
  std::unique_ptr<PageBridge> bridge;
  AssetFiles files;
  bool assets_prepared = false;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The application menu: one menu holding the advanced-mode item.
  struct Menu {
    GtkWidget* bar = nullptr;
    GtkWidget* top = nullptr;
    GtkWidget* advanced = nullptr;
    gulong activate_handler = 0;
  } menu;
  std::uint64_t hub_subscription = 0;
  WindowHooks hooks;
  bool shown = false;
  bool exit_requested = false;

  struct Drag {
    bool inside = false;
    bool entered = false;  // "enter" was sent (it waits for the paths)
    bool dropping = false;
    std::vector<std::string> paths;
    double x = 0, y = 0;
    guint leave_timer = 0;
  } drag;

  Impl(const AppConfig& c, EventHub& e) : config(c), events(e) {}

  void evaluate(const std::string& script) {
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void log(const std::string& line) { std::fprintf(stderr, "kestrelmound: %s\n", line.c_str()); }

  // ---- the page bridge

  void on_message(const std::string& text) {
    auto msg = parse_bridge_message(text);
    // The parser's message may quote the page's bytes.
    if (!msg) return log("ignored a malformed page message: " + page_log_text(msg.error().text));
    std::weak_ptr<Impl> weak = weak_from_this();
    const auto id = msg->id;
    auto done = [weak, id](lib::CommandAnswer answer) {
      std::string script = settle_script(id, answer);
      run_on_main([weak, script = std::move(script)] {
        if (auto self = weak.lock()) self->evaluate(script);
      });
    };
    if (msg->args_too_deep) return done(fail(body_too_deep_text()));
    if (msg->repeated_key) return done(fail(repeated_key_refusal(msg->command, *msg->repeated_key)));
    try {
      bridge->invoke(msg->command, msg->args, done);
    } catch (const std::exception& e) {
      done(failf("后台命令执行异常: {}", e.what()));
    }
  }

  // ---- the asset scheme

  void on_scheme_request(WebKitURISchemeRequest* request) {
    std::string key = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    if (key.empty() || key == "/") key = "/index.html";
    auto it = files.find(key);
    if (it == files.end()) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded asset %s", key.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const std::string& bytes = it->second.second;
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, mime_without_parameters(it->second.first).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", config.csp_header(key).c_str());
    // The type goes in the headers as well: with headers set, WebKit takes
    // the type from them, and a style sheet without one is dropped.
    soup_message_headers_append(headers, "Content-Type", it->second.first.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- file drops

  void send_drag(std::string_view type) {
    evaluate(event_script(kDragDropEvent, drag_drop_payload(type, drag.paths, drag.x, drag.y)));
  }

  static bool offers_files(GtkWidget* widget, GdkDragContext* ctx) {
    if (gtk_drag_get_source_widget(ctx) == widget) return false;  // a drag inside the page
    const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
  }

  void cancel_leave() {
    if (drag.leave_timer) g_source_remove(drag.leave_timer);
    drag.leave_timer = 0;
  }

  gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time) {
    if (!offers_files(widget, ctx)) return FALSE;
    cancel_leave();
    drag.x = x;
    drag.y = y;
    if (!drag.inside) {
      drag.inside = true;
      drag.paths.clear();
      // The paths arrive in drag-data-received, which sends "enter".
      gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    } else if (drag.entered) {
      send_drag("over");
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
  }

  void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx) {
    if (!drag.inside || !offers_files(widget, ctx)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave right before every drop; only a leave that is not
    // followed by a drop is one.
    cancel_leave();
    std::weak_ptr<Impl> weak = weak_from_this();
    auto* heap = new std::weak_ptr<Impl>(weak);
    drag.leave_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kDragLeaveDelayMs,
        [](gpointer p) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<Impl>*>(p)->lock()) {
            self->drag.leave_timer = 0;
            if (!self->drag.dropping) {
              if (self->drag.entered) self->send_drag("leave");
              self->drag = Drag{};
            }
          }
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); });
  }

  gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time) {
    if (!offers_files(widget, ctx)) return FALSE;
    cancel_leave();
    drag.dropping = true;
    drag.inside = true;
    drag.x = x;
    drag.y = y;
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  void on_drag_data(GtkWidget* widget, GdkDragContext* ctx, GtkSelectionData* data, guint time) {
    if (!drag.inside || !offers_files(widget, ctx)) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* raw = gtk_selection_data_get_data(data);
    const gint len = gtk_selection_data_get_length(data);
    drag.paths = raw && len > 0 ? paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw), len))
                                : std::vector<std::string>{};
    if (drag.dropping) {
      if (!drag.entered) send_drag("enter");
      send_drag("drop");
      gtk_drag_finish(ctx, TRUE, FALSE, time);
      drag = Drag{};
    } else if (!drag.entered) {
      drag.entered = true;
      send_drag("enter");
    }
  }

  // ---- alert and confirm

  gboolean on_script_dialog(WebKitScriptDialog* dialog) {
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                            alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(GTK_WINDOW(window)));
    const int response = gtk_dialog_run(GTK_DIALOG(box));
    if (!alert) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    gtk_widget_destroy(box);
    return TRUE;
  }

  // ---- navigation stays on the embedded page

  static bool own_uri(const char* uri) {
    return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
  }

  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (own_uri(uri)) return FALSE;
    log("refused to leave the embedded page for " + page_log_text(uri ? uri : "?"));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // ---- building the window (each step once, from WindowHost::build)

  // Returns a web context keeping the page's storage in the per-user data
  // and cache folders, with the asset scheme registered as a secure origin
  // that this object answers.
  WebKitWebContext* make_web_context() {
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), "kestrelmound", "webview", nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "kestrelmound", "webview", nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                     "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme.data());
    webkit_web_context_register_uri_scheme(context, kAssetScheme.data(), scheme_request_cb, this, nullptr);
    return context;
  }

  // Returns a content manager that hands the page's messages to on_message
  // and injects the bridge script before any script of the page runs.
  WebKitUserContentManager* make_content_manager() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::km", G_CALLBACK(script_message_cb), this);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
    const std::string script(bridge_script());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    return content;
  }

  // Makes the view over both; the view keeps them, so our references go.
  void make_view(WebKitWebContext* context, WebKitUserContentManager* content) {
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The page is painted straight into the view, without composited layers:
    // with them, under software rendering, every layer kept tiles of its own
    // and the page's web process held 215-230 MB idle against 93 MB without
    // (the window's own process holds 7 MB more for the one surface), and the
    // web process starts sooner for not setting up GL. The page uses no
    // WebGL, video or canvas that compositing would carry.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // The page's first load, its web process ending, alert and confirm, and
  // navigation.
  void connect_view_signals() {
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed_cb), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog_cb), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), this);
  }

  // Files dragged over and dropped on the view, only when the window asks
  // for file drop events.
  void connect_drop_signals() {
    GtkWidget* widget = GTK_WIDGET(view);
    g_signal_connect(widget, "drag-motion", G_CALLBACK(drag_motion_cb), this);
    g_signal_connect(widget, "drag-leave", G_CALLBACK(drag_leave_cb), this);
    g_signal_connect(widget, "drag-drop", G_CALLBACK(drag_drop_cb), this);
    g_signal_connect(widget, "drag-data-received", G_CALLBACK(drag_data_cb), this);
  }

  // The top-level window around the view, sized by its configuration; its
  // close starts the exit, its end ends the main loop.
  // The menu bar with its one item, labelled in Chinese until the page
  // names it in its own language (kMenuItemCommand).
  GtkWidget* make_menu(GtkWidget* win) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(win), accel);
    g_object_unref(accel);  // the window holds it
    menu.bar = gtk_menu_bar_new();
    menu.top = gtk_menu_item_new_with_label(kDefaultMenuLabel);
    GtkWidget* items = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(items), accel);
    menu.advanced = gtk_check_menu_item_new_with_label(kDefaultAdvancedLabel);
    gtk_widget_set_name(menu.advanced, lib::kToggleAdvancedModeMenuId.data());
    gtk_widget_add_accelerator(menu.advanced, "activate", accel, kAdvancedAccelKey, kAdvancedAccelMods,
                               GTK_ACCEL_VISIBLE);
    menu.activate_handler = g_signal_connect(menu.advanced, "activate", G_CALLBACK(menu_activate_cb), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(items), menu.advanced);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(menu.top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu.bar), menu.top);
    return menu.bar;
  }

  void set_menu_item(const std::string& id, const std::string& label, const std::string& menu_label, bool checked) {
    if (id != lib::kToggleAdvancedModeMenuId || !menu.advanced) return;
    if (!label.empty()) gtk_menu_item_set_label(GTK_MENU_ITEM(menu.advanced), label.c_str());
    if (!menu_label.empty()) gtk_menu_item_set_label(GTK_MENU_ITEM(menu.top), menu_label.c_str());
    // Setting the mark activates the item: not a choice of the user's.
    g_signal_handler_block(menu.advanced, menu.activate_handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(menu.advanced), checked);
    g_signal_handler_unblock(menu.advanced, menu.activate_handler);
    log("menu item " + id + " labelled " + label + (checked ? ", checked" : ""));
  }

  void make_window(const WindowConfig& wc) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), make_menu(window), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "delete-event", G_CALLBACK(delete_event_cb), this);
    g_signal_connect(window, "destroy", G_CALLBACK(destroy_cb), this);
  }

  // ---- signal trampolines: GLib calls these with this object as `self`

  static Impl& of(gpointer self) { return *static_cast<Impl*>(self); }

  static void scheme_request_cb(WebKitURISchemeRequest* request, gpointer self) { of(self).on_scheme_request(request); }

  // The user chose the item (menu or accelerator): the setting flips and
  // the page hears "advanced-mode-changed", which sets the mark again.
  static void menu_activate_cb(GtkMenuItem*, gpointer self) {
    Impl& impl = of(self);
    impl.log("menu item " + std::string(lib::kToggleAdvancedModeMenuId) + " chosen");
    impl.commands.handle_menu_event(lib::kToggleAdvancedModeMenuId);
  }

  static void script_message_cb(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = jsc_value_to_string(value);
    of(self).on_message(text ? text : "");
    g_free(text);
  }

  static void load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    Impl& impl = of(self);
    if (event != WEBKIT_LOAD_FINISHED || impl.shown) return;
    impl.shown = true;
    impl.log("window main shown");
    if (impl.hooks.on_shown) impl.hooks.on_shown();
  }

  static void web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    of(self).log("the page's web process ended (reason " + std::to_string(reason) + ")");
  }

  static gboolean script_dialog_cb(WebKitWebView*, WebKitScriptDialog* d, gpointer self) {
    return of(self).on_script_dialog(d);
  }

  static gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                   gpointer self) {
    return of(self).on_decide_policy(d, t);
  }

  static gboolean drag_motion_cb(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint t, gpointer self) {
    return of(self).on_drag_motion(w, c, x, y, t);
  }

  static void drag_leave_cb(GtkWidget* w, GdkDragContext* c, guint, gpointer self) { of(self).on_drag_leave(w, c); }

  static gboolean drag_drop_cb(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint t, gpointer self) {
    return of(self).on_drag_drop(w, c, x, y, t);
  }

  static void drag_data_cb(GtkWidget* w, GdkDragContext* c, gint, gint, GtkSelectionData* d, guint, guint t,
                           gpointer self) {
    of(self).on_drag_data(w, c, d, t);
  }

  static gboolean delete_event_cb(GtkWidget*, GdkEvent*, gpointer self) {
    Impl& impl = of(self);
    if (!impl.exit_requested) {
      impl.exit_requested = true;
      if (impl.hooks.on_exit_requested) impl.hooks.on_exit_requested();
    }
    return FALSE;  // the exit is never prevented
  }

  static void destroy_cb(GtkWidget*, gpointer self) {
    Impl& impl = of(self);
    impl.window = nullptr;
    impl.view = nullptr;
    gtk_main_quit();
  }

  // ---- life of the window

  void request_exit() {
    if (window) gtk_window_close(GTK_WINDOW(window));
    else gtk_main_quit();
  }
};

WindowHost::WindowHost(const AppConfig& config, EventHub& events) : impl_(std::make_shared<Impl>(config, events)) {
  Impl* m = impl_.get();
  m->dialogs = std::make_unique<GtkDialogs>([m] { return m->window ? GTK_WINDOW(m->window) : nullptr; });
  m->bridge =
      std::make_unique<PageBridge>(m->commands, *m->dialogs, *this, [m](const std::string& line) { m->log(line); });
}

void WindowHost::attach_commands(lib::CommandHost& router, std::function<void()> then) {
  std::weak_ptr<Impl> weak = impl_;
  post_to_main([weak, &router, then = std::move(then)] {
    auto self = weak.lock();
    if (!self) return;
    self->commands.attach(router);
    if (then) then();
  });
}

WindowHost::~WindowHost() {
  if (impl_->hub_subscription) impl_->events.unsubscribe(impl_->hub_subscription);
}

Result<void> WindowHost::prepare_assets() {
  Impl& m = *impl_;
  if (m.assets_prepared) return {};
  auto unpacked = unpack_assets(m.config.assets);
  if (!unpacked) return std::unexpected(unpacked.error());
  m.files = std::move(*unpacked);
  m.assets_prepared = true;
  return {};
}

Result<void> WindowHost::build() {
  Impl& m = *impl_;
  const WindowConfig* wc = m.config.window(kMainWindowLabel);
  if (!wc) return fail("配置中没有主窗口 main");
  if (auto prepared = prepare_assets(); !prepared) return prepared;
  if (!open_display()) return fail("无法打开图形显示（没有可用的 DISPLAY）");

  WebKitWebContext* context = m.make_web_context();
  WebKitUserContentManager* content = m.make_content_manager();
  m.make_view(context, content);
  m.connect_view_signals();
  if (wc->file_drop_events) m.connect_drop_signals();
  m.make_window(*wc);

  std::weak_ptr<Impl> weak = impl_;
  m.hub_subscription = m.events.subscribe([weak](std::string_view name, const OrderedJson& payload) {
    run_on_main([weak, script = event_script(name, payload)] {
      if (auto self = weak.lock()) self->evaluate(script);
    });
  });

  const std::string uri = std::string(kPageOrigin) + wc->page;
  webkit_web_view_load_uri(m.view, uri.c_str());
  return {};
}

int WindowHost::run(WindowHooks hooks) {
  Impl& m = *impl_;
  m.hooks = std::move(hooks);
  if (!m.window) return 1;
  gtk_widget_show_all(m.window);
  auto on_signal = +[](gpointer self) -> gboolean {
    static_cast<Impl*>(self)->request_exit();
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, on_signal, &m);
  const guint intr = g_unix_signal_add(SIGINT, on_signal, &m);
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer self) -> gboolean {
        auto* impl = static_cast<Impl*>(self);
        if (impl->hooks.on_ready) impl->hooks.on_ready();
        return G_SOURCE_REMOVE;
      },
      &m, nullptr);
  gtk_main();
  g_source_remove(term);
  g_source_remove(intr);
  if (!m.exit_requested) {
    m.exit_requested = true;
    if (m.hooks.on_exit_requested) m.hooks.on_exit_requested();
  }
  if (m.hooks.on_exit) m.hooks.on_exit();
  return 0;
}

bool WindowHost::set_window_title(std::string_view label, const std::string& title) {
  if (label != kMainWindowLabel || !impl_->window) return false;
  std::weak_ptr<Impl> weak = impl_;
  run_on_main([weak, title] {
    if (auto self = weak.lock(); self && self->window) gtk_window_set_title(GTK_WINDOW(self->window), title.c_str());
  });
  return true;
}

void WindowHost::set_title(const std::string& title) { (void)set_window_title(kMainWindowLabel, title); }

void WindowHost::set_menu_item(const std::string& id, const std::string& label, const std::string& menu, bool checked) {
  std::weak_ptr<Impl> weak = impl_;
  run_on_main([weak, id, label, menu, checked] {
    if (auto self = weak.lock()) self->set_menu_item(id, label, menu, checked);
  });
}

void WindowHost::request_exit() {
  std::weak_ptr<Impl> weak = impl_;
  run_on_main([weak] {
    if (auto self = weak.lock()) self->request_exit();
  });
}

void open_display_while(const std::function<void()>& work, const std::function<void()>& opened) {
  std::setlocale(LC_ALL, "");
  gtk_disable_setlocale();
  std::thread worker(work);
  (void)open_display();
  if (opened) opened();
  worker.join();
}

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < uri_list.size()) {
    std::size_t end = uri_list.find('\n', pos);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string line(uri_list.substr(pos, end - pos));
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);
    if (path) out.emplace_back(path);
    g_free(path);
  }
  return out;
}

}  // namespace km::shell
