#pragma once
// What the file-system storage and the in-memory storage share: how paths appear in
// messages and the causes they lay under their context messages, so both fail alike.

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "lumo/error.hpp"
#include "lumo/storage.hpp"
#include "lumo/text.hpp"

namespace lumo::storage_support {

// A path inside a message: its bytes as text, invalid UTF-8 replaced.
inline std::string shown(const Path& path) { return utf8_lossy(path.native()); }

// An operating-system error number under a context message.
inline std::unexpected<Error> fail_os(int err, std::string context) {
  return std::unexpected<Error>(Error(fmt::format("{} (os error {})", std::strerror(err), err)).context(std::move(context)));
}

// A whole file read as text: its bytes, which must be UTF-8.
inline Result<std::string> file_text(Bytes bytes, const Path& path) {
  if (!is_valid_utf8(bytes)) {
    return fail(Error("stream did not contain valid UTF-8").context(fmt::format("Failed to read file: {}", shown(path))));
  }
  return bytes;
}

}  // namespace lumo::storage_support
