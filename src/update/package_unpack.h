#pragma once
// Unpacks an update package (a gzip-compressed tar archive) into a fresh folder, refusing every entry
// that could reach outside it: absolute paths, "..", links leaving the tree, entries written through
// a link, hard links, device files, FIFOs and names holding a NUL, and any package that would unpack
// to far more than its own size.
#include <filesystem>
#include <optional>
#include <string>

namespace airgauge {

// dest must not exist; it is created. Nothing on success, else the error text (dest may then hold
// part of the archive; the caller removes it).
std::optional<std::string> unpack_package(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace airgauge
