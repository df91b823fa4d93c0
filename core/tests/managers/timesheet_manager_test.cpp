/*
 * Exercises the timesheet manager against an in-memory ledger and a fake plugin host, so no Python
 * runs. Each test gets a fresh fixture: a MemoryStorage rooted at a scratch directory holds the
 * config, the plugin "desk" and two remote configurations. A workspace is built over it with a
 * clock that reads the fixture's `now` and with the AudienceHost, and the manager is taken from
 * that workspace. The host answers compile and submit calls as a test sets it up and records what
 * it was handed, so tests can check both the manager's results and what reached the plugin.
 * Storage snapshots show when a call leaves the ledger untouched.
 */
#include "lumo/managers/timesheet_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>

#include "lumo/formats/json.hpp"
#include "lumo/managers/identity_manager.hpp"
#include "lumo/managers/log_manager.hpp"
#include "lumo/managers/plugin_manager.hpp"
#include "lumo/storage/memory_storage.hpp"
#include "lumo/workspace/workspace.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;
using ::testing::HasSubstr;

namespace {

// kNextDay is the date of the fixture's clock (2025-03-08 12:00 UTC), and kDay is the day before
// it. Tests use the two as separate file dates under one audience.
const Date kDay(2025, 3, 7);
const Date kNextDay(2025, 3, 8);

// The civil time is read as UTC, and the zone only decides how the instant is shown. For example,
// utc_in("Europe/Berlin", 08:00) is 08:00Z, which is stored as 09:00+01:00, as the signing test
// expects.
ZonedInstant utc_in(const char* zone, absl::CivilSecond utc, int64_t nanos = 0) {
  return ZonedInstant(absl::FromCivil(utc, absl::UTCTimeZone()) + absl::Nanoseconds(nanos), *Zone::load(zone));
}

// The failure's message, or a text saying that the call succeeded.
template <class T>
std::string failure(const Result<T>& result) {
  // This lets tests compare failures of any result type with one string. A success yields "<no
  // failure>", so an unexpected success fails the comparison instead of reading an error that is
  // not there.
  return result ? std::string("<no failure>") : result.error().message();
}

// The host creates only this object type, and the host and the tests static_cast plugin objects
// back to it to read `id`.
struct FakeObject : PluginObject {
  explicit FakeObject(std::string id) : id(std::move(id)) {}
  std::string id;
};

// A plugin host in place of Python: every plugin class builds an instance whose `id` is
// its instance name (a remote's id), and the audience calls answer as told and remember
// what they were given.
class AudienceHost : public PluginHost {
 public:
  // When this is set, both audience calls return it after recording their input. When it is empty,
  // compile answers with `compiled`, which is then dereferenced and must be set.
  std::optional<AudienceFailure> failure;
  std::optional<Timesheet> compiled;
  // `calls` counts compile and submit calls together, and `constructed` counts instances built.
  // Tests use both to prove that a refused call never reached the plugin.
  int calls = 0;
  int constructed = 0;
  std::string called_on;
  std::optional<Log> compiled_from;
  std::optional<Timesheet> submitted;
  // Runs inside submit_timesheet, where plugin code would run.
  std::function<void()> during_submit;

  // These two always succeed with placeholder objects, so only construct yields an object that
  // carries an identity.
  PythonResult<PluginObjectHandle> import_plugin_bases() override { return std::make_shared<FakeObject>("bases"); }
  PythonResult<PluginClassSearch> find_plugin_class(const PluginObject*, std::string_view, std::optional<std::string_view>,
                                                    ClassChoice) override {
    return PluginClassSearch{.no_spec = false, .plugin_class = std::make_shared<FakeObject>("class")};
  }
  // The instance's id is its instance name, which the audience test shows to be the remote
  // configuration's id ("client", "other").
  PythonResult<PluginObjectHandle> construct(const PluginObject&, std::string_view, std::string_view instance_name,
                                             const toml::table&, const toml::table&, std::string_view) override {
    ++constructed;
    return std::make_shared<FakeObject>(std::string(instance_name));
  }
  // Only "id" is answered, and that is how the manager learns which remote an instance stands for;
  // called_on "client" in the compile test depends on it.
  std::optional<std::string> text_attribute(const PluginObject& instance, std::string_view name) override {
    if (name != "id") return std::nullopt;
    return static_cast<const FakeObject&>(instance).id;
  }

