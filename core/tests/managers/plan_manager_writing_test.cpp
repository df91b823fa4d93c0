// The plan manager's writing side: writing through remote mappings, the local plan,
// statistics and replacement across plan files, tracker mappings and start data.

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lumo/managers/plan_manager.hpp"
#include "lumo/storage/memory_storage.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

namespace {

// Exercises the plan manager's writing side against in-memory ledgers. Fixtures seed plan and
// remote files straight into the wrapped inner storage, so seeding bypasses the lock counters and
// case folding. Each test then calls write_plan, get_local_plan_or_create, get_field_usage_stats,
// replace_field_in_all_plans, get_start_data or the related queries. It compares the results, the
// outer and root error messages, and storage snapshots taken before the call. A refused call must
// leave the snapshot equal to the one taken before it. The lock counters show that writes happen
// only while a ledger lock is held and that a replacement takes that lock once.
Date day(int y, int m, int d) { return Date(y, m, d); }

// A memory ledger that also tells whether every write happened under the ledger lock,
// and how often the lock was taken. It lists entries in reverse name order, so that work
// done in name order shows that it does not rely on the storage's order; with
// `ignore_pattern` it lists every entry, as a storage written in Python may.
class LockCheckingStorage final : public lumo::testing::ForwardingStorage<MemoryStorage> {
 public:
  // The ledger root is /ledger; the error messages below show plan_dir and remotes_dir as
  // /ledger/plans and /ledger/remotes.
  LockCheckingStorage() : ForwardingStorage(Path("/ledger")) {}

  // Nesting count of live locks. It is mutable because every storage override is const.
  mutable int depth = 0;
  // Counts only outermost locks, so nested lock() calls made while one is held add nothing here.
  mutable int acquisitions = 0;
  // Raised by every write or delete made while depth is zero, including one that then fails.
  mutable int unlocked_writes = 0;
  // When set, list_files ignores the requested pattern and returns every entry, such as notes.txt
  // or x.toml.bak.
  bool ignore_pattern = false;

  // Each mutating call is noted before it is forwarded, so the count does not depend on whether
  // the inner write succeeds.
  Status write_bytes(const Path& p, std::string_view d) const override {
    note_write();
    return inner.write_bytes(p, d);
  }
  Status write_string(const Path& p, std::string_view d) const override {
    note_write();
    return inner.write_string(p, d);
  }
  Status delete_file(const Path& p) const override {
    note_write();
    return inner.delete_file(p);
  }
  Result<std::vector<Path>> list_files(const Path& d, std::string_view pattern) const override {
    auto listed = inner.list_files(d, ignore_pattern ? "*" : pattern);
    // Reversing the inner order means any test that expects name order proves the manager sorts on
    // its own.
    if (listed) std::reverse(listed->begin(), listed->end());
    return listed;
  }
  Result<LedgerLock> lock() const override {
    // The post-increment tests the old depth: two nested calls leave depth at 2 but acquisitions
    // at 1.
    if (depth++ == 0) ++acquisitions;
    // The callback undoes this call's increment, so depth returns to zero only after every lock
    // handed out has run it.
    return LedgerLock([this] { --depth; });
  }

 private:
  void note_write() const {
    // Only depth decides this, so a write made inside any nested lock counts as locked.
    if (depth == 0) ++unlocked_writes;
  }
};

// A memory ledger whose file names compare without regard to case and keep the spelling
// a file was created with, as the default file system of some platforms does: in a
// directory holding Work.20250101.toml, work.20250101.toml names that same file.
class CaseFoldingStorage final : public lumo::testing::ForwardingStorage<MemoryStorage> {
 public:
  CaseFoldingStorage() : ForwardingStorage(Path("/ledger")) {}

  // Reads, writes, deletes and existence checks all resolve through stored(). Listing is not
  // overridden, so listings show each file under its kept spelling.
  Result<Bytes> read_bytes(const Path& p) const override { return inner.read_bytes(stored(p)); }
  Result<std::string> read_string(const Path& p) const override { return inner.read_string(stored(p)); }
  Status write_bytes(const Path& p, std::string_view d) const override { return inner.write_bytes(stored(p), d); }
  Status write_string(const Path& p, std::string_view d) const override { return inner.write_string(stored(p), d); }
  Status delete_file(const Path& p) const override { return inner.delete_file(stored(p)); }
  bool exists(const Path& p) const override { return inner.exists(stored(p)); }

 private:
  // Lowercases byte by byte. The cast to unsigned char keeps std::tolower defined for bytes above
  // 127.
  static std::string folded(const Path& name) {
    std::string text = name.string();
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }
  // The spelling under which the file is kept, if one is; else the path as given.
  Path stored(const Path& path) const {
    // Lists the whole parent directory on each call. If the listing fails, for example because the
    // directory does not exist yet, the path is used as given, so a first write creates the file
    // under the requested spelling.
    if (const auto listed = inner.list_files(path.parent_path(), "*")) {
      for (const Path& entry : *listed) {
        // Only file names are compared, and the first listed match wins.
        if (folded(entry.filename()) == folded(path.filename())) return entry;
      }
    }
    return path;
  }
};

class PlanWriting : public ::testing::Test {
 protected:
  // Shared with the manager, so tests can read the counters and the inner snapshot after each
  // call.
  std::shared_ptr<LockCheckingStorage> storage = std::make_shared<LockCheckingStorage>();
  // Declared after storage, so it is built with the storage already made.
  PlanManager manager{storage};

