#include "browser/chromium.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <fmt/format.h>

#include "browser/browser_helper.h"
#include "browser/helper_runtime.h"
#include "platform/async_sync.h"
#include "platform/process.h"
#include "base/log.h"
#include "base/text.h"

namespace airgauge {

namespace {

constexpr const char* kCheckCode =
    "from airgauge.probes._youtube import verify_chromium_launch; print('1' if verify_chromium_launch() else '0')";
constexpr const char* kVerifyCode =
    "from playwright.sync_api import sync_playwright; pw=sync_playwright().start(); "
    "b=pw.chromium.launch(headless=True); b.close(); pw.stop(); print('ok')";
// The install takes only what this machine already holds: pinned, and never from a package index.
constexpr const char* kPlaywrightRequirement = "playwright==1.49.1";

Task<CollectedRun> collect_err(std::shared_ptr<Child> child, UniqueFd err) {
  PipeLineReader e(std::move(err));
  CollectedRun c;
  c.err = co_await e.read_to_end();
  c.status = co_await child->wait();
  co_return c;
}

void emit_progress(const EmitEvent& events, const std::string& status, uint32_t percent) {
  events("chromium-progress", {{"status", status}, {"percent", percent}});
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& parts, size_t from, size_t count) {
  std::string out;
  for (size_t i = from; i < parts.size() && i < from + count; ++i) out += (i > from ? " | " : "") + parts[i];
  return out;
}

}  // namespace

std::optional<ChromiumProgress> ChromiumProgressParser::line(std::string_view text) {
  if (text.rfind("Downloading ", 0) == 0) ++downloads_;
  const size_t mark = text.find("% of ");
  if (mark == std::string_view::npos) return std::nullopt;
  size_t start = mark;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == mark) return std::nullopt;
  uint32_t percent = 0;
  auto r = std::from_chars(text.data() + start, text.data() + mark, percent);
  if (r.ec != std::errc() || r.ptr != text.data() + mark) return std::nullopt;
  const uint32_t shown = downloads_ == 0 ? 1 : downloads_;
  const char* hint;
  if (shown == kExpectedDownloads && percent >= 80) hint = "Almost there…";
  else if (downloads_ <= 1)
    hint = percent < 30 ? "Downloading video test components…"
           : percent < 60 ? "No login needed — we measure what viewers see…"
                          : "A lightweight browser plays a YouTube clip…";
  else
    hint = percent < 30 ? "YouTube Stats for Nerds, captured automatically…"
           : percent < 60 ? "Soon you'll know if this network can handle 4K…"
                          : "You'll see real video quality, not just speed tests…";
  return ChromiumProgress{fmt::format("({}/{}) {}", shown, kExpectedDownloads, hint), percent};
}

std::vector<std::string> install_error_line_filter(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& l : lines) {
    std::string_view t = trim_ws(l);
    if (t.empty() || t == "^" || t.rfind("at ", 0) == 0 || t.rfind("Node.js v", 0) == 0) continue;
    kept.emplace_back(t);
  }
  return kept;
}

std::string first_error_lines(const std::vector<std::string>& lines) {
  auto kept = install_error_line_filter(lines);
  size_t start = 0;
  for (size_t i = 0; i < kept.size(); ++i)
    if (kept[i].find("Error") != std::string::npos) {
      start = i;
      break;
    }
  return join(kept, start, 3);
}

std::string pip_error_summary(std::string_view stderr_text) {
  std::vector<std::string> rest;
  for (auto& l : split_lines(stderr_text))
    if (!trim_ws(l).empty()) rest.push_back(std::move(l));
  const size_t from = rest.size() > 3 ? rest.size() - 3 : 0;
  return join(rest, from, 3);
}

Task<std::variant<bool, std::string>> check_chromium(ChromiumTimings timings) {
  auto runtime = resolve_helper_runtime();
  if (auto* e = std::get_if<std::string>(&runtime)) co_return *e;
  const HelperRuntime& rt = std::get<HelperRuntime>(runtime);
  SpawnOptions o;
  o.program = rt.python;
  o.args = {"-c", kCheckCode};
  o.env = rt.env;
  o.env_remove = rt.env_remove;
  o.in = Stdio::Inherit;
  o.out = o.err = Stdio::Pipe;
  auto spawned = spawn(o);
  if (auto* e = std::get_if<std::string>(&spawned)) co_return fmt::format("Failed to spawn Chromium check: {}", *e);
  auto child = std::get<std::shared_ptr<Child>>(spawned);
  auto done = co_await with_deadline(collect_run(child, child->take_stdout(), child->take_stderr()), timings.check);
  if (!done) {
    // The browser it started is in its process group and ends with it.
    (void)co_await child->end();
    log_info("Chromium", "verify_chromium_launch timed out after 20s — child killed on drop");
    co_return false;
  }
  co_return trim_ws(utf8_lossy(done->out)) == "1";
}

