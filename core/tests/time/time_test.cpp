#include "lumo/time/time.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/storage_test_support.hpp"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// A zone directory of our own holding Berlin's rules under a name that no system
// database has, so only the fallback can find it.
class FallbackZoneDir : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "Lumo_Test");
    fs::copy_file("/usr/share/zoneinfo/Europe/Berlin", dir_ / "Lumo_Test" / "Berlin");
    // Tokyo's rules under Berlin's name: a system zone must win over the fallback.
    fs::create_directories(dir_ / "Europe");
    fs::copy_file("/usr/share/zoneinfo/Asia/Tokyo", dir_ / "Europe" / "Berlin");
  }
  void TearDown() override { set_fallback_zone_dir({}); }

  static int64_t offset_hours_on_1_july_2025(const Zone& zone) {
    const absl::Time noon_utc = absl::FromCivil(absl::CivilSecond(2025, 7, 1, 12, 0, 0), absl::UTCTimeZone());
    return zone.tz().At(noon_utc).offset / 3600;
  }

  lumo::testing::ScratchDir scratch_;
  const fs::path dir_ = scratch_.path();
};

TEST_F(FallbackZoneDir, ZoneMissingFromTheSystemIsRefusedWithoutIt) {
  set_fallback_zone_dir({});
  auto zone = Zone::load("Lumo_Test/Berlin");
  ASSERT_FALSE(zone.has_value());
  EXPECT_EQ(zone.error().message(), "'Lumo_Test/Berlin' is not a valid timezone");
}

TEST_F(FallbackZoneDir, ZoneMissingFromTheSystemIsReadFromIt) {
  set_fallback_zone_dir(dir_);
  auto zone = Zone::load("Lumo_Test/Berlin");
  ASSERT_TRUE(zone.has_value()) << zone.error().message();
  EXPECT_EQ(zone->name(), "Lumo_Test/Berlin");
  EXPECT_EQ(offset_hours_on_1_july_2025(*zone), 2);  // summer time: the rules were read
}

TEST_F(FallbackZoneDir, SystemZoneWinsOverIt) {
  set_fallback_zone_dir(dir_);
  auto zone = Zone::load("Europe/Berlin");
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(offset_hours_on_1_july_2025(*zone), 2);
}

TEST_F(FallbackZoneDir, NamesLeavingItAreRefused) {
  set_fallback_zone_dir(dir_ / "Europe");
  for (const char* name : {"../Lumo_Test/Berlin", "Lumo_Test/../Berlin", "/etc/passwd", "file:Berlin"}) {
    EXPECT_FALSE(Zone::load(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace lumo
