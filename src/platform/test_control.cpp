#include "platform/test_control.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell.h"

namespace airgauge {
namespace {

using json = nlohmann::json;

// Records uncaught errors and console errors of the page for the tests to read.
constexpr const char* kErrorProbe = R"JS((function () {
  var errors = [];
  Object.defineProperty(window, '__AG_TEST_ERRORS__', { value: errors });
  window.addEventListener('error', function (e) { errors.push('error: ' + (e.message || String(e.error))); });
  window.addEventListener('unhandledrejection', function (e) { errors.push('unhandledrejection: ' + String(e.reason)); });
  var original = console.error;
  console.error = function () {
    errors.push('console.error: ' + Array.prototype.map.call(arguments, String).join(' '));
    return original.apply(console, arguments);
  };
})();)JS";

std::mutex& opened_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& opened_urls() {
  static std::vector<std::string> urls;
  return urls;
}

struct Connection {
  int fd;
  std::mutex write_mutex;
  void send(const json& message) {
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(write_mutex);
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
};

long long monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

struct Pending {
  std::shared_ptr<Connection> conn;
  json id;
  std::string path;
};

void eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    p->conn->send({{"id", p->id}, {"error", error ? error->message : "evaluation failed"}});
    if (error) g_error_free(error);
    return;
  }
  json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    g_autofree char* text = jsc_value_to_json(value, 0);
    if (text) out = json::parse(text, nullptr, false);
    if (out.is_discarded()) out = nullptr;
  }
  g_object_unref(value);
  p->conn->send({{"id", p->id}, {"value", out}});
}

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    p->conn->send({{"id", p->id}, {"error", error ? error->message : "snapshot failed"}});
    if (error) g_error_free(error);
    return;
  }
  cairo_status_t st = cairo_surface_write_to_png(surface, p->path.c_str());
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) p->conn->send({{"id", p->id}, {"error", "cannot write png"}});
  else p->conn->send({{"id", p->id}, {"value", p->path}});
}

void handle(Shell& shell, const std::shared_ptr<Connection>& conn, const json& req) {
  const json id = req.value("id", json());
  const std::string op = req.value("op", std::string());
  auto reply = [&](json value) { conn->send({{"id", id}, {"value", std::move(value)}}); };
  auto fail = [&](const std::string& e) { conn->send({{"id", id}, {"error", e}}); };
  WebKitWebView* view = shell.native_web_view();
  GtkWindow* window = shell.native_window();
  if (op == "opened") {
    std::lock_guard lock(opened_mutex());
    reply(opened_urls());
    return;
  }
  if (op == "stats") {
    reply({{"first_answer_ns", shell.first_answer_ns()}, {"now_ns", monotonic_ns()}, {"pid", ::getpid()}});
    return;
  }
  if (!view || !window) return fail("no window");
  if (op == "eval") {
    const std::string js = req.value("js", std::string());
    webkit_web_view_call_async_javascript_function(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   eval_done, new Pending{conn, id, {}});
  } else if (op == "window") {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    reply({{"title", gtk_window_get_title(window) ? gtk_window_get_title(window) : ""},
           {"width", w},
           {"height", h},
           {"resizable", static_cast<bool>(gtk_window_get_resizable(window))},
           {"uri", webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : ""}});
  } else if (op == "resize") {
    gtk_window_resize(window, req.value("width", 100), req.value("height", 100));
    reply(nullptr);
  } else if (op == "close") {
    gtk_window_close(window);
    reply(nullptr);
  } else if (op == "snapshot") {
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 snapshot_done, new Pending{conn, id, req.value("path", std::string("/tmp/ag.png"))});
  } else {
    fail("unknown op " + op);
  }
}

void serve(Shell* shell, int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    std::thread([shell, conn] {
      std::string buffer;
      char chunk[65536];
      for (;;) {
        ssize_t n = ::read(conn->fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
          json req = json::parse(buffer.substr(0, nl), nullptr, false);
          buffer.erase(0, nl + 1);
          if (!req.is_object()) continue;
          if (req.value("op", std::string()) == "emit") {
            // Emitted from this thread on purpose: events may come from any thread.
            shell->emit(req.value("channel", std::string()), req.value("payload", json()));
            conn->send({{"id", req.value("id", json())}, {"value", nullptr}});
            continue;
          }
          shell->run_on_main([shell, conn, req] { handle(*shell, conn, req); });
        }
      }
      ::close(conn->fd);
    }).detach();
  }
}

}  // namespace

void install_test_control() {
  const char* path = std::getenv("AIRGAUGE_TEST_CONTROL");
  if (!path || !*path) return;
  const std::string socket_path = path;
  // Tests never launch a real browser: opened URLs are recorded for the "opened" request.
  Shell::set_url_launcher([](const std::string& url) -> std::optional<std::string> {
    std::lock_guard lock(opened_mutex());
    opened_urls().push_back(url);
    return std::nullopt;
  });
  Shell::add_created_hook([socket_path](Shell& shell) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(shell.native_web_view());
    WebKitUserScript* probe = webkit_user_script_new(kErrorProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
    // The start-up benchmark's timing probe, injected after the bridge so it can call it at once.
    if (const char* bench = std::getenv("AIRGAUGE_BENCH_PROBE"); bench && *bench) {
      g_autofree char* source = nullptr;
      if (g_file_get_contents(bench, &source, nullptr, nullptr)) {
        WebKitUserScript* timing = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, timing);
        webkit_user_script_unref(timing);
      }
    }

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ::unlink(socket_path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) {
      std::fprintf(stderr, "test control: cannot listen on %s\n", socket_path.c_str());
      return;
    }
    std::thread(serve, &shell, listener).detach();
  });
}

}  // namespace airgauge
