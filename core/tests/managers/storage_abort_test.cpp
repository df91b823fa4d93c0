// A storage whose base_dir or exists cannot answer (a storage object written in Python
// that raises) abandons the operation by throwing. The core must let that exception
// through untouched, from every point where it asks, and stay usable afterwards; this
// sweeps the throw over every call of those two operations during each manager call.

#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include <functional>
#include <stdexcept>

#include "lumo/managers/log_manager.hpp"
#include "lumo/managers/plan_manager.hpp"
#include "lumo/storage/memory_storage.hpp"
#include "lumo/workspace/workspace.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;

namespace {

struct Abandoned : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Serves everything from a MemoryStorage; the n-th call of base_dir or exists (counting
// from 1 after arm(n)) throws instead of answering.
class AbandoningStorage final : public lumo::testing::ForwardingStorage<MemoryStorage> {
 public:
  void arm(int n) const {
    countdown_ = n;
    calls_ = 0;
  }
  void disarm() const { countdown_ = 0; }
  int calls() const { return calls_; }

  Path base_dir() const override {
    tick();
    return inner.base_dir();
  }
  bool exists(const Path& path) const override {
    tick();
    return inner.exists(path);
  }

 private:
  void tick() const {
    ++calls_;
    if (countdown_ > 0 && --countdown_ == 0) throw Abandoned("base_dir or exists could not answer");
  }
  mutable int countdown_ = 0;
  mutable int calls_ = 0;
};

const Date TODAY(2025, 3, 7);

class StorageAbortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = std::make_shared<AbandoningStorage>();
    ASSERT_TRUE(storage->inner.init());
    ASSERT_TRUE(storage->inner.write_string(storage->inner.config_file(), "timezone = \"Europe/Berlin\"\n"));
    ASSERT_TRUE(storage->inner.write_string(storage->inner.plan_dir() / "work.20250101.toml",
                                            "source = \"work\"\nvalid_from = \"2025-01-01\"\n\n[trackers]\nA = \"a\"\n"));
    zone = *Zone::load("Europe/Berlin");
    now = absl::FromCivil(absl::CivilSecond(2025, 3, 7, 12, 0, 0), zone.tz());
    // Yesterday ends with an open session, so today's first read carries it over.
    ASSERT_TRUE(storage->inner.write_string(storage->inner.log_file_path(Date(2025, 3, 6)),
                                            "version = \"1.2\"\ndate = \"2025-03-06\"\ntimezone = \"Europe/Berlin\"\n\n"
                                            "[[session]]\ntitle = \"open\"\nstart = \"09:00\"\n"));
    auto ws = Workspace::with_storage(storage, [this] { return now; });
    ASSERT_TRUE(ws);
    workspace = *ws;
  }

  ZonedInstant at(int h) const { return ZonedInstant(absl::FromCivil(absl::CivilSecond(2025, 3, 7, h, 0, 0), zone.tz()), zone); }

  std::shared_ptr<AbandoningStorage> storage;
  Zone zone = Zone::utc();
  absl::Time now;
  std::shared_ptr<Workspace> workspace;
};

TEST_F(StorageAbortTest, EveryOperationLetsTheThrowThroughAndStaysUsable) {
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"with_storage", [&] { (void)Workspace::with_storage(storage, [this] { return now; }); }},
      {"get_log today", [&] { (void)workspace->logs()->get_log(TODAY); }},
      {"start_session", [&] { (void)workspace->logs()->start_session("t", {}, {}, {}, {}, {"work:A"}, at(10), {}); }},
      {"stop_all", [&] { (void)workspace->logs()->stop_all_active_sessions(); }},
      {"delete_log", [&] { (void)workspace->logs()->delete_log(Date(2025, 3, 6)); }},
      {"usage", [&] { (void)workspace->logs()->get_field_usage_stats("tracker"); }},
      {"replace", [&] { (void)workspace->logs()->replace_field_in_all_logs("role", "a", "b", {}); }},
      {"trackers", [&] { (void)workspace->plans()->get_trackers(TODAY); }},
  };
  for (const auto& [name, operation] : operations) {
    // How often the operation asks, on an untouched ledger.
    SetUp();
    storage->arm(0);
    operation();
    const int asks = storage->calls();
    ASSERT_GT(asks, 0) << name;

    for (int n = 1; n <= asks; ++n) {
      SetUp();
      storage->arm(n);
      EXPECT_THROW(operation(), Abandoned) << name << " at call " << n;
      storage->disarm();
      // Still usable: the same operation now runs to its end.
      operation();
      EXPECT_TRUE(workspace->logs()->get_log(TODAY)) << name << " at call " << n;
    }
  }
}

}  // namespace
