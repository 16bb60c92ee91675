#include "platform/shell.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/panic.h"
#include "base/folders.h"
#include "base/log.h"
#include "platform/bridge_message.h"
#include "platform/folder_opener.h"
#include "platform/gpu.h"
#include "platform/held_answers.h"
#include "base/text.h"

namespace airgauge {
namespace {

Shell* g_current = nullptr;

std::vector<std::function<void(Shell&)>>& created_hooks() {
  static std::vector<std::function<void(Shell&)>> hooks;
  return hooks;
}

// Defines the page bridge: invoke and openUrl, backed by one script-message handler, and listen, kept
// in the page. Events arrive as one JSON text per batch.
constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__AIRGAUGE__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.airgauge;
  if (!handler) return;
  var listeners = Object.create(null);
  var MAX_UNITS = @MAX_UNITS@, TOO_LARGE = @TOO_LARGE@;
  function send(message) {
    var text;
    try { text = typeof message === 'string' ? message : JSON.stringify(message); } catch (e) { return Promise.reject(String(e)); }
    if (text.length > MAX_UNITS) return Promise.reject(TOO_LARGE);
    return handler.postMessage(text).then(settle, failed);
  }
  // A text answer comes as the string itself, any other as [its JSON text], a long text as the header
  // {id, count} of its pieces; a failure rejects with the error text as the message.
  function settle(reply) {
    if (typeof reply === 'string') return reply;
    if (Array.isArray(reply)) return JSON.parse(reply[0]);
    return pieces(reply);
  }
  function failed(e) { throw String(e && e.message !== undefined ? e.message : e); }
  // A long text answer: its pieces one message each, joined here.
  function pieces(header) {
    var got = [];
    function next() {
      if (got.length === header.count) return got.join('');
      return handler.postMessage(JSON.stringify({ kind: 'part', id: header.id, index: got.length })).then(
        function (piece) { got.push(piece); return next(); }, failed);
    }
    return next();
  }
  // The envelopes of calls without arguments, by name: most calls are these, to a few names.
  var plain = new Map();
  var MAX_PLAIN = 64;
  // Written as the host reads it in one pass: kind, cmd, args.
  function invoke(cmd, args) {
    var text;
    var named = args === undefined && typeof cmd === 'string';
    if (named && (text = plain.get(cmd)) !== undefined) return send(text);
    try {
      var a = args === undefined ? undefined : JSON.stringify(args);
      text = '{"kind":"invoke","cmd":' + JSON.stringify(String(cmd)) + ',"args":' + (a === undefined ? '{}' : a) + '}';
    } catch (e) { return Promise.reject(String(e)); }
    if (named && text.length <= MAX_UNITS && plain.size < MAX_PLAIN) plain.set(cmd, text);
    return send(text);
  }
  // Events are routed to their listeners here in the page, so a subscription is in place once its
  // callback is in the table: no message to the host, whose window thread may be busy drawing.
  function listen(channel, callback) {
    channel = String(channel);
    (listeners[channel] || (listeners[channel] = [])).push(callback);
    return Promise.resolve();
  }
  function openUrl(url) {
    return send({ kind: 'open', url: String(url) });
  }
  Object.defineProperty(window, '__AIRGAUGE_DELIVER__', {
    value: function (batch) {
      var events = JSON.parse(batch);
      for (var i = 0; i < events.length; i++) {
        var list = listeners[events[i][0]];
        if (!list) continue;
        for (var j = 0; j < list.length; j++) {
          try {
            list[j]({ event: events[i][0], payload: events[i][1] });
          } catch (err) {
            setTimeout(function () { throw err; }, 0);
          }
        }
      }
    }
  });
  Object.defineProperty(window, '__AIRGAUGE__', {
    value: Object.freeze({ invoke: invoke, listen: listen, openUrl: openUrl }),
    enumerable: true
  });
})();)JS";

long long monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

bool on_main_thread();

struct Idle {
  std::function<void()> fn;
};

