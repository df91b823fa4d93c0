/*
 * Keeps one process-wide hook in an atomic pointer. blocking_wait hands each wait to that hook
 * when one is set, and otherwise calls the wait itself.
 */
#include "base/blocking_wait.hpp"

#include <atomic>

namespace lumo {

namespace {
std::atomic<BlockingWaitHook> installed_hook{nullptr};
}  // namespace

void set_blocking_wait_hook(BlockingWaitHook hook) { installed_hook.store(hook, std::memory_order_release); }

void blocking_wait(const std::function<void()>& wait) {
  if (const BlockingWaitHook hook = installed_hook.load(std::memory_order_acquire)) {
    hook(wait);
  } else {
    wait();
  }
}

}  // namespace lumo
