/*
 * Tests for Timesheet and TimesheetMeta through their JSON texts. The canonical stored form sorts
 * keys, includes signatures, and leaves out members that are empty or absent. The compact signed
 * text keeps field order and has neither signatures nor metadata. Signing covers only that compact
 * text, so metadata changes keep a signature valid while any change of a signed value breaks it.
 * Reading accepts the stored text back, refuses malformed input with precise messages, and allows
 * only whitespace after the value.
 */
#include "lumo/models/timesheet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lumo/base/signing_key.hpp"
#include "lumo/formats/json.hpp"

using namespace lumo;
using ::testing::HasSubstr;

namespace {

// Takes the moment as a UTC civil time plus nanoseconds and shows it in the named zone, so the
// written offsets and fractions come from that zone.
ZonedInstant utc_in(const char* zone, absl::CivilSecond utc, int64_t nanos = 0) {
  return ZonedInstant(absl::FromCivil(utc, absl::UTCTimeZone()) + absl::Nanoseconds(nanos), *Zone::load(zone));
}

// 32 identical bytes serve as an Ed25519 seed.
std::string seed_of(char fill) { return std::string(32, fill); }

// A timesheet with every field set: texts with control characters and non-ASCII, actor
// keys whose written order differs from their map order, sessions in Berlin and
// St. John's with fractions of every length.
Timesheet full_timesheet() {
  Session worked{"s1-id",
                 "Write \"spec\"\n",
                 "work:dev",
                 std::nullopt,
                 "work:focus",
                 "Straße",
                 {"work:ABC-1", "work:ABC-2"},
                 utc_in("Europe/Berlin", absl::CivilSecond(2025, 3, 7, 8, 0, 0), 250'000'000),
                 utc_in("Europe/Berlin", absl::CivilSecond(2025, 3, 7, 9, 30, 0)),
                 std::string("a\x01") + "b",
                 4,
                 "good/fine"};
  // Every optional is absent. 1500 ns past noon UTC shows as 08:30:00.000001500-03:30 in St.
  // John's, needing all nine fraction digits.
  Session open{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {},
               utc_in("America/St_Johns", absl::CivilSecond(2025, 3, 7, 12, 0, 0), 1'500),
               std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // The metadata appears in neither the canonical nor the signed text, only in the copies the
  // tests make.
  TimesheetMeta meta;
  meta.audience_id = "client";
  meta.log_hash = "abc";
  return Timesheet::create({{"team", "Ünïcode ✓"}, {"team lead", "line1\nline2"}}, Date(2025, 3, 7),
                           utc_in("Europe/Berlin", absl::CivilSecond(2025, 3, 7, 17, 0, 0), 123'000), *Zone::load("Europe/Berlin"),
                           {worked, open}, {{"alice", {{"ed25519:abc", "00ff"}}}, {"bob", {}}}, meta);
}

// The version string both texts must carry.
const std::string kVersion(TIMESHEET_NOTICE);

TEST(TimesheetTexts, CanonicalFormByteForByte) {
  // Top-level and session keys are sorted. The open session leaves out id, reflection and
  // reflection_score but writes its other absent fields as null. 17:00 UTC plus 123000 ns is
  // written as 18:00:00.000123+01:00.
  const std::string expected =
      R"({"actor":{"team lead":"line1\nline2","team":"Ünïcode ✓"},)"
      R"("compiled":"2025-03-07T18:00:00.000123+01:00","date":"2025-03-07",)"
      R"("signatures":{"alice":{"ed25519:abc":"00ff"},"bob":{}},"timeline":[)"
      R"({"end":"2025-03-07T10:30:00+01:00","id":"s1-id","impact":null,"mode":"work:focus","note":"a\u0001b",)"
      R"("reflection":"good/fine","reflection_score":4,"role":"work:dev","start":"2025-03-07T09:00:00.250+01:00",)"
      R"("subject":"Straße","title":"Write \"spec\"\n","trackers":["work:ABC-1","work:ABC-2"]},)"
      R"({"end":null,"impact":null,"mode":null,"note":null,"role":null,)"
      R"("start":"2025-03-07T08:30:00.000001500-03:30","subject":null,"title":null,"trackers":[]}],)"
      R"("timezone":"Europe/Berlin","version":")" +
      kVersion + R"("})";
  auto canonical = full_timesheet().submittable_timesheet().canonical_form();
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, expected);
}

