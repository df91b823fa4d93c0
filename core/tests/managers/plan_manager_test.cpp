/*
 * Tests how PlanManager picks, for each source, the latest plan file dated on or before a query
 * date whose contents' valid_from and valid_until still cover that date. They also cover how the
 * vocabularies, trackers, hints and the local plan are drawn from that choice, and how plan file
 * names are parsed and built. Ledger wraps a memory or file-system storage and writes plan files
 * into its plan directory, and `chosen` reduces a `get_plans` answer to source -> valid_from. The
 * PlanSelection tests run once per storage kind. Error tests use MemoryStorage failure injection
 * or a forwarding double that adds an extra name to each listing.
 */
#include "lumo/managers/plan_manager.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumo/storage/file_system_storage.hpp"
#include "lumo/storage/memory_storage.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using lumo::testing::ScratchDir;

namespace {

Date day(int y, int m, int d) { return Date(y, m, d); }

// Chooses the storage a Ledger builds; PlanSelection is instantiated with both values.
enum class Kind { Memory, FileSystem };

// Builds the smallest plan body and appends `extra` verbatim, so `extra` must end in its own
// newline; for example plan_text("work", "2025-01-01") gives `source = "work"`, a newline,
// `valid_from = "2025-01-01"` and a newline.
std::string plan_text(std::string_view source, std::string_view valid_from, std::string_view extra = "") {
  return fmt::format("source = \"{}\"\nvalid_from = \"{}\"\n{}", source, valid_from, extra);
}

// A ledger over either storage, with helpers to drop plan files into it.
class Ledger {
 public:
  // A memory ledger is rooted at a fixed path, while a file-system ledger uses a fresh scratch
  // directory held in dir_.
  explicit Ledger(Kind kind) {
    if (kind == Kind::Memory) {
      storage_ = std::make_shared<MemoryStorage>(Path("/ledger"));
    } else {
      dir_.emplace();
      storage_ = std::make_shared<FileSystemStorage>(dir_->path());
    }
  }

  // Writes any text, including bodies that are not TOML, under the plan directory and throws on
  // failure so a broken setup stops the test instead of letting it pass vacuously.
  void put(std::string_view name, std::string_view text) const {
    const auto written = storage_->write_string(storage_->plan_dir() / name, text);
    if (!written) throw std::runtime_error(written.error().full());
  }
  // A plan file whose name and contents agree unless told otherwise.
  void plan(std::string_view name, std::string_view source, std::string_view valid_from,
            std::string_view extra = "") const {
    put(name, plan_text(source, valid_from, extra));
  }

  // Each call makes a new PlanManager over the same shared storage handle, so files put later are
  // seen by it.
  PlanManager manager() const { return PlanManager(storage_); }
  const StorageHandle& storage() const { return storage_; }

