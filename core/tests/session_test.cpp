/*
 * Tests `Session::compute_id`, a SHA-256 hex digest of the start in whole unix seconds followed by
 * the title and four optional fields, joined by newlines. An absent field hashes like an empty
 * one, fractions of a second are dropped, and the zone plays no part.
 */
#include "lumo/session.hpp"

#include <gtest/gtest.h>

#include "lumo/text.hpp"
#include "lumo/toml_util.hpp"

using namespace lumo;

namespace {

// Dereferences the loaded zone, assuming the name is known.
Zone zone(const char* name) { return *Zone::load(name); }

ZonedInstant utc_at(int64_t unix_seconds, const char* z = "UTC") {
  return ZonedInstant(absl::FromUnixSeconds(unix_seconds), zone(z));
}

}  // namespace

TEST(SessionId, StandupExample) {
  const auto start = utc_at(1741338000);  // 2025-03-07T09:00:00Z
  const std::string id = Session::compute_id(start, "Standup", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // The hashed text is the seconds, then the title, then four empty fields, each separated by
  // "\n". The 64 hex characters are the 32-byte digest.
  EXPECT_EQ(id, sha256_hex("1741338000\nStandup\n\n\n\n"));
  EXPECT_EQ(id.size(), 64u);
  // An empty role hashes like an absent one; a fraction of a second changes nothing.
  EXPECT_EQ(id, Session::compute_id(start, "Standup", "", std::nullopt, std::nullopt, std::nullopt));
  const ZonedInstant later(start.time() + absl::Milliseconds(999), zone("UTC"));
  EXPECT_EQ(id, Session::compute_id(later, "Standup", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // The zone plays no part.
  const Session a = Session::create("Standup", {}, {}, {}, {}, {}, utc_at(1741338000, "Europe/Berlin"), {}, {});
  EXPECT_EQ(a.id, id);
}

TEST(SessionId, NegativeUnixTimeRoundsTowardThePast) {
  const ZonedInstant start(absl::FromUnixMillis(-1500), zone("UTC"));
  // -1.5 s rounds down to -2, not toward zero to -1.
  EXPECT_EQ(Session::compute_id(start, {}, {}, {}, {}, {}), sha256_hex("-2\n\n\n\n\n"));
}
