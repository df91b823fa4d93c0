#pragma once
// Names that become path components, and how a refusal shows them.

#include <string>
#include <string_view>

namespace lumo {

// Whether a name can be one path component of its own and nothing else: not empty, not
// "." or "..", and free of "/", "\\" and NUL. Names that come from a file, a plugin or a
// caller pass this test before they are joined to a ledger directory.
bool is_path_component(std::string_view name);

// A name as shown inside a refusal of it: as UTF-8 text (invalid sequences as U+FFFD),
// with NUL written \0 and every other control character \xNN, so the message shows what
// the name really held.
std::string visible_controls(std::string_view name);

}  // namespace lumo
