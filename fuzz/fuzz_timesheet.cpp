// The readers of a stored timesheet and of its metadata file, and the round trip of what
// they read: written, read back and written again, each gives the same text (so the
// signatures of a stored timesheet keep matching after a read and a write).
#include <string>

#include "lumo/models/timesheet.hpp"
#include "fuzz_support.hpp"

namespace {

void timesheet_round_trip(std::string_view text) {
  using lumo::fuzz::require;
  auto timesheet = lumo::Timesheet::deserialize(text);
  if (!timesheet) return;
  auto first = timesheet->submittable_timesheet().canonical_form();
  require(first.has_value(), "a timesheet read from JSON can be written");
  auto signed_text = timesheet->unsigned_timesheet().compact_form();
  require(signed_text.has_value(), "a timesheet read from JSON has a signed text");
  auto again = lumo::Timesheet::deserialize(*first);
  require(again.has_value(), "a written timesheet reads back");
  auto second = again->submittable_timesheet().canonical_form();
  require(second.has_value() && *second == *first, "write(read(write(read(text)))) == write(read(text))");
  auto signed_again = again->unsigned_timesheet().compact_form();
  require(signed_again.has_value() && *signed_again == *signed_text, "the signed text survives a read and a write");
}

void meta_round_trip(std::string_view text) {
  using lumo::fuzz::require;
  auto meta = lumo::TimesheetMeta::deserialize(text);
  if (!meta) return;
  auto first = meta->serialize();
  require(first.has_value(), "metadata read from JSON can be written");
  auto again = lumo::TimesheetMeta::deserialize(*first);
  require(again.has_value(), "written metadata reads back");
  auto second = again->serialize();
  require(second.has_value() && *second == *first, "metadata: write(read(write(read(text)))) == write(read(text))");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = lumo::fuzz::text_of(data, size);
  timesheet_round_trip(text);
  meta_round_trip(text);
  return 0;
}