gboolean run_idle(gpointer data) {
  auto* idle = static_cast<Idle*>(data);
  try {
    idle->fn();
  } catch (...) {
    abort_main_thread_panic();
  }
  return G_SOURCE_REMOVE;
}

void destroy_idle(gpointer data) { delete static_cast<Idle*>(data); }

void post_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_idle, new Idle{std::move(fn)}, destroy_idle);
}

Shell::UrlLauncher& url_launcher() {
  static Shell::UrlLauncher launcher;
  return launcher;
}

std::thread::id& main_thread_id() {
  static std::thread::id id;
  return id;
}

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id(); }

// Longest piece of a text answer handed to the page in one message: a capture of 100 MB reaches the page
// in pieces, so neither the window's thread nor the page's is held up by one huge message.
constexpr size_t kReplyPartBytes = 4u << 20;

// Ends of consecutive pieces of text, each at most max_bytes long and none ending inside a UTF-8
// sequence; the last end is text.size().
std::vector<size_t> utf8_piece_ends(std::string_view text, size_t max_bytes) {
  std::vector<size_t> ends;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.size(), at + max_bytes);
    // A piece never starts with a continuation byte; a run of them longer than a piece (not UTF-8
    // at all, which is never sent this way) is cut where it falls.
    size_t cut = end;
    while (cut < text.size() && cut > at && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    ends.push_back(cut > at ? cut : end);
    at = ends.back();
  }
  return ends;
}

// Long text answers waiting for the page to take their pieces, by id; main thread only. A page that
// went away mid-way leaves its answer behind, so only the newest few are kept.
struct LongReply {
  std::string text;
  std::vector<size_t> ends;
};
constexpr size_t kKeptLongReplies = 4;

std::map<uint64_t, LongReply>& long_replies() {
  static std::map<uint64_t, LongReply> replies;
  return replies;
}

uint64_t keep_long_reply(std::string text, std::vector<size_t> ends) {
  static uint64_t next_id = 1;
  auto& replies = long_replies();
  const uint64_t id = next_id++;
  replies.emplace(id, LongReply{std::move(text), std::move(ends)});
  while (replies.size() > kKeptLongReplies) replies.erase(replies.begin());
  return id;
}

// A text as the page's string; the bytes may hold a NUL. data[size] must be readable: a text that ends
// there without a NUL inside goes without a copy into GBytes.
JSCValue* text_value(JSCContext* ctx, const char* data, size_t size) {
  if (data[size] == '\0' && std::memchr(data, '\0', size) == nullptr) return jsc_value_new_string(ctx, data);
  GBytes* bytes = g_bytes_new(data, size);
  JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
  g_bytes_unref(bytes);
  return v;
}