  // The input is stored before the failure check, so a test can inspect the audience and log even
  // when the call fails.
  AudienceResult<Timesheet> compile_time_sheet(const PluginObject& audience, const Log& log) override {
    ++calls;
    called_on = static_cast<const FakeObject&>(audience).id;
    compiled_from = log;
    if (failure) return std::unexpected(*failure);
    return *compiled;
  }
  // The timesheet is copied before during_submit and the failure run, so `submitted` holds exactly
  // what the audience received, whatever the outcome. during_submit runs while the manager is
  // inside the plugin call.
  AudienceResult<void> submit_timesheet(const PluginObject& audience, const Timesheet& timesheet) override {
    ++calls;
    called_on = static_cast<const FakeObject&>(audience).id;
    submitted = timesheet;
    if (during_submit) during_submit();
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

class TimesheetManagerTest : public ::testing::Test {
 protected:
  // The ledger lives in memory, rooted at a scratch directory: the plugin manager looks
  // for plugin files on the disk, and finds there the one plugin "desk" that serves the
  // remote configurations "client" and "other".
  void SetUp() override {
    // The storage is rooted at a real directory only so that plugin lookups on disk and the
    // ledger's own paths agree; everything else stays in memory.
    storage = std::make_shared<MemoryStorage>(scratch.path());
    ASSERT_TRUE(storage->init());
    ASSERT_TRUE(storage->write_string(storage->config_file(), "timezone = \"Europe/Berlin\"\n"));
    const Path plugin_file = storage->plugins_dir() / "desk" / "plugin" / "plugin.py";
    std::filesystem::create_directories(plugin_file.parent_path());
    // The plugin file goes on disk for the plugin manager's search and into the memory storage as
    // well, so both views of the plugin directory hold it.
    lumo::testing::write_file(plugin_file, "# the fake host runs no Python\n");
    ASSERT_TRUE(storage->write_string(plugin_file, "# the fake host runs no Python\n"));
    // Both remotes name the same plugin, so one fake plugin class serves two audience instances.
    ASSERT_TRUE(storage->write_string(storage->remotes_dir() / "client.toml", "id = \"client\"\nplugin = \"desk\"\n"));
    ASSERT_TRUE(storage->write_string(storage->remotes_dir() / "other.toml", "id = \"other\"\nplugin = \"desk\"\n"));
    // Submissions stamp submitted_at from this clock. 2025-03-08 12:00 UTC therefore shows up as
    // "2025-03-08T12:00:00Z" in the submit test.
    now = absl::FromCivil(absl::CivilSecond(2025, 3, 8, 12, 0, 0), absl::UTCTimeZone());
    host = std::make_shared<AudienceHost>();
    // The lambda captures `this`, so the clock follows later changes to `now`. Passing the host
    // gives the workspace an interpreter; the compile test shows that a workspace opened without
    // one answers PLUGINS_UNAVAILABLE.
    auto ws = Workspace::with_storage(storage, [this] { return now; }, host);
    ASSERT_TRUE(ws) << ws.error().message();
    workspace = *ws;
    manager = workspace->timesheets();
  }

  // The instance of the remote configuration "client", as the ledger's plugins build it.
  PluginObjectHandle client() const { return **manager->get_audience("client"); }

  // The helper builds one session from 08:00 to 09:00 UTC on the given date, shown in Berlin time,
  // with a compile time of 2025-03-08 10:00 UTC. Its metadata holds only the audience id. `note`
  // lets tests vary the content.
  Timesheet timesheet(std::string audience, Date date, std::string note = "n") const {
    Session session = Session::create("Work", "work:dev", std::nullopt, std::nullopt, std::nullopt, {},
                                      utc_in("Europe/Berlin", absl::CivilSecond(date.year(), date.month(), date.day(), 8, 0, 0)),
                                      utc_in("Europe/Berlin", absl::CivilSecond(date.year(), date.month(), date.day(), 9, 0, 0)),
                                      std::move(note));
    TimesheetMeta meta;
    meta.audience_id = std::move(audience);
    return Timesheet::create({{"name", "me"}}, date, utc_in("Europe/Berlin", absl::CivilSecond(2025, 3, 8, 10, 0, 0)),
                             *Zone::load("Europe/Berlin"), {session}, {}, meta);
  }

  // A timesheet lives at timesheet_dir/<audience>/<YYYY-MM-DD>.json, with its metadata beside it
  // under the same name plus ".meta", for example a/2025-03-07.json.meta.
  Path file_of(std::string_view audience, const Date& date) const {
    return storage->timesheet_dir() / std::string(audience) / (format_date(date) + ".json");
  }
  Path meta_of(std::string_view audience, const Date& date) const {
    Path path = file_of(audience, date);
    path += ".meta";
    return path;
  }

  void write_log(const Date& date, std::string_view text) const {
    ASSERT_TRUE(storage->write_string(storage->log_file_path(date), text));
  }

  // Runs f and gives what it wrote to standard error.
  template <class F>
  static std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    std::forward<F>(f)();
    return ::testing::internal::GetCapturedStderr();
  }

  lumo::testing::ScratchDir scratch;
  std::shared_ptr<MemoryStorage> storage;
  std::shared_ptr<AudienceHost> host;
  absl::Time now;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<TimesheetManager> manager;
};

// This minimal log for kDay has no sessions. Its hash is what compile records and what the stale
// check compares against.
const char* const kLog = "date = \"2025-03-07\"\ntimezone = \"Europe/Berlin\"\n";

// ---- storage ---------------------------------------------------------------------------

TEST_F(TimesheetManagerTest, WriteThenGetGivesTheSameTimesheetAndMeta) {
  Timesheet original = timesheet("client", kDay);
  original.meta.log_hash = "hash";
  original.meta.submission_status = SubmissionStatus::Partial;
  ASSERT_TRUE(manager->write_timesheet(original));
  // The .json file holds only the submittable canonical form. log_hash and the submission status
  // live in the separate .meta file.
  EXPECT_EQ(*storage->read_string(file_of("client", kDay)), *original.submittable_timesheet().canonical_form());
  EXPECT_EQ(*storage->read_string(meta_of("client", kDay)), *original.meta.serialize());

  auto back = manager->get_timesheet("client", kDay);
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().message());
  EXPECT_EQ(*(*back)->submittable_timesheet().canonical_form(), *original.submittable_timesheet().canonical_form());
  EXPECT_EQ(*(*back)->meta.serialize(), *original.meta.serialize());

