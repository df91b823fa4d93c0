// The TOML library's own code, compiled into the core from its headers with our flags
// (every other file sees only its declarations): the module then needs one shared
// library less at import, and the parser's calls into the standard library stay inside
// the module.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>

// The parser must be built from our patched copy of the headers (third_party/patches/):
// the installed white-space test reaches an unreachable point for a letter such as 'é',
// which is no constant expression, so a build that picked up the installed headers stops
// here.
static_assert(!toml::impl::is_non_ascii_horizontal_whitespace(U'\u00E9'));
