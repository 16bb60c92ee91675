#pragma once
// Our web-view application shell on GTK 3 and WebKitGTK: one window showing the page from the asset
// scheme, the page bridge (commands with one answer each, event channels, the URL opener), typed
// state, the close request and the exit sequence.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge_message.h"
#include "platform/served_asset.h"
#include "platform/state.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace airgauge {

using json = nlohmann::json;
// What the page is given: objects keep their members in the order the host wrote them.
using PageJson = nlohmann::ordered_json;

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string page = "index.html";
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  // The window's icon as an image file's bytes (SVG or any format the image loader reads); empty, or
  // bytes it cannot read, leave the system's default.
  std::string_view icon;
};

struct ShellConfig {
  std::string scheme = "airgauge";
  std::string host = "localhost";
  WindowConfig window;
  std::function<ServedAsset(std::string_view path)> serve_asset;
  std::filesystem::path storage_dir;   // persistent page storage
  std::vector<std::string> url_scope;  // patterns of the page's URL opener, "https://*" ...
  std::vector<std::string> page_scripts;  // injected at document start, top frame only
};

// The one-shot answer of a page call. Thread-safe; the first answer wins.
class Answerer {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual void deliver(BridgeReply reply) = 0;
  };
  explicit Answerer(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  void resolve(const PageJson& value);
  void reject(std::string_view error);
  bool answered() const { return done_->load(); }

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// One command call as the page made it.
struct Call {
  std::string name;
  json payload = json::object();
  std::optional<std::string> bytes_payload;  // raw bytes instead of an argument object
  std::string window_label = "main";
  Answerer answer;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused };
struct WindowEvent {
  WindowEventKind kind;
  bool prevent_close = false;
};

enum class RunEventKind { Ready, ExitRequested, Exit, Resumed };
struct RunEvent {
  RunEventKind kind;
  std::optional<int> code;
  bool prevent_exit = false;
};

class Shell {
 public:
  using SetupFn = std::function<void(Shell&)>;
  using WindowEventFn = std::function<void(Shell&, const std::string& label, WindowEvent&)>;
  using CommandFn = std::function<bool(Shell&, Call&)>;
  using RunEventFn = std::function<void(Shell&, RunEvent&)>;

  explicit Shell(ShellConfig config);
  ~Shell();
  Shell(const Shell&) = delete;

  // The shell that is running, or nullptr before run().
  static Shell* current();

  StateRegistry& states() { return states_; }
  template <class T>
  std::shared_ptr<T> state() const { return states_.state<T>(); }

  void on_setup(SetupFn fn) { setup_ = std::move(fn); }
  void on_window_event(WindowEventFn fn) { window_event_ = std::move(fn); }
  void on_command(CommandFn fn) { command_ = std::move(fn); }
  // Hooks run on the main thread right after the window is created (test control).
  static void add_created_hook(std::function<void(Shell&)> hook);
  // Replaces how URLs are handed to the system (test control records them instead).
  using UrlLauncher = std::function<std::optional<std::string>(const std::string& url)>;
  static void set_url_launcher(UrlLauncher launcher);

  // Builds the window and runs the event loop; the process ends inside with the loop's exit code.
  [[noreturn]] void run(RunEventFn on_run_event);

  // Any thread: events are delivered in order on the main thread and never block the caller. One
  // delivery to the page is under way at a time; what is emitted meanwhile goes with the next one.
  // `delivered`, when given, runs on the main thread once the page's listeners have run for the event,
  // or once it has been dropped because no page is shown.
  void emit(const std::string& channel, const PageJson& payload, std::function<void()> delivered = {});
  // The same with the payload already written as JSON text.
  void emit_text(const std::string& channel, std::string json_text, std::function<void()> delivered = {});
  // Any thread: runs fn on the main thread.
  void run_on_main(std::function<void()> fn);

  // Main thread. Asks a window to close through its close request; an error text when impossible.
  std::optional<std::string> close_window(const std::string& label);
  bool has_window(const std::string& label) const;
  // Any thread: exit request with a code, then the exit; false when the loop is not running.
  bool request_exit(int code);

  // Opens a URL in the user's default handler: from the host, unchecked; from the page, only URLs in
  // the configured scope, or the Wi-Fi settings address, which starts the desktop's network settings.
  // The error text on failure.
  std::optional<std::string> open_url(const std::string& url);
  std::optional<std::string> open_url_from_page(const std::string& url);
  bool url_in_scope(const std::string& url) const;

  const ShellConfig& config() const { return config_; }
  std::string origin() const { return config_.scheme + "://" + config_.host; }

  // Native handles, for the test control only.
  GtkWindow* native_window() const;
  WebKitWebView* native_web_view() const;
  // CLOCK_MONOTONIC nanoseconds of the first answered page call; 0 before.
  long long first_answer_ns() const { return first_answer_ns_.load(); }
  void note_answer();
  // Events emitted so far (any thread), and, on the main thread, running send once the events up to
  // `after` have been handed to the web view.
  uint64_t events_emitted() const;
  void after_events(uint64_t after, std::function<void()> send);

  struct Impl;

 private:
  ShellConfig config_;
  StateRegistry states_;
  SetupFn setup_;
  WindowEventFn window_event_;
  CommandFn command_;
  RunEventFn run_event_;
  std::unique_ptr<Impl> impl_;
  std::atomic<long long> first_answer_ns_{0};
  friend struct ShellCallbacks;
};

// For the very start of main, before any thread exists: SIGTERM, SIGINT and SIGHUP stay pending
// (blocked in every thread made afterwards) until the event loop of Shell::run takes them as the clean
// exit with code 0, so a signal during start-up cannot end the program half-started.
void hold_quit_signals();

// Matches "scheme:*"-style patterns: a trailing "*" matches any rest.
bool url_matches_pattern(const std::string& url, const std::string& pattern);

}  // namespace airgauge
