#pragma once
// Paths of ledger files and directories.

#include <filesystem>

namespace lumo {

using Path = std::filesystem::path;

}  // namespace lumo
