// Build-time generator of the asset table: takes every file of the page under ui/ (the files under
// ui/js/app/ joined in name order into /js/app.js, the files named by ui/vendor.txt from installed
// packages), compresses each into one brotli stream and writes a C++ source holding the streams,
// the perfect-hash map and the script hashes. NAME=VALUE arguments write build settings over the
// default literals of the named constants of /js/app.js.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "context/page_constants.h"
#include "context/phf.h"

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string key;
  std::string bytes;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string compress(const std::string& data) {
  size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string script_hash(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string cxx_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Setting {
  std::string name;
  std::string value;
};

std::vector<Input> collect(const fs::path& root, const std::vector<Setting>& settings) {
  const fs::path ui = root / "ui";
  const fs::path app_parts = ui / "js" / "app";
  std::vector<Input> inputs;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(ui)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), ui);
    const std::string rels = rel.generic_string();
    if (rels.rfind("tests/", 0) == 0 || rels == "vendor.txt" || rels.rfind("js/app/", 0) == 0) continue;
    bool hidden = false;
    for (const auto& part : rel)
      if (part.string().rfind('.', 0) == 0) hidden = true;
    if (hidden) continue;
    files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  for (const auto& rel : files) inputs.push_back({"/" + rel.generic_string(), read_file(ui / rel)});

  if (fs::is_directory(app_parts)) {
    std::vector<fs::path> parts;
    for (const auto& e : fs::directory_iterator(app_parts))
      if (e.is_regular_file() && e.path().extension() == ".js") parts.push_back(e.path());
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (const auto& p : parts) {
      joined += read_file(p);
      if (!joined.empty() && joined.back() != '\n') joined += '\n';
    }
    for (const auto& s : settings) joined = airgauge::page_constants::set(joined, s.name, s.value);
    if (!parts.empty()) inputs.push_back({"/js/app.js", joined});
  }

  const fs::path vendor = ui / "vendor.txt";
  if (fs::exists(vendor)) {
    std::istringstream lines(read_file(vendor));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string key, source;
      fields >> key >> source;
      if (key.empty() || source.empty() || key[0] != '/') throw std::runtime_error("bad vendor line: " + line);
      inputs.push_back({key, read_file(root / source)});
    }
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: asset_gen <source dir> <output .cpp> [NAME=VALUE ...]\n";
    return 2;
  }
  try {
    std::vector<Setting> settings;
    for (int i = 3; i < argc; ++i) {
      const std::string arg = argv[i];
      const size_t eq = arg.find('=');
      if (eq == 0 || eq == std::string::npos) throw std::runtime_error("bad setting argument: " + arg);
      settings.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
    }
    if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
    const fs::path root = argv[1];
    const fs::path out_cpp = argv[2];
    std::vector<Input> inputs = collect(root, settings);
    // The program's icon, which the window shows; not one of the page's files.
    const std::string window_icon = read_file(root / "data" / "icons" / "airgauge.svg");
    std::vector<std::string> keys;
    for (const auto& in : inputs) {
      if (std::find(keys.begin(), keys.end(), in.key) != keys.end())
        throw std::runtime_error("duplicate asset " + in.key);
      keys.push_back(in.key);
    }
    if (std::find(keys.begin(), keys.end(), "/index.html") == keys.end())
      throw std::runtime_error("ui/index.html is missing");
    auto map = airgauge::phf::generate(keys);
    if (!map) throw std::runtime_error("no assets");

    const fs::path blob_path = fs::path(out_cpp).replace_extension(".bin");
    std::ofstream blob(blob_path, std::ios::binary | std::ios::trunc);
    std::ostringstream entries, hashes;
    size_t offset = 0;
    for (size_t slot = 0; slot < map->order.size(); ++slot) {
      const Input& in = inputs[map->order[slot]];
      const std::string stored = compress(in.bytes);
      blob.write(stored.data(), static_cast<std::streamsize>(stored.size()));
      entries << "  {" << cxx_string(in.key) << ", " << offset << "u, " << stored.size() << "u, " << in.bytes.size()
              << "u},\n";
      offset += stored.size();
      if (in.key.size() > 3 && in.key.compare(in.key.size() - 3, 3, ".js") == 0)
        hashes << "  " << cxx_string(script_hash(in.bytes)) << ",\n";
    }
    blob.close();
    if (!blob) throw std::runtime_error("cannot write " + blob_path.string());

    std::ostringstream src;
    src << "// Generated by asset_gen from ui/. Do not edit.\n"
        << "#include \"context/assets.h\"\n\n"
        << "__asm__(\".section .rodata\\n.balign 16\\n.global airgauge_asset_blob\\nairgauge_asset_blob:\\n"
        << ".incbin \\\"" << fs::absolute(blob_path).string() << "\\\"\\n.byte 0\\n.previous\\n\");\n"
        << "extern \"C\" const unsigned char airgauge_asset_blob[];\n\n"
        << "namespace airgauge::assets_data {\n"
        << "const unsigned char* const kBlob = airgauge_asset_blob;\n"
        << "const uint64_t kHashKey = " << map->key << "ull;\n"
        << "const phf::Disp kDisps[] = {\n";
    for (const auto& d : map->disps) src << "  {" << d.d1 << "u, " << d.d2 << "u},\n";
    src << "};\nconst size_t kDispCount = " << map->disps.size() << ";\n"
        << "const StoredAsset kEntries[] = {\n" << entries.str() << "};\n"
        << "const size_t kEntryCount = " << map->order.size() << ";\n"
        << "const char* const kScriptHashes[] = {\n" << hashes.str() << "  nullptr,\n};\n"
        << "const char kWindowIcon[] = " << cxx_string(window_icon) << ";\n"
        << "const size_t kWindowIconSize = " << window_icon.size() << ";\n"
        << "}  // namespace airgauge::assets_data\n";
    std::ofstream out(out_cpp, std::ios::trunc);
    out << src.str();
    if (!out) throw std::runtime_error("cannot write " + out_cpp.string());
  } catch (const std::exception& e) {
    std::cerr << "asset_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