  // A missing timesheet, by date or by audience, is a success carrying an empty optional, not an
  // error.
  EXPECT_FALSE(*manager->get_timesheet("client", kNextDay));
  EXPECT_FALSE(*manager->get_timesheet("nobody", kDay));

  // Without its metadata file a timesheet carries only the audience id asked for; a
  // metadata file naming another audience is taken as it stands.
  ASSERT_TRUE(storage->delete_file(meta_of("client", kDay)));
  EXPECT_EQ(*(*manager->get_timesheet("client", kDay))->meta.serialize(), R"({"audience_id":"client"})");
  ASSERT_TRUE(storage->write_string(meta_of("client", kDay), R"({"audience_id":"elsewhere"})"));
  EXPECT_EQ((*manager->get_timesheet("client", kDay))->meta.audience_id, "elsewhere");
}

TEST_F(TimesheetManagerTest, ReadAndWriteFailuresCarryTheirContext) {
  const Timesheet ts = timesheet("a", kDay);
  // Failing every write under the audience directory stops the write at creating that directory.
  // Narrowing the failure to the file and then to .meta shows that each later step reports its own
  // message.
  storage->fail_writes_under(storage->timesheet_dir() / "a");
  EXPECT_EQ(manager->write_timesheet(ts).error().message(), "Failed to create audience timesheet directory");
  storage->clear_failures();
  storage->fail_writes_under(file_of("a", kDay));
  EXPECT_EQ(manager->write_timesheet(ts).error().message(), "Failed to write timesheet for a on 2025-03-07");
  storage->clear_failures();
  storage->fail_writes_under(meta_of("a", kDay));
  EXPECT_EQ(manager->write_timesheet(ts).error().message(), "Failed to write timesheet metadata");
  storage->clear_failures();

  ASSERT_TRUE(manager->write_timesheet(ts));
  storage->fail_reads_under(file_of("a", kDay));
  EXPECT_EQ(manager->get_timesheet("a", kDay).error().message(), "Failed to read timesheet for a on 2025-03-07");
  storage->clear_failures();
  storage->fail_reads_under(meta_of("a", kDay));
  EXPECT_EQ(manager->get_timesheet("a", kDay).error().message(), "Failed to read timesheet metadata");
  storage->clear_failures();
  // Metadata that is valid JSON but not a metadata record fails at parsing, not at reading.
  ASSERT_TRUE(storage->write_string(meta_of("a", kDay), "{}"));
  EXPECT_EQ(manager->get_timesheet("a", kDay).error().message(), "Failed to parse timesheet metadata");
  // The metadata is still broken here, yet the timesheet's own error is reported, so the .json is
  // parsed before the metadata.
  ASSERT_TRUE(storage->write_string(file_of("a", kDay), "{"));
  EXPECT_EQ(manager->get_timesheet("a", kDay).error().message(), "Failed to parse timesheet for a on 2025-03-07");
}

TEST_F(TimesheetManagerTest, DeleteRemovesBothFilesAndKeepsTheDirectory) {
  ASSERT_TRUE(manager->write_timesheet(timesheet("a", kDay)));
  ASSERT_TRUE(manager->write_timesheet(timesheet("a", kNextDay)));
  // Deleting a timesheet whose .meta is already gone still succeeds.
  ASSERT_TRUE(storage->delete_file(meta_of("a", kNextDay)));
  ASSERT_TRUE(manager->delete_timesheet("a", kDay));
  ASSERT_TRUE(manager->delete_timesheet("a", kNextDay));
  EXPECT_FALSE(storage->exists(file_of("a", kDay)));
  EXPECT_FALSE(storage->exists(meta_of("a", kDay)));
  EXPECT_TRUE(storage->exists(storage->timesheet_dir() / "a"));

  // A lone .meta file does not make a timesheet exist: delete refuses and leaves even that file in
  // place.
  ASSERT_TRUE(storage->write_string(meta_of("a", kDay), R"({"audience_id":"a"})"));
  const auto before = storage->snapshot();
  EXPECT_EQ(manager->delete_timesheet("a", kDay).error().message(),
            "Timesheet for audience 'a' on 2025-03-07 does not exist");
  EXPECT_EQ(storage->snapshot(), before);
}

TEST_F(TimesheetManagerTest, ListingOrdersByDateThenAudienceAndSkipsWhatIsNotATimesheet) {
  EXPECT_TRUE(manager->list_timesheets(std::nullopt)->empty());  // no audience directory yet
  ASSERT_TRUE(manager->write_timesheet(timesheet("b", kDay)));
  ASSERT_TRUE(manager->write_timesheet(timesheet("a", kNextDay)));
  ASSERT_TRUE(manager->write_timesheet(timesheet("a", kDay)));
  const Path a_dir = storage->timesheet_dir() / "a";
  // A .json file whose name is not a date draws one warning. x.meta.json, notes.txt and a .json
  // lying directly in timesheet_dir are passed over without a word, as the exact stderr check
  // shows.
  ASSERT_TRUE(storage->write_string(a_dir / "summary.json", "{}"));
  ASSERT_TRUE(storage->write_string(a_dir / "x.meta.json", "not read"));
  ASSERT_TRUE(storage->write_string(a_dir / "notes.txt", "not read"));
  ASSERT_TRUE(storage->write_string(storage->timesheet_dir() / "stray.json", "not read"));

  std::vector<Timesheet> listed;
  const std::string err = stderr_of([&] { listed = *manager->list_timesheets(std::nullopt); });
  std::vector<std::string> order;
  for (const Timesheet& ts : listed) order.push_back(ts.meta.audience_id + " " + format_date(ts.date));
  // Expected order: by date first, then by audience within a date.
  EXPECT_EQ(order, (std::vector<std::string>{"a 2025-03-07", "b 2025-03-07", "a 2025-03-08"}));
  EXPECT_EQ(err, "[WARN] Skipping file with invalid date format 'summary': input contains invalid characters\n");

  auto one_day = manager->list_timesheets(kNextDay);
  ASSERT_TRUE(one_day);
  ASSERT_EQ(one_day->size(), 1u);
  EXPECT_EQ(one_day->front().meta.audience_id, "a");

  // A timesheet that does not read ends the listing after an [ERROR] line.
  ASSERT_TRUE(storage->write_string(file_of("b", kDay), "[1]"));
  Result<std::vector<Timesheet>> failed;
  const std::string error_line = stderr_of([&] { failed = manager->list_timesheets(kDay); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Failed to parse timesheet for b on 2025-03-07");
  EXPECT_EQ(error_line, "[ERROR] Failed to load timesheet b/2025-03-07: Failed to parse timesheet for b on 2025-03-07\n");
}

class HostileAudienceId : public TimesheetManagerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostileAudienceId, IsRefusedWithNothingTouched) {
  const std::string& id = GetParam();
  // This puts a date-named file outside any audience directory, so a delete that escaped the
  // audience's folder would show up in the snapshot.
  ASSERT_TRUE(storage->write_string(storage->base_dir() / (format_date(kDay) + ".json"), "{}"));
  const auto before = storage->snapshot();
  auto expect_refused = [](const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr("Invalid audience id"));
  };
  expect_refused(manager->write_timesheet(timesheet(id, kDay)));
  expect_refused(manager->get_timesheet(id, kDay));
  expect_refused(manager->delete_timesheet(id, kDay));
  expect_refused(manager->submit(timesheet(id, kDay)));
  EXPECT_EQ(host->constructed, 0);  // refused before any audience was looked up
  EXPECT_EQ(storage->snapshot(), before);
}

// The NUL case needs the length argument, because a plain literal would stop at the NUL and give
// "a".
INSTANTIATE_TEST_SUITE_P(Ids, HostileAudienceId,
                         ::testing::Values(std::string(""), std::string("."), std::string(".."),
                                           std::string("../keys"), std::string("a/b"), std::string("a\\b"),
                                           std::string("a\0b", 3)));

// ---- signing ---------------------------------------------------------------------------

// Sessions in zones with odd offsets, signed by two identities, stored, read back and
// written again: the bytes stay, and so do the signatures.
TEST_F(TimesheetManagerTest, SignedTimesheetStaysVerifiableThroughStorage) {
  const SigningKey alice = *workspace->identities()->create_identity("alice", false);
  const SigningKey bob = *workspace->identities()->create_identity("bob", false);
  Session berlin = Session::create("Berlin", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"t:1"},
                                   utc_in("Europe/Berlin", absl::CivilSecond(2025, 3, 7, 8, 0, 0), 123'456'789),
                                   utc_in("Europe/Berlin", absl::CivilSecond(2025, 3, 7, 9, 15, 0), 500'000'000), "line\nbreak");
  Session st_johns = Session::create("St. John's", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {},
                                     utc_in("America/St_Johns", absl::CivilSecond(2025, 3, 7, 13, 0, 0), 250'000),
                                     std::nullopt, std::nullopt);
  TimesheetMeta meta;
  meta.audience_id = "client";
  const Timesheet compiled =
      Timesheet::create({{"who", "me"}}, kDay, utc_in("America/St_Johns", absl::CivilSecond(2025, 3, 7, 20, 0, 0), 7),
                        *Zone::load("Europe/Berlin"), {berlin, st_johns}, {}, meta);

  std::optional<Timesheet> signed_opt;
  const std::string warnings = stderr_of([&] {
    // The unknown "nobody" only warns and is skipped, so the result carries signatures from alice
    // and bob alone.
    signed_opt = *manager->sign_timesheet(compiled, {"alice", "nobody", "bob"});
  });
  const Timesheet& signed_ts = *signed_opt;
  EXPECT_EQ(warnings, "Warning: No identity key found for 'nobody'\n");
  const std::map<std::string, std::string> keys{{"alice", std::string(alice.public_key())},
                                                {"bob", std::string(bob.public_key())}};
  ASSERT_TRUE(signed_ts.verify_signatures(keys));
  // Signing returns a new timesheet and leaves the input without signatures.
  EXPECT_TRUE(compiled.signatures.empty());

  ASSERT_TRUE(manager->write_timesheet(signed_ts));
  const std::string stored = *storage->read_string(file_of("client", kDay));
  // Both the St. John's half-hour offset and the nanosecond fraction survive into the stored text.
  EXPECT_THAT(stored, HasSubstr("-03:30"));
  EXPECT_THAT(stored, HasSubstr("09:00:00.123456789+01:00"));

  const Timesheet read_back = **manager->get_timesheet("client", kDay);
  // Reading back gives compiled time in UTC, not the zone it was created in. Yet rewriting yields
  // the same bytes and the signatures still verify, so neither depends on that zone.
  EXPECT_EQ(read_back.compiled.zone().name(), "UTC");
  auto verified = read_back.verify_signatures(keys);
  EXPECT_TRUE(verified) << verified.error().message();
  ASSERT_TRUE(manager->write_timesheet(read_back));
  EXPECT_EQ(*storage->read_string(file_of("client", kDay)), stored);

  // A submission writes the timesheet again, with its result; it still verifies.
  ASSERT_TRUE(manager->submit(read_back));
  EXPECT_EQ(*storage->read_string(file_of("client", kDay)), stored);
  EXPECT_TRUE((*manager->get_timesheet("client", kDay))->verify_signatures(keys));
  EXPECT_TRUE(host->submitted->verify_signatures(keys));
}

// An empty signer list is a success with no signatures. A list of only unknown ids warns once per
// entry, duplicates included, and then fails with the entry count (2).
TEST_F(TimesheetManagerTest, SigningFailures) {
  const Timesheet ts = timesheet("a", kDay);
  auto unchanged = manager->sign_timesheet(ts, {});
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->signatures.empty());