void return_value(WebKitScriptMessageReply* reply, JSCValue* v) {
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// A text answer as the string itself, any other as [its JSON text], a failure as the rejection's message.
void return_reply(WebKitScriptMessageReply* reply, JSCContext* ctx, const BridgeReply& r) {
  switch (r.form) {
    case BridgeReply::Form::Text:
      return_value(reply, text_value(ctx, r.text.data(), r.text.size()));
      return;
    case BridgeReply::Form::Json:
      return_value(reply, jsc_value_new_array(ctx, G_TYPE_STRING, r.text.c_str(), G_TYPE_NONE));
      return;
    case BridgeReply::Form::Error:
      webkit_script_message_reply_return_error_message(reply, r.text.c_str());
      return;
  }
}

// Answers {kind: "part", id, index} with that piece as the message's value, and forgets the answer
// after its last piece.
void answer_reply_part(WebKitScriptMessageReply* reply, JSCContext* ctx, std::optional<uint64_t> id,
                       std::optional<uint64_t> index) {
  auto& replies = long_replies();
  auto it = id ? replies.find(*id) : replies.end();
  if (it == replies.end() || !index || *index >= it->second.ends.size()) {
    webkit_script_message_reply_return_error_message(reply, "Answer no longer available");
    return;
  }
  const LongReply& r = it->second;
  const size_t from = *index == 0 ? 0 : r.ends[*index - 1];
  return_value(reply, text_value(ctx, r.text.data() + from, r.ends[*index] - from));
  if (*index + 1 == r.ends.size()) replies.erase(it);
}

// Answers one script message on the main thread.
class ReplySink : public Answerer::Sink {
 public:
  ReplySink(Shell* shell, WebKitScriptMessageReply* reply, JSCContext* ctx)
      : shell_(shell), reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~ReplySink() override {
    // Released on the main thread, where WebKit's objects live.
    auto* reply = reply_;
    auto* ctx = ctx_;
    auto release = [reply, ctx] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    if (on_main_thread()) release(); else post_main(release);
  }
  void deliver(BridgeReply reply) override {
    if (reply.form == BridgeReply::Form::Text && reply.text.size() > kReplyPartBytes) {
      deliver_long_text(std::move(reply.text));
      return;
    }
    answer([reply = std::move(reply)](WebKitScriptMessageReply* to, JSCContext* ctx) { return_reply(to, ctx, reply); });
  }

 private:
  // A text answer longer than one piece: the header {id, count} now, the pieces when the page asks.
  void deliver_long_text(std::string text) {
    std::vector<size_t> ends = utf8_piece_ends(text, kReplyPartBytes);
    answer([text = std::move(text), ends = std::move(ends)](WebKitScriptMessageReply* to, JSCContext* ctx) mutable {
      const size_t count = ends.size();
      const uint64_t id = keep_long_reply(std::move(text), std::move(ends));
      const std::string header = "{\"id\":" + std::to_string(id) + ",\"count\":" + std::to_string(count) + "}";
      return_value(to, jsc_value_new_from_json(ctx, header.c_str()));
    });
  }

  // Runs give(reply, context) on the main thread.
  template <class Give>
  void answer(Give give) {
    if (on_main_thread()) {
      // Answered while this sink is alive: its own references suffice.
      give(reply_, ctx_);
      shell_->note_answer();
      return;
    }
    auto self_reply = webkit_script_message_reply_ref(reply_);
    auto* ctx = JSC_CONTEXT(g_object_ref(ctx_));
    Shell* shell = shell_;
    // An answer from a task follows the events that task (or any other) emitted before it.
    const uint64_t after = shell->events_emitted();
    post_main([self_reply, ctx, shell, after, give = std::move(give)]() mutable {
      shell->after_events(after, [self_reply, ctx, shell, give = std::move(give)]() mutable {
        give(self_reply, ctx);
        shell->note_answer();
        webkit_script_message_reply_unref(self_reply);
        g_object_unref(ctx);
      });
    });
  }

  Shell* shell_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

// Gives the window its icon at the sizes window lists and task bars ask for, drawn once at the
// largest and scaled down. Image bytes the loader cannot read leave the system's default.
void set_window_icon(GtkWindow* window, std::string_view image) {
  if (image.empty()) return;
  constexpr int kLargest = 256;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_set_size(loader, kLargest, kLargest);
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.data()), image.size(),
                                               nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* full = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!full) {
    g_object_unref(loader);
    return;
  }
  GList* icons = g_list_append(nullptr, g_object_ref(full));
  for (int side : {128, 64, 48, 32, 16})
    if (GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, side, side, GDK_INTERP_BILINEAR))
      icons = g_list_append(icons, scaled);
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
  g_object_unref(loader);
}

}  // namespace

void Answerer::resolve(const PageJson& value) {
  if (done_->exchange(true)) return;
  sink_->deliver(bridge_reply(value));
}

void Answerer::reject(std::string_view error) {
  if (done_->exchange(true)) return;
  sink_->deliver(bridge_error_reply(error));
}

bool url_matches_pattern(const std::string& url, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '*') {
    std::string_view prefix(pattern.data(), pattern.size() - 1);
    return url.size() >= prefix.size() && std::string_view(url).substr(0, prefix.size()) == prefix;
  }
  return url == pattern;
}