 private:
  // Left empty for memory ledgers; since it is declared before storage_, it is destroyed after
  // storage_.
  std::optional<ScratchDir> dir_;
  StorageHandle storage_;
};

// source -> valid_from of the plans chosen for a date, for compact expectations.
std::map<std::string, std::string> chosen(const PlanManager& manager, const Date& date) {
  // Throws on a failed query, so the error text surfaces in the test output rather than as a bare
  // mismatch.
  const auto plans = manager.get_plans(date);
  if (!plans) throw std::runtime_error(plans.error().full());
  std::map<std::string, std::string> out;
  for (const auto& [source, plan] : *plans) {
    // The map key must equal the plan's own source, because plans are keyed by their contents and
    // not by the file name.
    EXPECT_EQ(source, plan.source);
    out.emplace(source, format_plan_date(plan.valid_from));
  }
  return out;
}

class PlanSelection : public ::testing::TestWithParam<Kind> {};

TEST_P(PlanSelection, LatestFileOnOrBeforeTheDatePerSourceWhileItsContentsAreValid) {
  const Ledger ledger(GetParam());
  ledger.plan("work.20250101.toml", "work", "2025-01-01");
  ledger.plan("work.20250301.toml", "work", "2025-03-01");
  // Its last day is in the middle of the second month; an older file does not step in.
  ledger.plan("client.20250101.toml", "client", "2025-01-01");
  // This later client file ends on 2025-02-14, so from 2025-02-15 client has no plan, even though
  // client.20250101 has no end date.
  ledger.plan("client.20250201.toml", "client", "2025-02-01", "valid_until = \"2025-02-14\"\n");
  // A file named for a day before the plan's own first day.
  ledger.plan("late.20250101.toml", "late", "2025-01-10");
  // A dotted source is its own key: only the final dot-separated date splits off, so "client.acme"
  // never merges with "client".
  ledger.plan("client.acme.20250105.toml", "client.acme", "2025-01-05");
  const PlanManager manager = ledger.manager();

  using M = std::map<std::string, std::string>;
  // Every file is dated 2025 or later, so the day before yields no sources at all.
  EXPECT_EQ(chosen(manager, day(2024, 12, 31)), M{});
  // late.20250101 is a candidate by its name, but its contents start on 2025-01-10, so it is left
  // out; client.acme's file is dated 01-05 and is not yet eligible.
  EXPECT_EQ(chosen(manager, day(2025, 1, 1)), (M{{"client", "2025-01-01"}, {"work", "2025-01-01"}}));
  EXPECT_EQ(chosen(manager, day(2025, 1, 9)),
            (M{{"client", "2025-01-01"}, {"client.acme", "2025-01-05"}, {"work", "2025-01-01"}}));
  // From 2025-01-10 the late file's own valid_from is reached and it appears.
  EXPECT_EQ(chosen(manager, day(2025, 1, 10)), (M{{"client", "2025-01-01"},
                                                  {"client.acme", "2025-01-05"},
                                                  {"late", "2025-01-10"},
                                                  {"work", "2025-01-01"}}));
  // The last valid day counts; the day after it the source has no plan at all.
  EXPECT_EQ(chosen(manager, day(2025, 2, 14)).at("client"), "2025-02-01");
  EXPECT_FALSE(chosen(manager, day(2025, 2, 15)).contains("client"));
  // work.20250301 is still in the future on 2025-02-28, so the January file remains chosen.
  EXPECT_EQ(chosen(manager, day(2025, 2, 28)).at("work"), "2025-01-01");
  EXPECT_EQ(chosen(manager, day(2025, 3, 1)).at("work"), "2025-03-01");
  // With no end date, the latest work file holds indefinitely.
  EXPECT_EQ(chosen(manager, day(2030, 1, 1)).at("work"), "2025-03-01");
}

// Several files whose names give different prefixes but whose contents share one source compete
// for a single key.
TEST_P(PlanSelection, PlansAreKeyedByTheirOwnSourceAndTheLaterValidFromWins) {
  const Ledger ledger(GetParam());
  // File-name sources a, b and c all hold plans of source "shared".
  ledger.plan("a.20250101.toml", "shared", "2025-01-01", "roles = [\"from-a\"]\n");
  ledger.plan("b.20250101.toml", "shared", "2025-01-20", "roles = [\"from-b\"]\n");
  ledger.plan("c.20250101.toml", "shared", "2025-01-05", "roles = [\"from-c\"]\n");
  ledger.plan("named.20250101.toml", "other", "2025-01-01", "roles = [\"x\"]\n");
  const PlanManager manager = ledger.manager();

  // On 2025-01-10 only a (01-01) and c (01-05) have started, and the later valid_from, c, wins.
  const auto early = manager.get_plans(day(2025, 1, 10));
  ASSERT_TRUE(early) << early.error().full();
  // Two keys: "shared" and "other"; the file-name prefix "named" is not used as a key.
  EXPECT_EQ(early->size(), 2u);
  EXPECT_EQ(early->at("shared").roles, std::vector<std::string>{"from-c"});
  EXPECT_FALSE(early->contains("named"));

  // By 2025-01-20 file b has started and its later valid_from replaces c.
  EXPECT_EQ(manager.get_plans(day(2025, 1, 20))->at("shared").roles, std::vector<std::string>{"from-b"});
  // Values are qualified with the contents' source, never the file name's.
  EXPECT_THAT(*manager.get_roles(day(2025, 1, 20)), ElementsAre("other:x", "shared:from-b"));
}

TEST_P(PlanSelection, NamesOutsideTheNamingAreSkippedAndUnchosenFilesNeverRead) {
  const Ledger ledger(GetParam());
  ledger.plan("work.20250101.toml", "work", "2025-01-01");
  // Each name breaks the naming: no date, an empty source, a seven-digit date, month 13, February
  // 30, a trailing suffix, and an upper-case extension. The unparseable body proves none of them
  // is read.
  for (const char* name : {"notes.toml", ".20250101.toml", "work.2025011.toml", "work.20251301.toml",
                           "work.20250230.toml", "work.20250101.toml.bak", "work.20250101.TOML"}) {
    ledger.put(name, "this is = not [ toml");
  }
  // Superseded by a later file of its source, and one dated after the query.
  ledger.put("work.20241201.toml", "broken");
  ledger.put("work.20250601.toml", "broken");
  const PlanManager manager = ledger.manager();

  // On 2025-03-01, 20241201 is superseded by 20250101 and 20250601 lies ahead, so only the January
  // file is parsed.
  EXPECT_EQ(chosen(manager, day(2025, 3, 1)), (std::map<std::string, std::string>{{"work", "2025-01-01"}}));

  // Chosen, it fails every query of its dates, naming its path over the reader's error.
  const auto broken = manager.get_plans(day(2025, 6, 1));
  ASSERT_FALSE(broken);
  const std::string path = (ledger.storage()->plan_dir() / "work.20250601.toml").string();
  EXPECT_EQ(broken.error().message(), fmt::format("Failed to parse plan file: {}", path));
  // Two links: the manager's message naming the path, over the parser's own error.
  EXPECT_EQ(broken.error().chain().size(), 2u);
  // get_roles goes through the same selection and surfaces the same failure.
  const auto roles = manager.get_roles(day(2025, 6, 1));
  ASSERT_FALSE(roles);
  EXPECT_EQ(roles.error().message(), broken.error().message());
}

// A fresh ledger has no plan directory yet; the first queries cover a missing directory and the
// later ones an empty one.
TEST_P(PlanSelection, AnEmptyOrMissingPlansDirectoryGivesEmptyAnswers) {
  const Ledger ledger(GetParam());
  const PlanManager manager = ledger.manager();
  const Date date = day(2025, 3, 7);
  EXPECT_THAT(*manager.get_plans(date), IsEmpty());
  EXPECT_THAT(*manager.get_roles(date), IsEmpty());
  EXPECT_THAT(*manager.get_trackers(date), IsEmpty());
  EXPECT_THAT(*manager.get_session_hints(date), IsEmpty());
  // No local plan is a successful empty answer, not an error.
  EXPECT_FALSE(*manager.get_local_plan(date));
  // Creating the directory must not change the answers.
  ASSERT_TRUE(ledger.storage()->create_dir_all(ledger.storage()->plan_dir()));
  EXPECT_THAT(*manager.get_plans(date), IsEmpty());
}

// Names the instantiations Memory and FileSystem instead of numeric indexes.
INSTANTIATE_TEST_SUITE_P(Storages, PlanSelection, ::testing::Values(Kind::Memory, Kind::FileSystem),
                         [](const auto& info) { return info.param == Kind::Memory ? "Memory" : "FileSystem"; });

TEST(PlanVocabulary, QualifiedSortedByBytesAndDeduplicated) {
  const Ledger ledger(Kind::Memory);
  // "Dev" and "dev" differ only in case and are kept apart; the repeated "Dev" collapses.
  ledger.plan("work.20250101.toml", "work", "2025-01-01",
              "roles = [\"dev\", \"Dev\", \"design\", \"Dev\"]\n"
              "modes = [\"solo\", \"pair\"]\nimpacts = [\"ship\"]\nsubjects = [\"api\", \"api\"]\n");
  ledger.plan("client.20250101.toml", "client", "2025-01-01",
              "roles = [\"dev\", \"é\"]\nactions = [\"pair\"]\nobjectives = [\"ship\", \"learn\"]\n");
  const PlanManager manager = ledger.manager();
  const Date date = day(2025, 2, 1);

  // Byte order: "client:" sorts before "work:", and 'D' (0x44) before 'd' (0x64), so "work:Dev"
  // precedes "work:design". The bytes of "é" are above ASCII, so it follows "client:dev".
  EXPECT_THAT(*manager.get_roles(date), ElementsAre("client:dev", "client:é", "work:Dev", "work:design", "work:dev"));
  // Client's `actions` entries appear among modes, and below its `objectives` appear among
  // impacts, alongside the `modes` and `impacts` keys.
  EXPECT_THAT(*manager.get_modes(date), ElementsAre("client:pair", "work:pair", "work:solo"));
  EXPECT_THAT(*manager.get_impacts(date), ElementsAre("client:learn", "client:ship", "work:ship"));
  // The two "api" entries reduce to one.
  EXPECT_THAT(*manager.get_subjects(date), ElementsAre("work:api"));
}

TEST(PlanTrackers, QualifiedIdsAndLookupByThePlansOwnKey) {
  const Ledger ledger(Kind::Memory);
  // The quoted key "x.y" is a single tracker id containing a dot, not a nested table.
  ledger.plan("work.20250101.toml", "work", "2025-01-01", "[trackers]\nABC-1 = \"Build\"\n\"x.y\" = \"Dotted\"\n");
  ledger.plan("client.20250101.toml", "client", "2025-01-01", "[trackers]\nC-7 = \"Audit\"\n");
  const PlanManager manager = ledger.manager();
  const Date date = day(2025, 1, 1);

  EXPECT_THAT(*manager.get_trackers(date),
              UnorderedElementsAre(Pair("work:ABC-1", "Build"), Pair("work:x.y", "Dotted"), Pair("client:C-7", "Audit")));

  // Lookup uses the plan's own unqualified tracker key.
  const auto found = manager.get_plan_by_tracker_id("ABC-1", date);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->source, "work");
  EXPECT_EQ((*found)->trackers.at("ABC-1"), "Build");
  EXPECT_EQ((*manager.get_plan_by_tracker_id("C-7", date))->source, "client");
  // A qualified id is not a key, so this is a successful "not found".
  EXPECT_FALSE(*manager.get_plan_by_tracker_id("work:ABC-1", date));
  // Before any plan is valid, the id is not found either.
  EXPECT_FALSE(*manager.get_plan_by_tracker_id("ABC-1", day(2024, 1, 1)));
}