TEST(TimesheetTexts, SignedTextByteForByte) {
  // Members keep field order with actor first, and signatures are left out. The second session
  // also drops reflection_score and reflection.
  const std::string expected =
      R"({"actor":{"team lead":"line1\nline2","team":"Ünïcode ✓"},"version":")" + kVersion +
      R"(","date":"2025-03-07","compiled":"2025-03-07T18:00:00.000123+01:00","timezone":"Europe/Berlin",)"
      R"("timeline":[{"id":"s1-id","title":"Write \"spec\"\n","role":"work:dev","impact":null,)"
      R"("mode":"work:focus","subject":"Straße","trackers":["work:ABC-1","work:ABC-2"],)"
      R"("start":"2025-03-07T09:00:00.250+01:00","end":"2025-03-07T10:30:00+01:00","note":"a\u0001b",)"
      R"("reflection_score":4,"reflection":"good/fine"},)"
      R"({"title":null,"role":null,"impact":null,"mode":null,"subject":null,"trackers":[],)"
      R"("start":"2025-03-07T08:30:00.000001500-03:30","end":null,"note":null}]})";
  auto compact = full_timesheet().unsigned_timesheet().compact_form();
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact, expected);
}

TEST(TimesheetTexts, BareTimesheetHasFiveMembersAndSignedTextStartsWithVersion) {
  // The compiled time has 500 ns past the second, yet the expected text has no fraction.
  const Timesheet bare = Timesheet::create({}, Date(2025, 3, 7), utc_in("UTC", absl::CivilSecond(2025, 3, 7, 9, 0, 0), 500),
                                           Zone::utc(), {}, {}, {});
  // Empty actor and signatures are left out, leaving five members.
  EXPECT_EQ(*bare.submittable_timesheet().canonical_form(),
            R"({"compiled":"2025-03-07T09:00:00Z","date":"2025-03-07","timeline":[],"timezone":"UTC","version":")" +
                kVersion + R"("})");
  // Without actor members the signed text opens with version.
  EXPECT_TRUE(bare.unsigned_timesheet().compact_form()->starts_with(R"({"version":)"));
}

TEST(TimesheetTexts, MetadataText) {
  TimesheetMeta meta;
  meta.audience_id = "a";
  // Absent optional members are left out rather than written as null.
  EXPECT_EQ(*meta.serialize(), R"({"audience_id":"a"})");
  meta.submitted_at = utc_in("UTC", absl::CivilSecond(2025, 3, 7, 9, 0, 0));
  meta.log_hash = "h";
  meta.submission_status = SubmissionStatus::Partial;
  meta.submission_error = "E: \"x\"";
  // Members are written in a fixed order, and the status is lowercase.
  EXPECT_EQ(*meta.serialize(),
            R"({"audience_id":"a","submitted_at":"2025-03-07T09:00:00Z","log_hash":"h",)"
            R"("submission_status":"partial","submission_error":"E: \"x\""})");
  auto back = TimesheetMeta::deserialize(*meta.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->serialize(), *meta.serialize());
  // Null members read as absent.
  auto nulls = TimesheetMeta::deserialize(
      R"({"audience_id":"a","submitted_at":null,"log_hash":null,"submission_status":null,"submission_error":null,"x":1})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls->serialize(), R"({"audience_id":"a"})");
}

