/*
 * Waits for a lock by retrying a timed attempt, one fixed slice at a time.
 */
#include "lumo/plugin_host.hpp"

#include "lumo/plugin_manager.hpp"

namespace lumo {

void PluginHost::wait_for_lock(const std::function<bool(std::chrono::milliseconds)>& try_acquire) {
  while (!try_acquire(PLUGIN_LOCK_WAIT_SLICE)) {
  }
}

}  // namespace lumo