  std::optional<Result<Timesheet>> none;
  const std::string warnings = stderr_of([&] { none = manager->sign_timesheet(ts, {"ghost", "ghost"}); });
  EXPECT_EQ(warnings, "Warning: No identity key found for 'ghost'\nWarning: No identity key found for 'ghost'\n");
  ASSERT_FALSE(*none);
  EXPECT_EQ(none->error().message(), "No valid signing keys found for any of the 2 signing IDs");

  ASSERT_TRUE(workspace->identities()->create_identity("me", false));
  // Once a malformed file sits in the identity directory, even the existing identity "me" cannot
  // be fetched. A path-like id fails the same way instead of only warning.
  ASSERT_TRUE(storage->write_string(storage->identity_dir() / "id_broken", "not base64"));
  EXPECT_EQ(manager->sign_timesheet(ts, {"me"}).error().message(), "Failed to get identity 'me'");
  EXPECT_EQ(manager->sign_timesheet(ts, {"../x"}).error().message(), "Failed to get identity '../x'");
}

// ---- compile, submit, stale and failed ---------------------------------------------------

TEST_F(TimesheetManagerTest, CompileHashesTheStoredLogWhateverTheAudienceSays) {
  host->compiled = timesheet("client", kDay);
  // The audience's own log_hash is discarded; the manager records the hash of the stored log text
  // instead.
  host->compiled->meta.log_hash = "made up";
  const Log log{kDay, *Zone::load("Europe/Berlin"), {}};
  const PluginObjectHandle audience = client();

  // With no log file for the date, compile fails before the plugin is called, even though a Log
  // value is passed in.
  auto missing = manager->compile(log, *audience);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read log file for 2025-03-07");
  EXPECT_EQ(host->calls, 0);

  write_log(kDay, kLog);
  const auto before = storage->snapshot();
  auto compiled = manager->compile(log, *audience);
  ASSERT_TRUE(compiled) << compiled.error().message();
  EXPECT_EQ(compiled->meta.log_hash, Log::calculate_hash(kLog));
  EXPECT_EQ(compiled->meta.audience_id, "client");
  EXPECT_EQ(host->called_on, "client");
  EXPECT_EQ(host->compiled_from->date, kDay);
  EXPECT_EQ(storage->snapshot(), before);  // nothing written

  // A failure flagged false gets the "Failed to compile timesheet: " prefix, while one flagged
  // true is passed on with its message unchanged.
  host->failure = AudienceFailure{"ValueError: bad", false};
  EXPECT_EQ(manager->compile(log, *audience).error().message(), "Failed to compile timesheet: ValueError: bad");
  host->failure = AudienceFailure{"nested call refused", true};
  EXPECT_EQ(manager->compile(log, *audience).error().message(), "nested call refused");

  // A ledger opened without an interpreter cannot run the plugin.
  const auto bare = *Workspace::with_storage(storage, [this] { return now; });
  EXPECT_EQ(failure(bare->timesheets()->compile(log, *audience)), PLUGINS_UNAVAILABLE);
}