TEST(TimesheetReading, StoredTextReadsBackToTheSameBytesAndMeta) {
  const Timesheet original = full_timesheet();
  const std::string stored = *original.submittable_timesheet().canonical_form();
  auto back = Timesheet::deserialize(stored);
  // The stored text carries the same bytes back, so canonical and signed forms both reproduce.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back->submittable_timesheet().canonical_form(), stored);
  EXPECT_EQ(*back->unsigned_timesheet().compact_form(), *original.unsigned_timesheet().compact_form());
  EXPECT_EQ(back->version, kVersion);
  // Only an offset is stored for compiled, so it reads back in UTC at the same instant.
  EXPECT_EQ(back->compiled.zone().name(), "UTC");
  EXPECT_TRUE(back->compiled.same_instant(original.compiled));
  EXPECT_EQ(back->timeline, original.timeline);
  // The stored text holds no metadata, so a read timesheet has an empty audience id and no log
  // hash.
  EXPECT_EQ(back->meta.audience_id, "");
  EXPECT_FALSE(back->meta.log_hash);

  // Members in any order; actor and signatures may be missing; unknown members are skipped.
  auto minimal = Timesheet::deserialize(
      R"({"timeline":[],"timezone":"UTC","compiled":"2025-03-07T09:00:00+01:00","date":"2025-03-07","version":"v","x":{}})");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_TRUE(minimal->actor.empty());
  EXPECT_TRUE(minimal->signatures.empty());
  // The array of the seven values in field order is read as well.
  auto array = Timesheet::deserialize(R"([{},"v","2025-03-07","2025-03-07T09:00:00Z","UTC",[],{}])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->version, "v");
}

struct ReaderCase {
  std::string text;
  std::string message;
};

class TimesheetReaderRefusal : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(TimesheetReaderRefusal, NamesTheProblem) {
  auto timesheet = Timesheet::deserialize(GetParam().text);
  ASSERT_FALSE(timesheet) << GetParam().text;
  EXPECT_EQ(timesheet.error().message(), GetParam().message);
}

// Every required member except version, used to check that a missing version is reported.
const std::string kRest = R"("date":"2025-03-07","compiled":"2025-03-07T09:00:00Z","timezone":"UTC","timeline":[])";

// Missing members are reported in field order once the object is read, so a text with only version
// and timeline names date. A duplicate is caught while reading. Value errors, down to single actor
// entries and signature maps, name the first problem.
INSTANTIATE_TEST_SUITE_P(
    Texts, TimesheetReaderRefusal,
    ::testing::Values(
        ReaderCase{"5", "invalid type: integer `5`, expected struct Timesheet"},
        ReaderCase{R"(["v"])", "invalid length 1, expected struct Timesheet with 7 elements"},
        ReaderCase{"{" + kRest + "}", "missing field `version`"},
        ReaderCase{R"({"version":"v","timeline":[]})", "missing field `date`"},
        ReaderCase{R"({"version":"v","date":"2025-03-07"})", "missing field `compiled`"},
        ReaderCase{R"({"version":"v","version":"w"})", "duplicate field `version`"},
        ReaderCase{R"({"version":"v","date":"2025-13-01"})", "input is out of range"},
        ReaderCase{R"({"version":"v","date":"March 7"})", "input contains invalid characters"},
        ReaderCase{R"({"version":"v","compiled":"2025-03-07"})", "premature end of input"},
        ReaderCase{R"({"version":"v","timezone":"Mars/Base"})", "'Mars/Base' is not a valid timezone"},
        ReaderCase{R"({"version":"v","timeline":"x"})", "invalid type: string \"x\", expected a sequence"},
        ReaderCase{R"({"version":"v","timeline":[5]})", "invalid type: integer `5`, expected struct Session"},
        ReaderCase{R"({"version":"v","timeline":[{"start":"2025-03-07T09:00:00Z"}]})", "missing field `end`"},
        ReaderCase{R"({"version":"v","actor":{"a":1}})", "invalid type: integer `1`, expected a string"},
        ReaderCase{R"({"version":"v","signatures":{"a":"b"}})", "invalid type: string \"b\", expected a map"},
        ReaderCase{R"({"version":1})", "invalid type: integer `1`, expected a string"}));

class MetaReaderRefusal : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(MetaReaderRefusal, NamesTheProblem) {
  auto meta = TimesheetMeta::deserialize(GetParam().text);
  ASSERT_FALSE(meta) << GetParam().text;
  EXPECT_EQ(meta.error().message(), GetParam().message);
}

// Status names are lowercase only. A null audience_id is refused although null optional members
// are accepted.
INSTANTIATE_TEST_SUITE_P(
    Texts, MetaReaderRefusal,
    ::testing::Values(
        ReaderCase{"{}", "missing field `audience_id`"},
        ReaderCase{"[]", "invalid type: sequence, expected struct TimesheetMeta"},
        ReaderCase{R"({"audience_id":"a","audience_id":"b"})", "duplicate field `audience_id`"},
        ReaderCase{R"({"audience_id":"a","submission_status":"Success"})",
                   "unknown variant `Success`, expected one of `success`, `failed`, `partial`"},
        ReaderCase{R"({"audience_id":"a","submission_status":1})",
                   "invalid type: integer `1`, expected variant identifier"},
        ReaderCase{R"({"audience_id":"a","submitted_at":"yesterday"})", "input contains invalid characters"},
        ReaderCase{R"({"audience_id":null})", "invalid type: null, expected a string"}));

// Nothing but whitespace may follow the value of a stored timesheet or a metadata file:
// not a NUL byte either, which the JSON library's reader takes for the end of the text.
struct TrailerCase {
  std::string trailer;
  bool accepted;
};

// Lets gtest name each case readably even when the trailer holds NUL bytes.
void PrintTo(const TrailerCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.trailer) << (c.accepted ? " taken" : " refused");
}