  Path plans() const { return storage->plan_dir(); }
  Path remotes() const { return storage->remotes_dir(); }

  // Writes through inner, so seeding neither counts as an unlocked write nor goes through the
  // manager. A failure throws to abort the test instead of going unnoticed.
  void put(const Path& path, std::string_view text) const {
    const auto written = storage->inner.write_string(path, text);
    if (!written) throw std::runtime_error(written.error().full());
  }
  void plan_file(std::string_view name, std::string_view text) const { put(plans() / name, text); }
  void remote_file(std::string_view source, std::string_view text) const {
    put(remotes() / fmt::format("{}.toml", source), text);
  }
  // Reads the stored bytes directly, without parsing, so tests compare exact text.
  std::string read(const Path& path) const {
    const auto text = storage->inner.read_string(path);
    if (!text) throw std::runtime_error(text.error().full());
    return *text;
  }
};

// Every other field of the plan keeps its default value.
Plan plan_of(std::string source, Date valid_from) {
  Plan plan;
  plan.source = std::move(source);
  plan.valid_from = valid_from;
  return plan;
}

// A remote with one tracker-to-role mapping. The named group captures the capitals before a dash
// and digits, so tracker ABC-1 in a plan of source work gives role "abc" through the lowercase
// filter. It also gives the title "Work on work:ABC-1", where source_id is the tracker key
// qualified by the plan source.
constexpr const char* TICKET_REMOTE = R"(
id = "acme-jira"
plugin = "jira"

[connection]
token = "secret"

[[vocabulary_mapping]]
source_type = "tracker"
target_type = "role"
pattern = '^(?<project>[A-Z]+)-\d+'
role = "{project|lowercase}"
title = "Work on {source_id}"
)";

}  // namespace

TEST_F(PlanWriting, APlanWithoutRemoteIsWrittenUnchangedUnderItsSourceAndFirstDay) {
  Plan plan = plan_of("local", day(2025, 3, 7));
  plan.roles = {"dev", "ops"};
  plan.trackers = {{"a.b", "Dotted key"}, {"with blank", "Blank"}, {"T-1", "Plain"}};
  ASSERT_TRUE(manager.write_plan(plan));
  // The file name is the source, a dot, the first day as eight digits (year, month, day), then
  // .toml.
  const Path path = plans() / "local.20250307.toml";
  const std::string first = read(path);
  // With no remote file for the source, no mapping applies, so the stored text is exactly the
  // plan's own serialization.
  EXPECT_EQ(first, *plan.to_toml());
  // Keys that are not bare are quoted, so they stay one key instead of a nested table.
  EXPECT_THAT(first, HasSubstr("\"a.b\" = \"Dotted key\"\n"));
  EXPECT_THAT(first, HasSubstr("\nT-1 = \"Plain\"\n"));

  // Writing the same plan again overwrites the same file with the same bytes and adds no second
  // file.
  ASSERT_TRUE(manager.write_plan(plan));
  EXPECT_EQ(read(path), first);
  EXPECT_EQ(storage->inner.snapshot().files.size(), 1u);

  // Read back and chosen by date.
  const auto found = manager.get_plans(day(2025, 3, 7));
  ASSERT_TRUE(found) << found.error().full();
  // When read back, trackers are keyed with the plan source as prefix. A later day still selects
  // the plan, and the day before its first day selects none.
  EXPECT_EQ(found->at("local"), plan);
  EXPECT_THAT(*manager.get_trackers(day(2025, 3, 8)),
              UnorderedElementsAre(Pair("local:a.b", "Dotted key"), Pair("local:with blank", "Blank"),
                                   Pair("local:T-1", "Plain")));
  EXPECT_THAT(*manager.get_plans(day(2025, 3, 6)), IsEmpty());
  // Every write above went through the lock, including the directory and file creation.
  EXPECT_EQ(storage->unlocked_writes, 0);
}

TEST_F(PlanWriting, YearsBelowOneThousandKeepFourDigitsInNameAndText) {
  const Plan plan = plan_of("local", day(999, 1, 2));
  ASSERT_TRUE(manager.write_plan(plan));
  // Year 999 is zero-padded to 0999 both in the file name and in the serialized valid_from.
  EXPECT_EQ(read(plans() / "local.09990102.toml"), "source = \"local\"\nvalid_from = \"0999-01-02\"\n");
  EXPECT_EQ(manager.get_plans(day(999, 1, 2))->at("local"), plan);
}