TEST_F(TimesheetManagerTest, SubmitRecordsEachOutcome) {
  const Timesheet ts = timesheet("client", kDay);

  // The failed attempt is still written: the status is Failed, the plugin's text becomes
  // submission_error, and submitted_at comes from the clock.
  host->failure = AudienceFailure{"ValueError: down", false};
  EXPECT_EQ(manager->submit(ts).error().message(), "Failed to submit timesheet: ValueError: down");
  EXPECT_EQ(host->called_on, "client");
  Timesheet stored = **manager->get_timesheet("client", kDay);
  EXPECT_EQ(stored.meta.submission_status, SubmissionStatus::Failed);
  EXPECT_EQ(stored.meta.submission_error, "ValueError: down");
  EXPECT_EQ(serialize_datetime(*stored.meta.submitted_at), "2025-03-08T12:00:00Z");
  EXPECT_EQ(manager->find_failed_submissions(std::nullopt)->size(), 1u);

  host->failure.reset();
  // Moving the clock on five minutes shows that the retry stamps its own time instead of keeping
  // the first one.
  now += absl::Minutes(5);
  ASSERT_TRUE(manager->submit(stored));
  stored = **manager->get_timesheet("client", kDay);
  EXPECT_EQ(stored.meta.submission_status, SubmissionStatus::Success);
  EXPECT_FALSE(stored.meta.submission_error);
  EXPECT_EQ(serialize_datetime(*stored.meta.submitted_at), "2025-03-08T12:05:00Z");
  EXPECT_TRUE(manager->find_failed_submissions(std::nullopt)->empty());
  // The audience got the timesheet as it was passed in, before this attempt.
  EXPECT_EQ(host->submitted->meta.submission_status, SubmissionStatus::Failed);
}

