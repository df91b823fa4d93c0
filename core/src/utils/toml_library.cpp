// The TOML library's own code, compiled into the core from its headers with our flags
// (every other file sees only its declarations): the module then needs one shared
// library less at import, and the parser's calls into the standard library stay inside
// the module.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