TEST_F(PlanWriting, TheRemotesMappingsAreAppliedBeforeWriting) {
  remote_file("work", TICKET_REMOTE);
  Plan plan = plan_of("work", day(2025, 1, 1));
  plan.roles = {"lead"};
  plan.trackers = {{"ABC-1", "ABC-1 Build"}, {"misc", "Chores"}};
  ASSERT_TRUE(manager.write_plan(plan));

  const auto written = Plan::deserialize(read(plans() / "work.20250101.toml"));
  ASSERT_TRUE(written) << written.error().full();
  // The mapped role is appended after the plan's own roles. "misc" does not match the pattern, so
  // only ABC-1 yields a hint. The hint carries the title, the qualified role and the tracker it
  // came from.
  EXPECT_THAT(written->roles, ElementsAre("lead", "abc"));
  const SessionHint hint{"Work on work:ABC-1", "work:abc", std::nullopt, std::nullopt, std::nullopt, {"work:ABC-1"}};
  EXPECT_THAT(written->hints, ElementsAre(hint));
  EXPECT_EQ(read(remotes() / "work.toml"), TICKET_REMOTE) << "the remote is only read";
}

TEST_F(PlanWriting, ARemoteWithoutMappingsMustStillReadAndAFailureWritesNothing) {
  const Plan plan = plan_of("work", day(2025, 1, 1));
  // A remote with id and plugin but no mappings parses and changes nothing in the plan.
  remote_file("work", "id = \"w\"\nplugin = \"p\"\n");
  ASSERT_TRUE(manager.write_plan(plan));
  EXPECT_EQ(read(plans() / "work.20250101.toml"), *plan.to_toml());

  const Plan other = plan_of("other", day(2025, 1, 1));
  remote_file("other", "id = \"o\"\n");
  const auto before = storage->inner.snapshot();
  const Status refused = manager.write_plan(other);
  ASSERT_FALSE(refused);
  // message() is the outermost context and root() the innermost cause, so both layers are checked.
  EXPECT_EQ(refused.error().message(), "Failed to parse remote config: /ledger/remotes/other.toml");
  EXPECT_EQ(refused.error().root(), "missing field `plugin`");
  // The parse failure comes before any directory or file is created.
  EXPECT_EQ(storage->inner.snapshot(), before);
}

TEST_F(PlanWriting, AFailingMappingNamesTheRemotesOwnIdAndCreatesNoPlanDirectory) {
  // The mode template names capture group "nope", which the pattern "." does not define, so
  // applying it fails.
  remote_file("work", "id = \"acme\"\nplugin = \"p\"\n[[vocabulary_mapping]]\nsource_type = \"role\"\n"
                      "target_type = \"mode\"\npattern = \".\"\nmode = \"{nope}\"\n");
  Plan plan = plan_of("work", day(2025, 1, 1));
  plan.roles = {"dev"};
  const auto before = storage->inner.snapshot();
  const Status refused = manager.write_plan(plan);
  ASSERT_FALSE(refused);
  // The error names the id read from the remote's contents ("acme"), not its file name ("work").
  EXPECT_EQ(refused.error().message(), "Failed to apply vocabulary mappings for remote 'acme'");
  EXPECT_EQ(refused.error().root(), "Capture group 'nope' not found");
  EXPECT_EQ(storage->inner.snapshot(), before);
  // Mappings are applied before the plan directory is created, so a failing mapping leaves no
  // directory behind.
  EXPECT_FALSE(storage->exists(plans()));
}

TEST_F(PlanWriting, SourcesThatCannotBeFileNamesAreRefusedBeforeAnyFileIsTouched) {
  remote_file("x", "id = \"x\"\nplugin = \"p\"\n");
  const auto before = storage->inner.snapshot();
  // The list covers empty, dot, dot-dot, a parent escape, both path separators, and an embedded
  // NUL. The NUL case is built with an explicit length of 3 so the NUL is kept.
  for (const std::string& source : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    const Status refused = manager.write_plan(plan_of(source, day(2025, 1, 1)));
    ASSERT_FALSE(refused) << source;
    EXPECT_THAT(refused.error().message(), StartsWith("Invalid plan source")) << source;
  }
  EXPECT_EQ(storage->inner.snapshot(), before);
  // Zero lock acquisitions show that the source is checked before the ledger is even locked.
  EXPECT_EQ(storage->acquisitions, 0);
}

TEST_F(PlanWriting, StorageFailuresKeepTheirWords) {
  // Failing writes at the file path itself lets the directory be created and fails only the plan
  // file write.
  storage->inner.fail_writes_under(plans() / "local.20250101.toml");
  const Status write = manager.write_plan(plan_of("local", day(2025, 1, 1)));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "Failed to write plan file");

  // Failing writes under the directory makes directory creation fail instead, which gives a
  // different message naming the directory.
  storage->inner.fail_writes_under(plans());
  const Status dir = manager.write_plan(plan_of("local", day(2025, 1, 2)));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "Failed to create directory: /ledger/plans");

  storage->inner.clear_failures();
  remote_file("work", "id = \"w\"\nplugin = \"p\"\n");
  // A read failure on an existing remote reports "read", distinct from the "parse" error for bad
  // contents.
  storage->inner.fail_reads_under(remotes());
  const Status remote = manager.write_plan(plan_of("work", day(2025, 1, 1)));
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().message(), "Failed to read remote config: /ledger/remotes/work.toml");
}

