#!/usr/bin/env bash
# Builds the install tree of a release, packs it as an update package and, given a minisign key,
# signs it and writes the update manifest that announces it.
#
#   scripts/package.sh [-k SECRET_KEY] [-u BASE_URL] [-n NOTES] [-o OUT_DIR] [-b BUILD_DIR]
#
#   -k  minisign secret key file (made once with `minisign -G`; never committed). Without it the
#       package is left unsigned and no manifest is written.
#   -u  where the package will be served, e.g. https://airgauge.app/download (default); the manifest's
#       package URL is BASE_URL/<package file>.
#   -n  release notes for the manifest.
#   -o  output folder (default dist/); -b  build folder (default build/).
#
# Output: airgauge-<version>-linux-x86_64.tar.gz (the `cmake --install` tree, paths relative to the
# prefix: bin/, lib/airgauge/, share/), its .minisig, and latest.json for the update endpoint.
set -euo pipefail
cd "$(dirname "$0")/.."

key="" base_url="https://airgauge.app/download" notes="" out="dist" build="build"
while getopts "k:u:n:o:b:" opt; do
  case "$opt" in
    k) key="$OPTARG" ;;
    u) base_url="${OPTARG%/}" ;;
    n) notes="$OPTARG" ;;
    o) out="$OPTARG" ;;
    b) build="$OPTARG" ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target airgauge python_bundle
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
name="airgauge-${version}-linux-x86_64.tar.gz"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# Installed under DESTDIR with the configured prefix, which every install rule honours alike.
prefix="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")"
destdir="$(mktemp -d)"
trap 'rm -rf "$destdir"' EXIT
DESTDIR="$destdir" cmake --install "$build" >/dev/null
stage="$destdir$prefix"

# The updater refuses links that leave the package; the private runtime's interpreter link (to the
# system's python3) becomes a copy of the file it points at.
while IFS= read -r -d '' link; do
  target="$(readlink -f "$link")"
  case "$target" in
    "$stage"/*) ;;
    *)
      [ -f "$target" ] || { echo "package: $link points at $target, which is not a file" >&2; exit 1; }
      cp --remove-destination --preserve=mode "$target" "$link"
      ;;
  esac
done < <(find "$stage" -type l -print0)

tar --owner=0 --group=0 --numeric-owner -C "$stage" -czf "$out/$name" .
echo "package: $out/$name"

if [ -z "$key" ]; then
  echo "package: no key given (-k); the package is unsigned and no manifest was written" >&2
  exit 0
fi
command -v minisign >/dev/null || { echo "package: minisign is not installed (scripts/setup.sh)" >&2; exit 1; }
# The trusted comment names the file, the version and the size: the updater refuses a signature made
# for another package, or an old release offered as a newer version, and reads no byte past the size.
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" \
  -t "timestamp:$(date +%s)	file:$name	version:$version	size:$(stat -c %s "$out/$name")"
python3 - "$version" "$notes" "$base_url/$name" "$out/$name.minisig" "$out/latest.json" <<'PY'
import datetime, json, sys
version, notes, url, sig_path, manifest_path = sys.argv[1:]
with open(sig_path) as f:
    signature = f.read()
manifest = {
    "version": version,
    "notes": notes or None,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64": {"url": url, "signature": signature}},
}
with open(manifest_path, "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY
echo "package: $out/$name.minisig"
echo "package: $out/latest.json"
