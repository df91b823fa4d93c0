#pragma once
// Dates and times written in everyday English, read relative to the ledger's today and now.
//
// `parse_natural_date` and `parse_natural_datetime` serve the Python workspace (the second
// one backs the "--since" option, which only takes times on today's date). Both hand the
// real reading to our own small English parser, `natural_date::parse`, described below.
//
// The English grammar (case-insensitive; words are separated by any Unicode white space,
// and leading, trailing or repeated blanks are ignored):
//
//   phrase    := "now"
//              | count time-unit "ago" | "in" count time-unit | count time-unit "from now"
//              | [on] date [[at] time]
//              | [at] time [[on] date]
//   date      := "today" | "tomorrow" | "yesterday"
//              | [this | next | last] weekday         ("mon", "monday", ... "sun", "sunday")
//              | count day-unit "ago" | "in" count day-unit | count day-unit "from now"
//              | YYYY-MM-DD | YYYY/MM/DD | YYYY.MM.DD
//              | D/M[/YYYY] | D-M-YYYY | D.M.YYYY    (day first in the British dialect;
//                                                   D/M alone is in the base's year)
//              | month D [[,] YYYY]                  ("April 1", "Aug 3, 2025")
//              | D [of] month [YYYY]                 ("3 August 2025", "3rd of Aug")
//   time      := H:MM[:SS] [am | pm] | H[:MM] am | H[:MM] pm
//              | "3pm", "3:30pm" (the marker may touch the number)
//              | "noon" | "midday" | "midnight"
//   count     := digits (at most 6) | "a" | "an" | "one" ... "twelve"
//   time-unit := second(s) | sec(s) | minute(s) | min(s) | hour(s) | hr(s)
//   day-unit  := day(s) | week(s)
//   month     := full English month names or their three-letter forms ("sept" too)
//   D may carry an ordinal suffix ("1st", "2nd", "3rd", "4th").
//
// Meaning:
//   - Every result is in the base instant's zone.
//   - Hour, minute and second steps move the instant by an exact duration.
//   - Day and week steps, and every named date, move the calendar date and keep the base's
//     wall-clock time of day (its fraction of a second included); a phrase with a time of
//     day takes that time on the named date (seconds 0 unless written).
//   - A time without a date is on the base's local date.
//   - A bare weekday, or "this" weekday, is today when today is that day, else the next one
//     to come. "next" weekday is the first one strictly after today, "last" weekday the most
//     recent one strictly before today (a week back when today is that day).
//   - A month and day without a year are in the base's year.
//   - "midnight" is 00:00 at the start of the day; "noon" and "midday" are 12:00;
//     12am is 00:00 and 12pm is 12:00.
//   - A written time of day that the zone's clock changes skip or repeat is refused with a
//     message naming it: nothing is shifted or picked silently. When no time is written
//     (the base's time of day is carried over) the date is what matters: a skipped reading
//     takes the first instant after the gap and a repeated one the earlier instant, and the
//     result still lies on the named date (otherwise the phrase is refused).
//   - Anything else (unknown words, a bare number such as "14", two-digit years, steps of
//     months or years, impossible dates such as 31/02/2025) is refused with a message that
//     names the problem.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lumo/time/time.hpp"

namespace lumo {

namespace natural_date {

// How an all-numeric date such as 3/8/2025 is read: British is day first (3 August),
// American month first (8 March).
enum class Dialect { British, American };

// The name this parser goes by in error messages.
inline constexpr std::string_view PARSER_NAME = "natural-date";

// Reads `text` (see the grammar above) relative to `base`; the result is in base's zone.
// Failure: a message saying what could not be read.
std::expected<ZonedInstant, std::string> parse(std::string_view text, const ZonedInstant& base,
                                               Dialect dialect);

}  // namespace natural_date

// The failure of `parse_natural_date` and `parse_natural_datetime`.
class DateParseError {
 public:
  enum class Kind {
    InvalidDate,    // a description of why the text gives no usable date
    ParserFailure,  // the parser could not read the text
  };

  static DateParseError invalid_date(std::string text) {
    return DateParseError(Kind::InvalidDate, std::move(text));
  }
  static DateParseError parser_failure(std::string parser_message) {
    return DateParseError(Kind::ParserFailure, std::move(parser_message));
  }

  Kind kind() const { return kind_; }
  // The text the error carries: the description, or the parser's own message.
  const std::string& detail() const { return detail_; }

  // "Invalid date string: {detail}" or "natural-date parse error: {parser message}".
  std::string message() const;

 private:
  DateParseError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// A calendar date from `text`, read relative to the start of `today` in `zone`.
// No text, a blank text or "today" (any case, blanks around it) give `today` directly.
std::expected<Date, DateParseError> parse_natural_date(std::optional<std::string_view> text,
                                                       const Date& today, const Zone& zone);

// An instant on `today` from `text`, read relative to `now` and in now's zone.
// No text, a blank text or "now" (any case, blanks around it) give `now` unchanged; a
// text that lands on another date than `today` is refused.
std::expected<ZonedInstant, DateParseError> parse_natural_datetime(
    std::optional<std::string_view> text, const Date& today, const ZonedInstant& now);

}  // namespace lumo