TEST_F(PlanWriting, TheLocalPlanIsMadeInMemoryWhenTheDayHasNone) {
  // No local plan exists for the day, so a default one for that day is built in memory.
  const auto made = manager.get_local_plan_or_create(day(2025, 3, 7));
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, plan_of("local", day(2025, 3, 7)));
  EXPECT_EQ(*manager.get_local_plan_or_create(day(2025, 3, 7)), *made);
  // Nothing is persisted, even after two calls.
  EXPECT_TRUE(storage->inner.snapshot().files.empty());

  Plan stored = plan_of("local", day(2025, 1, 1));
  stored.roles = {"dev"};
  ASSERT_TRUE(manager.write_plan(stored));
  // A stored local plan valid from an earlier day is returned for the later day, instead of a
  // fresh default.
  EXPECT_EQ(*manager.get_local_plan_or_create(day(2025, 3, 7)), stored);
}

// ------------------------------------------------------------------ statistics

class PlanMaintenance : public PlanWriting {
 protected:
  // Seeds three plans: work with a duplicated role, a hidden .old.toml whose contents name source
  // work and an earlier day, and client. It also seeds two files that are not plans: notes.txt and
  // ".toml", a dot file with no extension.
  void SetUp() override {
    plan_file("work.20250101.toml",
              "source = \"work\"\nvalid_from = \"2025-01-01\"\nroles = [\"dev\", \"x\", \"dev\"]\n"
              "modes = [\"solo\"]\n[trackers]\nPROJ-1 = \"PROJ-1 One\"\n");
    // Superseded and hidden files count as well.
    plan_file(".old.toml", "source = \"work\"\nvalid_from = \"2024-01-01\"\nroles = [\"dev\", \"ops\"]\n"
                           "[trackers]\nPROJ-1 = \"Old one\"\nPROJ-2 = \"Two\"\n");
    plan_file("client.20250101.toml",
              "source = \"client\"\nvalid_from = \"2025-01-01\"\nroles = [\"dev\"]\nimpacts = [\"ship\"]\n");
    plan_file("notes.txt", "not a plan");
    plan_file(".toml", "not a plan either");
  }
};

TEST_F(PlanMaintenance, StatisticsCountValuesAcrossEveryPlanFile) {
  using Counts = std::map<std::string, uint64_t>;
  // dev counts 4: twice in work (duplicates count), once in .old.toml and once in client. PROJ-1
  // counts 2, from work and .old.toml.
  EXPECT_EQ(*manager.get_field_usage_stats("role"), (Counts{{"dev", 4}, {"x", 1}, {"ops", 1}}));
  EXPECT_EQ(*manager.get_field_usage_stats("tracker"), (Counts{{"PROJ-1", 2}, {"PROJ-2", 1}}));
  EXPECT_EQ(*manager.get_field_usage_stats("impact"), (Counts{{"ship", 1}}));
  // "subject" is a supported field with no values, so it yields an empty map instead of an error.
  EXPECT_EQ(*manager.get_field_usage_stats("subject"), Counts{});
  // Field names are singular, lowercase and exact, so plurals, a capitalized name and the empty
  // name are refused.
  for (const char* field : {"roles", "trackers", "Role", ""}) {
    const auto refused = manager.get_field_usage_stats(field);
    ASSERT_FALSE(refused) << field;
    EXPECT_EQ(refused.error().message(), fmt::format("Unsupported field: {}", field));
  }
}

TEST_F(PlanWriting, StatisticsAndReplacementOverEmptyMissingAndBrokenDirectories) {
  // A missing plan directory fails before the field is looked at, even for "nonsense".
  for (const char* field : {"role", "nonsense"}) {
    const auto missing = manager.get_field_usage_stats(field);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to read plan directory: /ledger/plans");
  }
  const auto replace_missing = manager.replace_field_in_all_plans("role", "a", "b");
  ASSERT_FALSE(replace_missing);
  EXPECT_EQ(replace_missing.error().message(), "Failed to read plan directory: /ledger/plans");

  ASSERT_TRUE(storage->create_dir_all(plans()));
  // An empty directory reads no plan, so even an unsupported field yields empty counts and zero
  // replacements.
  EXPECT_THAT(*manager.get_field_usage_stats("nonsense"), IsEmpty());
  EXPECT_EQ(*manager.replace_field_in_all_plans("nonsense", "a", "b"), 0u);

  // A plan without valid_from fails the whole call with the parse error.
  plan_file("broken.toml", "source = \"x\"\n");
  const auto broken = manager.get_field_usage_stats("role");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "missing field `valid_from`");
  EXPECT_EQ(manager.replace_field_in_all_plans("role", "a", "b").error().message(), "missing field `valid_from`");

  // The field is looked at in each plan as it is read: a plan before the broken file
  // makes an unsupported field the fault, and the broken file is not read.
  plan_file("a.20250101.toml", "source = \"a\"\nvalid_from = \"2025-01-01\"\nroles = [\"a\"]\n");
  // "a.20250101.toml" sorts before "broken.toml", so plan a is read first and rejects the field
  // before the failing read is reached.
  storage->inner.fail_reads_under(plans() / "broken.toml");
  EXPECT_EQ(manager.get_field_usage_stats("roles").error().message(), "Unsupported field: roles");
  EXPECT_EQ(manager.replace_field_in_all_plans("roles", "a", "b").error().message(), "Unsupported field: roles");
}