TEST_F(TimesheetManagerTest, SubmitThatEndsEarlyRecordsNothing) {
  ASSERT_TRUE(manager->audiences());  // the plugin state directories exist from here on
  const auto before = storage->snapshot();
  // An unknown audience and a failure flagged true both end the submission without writing a
  // record.
  EXPECT_EQ(manager->submit(timesheet("nobody", kDay)).error().message(), "No audience found for nobody");
  host->failure = AudienceFailure{"nested call refused", true};
  EXPECT_EQ(manager->submit(timesheet("client", kDay)).error().message(), "nested call refused");
  EXPECT_EQ(storage->snapshot(), before);

  // A failure whose record cannot be written reports the write, and nothing is marked.
  host->failure = AudienceFailure{"ValueError: down", false};
  // Here the plugin fails, but its Failed record cannot be written, so the write's error is what
  // the caller sees.
  storage->fail_writes_under(storage->timesheet_dir());
  EXPECT_EQ(manager->submit(timesheet("client", kDay)).error().message(),
            "Failed to create audience timesheet directory");
  EXPECT_EQ(storage->snapshot(), before);
  storage->clear_failures();

  // An audience that cannot be built ends the submission before any plugin call.
  ASSERT_TRUE(storage->write_string(storage->remotes_dir() / "broken.toml", "id = \"broken\"\nplugin = \"gone\"\n"));
  host->calls = 0;
  // A single remote whose plugin cannot be built blocks every submission, including those for the
  // intact "client", and nothing reaches the host or the disk.
  EXPECT_EQ(manager->submit(timesheet("client", kDay)).error().message(),
            "Failed to instantiate plan remote plugin 'broken'");
  EXPECT_EQ(host->calls, 0);
  EXPECT_FALSE(storage->exists(file_of("client", kDay)));
}

