#include "context/app_context.h"

#include <charconv>

#include "build_config.h"
#include "base/panic.h"

namespace airgauge {

SemVer parse_semver(const std::string& text) {
  SemVer v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p) panic("called `Result::unwrap()` on an `Err` value: invalid version " + text);
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') panic("called `Result::unwrap()` on an `Err` value: invalid version " + text);
      ++p;
    }
  }
  if (p != end) panic("called `Result::unwrap()` on an `Err` value: invalid version " + text);
  return v;
}

AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.version = kAppVersion;
  ctx.window.label = "main";
  ctx.window.title = "velquor";
  ctx.window.page = "index.html";
  ctx.window.width = 760;
  ctx.window.height = 820;
  ctx.window.min_width = 600;
  ctx.window.min_height = 500;
  ctx.window.icon = window_icon_image();
  ctx.updater.endpoints = {build::kUpdateEndpoint};
  ctx.updater.pubkey = build::kUpdatePubkey;
  ctx.assets = &assets;
  ctx.package.version = parse_semver(ctx.version);
  ctx.url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return ctx;
}

}  // namespace airgauge