struct Shell::Impl {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string page_prefix;  // "<origin>/": the only pages that may call the host
  bool loop_running = false;
  bool exiting = false;
  int exit_code = 0;
  struct PendingEvent {
    std::string channel;
    std::string payload;  // JSON text
    std::function<void()> delivered;
  };
  std::mutex event_mutex;
  std::deque<PendingEvent> events;
  uint64_t emitted = 0;  // events queued so far; the last one queued is number `emitted`
  // A flush is posted or a delivery is under way; cleared only when the queue is found empty.
  bool flush_scheduled = false;
  HeldAnswers held_answers;  // main thread

  void flush_events();
  void delivery_done(std::vector<std::function<void()>> delivered);
};

namespace {

struct Delivery {
  Shell::Impl* impl;
  std::vector<std::function<void()>> delivered;
};

void run_delivered(std::vector<std::function<void()>>& delivered) {
  for (auto& fn : delivered)
    if (fn) fn();
}

}  // namespace

// Main thread. Sends everything queued as one batch; the next batch waits for the page to finish it,
// so a page slower than its events receives them in larger batches instead of piling up calls.
void Shell::Impl::flush_events() {
  std::deque<PendingEvent> batch;
  uint64_t upto;
  {
    std::lock_guard lock(event_mutex);
    batch.swap(events);
    upto = emitted;
  }
  std::vector<std::function<void()>> delivered;
  delivered.reserve(batch.size());
  for (auto& e : batch) delivered.push_back(std::move(e.delivered));
  if (!view || batch.empty()) {
    held_answers.sent(upto);
    delivery_done(std::move(delivered));
    return;
  }
  size_t size = 2;
  for (const auto& e : batch) size += e.channel.size() + e.payload.size() + 8;
  std::string text;
  text.reserve(size);
  text += '[';
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) text += ',';
    text += '[';
    append_json_string(text, batch[i].channel);
    text += ',';
    text += batch[i].payload;
    text += ']';
    std::string().swap(batch[i].payload);
  }
  text += ']';
  batch.clear();
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "batch", g_variant_new_take_string(g_strndup(text.data(), text.size())));
  std::string().swap(text);
  auto* delivery = new Delivery{this, std::move(delivered)};
  webkit_web_view_call_async_javascript_function(
      view, "if (window.__AIRGAUGE_DELIVER__) window.__AIRGAUGE_DELIVER__(batch);", -1, g_variant_dict_end(&dict),
      nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
        try {
          // Done or failed (a page that went away): either way the page will not take these again.
          g_autoptr(GError) error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          d->impl->delivery_done(std::move(d->delivered));
        } catch (...) {
          abort_main_thread_panic();
        }
      },
      delivery);
  held_answers.sent(upto);
}

void Shell::Impl::delivery_done(std::vector<std::function<void()>> delivered) {
  run_delivered(delivered);
  {
    std::lock_guard lock(event_mutex);
    if (events.empty()) {
      flush_scheduled = false;
      return;
    }
  }
  post_main([this] { flush_events(); });
}

