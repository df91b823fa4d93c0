#pragma once
// What the storages share: how paths appear in messages and the causes they lay under
// their context messages, so all fail alike.

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "lumo/base/error.hpp"
#include "lumo/storage/storage.hpp"
#include "base/unicode.hpp"

namespace lumo::storage_support {

// A path inside a message: its bytes as text, invalid UTF-8 replaced.
inline std::string shown(const Path& path) { return utf8_lossy(path.native()); }

// System calls take C strings, so a path holding NUL would quietly stand for the shorter
// path before the NUL: another file. Such a path names no file at all here.
inline bool has_nul(const Path& path) { return path.native().find('\0') != std::string::npos; }

// The refusal of such a path under a context message.
inline std::unexpected<Error> fail_nul(std::string context) {
  return std::unexpected<Error>(Error("path contains a NUL byte").context(std::move(context)));
}

// An operating-system error number as a failure's cause.
inline Error os_error(int err) { return Error(fmt::format("{} (os error {})", std::strerror(err), err)); }

// An operating-system error number under a context message.
inline std::unexpected<Error> fail_os(int err, std::string context) {
  return std::unexpected<Error>(os_error(err).context(std::move(context)));
}

// A whole file read as text: its bytes, which must be UTF-8.
inline Result<std::string> file_text(Bytes bytes, const Path& path) {
  if (!is_valid_utf8(bytes)) {
    return fail(Error("stream did not contain valid UTF-8").context(fmt::format("Failed to read file: {}", shown(path))));
  }
  return bytes;
}

}  // namespace lumo::storage_support