class StoredTextTrailer : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(StoredTextTrailer, OnlyWhitespaceMayFollowTheValue) {
  const std::string timesheet = *full_timesheet().submittable_timesheet().canonical_form() + GetParam().trailer;
  const std::string meta = *full_timesheet().meta.serialize() + GetParam().trailer;
  const auto read_timesheet = Timesheet::deserialize(timesheet);
  const auto read_meta = TimesheetMeta::deserialize(meta);
  EXPECT_EQ(static_cast<bool>(read_timesheet), GetParam().accepted);
  EXPECT_EQ(static_cast<bool>(read_meta), GetParam().accepted);
  if (GetParam().accepted) return;
  for (const Error& error : {read_timesheet.error(), read_meta.error()}) {
    EXPECT_TRUE(error.message().starts_with("parse error at line ")) << error.message();
    EXPECT_THAT(error.message(), HasSubstr("expected end of input"));
  }
}

// Empty and JSON whitespace trailers are taken. A NUL at any position, any other text and a form
// feed, which JSON does not count as whitespace, are refused.
INSTANTIATE_TEST_SUITE_P(
    Trailers, StoredTextTrailer,
    ::testing::Values(TrailerCase{"", true}, TrailerCase{" \t\r\n", true}, TrailerCase{std::string(1, '\0'), false},
                      TrailerCase{std::string("\0 garbage {{{", 13), false},
                      TrailerCase{std::string(" \n\0\0", 4), false}, TrailerCase{std::string("\n\0{}", 4), false},
                      TrailerCase{" x", false}, TrailerCase{"{}", false}, TrailerCase{"\f", false}));

TEST(TimesheetReading, ATrailingNulIsShownWhereItStands) {
  const auto read = TimesheetMeta::deserialize(std::string("{\"audience_id\":\"a\"}\n \0 garbage {{{", 34));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(),
            "parse error at line 2, column 2: syntax error while parsing value - unexpected '<U+0000>'; expected end of "
            "input");
}