struct ShellCallbacks {
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    try {
      // "<scheme>://<host><path>[?query][#fragment]", split by hand: a malformed escape is the
      // asset table's business, not a reason to fail the request.
      std::string_view uri = webkit_uri_scheme_request_get_uri(request);
      const std::string prefix = shell->config_.scheme + "://";
      std::string_view rest = uri.substr(std::min(uri.size(), prefix.size()));
      const size_t slash = rest.find('/');
      std::string_view host = rest.substr(0, slash);
      std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      path = path.substr(0, path.find_first_of("?#"));
      if (uri.substr(0, prefix.size()) != prefix || host != shell->config_.host) {
        g_autoptr(GError) err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host");
        webkit_uri_scheme_request_finish_error(request, err);
        return;
      }
      ServedAsset asset = shell->config_.serve_asset(path);
      using Shared = std::shared_ptr<const std::string>;
      auto* held = new Shared(asset.data ? std::move(asset.data) : std::make_shared<const std::string>());
      GBytes* gb = g_bytes_new_with_free_func((*held)->data(), (*held)->size(),
                                              [](gpointer p) { delete static_cast<Shared*>(p); }, held);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
      webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
      webkit_uri_scheme_response_set_status(response, 200, nullptr);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      g_bytes_unref(gb);
    } catch (...) {
      abort_main_thread_panic();
    }
  }

  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    try {
      auto sink = std::make_shared<ReplySink>(shell, reply, jsc_value_get_context(value));
      Answerer answer(sink);
      // Only our own page in the top frame may talk to the host.
      const char* page_uri = webkit_web_view_get_uri(shell->impl_->view);
      if (!page_uri || !std::string_view(page_uri).starts_with(shell->impl_->page_prefix)) {
        answer.reject("Not allowed");
        return TRUE;
      }
      if (!jsc_value_is_string(value)) {
        answer.reject("Malformed bridge message");
        return TRUE;
      }
      // The page's bridge refuses these before sending; a message posted past it is refused here by
      // its length, before a parse holds up the window.
      // Read by its length: as a C string, a raw NUL in the page's text would end the message there
      // and the part before it would be acted on.
      g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
      gsize size = 0;
      const void* data = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
      const std::string_view message_text =
          data ? std::string_view(static_cast<const char*>(data), size) : std::string_view();
      if (bridge_message_too_long(message_text)) {
        answer.reject(bridge_message_too_large());
        return TRUE;
      }
      BridgeMessage message = parse_bridge_message(message_text);
      switch (message.kind) {
        case BridgeMessage::Kind::Invoke: {
          Call call{std::string(message.cmd), std::move(message.args), std::nullopt, shell->config_.window.label,
                    answer};
          bool taken = shell->command_ && shell->command_(*shell, call);
          if (!taken) answer.reject("Command " + echoed_name(call.name) + " not found");
          break;
        }
        case BridgeMessage::Kind::Part:
          answer_reply_part(reply, jsc_value_get_context(value), message.id, message.index);
          break;
        case BridgeMessage::Kind::Listen:
          answer.resolve(nullptr);
          break;
        case BridgeMessage::Kind::Open:
          if (auto err = shell->open_url_from_page(std::string(message.url))) answer.reject(*err);
          else answer.resolve(nullptr);
          break;
        case BridgeMessage::Kind::Malformed:
          answer.reject("Malformed bridge message");
          break;
      }
    } catch (...) {
      abort_main_thread_panic();
    }
    return TRUE;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    try {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string target = uri ? uri : "";
      const std::string origin = shell->origin();
      const bool ours = target == origin || target.rfind(origin + "/", 0) == 0;
      const bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      const guint mods = webkit_navigation_action_get_modifiers(action);
      const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                              (link && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
      if (ours && !new_window) {
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      webkit_policy_decision_ignore(decision);
      // A link that would leave the page or open a window goes to the user's browser instead.
      if (!ours && (link || new_window)) shell->open_url_from_page(target);
    } catch (...) {
      abort_main_thread_panic();
    }
    return TRUE;
  }

  static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    try {
      WindowEvent ev{WindowEventKind::CloseRequested};
      if (shell->window_event_) shell->window_event_(*shell, shell->config_.window.label, ev);
      return ev.prevent_close ? TRUE : FALSE;
    } catch (...) {
      abort_main_thread_panic();
    }
  }

  static void destroyed(GtkWidget*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    try {
      shell->impl_->window = nullptr;
      shell->impl_->view = nullptr;
      WindowEvent ev{WindowEventKind::Destroyed};
      if (shell->window_event_) shell->window_event_(*shell, shell->config_.window.label, ev);
      if (shell->impl_->exiting) return;
      // The last window is gone: the exit request, then the end of the loop.
      RunEvent req{RunEventKind::ExitRequested, std::nullopt};
      if (shell->run_event_) shell->run_event_(*shell, req);
      if (req.prevent_exit) return;
      shell->impl_->exiting = true;
      shell->impl_->exit_code = 0;
      gtk_main_quit();
    } catch (...) {
      abort_main_thread_panic();
    }
  }

  static gboolean quit_signal(gpointer data) {
    static_cast<Shell*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
  }

  static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    webkit_web_view_reload(view);
  }
};