TEST_F(PlanWriting, OnlyFilesWhoseLastExtensionIsTomlArePlanFilesWhateverTheStorageLists) {
  // A storage may list every entry, whatever the pattern asks for.
  storage->ignore_pattern = true;
  // The check is case-sensitive and looks at the last extension only. "..toml" counts, while
  // ".toml" is a dot file with no extension.
  const std::vector<std::pair<std::string, bool>> names = {
      {"work.20250101.toml", true}, {"notes.toml", true}, {".old.toml", true},  {"..toml", true},
      {"README.txt", false},        {"notes.TOML", false}, {"x.toml.bak", false}, {"x.toml~", false},
      {".toml", false},             {"toml", false},       {"x.tom", false},
  };
  // Each file holds a plan of its own source whose role is its name, so the counts show
  // which files were taken.
  std::map<std::string, uint64_t> taken;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& [name, is_plan] = names[i];
    // Distinct sources give each changed plan its own target file, so no two plans collide.
    plan_file(name, fmt::format("source = \"s{}\"\nvalid_from = \"2025-01-01\"\nroles = [\"{}\"]\n", i, name));
    if (is_plan) taken[name] = 1;
  }
  const auto counts = manager.get_field_usage_stats("role");
  ASSERT_TRUE(counts) << counts.error().full();
  EXPECT_EQ(*counts, taken);

  for (const auto& [name, is_plan] : names) {
    SCOPED_TRACE(name);
    // Each changed plan goes to the file its contents name and holds "renamed". Later names
    // therefore still match only their original file, and each count is 1 or 0.
    const auto count = manager.replace_field_in_all_plans("role", name, "renamed");
    ASSERT_TRUE(count) << count.error().full();
    EXPECT_EQ(*count, is_plan ? 1u : 0u);
  }
}

// ------------------------------------------------------------------ replacement

TEST_F(PlanMaintenance, ReplacementRewritesEachChangedPlanOnceUnderOneLock) {
  // Three plans change: work, client and .old.toml, even though .old.toml holds the same source
  // and day as no other file.
  const auto count = manager.replace_field_in_all_plans("role", "dev", "ops");
  ASSERT_TRUE(count) << count.error().full();
  // .old.toml names no file of its own: its changed plan goes to the file its contents
  // name, and the file that was read stays.
  EXPECT_EQ(*count, 3u);
  const auto work = Plan::deserialize(read(plans() / "work.20250101.toml"));
  // Every occurrence is replaced, duplicates included, and the other fields are kept.
  EXPECT_THAT(work->roles, ElementsAre("ops", "x", "ops"));
  EXPECT_EQ(work->trackers.at("PROJ-1"), "PROJ-1 One");
  EXPECT_THAT(Plan::deserialize(read(plans() / "client.20250101.toml"))->roles, ElementsAre("ops"));
  EXPECT_THAT(Plan::deserialize(read(plans() / "work.20240101.toml"))->roles, ElementsAre("ops", "ops"));
  EXPECT_THAT(Plan::deserialize(read(plans() / ".old.toml"))->roles, ElementsAre("dev", "ops"));
  // One lock covers every write of the replacement.
  EXPECT_EQ(storage->acquisitions, 1);
  EXPECT_EQ(storage->unlocked_writes, 0);
}

TEST_F(PlanMaintenance, QualifiedValuesStripOnlyTheirOwnSource) {
  const auto before = storage->inner.snapshot();
  // For plans of work both become "dev"; in the others "work:dev" matches nothing.
  EXPECT_EQ(*manager.replace_field_in_all_plans("role", "work:dev", "dev"), 0u);
  // Equal values leave every plan alone before the field is looked at.
  EXPECT_EQ(*manager.replace_field_in_all_plans("tracker", "same", "same"), 0u);
  EXPECT_EQ(storage->inner.snapshot(), before);

  // In client's plan, "client:dev" and "client:lead" strip to "dev" and "lead", so exactly that
  // one plan changes.
  EXPECT_EQ(*manager.replace_field_in_all_plans("role", "client:dev", "client:lead"), 1u);
  EXPECT_THAT(Plan::deserialize(read(plans() / "client.20250101.toml"))->roles, ElementsAre("lead"));

  // Statistics support the tracker field, but replacement refuses it.
  const auto tracker = manager.replace_field_in_all_plans("tracker", "PROJ-1", "PROJ-9");
  ASSERT_FALSE(tracker);
  EXPECT_EQ(tracker.error().message(), "Unsupported field: tracker");
}