TEST(PlanHints, EveryPlansHintsInStoredOrderRepeatsKept) {
  const Ledger ledger(Kind::Memory);
  const std::string hints =
      "[[hints]]\ntitle = \"Standup\"\nrole = \"dev\"\n\n[[hints]]\ntitle = \"Review\"\ntrackers = [\"A\"]\n";
  ledger.plan("work.20250101.toml", "work", "2025-01-01", hints);
  ledger.plan("client.20250101.toml", "client", "2025-01-01", hints);
  // Expired on 2024-12-31, so its hints are absent on 2025-01-01.
  ledger.plan("old.20250101.toml", "old", "2024-01-01", "valid_until = \"2024-12-31\"\n" + hints);
  const auto got = ledger.manager().get_session_hints(day(2025, 1, 1));
  ASSERT_TRUE(got) << got.error().full();
  // Hints are compared field by field, so unset fields must be spelled out as nullopt and an empty
  // tracker list.
  const SessionHint standup{"Standup", "dev", std::nullopt, std::nullopt, std::nullopt, {}};
  const SessionHint review{"Review", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"A"}};
  // Plans are visited in ascending source order; no source is put in front of values.
  EXPECT_THAT(*got, ElementsAre(standup, review, standup, review));
}

TEST(LocalPlan, FoundWhenValidElseMadeEmptyInMemoryOnly) {
  const Ledger ledger(Kind::Memory);
  // The local plan runs from 2025-03-01 to 2025-03-31; the work plan has no local role.
  ledger.plan("local.20250301.toml", "local", "2025-03-01", "roles = [\"dev\"]\nvalid_until = \"2025-03-31\"\n");
  ledger.plan("work.20250101.toml", "work", "2025-01-01");
  const PlanManager manager = ledger.manager();

  const auto local = manager.get_local_plan(day(2025, 3, 7));
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->roles, std::vector<std::string>{"dev"});
  // When a valid local plan exists, or_create returns it unchanged.
  EXPECT_EQ(*manager.get_local_plan_or_create(day(2025, 3, 7)), **local);

  // A listing snapshot proves that creating a local plan writes nothing to storage.
  const auto before = *ledger.storage()->list_files(ledger.storage()->plan_dir(), "*");
  // One date before the local plan starts and one after it ends.
  for (const Date date : {day(2025, 2, 1), day(2025, 4, 1)}) {
    EXPECT_FALSE(*manager.get_local_plan(date));
    const auto made = manager.get_local_plan_or_create(date);
    ASSERT_TRUE(made) << made.error().full();
    // The made plan is a default Plan with only source set to "local" and valid_from set to the
    // queried date.
    Plan expected;
    expected.source = "local";
    expected.valid_from = date;
    EXPECT_EQ(*made, expected);
    // A repeat call gives an equal plan, which is consistent with nothing having been stored by
    // the first call.
    EXPECT_EQ(*manager.get_local_plan_or_create(date), *made);
  }
  EXPECT_EQ(*ledger.storage()->list_files(ledger.storage()->plan_dir(), "*"), before);
}