namespace {

sigset_t quit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

volatile sig_atomic_t g_held_quit_signal = 0;

void hold_quit_signals() {
  // A thread that a library started before main does not have the mask: a signal it receives is
  // noted by this handler instead, until the loop's own signal sources replace it.
  struct sigaction note {};
  note.sa_handler = [](int sig) { g_held_quit_signal = sig; };
  sigemptyset(&note.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &note, nullptr);
  sigset_t set = quit_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Shell::Shell(ShellConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}
Shell::~Shell() = default;

Shell* Shell::current() { return g_current; }

void Shell::add_created_hook(std::function<void(Shell&)> hook) { created_hooks().push_back(std::move(hook)); }

GtkWindow* Shell::native_window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
WebKitWebView* Shell::native_web_view() const { return impl_->view; }

void Shell::note_answer() {
  if (first_answer_ns_.load(std::memory_order_relaxed) != 0) return;
  long long zero = 0;
  first_answer_ns_.compare_exchange_strong(zero, monotonic_ns());
}

void Shell::run_on_main(std::function<void()> fn) { post_main(std::move(fn)); }

uint64_t Shell::events_emitted() const {
  std::lock_guard lock(impl_->event_mutex);
  return impl_->emitted;
}

void Shell::after_events(uint64_t after, std::function<void()> send) {
  impl_->held_answers.run_after(after, std::move(send));
}

void Shell::emit(const std::string& channel, const PageJson& payload, std::function<void()> delivered) {
  std::string text;
  append_json(text, payload);
  emit_text(channel, std::move(text), std::move(delivered));
}

void Shell::emit_text(const std::string& channel, std::string json_text, std::function<void()> delivered) {
  std::lock_guard lock(impl_->event_mutex);
  impl_->events.push_back({channel, std::move(json_text), std::move(delivered)});
  ++impl_->emitted;
  if (impl_->flush_scheduled) return;
  impl_->flush_scheduled = true;
  Impl* impl = impl_.get();
  post_main([impl] { impl->flush_events(); });
}

bool Shell::has_window(const std::string& label) const {
  return label == config_.window.label && impl_->window != nullptr;
}

std::optional<std::string> Shell::close_window(const std::string& label) {
  if (!has_window(label)) return "window not found";
  gtk_window_close(GTK_WINDOW(impl_->window));
  return std::nullopt;
}

bool Shell::request_exit(int code) {
  if (!impl_->loop_running) return false;
  post_main([this, code] {
    if (impl_->exiting) return;
    RunEvent req{RunEventKind::ExitRequested, code};
    if (run_event_) run_event_(*this, req);
    if (req.prevent_exit) return;
    impl_->exiting = true;
    impl_->exit_code = code;
    if (impl_->window) gtk_widget_destroy(impl_->window);
    gtk_main_quit();
  });
  return true;
}

bool Shell::url_in_scope(const std::string& url) const {
  for (const auto& p : config_.url_scope)
    if (url_matches_pattern(url, p)) return true;
  return false;
}

void Shell::set_url_launcher(UrlLauncher launcher) { url_launcher() = std::move(launcher); }

std::optional<std::string> Shell::open_url(const std::string& url) {
  if (url_launcher()) return url_launcher()(url);
  g_autoptr(GError) err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err))
    return std::string(err ? err->message : "failed to open");
  return std::nullopt;
}

std::optional<std::string> Shell::open_url_from_page(const std::string& url) {
  if (url == kWifiSettingsUri) {
    auto err = open_wifi_settings();
    if (err) log_warn("App", "Wi-Fi settings: " + *err);
    return err;
  }
  if (!url_in_scope(url)) return "Not allowed to open url " + url;
  return open_url(url);
}