TEST(TimesheetSigning, SignThenVerifyAndEveryByteCounts) {
  const SigningKey alice = *SigningKey::from_seed(seed_of('a'));
  // sign returns a new timesheet with a signature entry under the given identity.
  auto signed_ts = full_timesheet().sign("alice", alice.seed());
  ASSERT_TRUE(signed_ts) << signed_ts.error().message();
  ASSERT_EQ(signed_ts->signatures.at("alice").size(), 1u);
  const auto& [key_id, signature] = *signed_ts->signatures.at("alice").begin();
  EXPECT_EQ(key_id, alice.key_id());
  // A key id of 72 characters and 128 hex characters encoding the 64-byte signature.
  EXPECT_EQ(key_id.size(), 72u);
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_TRUE(signed_ts->verify_signature("alice", alice.public_key()));
  // The metadata is not signed and the signatures are not part of the message.
  EXPECT_TRUE(signed_ts->update_meta("other", std::nullopt).verify_signature("alice", alice.public_key()));
  EXPECT_EQ(signed_ts->meta.log_hash, "abc");

  // A change of one byte anywhere in the signed text makes the signature fail.
  const std::string message = *signed_ts->unsigned_timesheet().compact_form();
  std::string raw_signature(ED25519_SIGNATURE_BYTES, '\0');
  for (std::size_t b = 0; b < ED25519_SIGNATURE_BYTES; ++b) {
    // Decodes the hex signature two characters per byte.
    raw_signature[b] = static_cast<char>(std::stoi(signature.substr(2 * b, 2), nullptr, 16));
  }
  ASSERT_TRUE(verify_ed25519(alice.public_key(), message, raw_signature));
  for (std::size_t i = 0; i < message.size(); ++i) {
    std::string changed = message;
    // Flipping the lowest bit of each byte in turn checks that every byte is covered.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    ASSERT_FALSE(verify_ed25519(alice.public_key(), changed, raw_signature)) << "byte " << i;
  }
  // And so does a change of a value of the timesheet itself.
  Timesheet edited = *signed_ts;
  // verify_signature rebuilds the compact text from the values, so an edited note no longer
  // matches the stored signature.
  edited.timeline[0].note = "a\x01" "c";
  auto refused = edited.verify_signature("alice", alice.public_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The signature by 'alice' does not match the timesheet");
}

// The signed text lists the actor entries as the stored file does, so a verifier can
// rebuild it from the file in the file's order. Each case gives keys in that order: the
// order of their written bytes, where a key followed by a byte below the quotation mark
// stands before the bare key, and a quotation mark, a reverse solidus or a control
// character counts as its escape.
class SignedActorOrder : public ::testing::TestWithParam<std::vector<std::string>> {};

// Inserts the keys into the actor map and, in the listed order, into an ordered JSON object. The
// expected prefix is that object written compactly.
TEST_P(SignedActorOrder, IsTheStoredOrder) {
  const std::vector<std::string>& keys = GetParam();
  TimesheetActor actor;
  JsonValue::Object in_order;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    actor.emplace(keys[i], "v" + std::to_string(i));
    in_order.emplace_back(keys[i], "v" + std::to_string(i));
  }
  const std::string expected = R"({"actor":)" + *write_json(JsonValue(std::move(in_order)), JsonForm::Compact) + ",";
  const SigningKey key = *SigningKey::from_seed(seed_of('s'));
  const Timesheet signed_ts =
      *Timesheet::create(actor, Date(2025, 3, 7), utc_in("UTC", absl::CivilSecond(2025, 3, 7, 9, 0, 0)), Zone::utc(), {},
                         {}, {})
           .sign("me", key.seed());
  const std::string stored = *signed_ts.submittable_timesheet().canonical_form();
  const std::string message = *signed_ts.unsigned_timesheet().compact_form();
  EXPECT_TRUE(stored.starts_with(expected)) << stored;
  EXPECT_TRUE(message.starts_with(expected)) << message;

  // A verifier that reads the stored file and writes its members in the signed text's
  // order, keeping the order of the file within each member, gets the signed bytes.
  const JsonDocument file = *parse_json(stored);
  JsonValue::Object file_actor;
  // items() yields the members in the file's order.
  for (const auto& [k, v] : file["actor"].items()) file_actor.emplace_back(k, v.get<std::string>());
  const JsonValue rebuilt(JsonValue::Object{{"actor", JsonValue(std::move(file_actor))},
                                            {"version", file["version"].get<std::string>()},
                                            {"date", file["date"].get<std::string>()},
                                            {"compiled", file["compiled"].get<std::string>()},
                                            {"timezone", file["timezone"].get<std::string>()},
                                            {"timeline", JsonValue::Array{}}});
  EXPECT_EQ(*write_json(rebuilt, JsonForm::Compact), message);
  EXPECT_TRUE(Timesheet::deserialize(stored)->verify_signature("me", key.public_key()));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SignedActorOrder,
    ::testing::Values(std::vector<std::string>{"a!", "a"}, std::vector<std::string>{"team lead", "team", "teams"},
                      std::vector<std::string>{"k#", "k\""}, std::vector<std::string>{"a!", "a", "a\n", "a\x01"},
                      std::vector<std::string>{"x\\!", "x\\", "x\\\t"},
                      std::vector<std::string>{"\"", "\\", "\x1f"}));