TEST(LocalPlan, OrCreatePassesOnTheReadError) {
  const Ledger ledger(Kind::Memory);
  // A non-string source fails parsing, and or_create must report that rather than fall back to an
  // empty plan.
  ledger.put("local.20250101.toml", "source = 5\n");
  const auto made = ledger.manager().get_local_plan_or_create(day(2025, 1, 1));
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), HasSubstr("Failed to parse plan file: "));
}

// Our storages never list a name that is not UTF-8; a storage written in Python could.
// This double forwards to a MemoryStorage and adds such a name to every listing.
class ListsAnUnreadableName final : public lumo::testing::ForwardingStorage<MemoryStorage> {
 public:
  // Any listing error returns early through LUMO_TRY; otherwise one name with a 0xff byte, which
  // is not valid UTF-8, is added.
  Result<std::vector<Path>> list_files(const Path& dir, std::string_view pattern) const override {
    auto listed = LUMO_TRY(inner.list_files(dir, pattern));
    listed.push_back(dir / "bad\xff.20250101.toml");
    return listed;
  }
};

TEST(PlanFiles, ANameThatIsNotUtf8FailsTheQuery) {
  const auto storage = std::make_shared<ListsAnUnreadableName>();
  // Written through `inner`, so the only odd entry is the one added to the listing.
  ASSERT_TRUE(storage->inner.write_string(storage->plan_dir() / "work.20250101.toml", plan_text("work", "2025-01-01")));
  const auto plans = PlanManager(storage).get_plans(day(2025, 1, 1));
  ASSERT_FALSE(plans);
  EXPECT_EQ(plans.error().message(), "Invalid filename");
  // A single link: this error is not wrapped with the manager's context.
  EXPECT_EQ(plans.error().chain().size(), 1u);
}