void Shell::run(RunEventFn on_run_event) {
  run_event_ = std::move(on_run_event);
  g_current = this;
  main_thread_id() = std::this_thread::get_id();
  ::signal(SIGPIPE, SIG_IGN);
  if (!gtk_init_check(nullptr, nullptr)) panic("building the application failed: cannot open the display");

  create_private_dirs(config_.storage_dir);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (config_.storage_dir / "data").c_str(), "base-cache-directory",
      (config_.storage_dir / "cache").c_str(), nullptr);
  impl_->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The document-viewer model turns WebKit's memory cache off: the page's early script fetches were
  // thrown away and fetched again behind the charting library.
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  webkit_web_context_register_uri_scheme(impl_->context, config_.scheme.c_str(), ShellCallbacks::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

  impl_->page_prefix = origin() + "/";
  impl_->content = webkit_user_content_manager_new();
  const std::string allow = origin() + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string bridge = kBridgeScript;
  auto fill = [&bridge](std::string_view key, const std::string& value) { bridge.replace(bridge.find(key), key.size(), value); };
  fill("@MAX_UNITS@", std::to_string(kMaxBridgeMessageUnits));
  std::string too_large;
  append_json_string(too_large, bridge_message_too_large());
  fill("@TOO_LARGE@", too_large);
  std::vector<std::string> scripts{bridge};
  scripts.insert(scripts.end(), config_.page_scripts.begin(), config_.page_scripts.end());
  for (const auto& source : scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(impl_->content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(impl_->content, "script-message-with-reply-received::airgauge", G_CALLBACK(ShellCallbacks::message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content, "airgauge", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Without a graphics card WebKit composites its layers through a software GL renderer: 40 to 60 MB
  // more in the web process and a slower first frame than painting the page directly.
  if (!gpu_render_node_available()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log_info("Shell", "no GPU render node: page compositing off");
  }

  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                             "user-content-manager", impl_->content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(ShellCallbacks::decide_policy), this);
  g_signal_connect(impl_->view, "create", G_CALLBACK(ShellCallbacks::create_view), this);
  g_signal_connect(impl_->view, "web-process-terminated", G_CALLBACK(ShellCallbacks::web_process_terminated), this);

  const WindowConfig& wc = config_.window;
  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl_->window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), wc.width, wc.height);
  gtk_window_set_resizable(GTK_WINDOW(impl_->window), wc.resizable);
  set_window_icon(GTK_WINDOW(impl_->window), wc.icon);
  if (wc.min_width > 0 || wc.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(ShellCallbacks::delete_event), this);
  g_signal_connect(impl_->window, "destroy", G_CALLBACK(ShellCallbacks::destroyed), this);
  g_unix_signal_add(SIGTERM, ShellCallbacks::quit_signal, this);
  g_unix_signal_add(SIGINT, ShellCallbacks::quit_signal, this);
  g_unix_signal_add(SIGHUP, ShellCallbacks::quit_signal, this);

  impl_->loop_running = true;
  try {
    for (auto& hook : created_hooks()) hook(*this);
    const std::string start = origin() + "/" + wc.page;
    webkit_web_view_load_uri(impl_->view, start.c_str());
    gtk_widget_show_all(impl_->window);
    if (setup_) setup_(*this);
    RunEvent ready{RunEventKind::Ready, std::nullopt};
    if (run_event_) run_event_(*this, ready);
  } catch (...) {
    abort_main_thread_panic();
  }

  // The loop's signal sources are in place: a signal held since start-up is delivered now, to this
  // thread alone, and becomes the exit request once the loop turns.
  sigset_t quit_signals = quit_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &quit_signals, nullptr);
  g_idle_add(
      [](gpointer data) -> gboolean {
        if (g_held_quit_signal) static_cast<Shell*>(data)->request_exit(0);
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_main();

  try {
    RunEvent exit_event{RunEventKind::Exit, impl_->exit_code};
    if (run_event_) run_event_(*this, exit_event);
  } catch (...) {
    abort_main_thread_panic();
  }
  log_flush();
  ::_exit(impl_->exit_code);
}

}  // namespace airgauge