// The workspace's plugin lock is held across the plugin call and the write of the
// outcome; the plan manager's remotes share it.
TEST_F(TimesheetManagerTest, SubmitHoldsThePluginLockAcrossThePluginCall) {
  std::optional<std::string> refusal;
  // A second lock taken from inside the plugin call must be refused. The refusal text is captured
  // so the test can compare it after submit returns.
  host->during_submit = [&] {
    auto again = workspace->plugins()->lock();
    refusal = again ? std::string("<acquired>") : again.error().message();
  };
  ASSERT_TRUE(manager->submit(timesheet("client", kDay)));
  EXPECT_EQ(refusal, std::string(PLUGIN_MANAGER_REENTERED));
  EXPECT_TRUE(workspace->plugins()->lock());  // and let go afterwards
}

TEST_F(TimesheetManagerTest, AudiencesAreEveryRemotesInstance) {
  auto all = manager->audiences();
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> ids;
  for (const PluginObjectHandle& instance : *all) ids.push_back(static_cast<const FakeObject&>(*instance).id);
  EXPECT_EQ(ids, (std::vector<std::string>{"client", "other"}));
  EXPECT_EQ(static_cast<const FakeObject&>(***manager->get_audience("other")).id, "other");
  // Like a missing timesheet, an unknown audience is an empty optional, not an error.
  EXPECT_FALSE(*manager->get_audience("nobody"));

  // A remote config without an id makes lookup of any audience fail, and the message names the
  // offending file.
  ASSERT_TRUE(storage->write_string(storage->remotes_dir() / "bad.toml", "plugin = \"desk\"\n"));
  EXPECT_EQ(manager->get_audience("client").error().message(),
            fmt::format("Failed to parse remote config: \"{}\"", (storage->remotes_dir() / "bad.toml").native()));
}