TEST(PlanFiles, StorageFailuresCarryTheManagersContext) {
  const Ledger ledger(Kind::Memory);
  ledger.plan("work.20250101.toml", "work", "2025-01-01");
  ledger.plan("work.20250201.toml", "work", "2025-02-01");
  // Downcast to reach the failure injection that only MemoryStorage offers.
  const auto& storage = std::static_pointer_cast<const MemoryStorage>(ledger.storage());
  const PlanManager manager = ledger.manager();

  // Only the chosen file is read: a fault in an unchosen one does no harm.
  const Path chosen_file = storage->plan_dir() / "work.20250201.toml";
  // This file is superseded on 2025-02-01, so failing its reads must not affect the query.
  storage->fail_reads_under(storage->plan_dir() / "work.20250101.toml");
  EXPECT_TRUE(manager.get_plans(day(2025, 2, 1)));
  storage->fail_reads_under(chosen_file);
  const auto read = manager.get_plans(day(2025, 2, 1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), fmt::format("Failed to read plan file: {}", chosen_file.string()));
  // At least two links: the manager's context over the storage's error.
  EXPECT_GE(read.error().chain().size(), 2u);

  storage->clear_failures();
  // Failing everything under the plan directory makes listing itself fail, before any file is
  // chosen.
  storage->fail_reads_under(storage->plan_dir());
  const auto listed = manager.get_trackers(day(2025, 2, 1));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "Failed to list plan files");
  EXPECT_GE(listed.error().chain().size(), 2u);
}