TEST_F(PlanMaintenance, ReplacementAppliesTheRemoteMappingsAgain) {
  // The remote is added after seeding, so its mappings are applied only by the rewrite.
  remote_file("work", TICKET_REMOTE);
  ASSERT_EQ(*manager.replace_field_in_all_plans("mode", "solo", "pair"), 1u);
  const auto work = Plan::deserialize(read(plans() / "work.20250101.toml"));
  EXPECT_THAT(work->modes, ElementsAre("pair"));
  // The mapping appends role "proj" from PROJ-1 and adds one hint, alongside the mode change.
  EXPECT_THAT(work->roles, ElementsAre("dev", "x", "dev", "proj"));
  ASSERT_EQ(work->hints.size(), 1u);
  EXPECT_EQ(work->hints[0].title, "Work on work:PROJ-1");
}

TEST_F(PlanMaintenance, APlanWhoseContentsNameAnotherPlanFileIsRefusedBeforeAnythingIsWritten) {
  // Its contents name work.20250101.toml, which holds another plan.
  plan_file("copy.toml", "source = \"work\"\nvalid_from = \"2025-01-01\"\nroles = [\"dev\"]\n");
  const auto before = storage->inner.snapshot();
  const auto refused = manager.replace_field_in_all_plans("role", "dev", "ops");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cannot rewrite plan file /ledger/plans/copy.toml: its contents name the file "
            "/ledger/plans/work.20250101.toml, which holds another plan; nothing was written");
  // No file changes, not even client or .old.toml, because every target is checked before the
  // first write.
  EXPECT_EQ(storage->inner.snapshot(), before);
}

TEST_F(PlanWriting, TwoChangedPlansBoundForOneNewFileAreRefused) {
  // Both files name w.20250101.toml, which does not exist yet. b.toml is refused because it comes
  // second in name order.
  plan_file("a.toml", "source = \"w\"\nvalid_from = \"2025-01-01\"\nroles = [\"dev\"]\n");
  plan_file("b.toml", "source = \"w\"\nvalid_from = \"2025-01-01\"\nroles = [\"dev\", \"qa\"]\n");
  const auto before = storage->inner.snapshot();
  const auto refused = manager.replace_field_in_all_plans("role", "dev", "ops");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cannot rewrite plan file /ledger/plans/b.toml: its contents name the file /ledger/plans/w.20250101.toml, "
            "to which the plan of /ledger/plans/a.toml goes as well; nothing was written");
  EXPECT_EQ(storage->inner.snapshot(), before);
}

// The file a changed plan's contents name may be the file it was read from, reached
// through another spelling; only other text there is another plan.
struct FoldedTarget {
  // Used as the instance name and printed in failures.
  const char* name;
  std::map<std::string, std::string> files;  // plan file name -> text
  // When set, reads of this file fail, so its text cannot be compared.
  const char* unreadable;                    // a file whose reads fail, or nullptr
  std::optional<uint64_t> written;           // nullopt: refused, nothing written
  std::string refusal;
};

// gtest calls this overload to print the parameter, showing only its name.
void PrintTo(const FoldedTarget& c, std::ostream* os) { *os << c.name; }

class FoldedTargets : public ::testing::TestWithParam<FoldedTarget> {};

const std::string WORK_DEV = "source = \"work\"\nvalid_from = \"2025-01-01\"\nroles = [\"dev\"]\n";
const std::string WORK_OPS = "source = \"work\"\nvalid_from = \"2025-01-01\"\nroles = [\"ops\"]\n";
const std::string WORK_LEAD = "source = \"work\"\nvalid_from = \"2025-01-01\"\nroles = [\"lead\"]\n";
// Shared head of the refusal message. Each case appends its own reason.
const std::string COPY_REFUSED = "Cannot rewrite plan file /ledger/plans/copy.toml: its contents name the file "
                                 "/ledger/plans/work.20250101.toml, which ";

TEST_P(FoldedTargets, ANameThatFindsAnExistingFileIsComparedByItsText) {
  const FoldedTarget& c = GetParam();
  // A separate storage and manager, since the fixture's storage does not fold case.
  const auto storage = std::make_shared<CaseFoldingStorage>();
  const PlanManager manager(storage);
  const Path plans = storage->plan_dir();
  for (const auto& [name, text] : c.files) ASSERT_TRUE(storage->inner.write_string(plans / name, text));
  if (c.unreadable) storage->inner.fail_reads_under(plans / c.unreadable);
  const auto before = storage->inner.snapshot();

  const auto result = manager.replace_field_in_all_plans("role", "dev", "ops");
  if (!c.written) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.refusal);
    EXPECT_EQ(storage->inner.snapshot(), before);
    return;
  }
  ASSERT_TRUE(result) << result.error().full();
  EXPECT_EQ(*result, *c.written);
  // The changed plan replaced the file under the spelling it was kept with; nothing else
  // changed and no file was added.
  auto expected = before.files;
  for (auto& [path, text] : expected) {
    // Only files kept under a "Work." spelling are expected to change. copy.toml, which was read,
    // keeps its text.
    if (path.filename().string().starts_with("Work.")) text = WORK_OPS;
  }
  EXPECT_EQ(storage->inner.snapshot().files, expected);
}