// Worked case: a's hash matches the log, b has no hash, c has an empty hash, and the next-day
// sheet has a hash but no log file. At first only c is stale. After the log is edited, a joins it,
// while b and the next-day sheet never count.
TEST_F(TimesheetManagerTest, StaleWhenTheLogChangedSinceCompiling) {
  write_log(kDay, kLog);
  Timesheet hashed = timesheet("a", kDay);
  hashed.meta.log_hash = Log::calculate_hash(kLog);
  Timesheet unhashed = timesheet("b", kDay);
  Timesheet empty_hash = timesheet("c", kDay);
  empty_hash.meta.log_hash = "";
  Timesheet no_log = timesheet("a", kNextDay);
  no_log.meta.log_hash = "whatever";
  for (const Timesheet* ts : {&hashed, &unhashed, &empty_hash, &no_log}) ASSERT_TRUE(manager->write_timesheet(*ts));

  auto names = [](const std::vector<Timesheet>& list) {
    std::vector<std::string> out;
    for (const Timesheet& ts : list) out.push_back(ts.meta.audience_id);
    return out;
  };
  EXPECT_EQ(names(*manager->find_stale_timesheets(std::nullopt)), std::vector<std::string>{"c"});
  write_log(kDay, std::string(kLog) + "# edited\n");
  EXPECT_EQ(names(*manager->find_stale_timesheets(kDay)), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(manager->find_stale_timesheets(kNextDay)->empty());
}

// The manager outlives the workspace here. Calls that need plugins, identities or logs fail with
// one message and never reach the host, while listing and reading stored timesheets keep working.
TEST_F(TimesheetManagerTest, WithoutItsWorkspaceOnlyStorageWorkRemains) {
  ASSERT_TRUE(manager->write_timesheet(timesheet("a", kDay)));
  // The audience is built before the reset, so compile can still be called with an instance after
  // the workspace is gone.
  const PluginObjectHandle audience = client();
  workspace.reset();
  const Log log{kDay, Zone::utc(), {}};
  for (const std::string& gone :
       {failure(manager->find_stale_timesheets(std::nullopt)), failure(manager->sign_timesheet(timesheet("a", kDay), {})),
        failure(manager->compile(log, *audience)), failure(manager->submit(timesheet("client", kDay))),
        failure(manager->audiences()), failure(manager->get_audience("client"))}) {
    EXPECT_EQ(gone, "Workspace no longer available");
  }
  EXPECT_EQ(host->calls, 0);
  EXPECT_TRUE(manager->find_failed_submissions(std::nullopt)->empty());
  EXPECT_EQ(manager->list_timesheets(std::nullopt)->size(), 1u);
}

}  // namespace
