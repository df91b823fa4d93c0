// The remote configuration reader, and what a configuration's vocabulary mappings do to a
// plan: their patterns and templates come from the file too.
#include "lumo/models/plan.hpp"
#include "lumo/models/remote.hpp"
#include "fuzz_support.hpp"

namespace {

// A plan with a tracker, a role, a mode, an impact and a subject for the mappings to look at.
const lumo::Plan& sample_plan() {
  static const lumo::Plan plan = [] {
    lumo::Plan p;
    p.source = "work";
    p.valid_from = *lumo::make_date(2025, 3, 7);
    p.roles = {"dev"};
    p.modes = {"focus"};
    p.impacts = {"ship"};
    p.subjects = {"Straße"};
    p.trackers = {{"ABC-1", "Build the thing"}, {"OPS-22", "Fix: the other thing (urgent)"}};
    return p;
  }();
  return plan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto remote = lumo::Remote::from_toml(lumo::fuzz::text_of(data, size));
  if (!remote) return 0;
  (void)remote->generate_tracker_mappings(sample_plan());
  (void)remote->apply_vocabulary_mappings(sample_plan());
  return 0;
}