Task<std::optional<std::string>> install_chromium(EmitEvent events, ChromiumTimings timings) {
  using namespace asio::experimental::awaitable_operators;
  auto runtime = resolve_helper_runtime();
  if (auto* e = std::get_if<std::string>(&runtime)) co_return *e;
  const HelperRuntime& rt = std::get<HelperRuntime>(runtime);
  emit_progress(events, "Installing YouTube testing support…", 0);

  SpawnOptions pip;
  pip.program = rt.python;
  pip.args = {"-m", "pip", "install", "--target", rt.site_packages.string(), "--no-compile", "--no-index",
              kPlaywrightRequirement};
  if (!rt.child_path.empty()) pip.env.emplace_back("PATH", rt.child_path);
  pip.env.emplace_back("PYTHONUNBUFFERED", "1");
  pip.env.emplace_back("PYTHONUTF8", "1");
  pip.env_remove = rt.env_remove;
  pip.env_remove.emplace_back("PYTHONPATH");
  pip.out = Stdio::Null;
  pip.err = Stdio::Pipe;
  auto pip_spawned = spawn(pip);
  if (auto* e = std::get_if<std::string>(&pip_spawned)) co_return fmt::format("Failed to start pip: {}", *e);
  auto pip_child = std::get<std::shared_ptr<Child>>(pip_spawned);
  auto pip_done = co_await with_deadline(collect_err(pip_child, pip_child->take_stderr()), timings.pip);
  if (!pip_done) {
    (void)co_await pip_child->end();
    co_return std::string("pip install timed out after 120s");
  }
  if (!pip_done->status.success())
    co_return fmt::format("Failed to install playwright: {}", pip_error_summary(utf8_lossy(pip_done->err)));

  emit_progress(events, "Preparing download…", 0);
  const std::filesystem::path driver = rt.site_packages / "playwright" / "driver";
  const std::filesystem::path node = driver / "node";
  std::error_code ec;
  if (!std::filesystem::exists(node, ec)) co_return fmt::format("Playwright driver not found — expected {}", node.string());
  SpawnOptions drv;
  drv.program = node;
  drv.args = {(driver / "package" / "cli.js").string(), "install", "--only-shell", "chromium"};
  if (!rt.child_path.empty()) drv.env.emplace_back("PATH", rt.child_path);
  drv.env.emplace_back("PW_LANG_NAME", "python");
  drv.out = drv.err = Stdio::Pipe;
  auto drv_spawned = spawn(drv);
  if (auto* e = std::get_if<std::string>(&drv_spawned))
    co_return fmt::format("Failed to start playwright install: {}", *e);
  auto drv_child = std::get<std::shared_ptr<Child>>(drv_spawned);

  struct Shared {
    std::vector<std::string> errors;
    std::shared_ptr<Latch> out_done = std::make_shared<Latch>(), err_done = std::make_shared<Latch>();
  };
  auto shared = std::make_shared<Shared>();
  Runtime::get().spawn([](UniqueFd out, EmitEvent events, std::shared_ptr<Shared> s) -> Task<void> {
    PipeLineReader reader(std::move(out));
    ChromiumProgressParser parser;
    while (auto line = co_await reader.next_line()) {
      if (!is_valid_utf8(*line)) break;
      if (auto p = parser.line(*line)) emit_progress(events, p->status, p->percent);
    }
    s->out_done->set();
  }(drv_child->take_stdout(), events, shared));
  Runtime::get().spawn([](UniqueFd err, std::shared_ptr<Shared> s) -> Task<void> {
    PipeLineReader reader(std::move(err));
    while (auto line = co_await reader.next_line()) {
      if (!is_valid_utf8(*line)) break;
      s->errors.push_back(std::move(*line));
    }
    s->err_done->set();
  }(drv_child->take_stderr(), shared));

  auto status = co_await with_deadline(drv_child->wait(), timings.download);
  if (!status) {
    drv_child->kill_group();
    (void)co_await drv_child->wait();
    co_return std::string("Chromium download timed out after 10 minutes");
  }
  (void)co_await Latch::wait(shared->err_done);
  (void)co_await Latch::wait(shared->out_done);
  if (!status->success()) {
    std::string all;
    for (size_t i = 0; i < shared->errors.size(); ++i) all += (i ? "\n" : "") + shared->errors[i];
    log_warn("ChromiumInstall", fmt::format("playwright install chromium failed. stderr:\n{}", all));
    const std::string summary = first_error_lines(shared->errors);
    if (summary.empty()) co_return std::string("Chromium installation failed — check app log for details");
    co_return fmt::format("Chromium installation failed: {}", summary);
  }

  emit_progress(events, "Verifying offline availability…", 100);
  SpawnOptions verify;
  verify.program = rt.python;
  verify.args = {"-c", kVerifyCode};
  verify.env = rt.env;
  verify.env_remove = rt.env_remove;
  verify.out = verify.err = Stdio::Pipe;
  auto v_spawned = spawn(verify);
  if (auto* e = std::get_if<std::string>(&v_spawned)) co_return fmt::format("Verification failed: {}", *e);
  auto v_child = std::get<std::shared_ptr<Child>>(v_spawned);
  auto v_done = co_await with_deadline(collect_run(v_child, v_child->take_stdout(), v_child->take_stderr()),
                                       timings.verify);
  if (!v_done) {
    (void)co_await v_child->end();
    co_return std::string("Verification timed out");
  }
  if (!v_done->status.success())
    co_return std::string("Chromium installed but playwright import failed — try restarting the app");
  emit_progress(events, "YouTube testing enabled", 100);
  co_return std::nullopt;
}

}  // namespace airgauge
