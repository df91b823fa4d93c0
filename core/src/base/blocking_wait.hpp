#pragma once
// Waiting that another layer may need to prepare for.
//
// A few waits of the core can last long (the ledger's writer lock, held by another
// program; the reading of many log files on the worker pool, in which the calling thread
// works along). The core knows nothing of the layer that calls it, but that layer may
// need to let go of something meanwhile: the Python module, for one, releases the
// interpreter lock so the other threads of the program keep running. It installs a hook
// once; every such wait of the core runs through it, and runs no code of that layer.

#include <functional>

namespace lumo {

// Runs `wait` (which blocks) and returns when it returns. Must call `wait` exactly once,
// on the calling thread.
using BlockingWaitHook = void (*)(const std::function<void()>& wait);

// Installs the process-wide hook; nullptr removes it. Meant to be called once, at start-up.
void set_blocking_wait_hook(BlockingWaitHook hook);

// Runs `wait` through the installed hook, or directly when there is none.
void blocking_wait(const std::function<void()>& wait);

}  // namespace lumo