TEST(PlanFiles, WildcardCharactersInTheLedgerPathAreNotPatterns) {
  const ScratchDir outer;
  // The brackets and star are literal characters of the directory name.
  const Path base = outer.path() / "my [ledger] *";
  const auto storage = std::make_shared<FileSystemStorage>(base);
  ASSERT_TRUE(storage->write_string(storage->plan_dir() / "work.20250101.toml", plan_text("work", "2025-01-01")));
  // A sibling that the bracket and star would match if they were taken as a pattern.
  const auto decoy = std::make_shared<FileSystemStorage>(outer.path() / "my l *");
  // "l" is one of the bracket's letters, so "my l *" would match "my [ledger] *" read as a glob.
  ASSERT_TRUE(decoy->write_string(decoy->plan_dir() / "decoy.20250101.toml", plan_text("decoy", "2025-01-01")));

  const auto plans = PlanManager(storage).get_plans(day(2025, 1, 2));
  ASSERT_TRUE(plans) << plans.error().full();
  // Exactly one source, work, proves the decoy directory was not scanned.
  EXPECT_THAT(*plans, ElementsAre(Pair("work", ::testing::_)));
}

TEST(PlanFileName, TakenApartByTheNaming) {
  // Accepted names include a leap day, a dotted source and a non-ASCII source. The rejected ones
  // have a date of 7 or 9 digits, an impossible date, a trailing "~", a newline in the source, or
  // a letter O among the digits.
  const std::pair<const char*, std::optional<PlanFileName>> cases[] = {
      {"local.20250307.toml", PlanFileName{"local", day(2025, 3, 7)}},
      {"client.acme.20250101.toml", PlanFileName{"client.acme", day(2025, 1, 1)}},
      {"a.20240229.toml", PlanFileName{"a", day(2024, 2, 29)}},
      {"ünï cödé.20250101.toml", PlanFileName{"ünï cödé", day(2025, 1, 1)}},
      {"notes.toml", std::nullopt},
      {".20250101.toml", std::nullopt},
      {"work.2025011.toml", std::nullopt},
      {"work.202501011.toml", std::nullopt},
      {"work.20251301.toml", std::nullopt},
      {"work.20250230.toml", std::nullopt},
      {"work.20250101.toml~", std::nullopt},
      {"wo\nrk.20250101.toml", std::nullopt},
      {"work.2025O101.toml", std::nullopt},
  };
  // The streamed name identifies which case failed.
  for (const auto& [name, expected] : cases) EXPECT_EQ(PlanManager::parse_plan_file_name(name), expected) << name;
}

TEST(PlanFileName, SourcesThatWouldLeaveThePlansDirectoryAreRefused) {
  EXPECT_EQ(*PlanManager::plan_file_name("local", day(2025, 3, 7)), "local.20250307.toml");
  // The year is zero-padded to four digits, so year 987 becomes 0987.
  EXPECT_EQ(*PlanManager::plan_file_name("client.acme", day(987, 1, 2)), "client.acme.09870102.toml");
  // Rejected sources: empty, ".", "..", parent traversal, either slash separator, absolute, and an
  // embedded NUL, which needs the length-3 constructor to survive.
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("../x"),
                                std::string("a/b"), std::string("/abs"), std::string("a\\b"), std::string("a\0b", 3)}) {
    const auto name = PlanManager::plan_file_name(bad, day(2025, 1, 1));
    ASSERT_FALSE(name) << bad;
    EXPECT_THAT(name.error().message(), HasSubstr("Invalid plan source"));
  }
  // The error message quotes the offending source.
  EXPECT_THAT(PlanManager::check_plan_source("a/b").error().message(), HasSubstr("\"a/b\""));
  // The NUL is shown as the escape \0 inside the quotes.
  EXPECT_THAT(PlanManager::check_plan_source(std::string("a\0b", 3)).error().message(), HasSubstr("\"a\\0b\""));
}

}  // namespace
