// The main road on a real ledger directory: create it, open it from LUMO_DIR, start and
// stop a session, and read the day's file back.

#include "lumo/workspace/workspace.hpp"

#include <gtest/gtest.h>

#include "lumo/managers/log_manager.hpp"
#include "lumo/managers/plan_manager.hpp"
#include "lumo/storage/file_system_storage.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;
using lumo::testing::EnvVar;
using lumo::testing::ScratchDir;

TEST(WorkspaceOnDisk, FromInitToAStoppedSession) {
  ScratchDir scratch;
  // Wildcard characters in the ledger's own path must not disturb any listing.
  const Path root = scratch.path() / "my [ledger] *";
  EnvVar lumo_dir("LUMO_DIR", root.string());
  EnvVar tz("TZ", "Europe/London");

  EXPECT_EQ(Workspace::open().error().message(),
            "No lumo directory found at " + root.string() + ". Run 'lumo init' to create one.");
  ASSERT_TRUE(FileSystemStorage::init_at(std::nullopt));
  lumo::testing::write_file(root / "plans" / "work.20250101.toml",
                      "source = \"work\"\nvalid_from = \"2025-01-01\"\n\n[trackers]\nPROJ-1 = \"Project One\"\n");

  auto ws = Workspace::open();
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ((*ws)->config().timezone.name(), "Europe/London");
  const auto& logs = (*ws)->logs();
  const ZonedInstant start((*ws)->now().time() - absl::Minutes(30), (*ws)->config().timezone);
  const Date day = start.local_date();

  ASSERT_TRUE(logs->start_session("Standup", "work:eng", {}, {}, {}, {"work:PROJ-1"}, start, {}));
  EXPECT_EQ(*logs->list_logs(), std::vector<Date>{day});
  EXPECT_EQ((*ws)->plans()->get_trackers(day)->at("work:PROJ-1"), "Project One");

  auto log = logs->get_log(day);
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->timeline.size(), 1u);
  const std::string id = *log->timeline[0].id;
  if (day == (*ws)->today()) {  // not when the half hour crossed midnight
    ASSERT_TRUE(logs->stop_session(id.substr(0, 7)));
    const std::string text = lumo::testing::read_file(root / "logs" / (format_date(day) + ".toml"));
    EXPECT_NE(text.find("trackers = \"work:PROJ-1\" # Project One"), std::string::npos) << text;
    EXPECT_NE(text.find("# duration = \"30 minutes"), std::string::npos) << text;
    EXPECT_EQ(*logs->read_log_raw(day), text);
    EXPECT_TRUE(logs->get_log(day)->active_sessions().empty());
  }
  EXPECT_EQ(FileSystemStorage::init_at(root).error().message(), "Lumo ledger already initialized at " + root.string());
}