// Work.20250101.TOML is no plan file of its own (its extension is not "toml"), but
// work.20250101.toml finds it.
INSTANTIATE_TEST_SUITE_P(
    PlanReplacement, FoldedTargets,
    ::testing::Values(FoldedTarget{"ThePlansOwnFile", {{"Work.20250101.toml", WORK_DEV}}, nullptr, 1, ""},
                      FoldedTarget{"AnIdenticalCopy",
                                   {{"copy.toml", WORK_DEV}, {"Work.20250101.TOML", WORK_DEV}},
                                   nullptr,
                                   1,
                                   ""},
                      FoldedTarget{"AnotherPlan",
                                   {{"copy.toml", WORK_DEV}, {"Work.20250101.TOML", WORK_LEAD}},
                                   nullptr,
                                   std::nullopt,
                                   COPY_REFUSED + "holds another plan; nothing was written"},
                      FoldedTarget{"AnUnreadableFile",
                                   {{"copy.toml", WORK_DEV}, {"Work.20250101.TOML", WORK_DEV}},
                                   "Work.20250101.TOML",
                                   std::nullopt,
                                   COPY_REFUSED + "cannot be read; nothing was written"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlanMaintenance, AWriteFailingMidwayKeepsThePlansWrittenBeforeIt) {
  // Only the work file's write fails. Plans visited before it have already been written by then.
  storage->inner.fail_writes_under(plans() / "work.20250101.toml");
  const auto failed = manager.replace_field_in_all_plans("role", "dev", "ops");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to write plan file");
  // Files are visited in name order: .old.toml (written to work.20240101.toml) and
  // client.20250101.toml come before work.20250101.toml.
  EXPECT_THAT(Plan::deserialize(read(plans() / "work.20240101.toml"))->roles, ElementsAre("ops", "ops"));
  EXPECT_THAT(Plan::deserialize(read(plans() / "client.20250101.toml"))->roles, ElementsAre("ops"));
  // Nothing is rolled back, and the failing file keeps its old roles.
  EXPECT_THAT(Plan::deserialize(read(plans() / "work.20250101.toml"))->roles, ElementsAre("dev", "x", "dev"));
}

// ------------------------------------------------------------------ tracker mappings, start data

class StartDataTest : public PlanWriting {
 protected:
  void SetUp() override {
    // Work has a hint and two trackers. Client's remote adds a second mapping from tracker to
    // subject, and the local plan has no remote.
    plan_file("work.20250101.toml",
              "source = \"work\"\nvalid_from = \"2025-01-01\"\nroles = [\"dev\", \"lead\"]\nmodes = [\"solo\"]\n"
              "[trackers]\nABC-1 = \"ABC-1 Build\"\nmisc = \"Chores\"\n"
              "[[hints]]\ntitle = \"Standup\"\nrole = \"work:lead\"\n");
    plan_file("client.20250101.toml",
              "source = \"client\"\nvalid_from = \"2025-01-01\"\nroles = [\"dev\"]\nimpacts = [\"ship\"]\n"
              "subjects = [\"api\"]\n[trackers]\nCL-7 = \"CL-7 Audit\"\n");
    plan_file("local.20250101.toml", "source = \"local\"\nvalid_from = \"2025-01-01\"\n[trackers]\nL-1 = \"L-1 x\"\n");
    remote_file("work", TICKET_REMOTE);
    remote_file("client", std::string(TICKET_REMOTE) + "\n[[vocabulary_mapping]]\nsource_type = \"tracker\"\n"
                                                       "target_type = \"subject\"\npattern = \"Audit\"\n"
                                                       "subject = \"team:audit\"\n");
  }
};

TEST_F(StartDataTest, StartDataEqualsTheSeparateQueries) {
  const Date date = day(2025, 2, 1);
  const auto data = manager.get_start_data(date);
  ASSERT_TRUE(data) << data.error().full();
  EXPECT_EQ(data->roles, *manager.get_roles(date));
  EXPECT_EQ(data->impacts, *manager.get_impacts(date));
  EXPECT_EQ(data->modes, *manager.get_modes(date));
  EXPECT_EQ(data->subjects, *manager.get_subjects(date));
  EXPECT_EQ(data->trackers, *manager.get_trackers(date));
  EXPECT_EQ(data->hints, *manager.get_session_hints(date));
  EXPECT_EQ(data->tracker_mappings, *manager.get_tracker_mappings(date));

  // Roles are qualified with their source and come out sorted by qualified name.
  EXPECT_THAT(data->roles, ElementsAre("client:dev", "work:dev", "work:lead"));
  // Plans are visited in source order; the local plan has no remote.
  EXPECT_THAT(data->tracker_mappings,
              ElementsAre(TrackerMapping{"client:CL-7", "CL-7 Audit", "Work on client:CL-7", "client:cl",
                                         std::nullopt, std::nullopt, std::nullopt},
                          TrackerMapping{"client:CL-7", "CL-7 Audit", "CL-7 Audit", std::nullopt, std::nullopt,
                                         std::nullopt, "team:audit"},
                          TrackerMapping{"work:ABC-1", "ABC-1 Build", "Work on work:ABC-1", "work:abc",
                                         std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(StartDataTest, AnEmptyLedgerGivesEmptyStartData) {
  // The date lies before every plan's first day, so no plan applies and every collection is empty.
  EXPECT_EQ(*manager.get_start_data(day(2024, 1, 1)), StartData{});
  EXPECT_THAT(*manager.get_tracker_mappings(day(2024, 1, 1)), IsEmpty());
}

TEST_F(StartDataTest, RemoteFaultsFailBothQueriesWithTheirOwnWords) {
  const Date date = day(2025, 2, 1);
  // The pattern "(" does not compile, so the mapping fails.
  remote_file("client", "id = \"cl\"\nplugin = \"p\"\n[[vocabulary_mapping]]\nsource_type = \"tracker\"\n"
                        "target_type = \"role\"\npattern = \"(\"\n");
  const auto mappings = manager.get_tracker_mappings(date);
  ASSERT_FALSE(mappings);
  // The two queries wrap the same fault differently. The tracker query says "remote 'cl'", while
  // start data says "'cl'".
  EXPECT_EQ(mappings.error().message(), "Failed to generate tracker mappings for remote 'cl'");
  EXPECT_THAT(mappings.error().root(), StartsWith("Invalid regex pattern '(': "));
  const auto data = manager.get_start_data(date);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "Failed to generate tracker mappings for 'cl'");

  // Truncated TOML fails to parse, and both queries report that with the same message.
  remote_file("client", "id = ");
  for (const auto& error : {manager.get_tracker_mappings(date).error(), manager.get_start_data(date).error()}) {
    EXPECT_EQ(error.message(), "Failed to parse remote config: /ledger/remotes/client.toml");
  }
}

TEST_F(StartDataTest, APlanSourceThatCannotBeAFileNameOffersItsOwnVocabularyButNoRemote) {
  const Date date = day(2025, 2, 1);
  const auto plain = manager.get_start_data(date);
  ASSERT_TRUE(plain) << plain.error().full();
  // Baseline mappings from the seeded remotes, which the odd source must leave unchanged.
  ASSERT_FALSE(plain->tracker_mappings.empty());

  // TOML text of each source, and the source it reads as.
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"", ""},         {".", "."},       {"..", ".."},   {"../escape", "../escape"},
      {"a/b", "a/b"},   {"a\\\\b", "a\\b"}, {"a\\u0000b", std::string("a\0b", 3)},
  };
  for (const auto& [written, source] : sources) {
    SCOPED_TRACE(written);
    // Rewriting the same file each round replaces the previous odd plan.
    plan_file("odd.20250101.toml", fmt::format("source = \"{}\"\nvalid_from = \"2025-01-01\"\nroles = [\"r\"]\n"
                                               "[trackers]\nODD-1 = \"ODD-1 Odd\"\n[[hints]]\ntitle = \"Odd\"\n",
                                               written));
    // A remote that would map ODD-1, wherever the source would lead a lookup.
    // (No file name holds a NUL.)
    const Path reached = remotes() / fmt::format("{}.toml", source);
    // Sources holding a NUL get no remote, since no file can be placed at that path.
    const bool placed = source.find('\0') == std::string::npos;
    if (placed) put(reached, TICKET_REMOTE);

    const auto data = manager.get_start_data(date);
    ASSERT_TRUE(data) << data.error().full();
    // The plan's own roles, trackers and hints still appear, qualified with the source exactly as
    // read.
    EXPECT_THAT(data->roles, ::testing::Contains(fmt::format("{}:r", source)));
    EXPECT_EQ(data->trackers.at(fmt::format("{}:ODD-1", source)), "ODD-1 Odd");
    EXPECT_THAT(data->hints, ::testing::Contains(SessionHint{"Odd", std::nullopt, std::nullopt, std::nullopt,
                                                            std::nullopt, {}}));
    // No remote is looked up for such a source, even where a file waits at the path it would lead
    // to.
    EXPECT_EQ(data->tracker_mappings, plain->tracker_mappings);
    const auto mappings = manager.get_tracker_mappings(date);
    ASSERT_TRUE(mappings) << mappings.error().full();
    EXPECT_EQ(*mappings, plain->tracker_mappings);
    if (placed) {
      // Deleted through inner so the next source starts without it and the lock counters stay
      // untouched.
      ASSERT_TRUE(storage->inner.delete_file(reached));
    }
  }
}