TEST(TimesheetSigning, OneEntryPerIdentityAndClearRefusals) {
  const SigningKey first = *SigningKey::from_seed(seed_of('1'));
  const SigningKey second = *SigningKey::from_seed(seed_of('2'));
  const Timesheet base = Timesheet::create({}, Date(2025, 3, 7), utc_in("UTC", absl::CivilSecond(2025, 3, 7, 9, 0, 0)), Zone::utc(),
                                           {}, {}, {});
  // Signing again under the same identity replaces that identity's entry, so only the second key's
  // id remains.
  const Timesheet twice = *(*base.sign("me", first.seed())).sign("me", second.seed());
  ASSERT_EQ(twice.signatures.size(), 1u);
  EXPECT_EQ(twice.signatures.at("me").begin()->first, second.key_id());
  const Timesheet both = *twice.sign("you", first.seed());
  EXPECT_EQ(both.signatures.size(), 2u);
  EXPECT_TRUE(both.verify_signatures({{"me", std::string(second.public_key())}, {"you", std::string(first.public_key())}}));
  EXPECT_TRUE(base.signatures.empty());  // the signed timesheet is not changed

  // An identity with no entry is refused before any key is compared.
  EXPECT_EQ(both.verify_signature("them", first.public_key()).error().message(), "No signature by 'them'");
  // A key whose id differs from the stored entry's is refused by naming that key's id.
  EXPECT_EQ(both.verify_signature("me", first.public_key()).error().message(),
            "The signature by 'me' was made with another key than " + first.key_id());
  Timesheet garbled = both;
  // A signature that does not decode to 64 bytes of hex is refused before verification.
  garbled.signatures["you"].begin()->second = "zz";
  EXPECT_EQ(garbled.verify_signature("you", first.public_key()).error().message(),
            "The signature by 'you' is not a 64-byte signature in hexadecimal");

  // Seeds are checked for exactly 32 bytes, so a 64-byte string is refused too.
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    auto wrong = base.sign("me", std::string(size, 'k'));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "Signing key must be exactly 32 bytes");
  }
}

TEST(TimesheetCopies, MetaOperationsChangeOnlyWhatTheySay) {
  const Timesheet base = full_timesheet();
  const ZonedInstant at = utc_in("UTC", absl::CivilSecond(2025, 3, 8, 9, 0, 0));
  // Sets status, error and submission time while keeping audience and log hash.
  const Timesheet failed = base.with_submission_result(SubmissionStatus::Failed, "E: x", at);
  EXPECT_EQ(failed.meta.submission_status, SubmissionStatus::Failed);
  EXPECT_EQ(failed.meta.submission_error, "E: x");
  EXPECT_EQ(failed.meta.audience_id, "client");
  EXPECT_EQ(failed.meta.log_hash, "abc");
  // A success with no error clears the earlier error.
  const Timesheet ok = failed.with_submission_result(SubmissionStatus::Success, std::nullopt, at);
  EXPECT_FALSE(ok.meta.submission_error);

  // Sets the audience. The absent second argument leaves no submission time, while the status is
  // kept.
  const Timesheet moved = ok.update_meta("elsewhere", std::nullopt);
  EXPECT_EQ(moved.meta.audience_id, "elsewhere");
  EXPECT_FALSE(moved.meta.submitted_at);
  EXPECT_EQ(moved.meta.submission_status, SubmissionStatus::Success);
  // Metadata changes never touch the canonical text.
  EXPECT_EQ(*moved.submittable_timesheet().canonical_form(), *base.submittable_timesheet().canonical_form());
}

TEST(TimesheetMetaFromDict, ReadsWhatItCanAndDropsTheRest) {
  // Only audience_id is required, and it must be a string: an integer fails like an absent key.
  auto missing = TimesheetMeta::from_dict({{"log_hash", std::string("h")}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing 'audience_id' field");
  EXPECT_FALSE(TimesheetMeta::from_dict({{"audience_id", int32_t{5}}}));

  // Other values that have the wrong type or fail to parse are dropped. The time is read with its
  // offset and written back in UTC.
  auto meta = TimesheetMeta::from_dict({{"audience_id", std::string("a")},
                                        {"submitted_at", std::string("2025-03-07T10:00:00+01:00")},
                                        {"submission_status", std::string("failed")},
                                        {"submission_error", std::string("E")},
                                        {"log_hash", std::vector<std::string>{"not", "text"}},
                                        {"other", int32_t{1}}});
  ASSERT_TRUE(meta);
  EXPECT_EQ(serialize_datetime(*meta->submitted_at), "2025-03-07T09:00:00Z");
  EXPECT_EQ(meta->submission_status, SubmissionStatus::Failed);
  EXPECT_EQ(meta->submission_error, "E");
  EXPECT_FALSE(meta->log_hash);

  // Unlike deserialize, from_dict drops a capitalised status or an unreadable time instead of
  // failing.
  auto lenient = TimesheetMeta::from_dict({{"audience_id", std::string("a")},
                                           {"submitted_at", std::string("not a time")},
                                           {"submission_status", std::string("Success")}});
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->submitted_at);
  EXPECT_FALSE(lenient->submission_status);
}

}  // namespace
