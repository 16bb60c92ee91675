#include "store/store_commands.h"

#include "platform/folder_opener.h"
#include "platform/serial_worker.h"
#include "platform/commands.h"
#include "base/text.h"
#include "store/capture_files.h"
#include "store/captures_dir.h"
#include "store/listing.h"
#include "store/pending.h"

namespace airgauge {
namespace {

// The listing, capture reads and deletions share one worker: none of them holds up the window, and
// two of them never overlap.
SerialWorker& capture_file_worker() {
  static auto* worker = new SerialWorker();  // never destroyed: its thread may be busy at exit
  return *worker;
}

// Outcome has no empty state, which the worker's result type needs.
std::optional<Outcome> listing_outcome() {
  auto rows = list_captures();
  if (auto* e = std::get_if<std::string>(&rows)) return Outcome::err(*e);
  PageJson out = PageJson::array();
  for (const auto& row : std::get<std::vector<CaptureSummary>>(rows)) out.push_back(summary_json(row));
  return Outcome::ok(std::move(out));
}

Task<Outcome> pending_measure(PendingMeasure measure) {
  auto r = measure_pending_uploads(measure);
  if (auto* e = std::get_if<std::string>(&r)) co_return Outcome::err(*e);
  co_return Outcome::ok(std::get<uint64_t>(r));
}

}  // namespace

void register_capture_store_commands() {
  register_task("list_captures", [](Shell&, Args) -> Task<Outcome> {
    // Named, not a temporary inside the co_await expression: GCC 12 would destroy that twice.
    auto work = [] { return listing_outcome(); };
    co_return *co_await capture_file_worker().run(std::move(work));
  });
  register_task("read_capture", [](Shell&, Args args) -> Task<Outcome> {
    auto work = [file = args.string("file")]() -> std::optional<Outcome> {
      auto text = read_capture(file);
      if (text.index() == 1) return Outcome::err(std::get<1>(text));
      return Outcome::ok(std::move(std::get<0>(text)));
    };
    co_return *co_await capture_file_worker().run(std::move(work));
  });
  register_task("delete_capture", [](Shell&, Args args) -> Task<Outcome> {
    auto work = [file = args.string("file")]() -> std::optional<Outcome> {
      auto error = delete_capture(file);
      return error ? Outcome::err(*error) : Outcome::ok();
    };
    co_return *co_await capture_file_worker().run(std::move(work));
  });
  register_immediate("get_captures_dir", [](Shell&, const Args&) {
    auto dir = captures_dir();
    if (auto* e = std::get_if<std::string>(&dir)) return Outcome::err(*e);
    return Outcome::ok(utf8_lossy(std::get<std::filesystem::path>(dir).string()));
  });
  register_immediate("open_captures_dir", [](Shell& app, const Args&) {
    auto dir = captures_dir();
    if (auto* e = std::get_if<std::string>(&dir)) return Outcome::err(*e);
    if (auto error = open_folder(app, std::get<std::filesystem::path>(dir)))
      return Outcome::err("Failed to open folder: " + *error);
    return Outcome::ok();
  });
  register_task("pending_upload_count", [](Shell&, Args) { return pending_measure(PendingMeasure::Count); });
  register_task("pending_upload_bytes", [](Shell&, Args) { return pending_measure(PendingMeasure::Bytes); });
  register_task("pending_upload_compressed_bytes",
                [](Shell&, Args) { return pending_measure(PendingMeasure::CompressedBytes); });
}

}  // namespace airgauge
