/*
 * Reads an English date or time phrase ("in 3 hours", "next friday at 2pm", "aug 3, 2025",
 * "25/12/2025", "9am tomorrow") against a base zoned instant and returns the instant it names.
 * `parse` splits the text into words and hands them to a Reader, whose `phrase` tries in turn a
 * bare clock step, a date with an optional time, and a time with an optional date. The reading
 * methods share one cursor: each either consumes the words it recognises or puts the cursor back,
 * so a failed reading leaves the next one a clean start. Any reader may throw a Refusal from any
 * depth, and only `parse` catches it, turning it into the error string. `parse_natural_date` and
 * `parse_natural_datetime` wrap `parse`: the first counts from today's local midnight and keeps
 * only the date, the second counts from now and refuses results that fall off today.
 */
#include "lumo/time/date_parsing.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace lumo {

namespace natural_date {

namespace {

// A refusal raised deep inside the reader; `parse` turns it into the error value, so it
// never leaves this file.
struct Refusal {
  std::string message;
};

// Marked noreturn so a non-void reader such as `read_step` or `refuse_unknown` can end a path with
// it and return nothing.
[[noreturn]] void refuse(std::string message) { throw Refusal{std::move(message)}; }

// Splits on any Unicode white space. Words holding characters other than ASCII simply
// match nothing.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    // Walks the text one UTF-8 character at a time, taking the byte length from the lead byte:
    // 0xF0 and up is four bytes, 0xE0 three, 0xC0 two, anything else one, so a stray continuation
    // byte counts as a single unit.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    // Clamps a sequence cut short at the end of the text, so `substr` never reaches past it.
    len = std::min(len, text.size() - i);
    const std::string_view unit = text.substr(i, len);
    // A unit that `trim` reduces to nothing ends the current word; a run of white space gives no
    // empty words, because only a non-empty `current` is pushed.
    if (trim(unit).empty()) {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current += unit;
    }
    i += len;
  }
  if (!current.empty()) words.push_back(current);
  return words;
}

bool all_digits(std::string_view s) {
  // The empty string is not a number, so an empty day part or a lone separator fails every check
  // that uses this.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits only, at most 9 of them (so the value fits an int).
std::optional<int> small_number(std::string_view s) {
  // Nine digits reach at most 999,999,999, below the int limit of 2,147,483,647, so the
  // accumulation below cannot overflow.
  if (!all_digits(s) || s.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  return value;
}

std::optional<int> month_from_name(std::string_view w) {
  static constexpr std::pair<std::string_view, int> names[] = {
      {"january", 1}, {"jan", 1},  {"february", 2}, {"feb", 2},   {"march", 3},     {"mar", 3},
      {"april", 4},   {"apr", 4},  {"may", 5},      {"june", 6},  {"jun", 6},       {"july", 7},
      {"jul", 7},     {"august", 8}, {"aug", 8},    {"september", 9}, {"sep", 9},   {"sept", 9},
      {"october", 10}, {"oct", 10}, {"november", 11}, {"nov", 11}, {"december", 12}, {"dec", 12},
  };
  // Exact, linear match; Reader has already lowercased the word, so "Aug" and "AUG" both find 8.
  for (const auto& [name, month] : names) {
    if (name == w) return month;
  }
  return std::nullopt;
}

std::optional<absl::Weekday> weekday_from_name(std::string_view w) {
  using absl::Weekday;
  static constexpr std::pair<std::string_view, Weekday> names[] = {
      {"monday", Weekday::monday},       {"mon", Weekday::monday},      {"tuesday", Weekday::tuesday},
      {"tue", Weekday::tuesday},         {"tues", Weekday::tuesday},    {"wednesday", Weekday::wednesday},
      {"wed", Weekday::wednesday},       {"thursday", Weekday::thursday}, {"thu", Weekday::thursday},
      {"thur", Weekday::thursday},       {"thurs", Weekday::thursday},  {"friday", Weekday::friday},
      {"fri", Weekday::friday},          {"saturday", Weekday::saturday}, {"sat", Weekday::saturday},
      {"sunday", Weekday::sunday},       {"sun", Weekday::sunday},
  };
  for (const auto& [name, day] : names) {
    if (name == w) return day;
  }
  return std::nullopt;
}

// A day of the month as written in "3", "03", "3rd", "21st"; a trailing comma is allowed
// ("Aug 3, 2025") and reported so the caller can insist on a year after it.
struct DayWord {
  int day;
  bool comma;
};
std::optional<DayWord> day_word(std::string_view w) {
  bool comma = false;
  // The comma comes off before the ordinal suffix, so "3rd," reads as day 3 with a comma.
  if (w.ends_with(',')) {
    comma = true;
    w.remove_suffix(1);
  }
  for (std::string_view suffix : {"st", "nd", "rd", "th"}) {
    // Requiring more than two characters stops a bare "st" or "th" from being stripped to nothing;
    // "21st" becomes "21", "1st" becomes "1".
    if (w.size() > 2 && w.ends_with(suffix)) {
      w.remove_suffix(2);
      break;
    }
  }
  // Only the digit count is checked here: "45" passes and is refused later by `checked_date`, so
  // the message can name the whole date.
  if (w.empty() || w.size() > 2 || !all_digits(w)) return std::nullopt;
  // Cannot be empty: `w` holds one or two digits at this point.
  return DayWord{*small_number(w), comma};
}

// Only four digits make a year, so "aug 3 25" leaves "25" unread and it is refused as an
// unexpected word.
bool is_year_word(std::string_view w) { return w.size() == 4 && all_digits(w); }

// Quotes the words as written, e.g. "no such date: '31 April 2025'", since `make_date` rejects
// days past the month's end.
Date checked_date(int64_t year, int month, int day, std::string_view written) {
  auto date = make_date(year, month, day);
  if (!date) refuse(fmt::format("no such date: '{}'", written));
  return *date;
}

enum class Unit { Second, Minute, Hour, Day, Week };

std::optional<Unit> unit_from_name(std::string_view w) {
  static constexpr std::pair<std::string_view, Unit> names[] = {
      {"second", Unit::Second}, {"seconds", Unit::Second}, {"sec", Unit::Second},  {"secs", Unit::Second},
      {"minute", Unit::Minute}, {"minutes", Unit::Minute}, {"min", Unit::Minute},  {"mins", Unit::Minute},
      {"hour", Unit::Hour},     {"hours", Unit::Hour},     {"hr", Unit::Hour},     {"hrs", Unit::Hour},
      {"day", Unit::Day},       {"days", Unit::Day},       {"week", Unit::Week},   {"weeks", Unit::Week},
  };
  for (const auto& [name, unit] : names) {
    if (name == w) return unit;
  }
  return std::nullopt;
}

// These are known only so `read_step` can refuse "3 months ago" with a hint instead of dropping
// through to "unknown date or time".
bool is_calendar_unit(std::string_view w) {
  return w == "month" || w == "months" || w == "year" || w == "years" || w == "fortnight" ||
         w == "fortnights";
}

std::optional<int64_t> count_from_word(std::string_view w) {
  // The loop starts at 1, so the word "zero" is not a count, while the digit "0" is, giving a step
  // of nothing.
  static constexpr std::array<std::string_view, 13> words{"zero", "one", "two",   "three", "four",
                                                          "five", "six", "seven", "eight", "nine",
                                                          "ten",  "eleven", "twelve"};
  // Lets "an hour ago" and "a week from now" count as one.
  if (w == "a" || w == "an") return 1;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == w) return static_cast<int64_t>(i);
  }
  if (!all_digits(w)) return std::nullopt;
  // Counts of seven digits and more are refused: no one means a million hours, and the
  // bound keeps every step far inside the range of dates and durations.
  if (w.size() > 6) refuse(fmt::format("'{}' is too large a count", w));
  return *small_number(w);
}

struct Step {
  int64_t count;  // signed: negative goes back
  Unit unit;
  // Days and weeks change the calendar date and keep the wall-clock time, so `read_date` takes
  // them; seconds, minutes and hours shift the exact instant through `exact_step`.
  bool moves_date() const { return unit == Unit::Day || unit == Unit::Week; }
};

struct TimeOfDay {
  int hour;
  int minute;
  int second;
};

// The words of a phrase with a cursor; every reader either consumes what it recognises
// or leaves the cursor where it was. Words are matched lowercased and quoted in messages
// as they were written.
class Reader {
 public:
  // `base_` is kept by reference, so the instant passed in must outlive the Reader; `parse` builds
  // and uses the Reader within one call.
  Reader(std::vector<std::string> written, const ZonedInstant& base, Dialect dialect)
      : written_(std::move(written)), base_(base), base_date_(base.local_date()), dialect_(dialect) {
    // `words_` stays index-aligned with `written_`, so any cursor position can be quoted as the
    // user wrote it.
    for (const auto& w : written_) words_.push_back(ascii_lower(w));
  }

  // The order of attempts sets precedence: a clock step alone, then a date first ("tomorrow at
  // 9am"), then a time first ("9am tomorrow"); anything else is refused.
  ZonedInstant phrase() {
    if (words_.empty()) refuse("no date or time given");
    // "now" alone returns the base unchanged, sub-second part included.
    if (words_.size() == 1 && words_[0] == "now") return base_;

    const std::size_t start = pos_;
    // A step of seconds, minutes or hours must be the whole phrase. A refusal from `read_step` (a
    // calendar unit, a count too large, a missing direction) ends parsing here.
    if (auto step = read_step(); step && !step->moves_date()) {
      expect_end();
      return exact_step(*step);
    }
    // A day or week step is dropped and the cursor rewound, so `read_date` reads "2 days ago"
    // again as a date.
    pos_ = start;

    const bool on = accept("on");
    if (auto date = read_date()) {
      // "at" is optional between a date and a time ("tomorrow 9am" also works), but when given it
      // must be followed by a time.
      const bool at = accept("at");
      const auto time = read_time();
      if (at && !time) refuse(expected_after("a time of day", "at"));
      expect_end();
      return resolve(*date, time);
    }
    // A consumed "on" with no date after it is refused rather than rewound, so "on 9am" does not
    // fall through to the time reading.
    if (on) refuse(expected_after("a date", "on"));

    const bool at = accept("at");
    if (auto time = read_time()) {
      std::optional<Date> date;
      const bool on_date = accept("on");
      if (!at_end()) date = read_date();
      if (on_date && !date) refuse(expected_after("a date", "on"));
      expect_end();
      // A time with no date falls on the base's local date: "9am" is today at 09:00 even if that
      // is already past.
      return resolve(date.value_or(base_date_), time);
    }
    if (at) refuse(expected_after("a time of day", "at"));
    // The cursor is back on the first word here, since every path that consumed a leading "on" or
    // "at" has already refused.
    refuse_unknown();
  }

 private:
  bool at_end() const { return pos_ >= words_.size(); }
  // Returns null past the end, so callers can look ahead without bounds checks of their own.
  const std::string* peek(std::size_t ahead = 0) const {
    return pos_ + ahead < words_.size() ? &words_[pos_ + ahead] : nullptr;
  }
  bool accept(std::string_view w) {
    if (!at_end() && words_[pos_] == w) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::string expected_after(std::string_view what, std::string_view after) const {
    if (at_end()) return fmt::format("expected {} after '{}'", what, after);
    // Quotes the word at the cursor, so callers move the cursor past the keyword before calling.
    return fmt::format("expected {} after '{}', found '{}'", what, after, shown(1));
  }

  // `count` words from the cursor on, as written.
  std::string shown(std::size_t count) const {
    std::string out;
    for (std::size_t i = pos_; i < pos_ + count && i < written_.size(); ++i) {
      if (!out.empty()) out += ' ';
      out += written_[i];
    }
    return out;
  }

  void expect_end() const {
    if (!at_end()) refuse(fmt::format("unexpected '{}'", shown(1)));
  }

  // Says why the phrase cannot be read, with a hint for the forms that would need a guess.
  [[noreturn]] void refuse_unknown() const {
    const std::string& w = words_[pos_];
    // A bare number such as "9" could be an hour or a day, so the refusal suggests both spellings:
    // "write a time as 9:00 or 2pm".
    if (all_digits(w)) {
      refuse(fmt::format("'{}' is ambiguous: write a time as {}:00 or 2pm, or a date in full", w, w));
    }
    // Exactly one dot with digits on both sides, as in "9.30"; "3.8.2025" never gets here because
    // `numeric_date` reads it first.
    const auto dot = w.find('.');
    if (dot != std::string::npos && w.find('.', dot + 1) == std::string::npos &&
        all_digits(w.substr(0, dot)) && all_digits(w.substr(dot + 1))) {
      refuse(fmt::format("'{}' is ambiguous: write a time with a colon (9:30) or a date with its year "
                         "(3.8.2025)",
                         w));
    }
    refuse(fmt::format("unknown date or time '{}'", shown(1)));
  }

  // count unit "ago" | "in" count unit | count unit "from now"
  std::optional<Step> read_step() {
    // Every non-match below restores this, so `phrase` and `read_date` can try other readings from
    // the same word.
    const std::size_t start = pos_;
    const bool in = accept("in");
    const std::string* count_word = peek();
    const std::string* unit_word = peek(1);
    if (!count_word || !unit_word) {
      pos_ = start;
      return std::nullopt;
    }
    // Checked before the unit lookup, so "3 months ago" is refused with a hint instead of being
    // left unread.
    if (is_calendar_unit(*unit_word) && count_from_word(*count_word)) {
      refuse("steps of months or years are not supported: name the date instead");
    }
    // The unit is tested before the count, so a count too large for `count_from_word` is refused
    // only when a real unit follows it; "1234567 apples" simply fails to match.
    const auto unit = unit_from_name(*unit_word);
    if (!unit) {
      pos_ = start;
      return std::nullopt;
    }
    const auto count = count_from_word(*count_word);
    if (!count) {
      pos_ = start;
      return std::nullopt;
    }
    // Taken before the cursor moves, so the refusal below quotes the count and unit, e.g. "'3
    // hours' needs 'ago'...".
    const std::string written = shown(2);
    pos_ += 2;
    // With a leading "in" the count stays positive and no direction word is looked for; a
    // following "ago" is left for `expect_end` to refuse.
    if (in) return Step{*count, *unit};
    if (accept("ago")) return Step{-*count, *unit};
    if (peek() && *peek() == "from" && peek(1) && *peek(1) == "now") {
      pos_ += 2;
      return Step{*count, *unit};
    }
    // A count and unit with no direction is refused, not rewound: it cannot be read any other way.
    refuse(fmt::format("'{}' needs 'ago' or 'from now' after it, or 'in' before it", written));
  }

  // Adds elapsed time to the absolute instant, so "in 2 hours" across a clock change is two real
  // hours later. Day and week steps never reach here, and a second step keeps the one-second
  // default.
  ZonedInstant exact_step(const Step& step) const {
    absl::Duration unit = absl::Seconds(1);
    if (step.unit == Unit::Minute) unit = absl::Minutes(1);
    if (step.unit == Unit::Hour) unit = absl::Hours(1);
    // Example: a step of -3 hours from 14:00 gives 11:00 in the same zone; counts of at most six
    // digits keep the product far from overflow.
    return ZonedInstant(base_.time() + step.count * unit, base_.zone());
  }

  // Tries fixed words, then weekdays, then day and week steps, then numeric forms, then month-name
  // forms; the order matters because "3 days ago" and "3 aug" both start with a number.
  std::optional<Date> read_date() {
    const std::string* w = peek();
    if (!w) return std::nullopt;
    if (*w == "today" || *w == "tomorrow" || *w == "yesterday") {
      ++pos_;
      if (*w == "today") return base_date_;
      return *w == "tomorrow" ? base_date_ + 1 : base_date_ - 1;
    }
    if (*w == "this" || *w == "next" || *w == "last") {
      const std::string which = *w;
      // Taken before the cursor moves, so a refusal quotes "next" as the user wrote it.
      const std::string which_written = shown(1);
      ++pos_;
      const std::string* day_name = peek();
      const auto day = day_name ? weekday_from_name(*day_name) : std::nullopt;
      if (!day) refuse(expected_after("a weekday", which_written));
      ++pos_;
      // absl's NextWeekday and PrevWeekday return a day strictly after or before, so on a Friday
      // "next friday" is seven days on and "last friday" seven days back.
      if (which == "next") return absl::NextWeekday(base_date_, *day);
      if (which == "last") return absl::PrevWeekday(base_date_, *day);
      // "this friday", like a bare "friday", is today when today is a Friday, else the coming one.
      return this_weekday(*day);
    }
    if (auto day = weekday_from_name(*w)) {
      ++pos_;
      return this_weekday(*day);
    }
    if (auto step = read_step()) {
      if (!step->moves_date()) {
        // Reached when a clock step follows a time or "on", as in "9am in 3 hours".
        refuse("a step of hours, minutes or seconds cannot be combined with a date or a time of day");
      }
      // Example: "2 weeks ago" gives a count of -2 and moves the base date back 14 days; the time
      // of day is set later by `resolve`.
      return base_date_ + step->count * (step->unit == Unit::Week ? 7 : 1);
    }
    if (auto date = numeric_date(*w, shown(1))) {
      ++pos_;
      return date;
    }
    if (auto month = month_from_name(*w)) {
      // month D [[,] YYYY]
      const std::string* dw = peek(1);
      const auto day = dw ? day_word(*dw) : std::nullopt;
      if (!day) {
        const std::string month_word = shown(1);
        // Moves past the month first, so `expected_after` quotes the word that follows it.
        ++pos_;
        refuse(expected_after("a day of the month", month_word));
      }
      const std::string written = shown(2);
      pos_ += 2;
      return with_optional_year(*month, day->day, day->comma, written);
    }
    // A day carrying a comma is not read here; a day with no month after it returns with the
    // cursor unmoved, so a bare "3" reaches `refuse_unknown` and its hint.
    if (auto day = day_word(*w); day && !day->comma) {
      // D [of] month [YYYY]
      std::size_t ahead = 1;
      if (peek(1) && *peek(1) == "of") ahead = 2;
      const std::string* mw = peek(ahead);
      const auto month = mw ? month_from_name(*mw) : std::nullopt;
      if (!month) return std::nullopt;
      const std::string written = shown(ahead + 1);
      pos_ += ahead + 1;
      return with_optional_year(*month, day->day, false, written);
    }
    return std::nullopt;
  }

  Date with_optional_year(int month, int day, bool comma, const std::string& written) {
    // A following four-digit word is always taken as the year: "3 aug 2025" reads 3 August 2025.
    if (const std::string* yw = peek(); yw && is_year_word(*yw)) {
      const std::string with_year = written + " " + shown(1);
      ++pos_;
      return checked_date(*small_number(*yw), month, day, with_year);
    }
    if (comma) refuse(fmt::format("expected a year after '{}'", written));
    // Without a year the base's year is used, not the nearest such day: "dec 25" read in January
    // names December of the same year.
    return checked_date(base_date_.year(), month, day, written);
  }

  Date this_weekday(absl::Weekday day) const {
    return absl::GetWeekday(base_date_) == day ? base_date_ : absl::NextWeekday(base_date_, day);
  }

  // Year first: YYYY-MM-DD (also with "/" or "."). Otherwise day first in the British
  // dialect (month first in the American one): D/M/YYYY, D-M-YYYY, D.M.YYYY, or D/M in
  // the base's year. A D.M without a year is left alone: 9.30 may well be a time.
  std::optional<Date> numeric_date(const std::string& w, const std::string& written) const {
    // Later separators in the check order win, so a word holding both "-" and "/" splits on "/",
    // leaves "-" inside a part and fails the digit check: mixed separators are never read.
    char sep = 0;
    for (char c : {'-', '/', '.'}) {
      if (w.find(c) != std::string::npos) sep = c;
    }
    if (sep == 0) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = w;
    while (true) {
      const auto at = rest.find(sep);
      parts.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
    for (auto part : parts) {
      if (!all_digits(part)) return std::nullopt;
    }
    // Four digits first means year, month, day; a month or day of more than two digits, as in
    // "2025-008-03", is refused.
    if (parts.size() == 3 && parts[0].size() == 4) {
      if (parts[1].size() > 2 || parts[2].size() > 2) refuse(fmt::format("no such date: '{}'", written));
      return checked_date(*small_number(parts[0]), *small_number(parts[1]), *small_number(parts[2]),
                          written);
    }
    // Only "/" allows dropping the year: "3/8" reads as a date, while "3.8" and "3-8" are left for
    // other readings.
    const bool year_optional = sep == '/';
    if (parts.size() != 3 && !(year_optional && parts.size() == 2)) return std::nullopt;
    if (parts[0].size() > 2 || parts[1].size() > 2) refuse(fmt::format("no such date: '{}'", written));
    int64_t year = base_date_.year();
    if (parts.size() == 3) {
      // "3/8/25" is refused rather than guessed as 1925 or 2025.
      if (parts[2].size() != 4) {
        refuse(fmt::format("'{}' does not have a four-digit year: write the year in full", written));
      }
      year = *small_number(parts[2]);
    }
    int day = *small_number(parts[0]);
    int month = *small_number(parts[1]);
    // Example: "3/8/2025" is 3 August in the British dialect; with the swap in the American one it
    // is 8 March.
    if (dialect_ == Dialect::American) std::swap(day, month);
    return checked_date(year, month, day, written);
  }

  std::optional<TimeOfDay> read_time() {
    const std::string* w = peek();
    if (!w) return std::nullopt;
    if (*w == "noon" || *w == "midday") {
      ++pos_;
      return TimeOfDay{12, 0, 0};
    }
    if (*w == "midnight") {
      ++pos_;
      return TimeOfDay{0, 0, 0};
    }
    std::string_view clock = *w;
    std::string_view marker;
    // A marker is stripped only when something precedes it, so a lone "pm" stays a word and fails
    // the digit check.
    for (std::string_view m : {"am", "pm"}) {
      if (clock.size() > 2 && clock.ends_with(m)) {
        marker = m;
        clock.remove_suffix(2);
        break;
      }
    }
    // H:MM or H:MM:SS, or a bare hour when an am/pm marker goes with it.
    std::vector<std::string_view> parts;
    std::string_view rest = clock;
    while (true) {
      const auto at = rest.find(':');
      parts.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
    // More than three colon-separated parts is not a time.
    if (parts.size() > 3) return std::nullopt;
    for (auto part : parts) {
      // An empty part, as in "9:" or ":30", fails here and the word is left unread.
      if (!all_digits(part)) return std::nullopt;
    }
    std::size_t used = 1;
    if (marker.empty()) {
      // A marker given as its own word, as in "9 pm", consumes two words.
      if (const std::string* next = peek(1); next && (*next == "am" || *next == "pm")) {
        marker = *next;
        used = 2;
      } else if (parts.size() == 1) {
        // A bare number without a marker is not a time, leaving it for `refuse_unknown` to
        // explain.
        return std::nullopt;  // a bare number
      }
    }
    // Hours take one or two digits, minutes and seconds exactly two; when that fails the hour
    // becomes -1, so "9:5" is refused by the range checks below instead of being dropped.
    const bool digits_ok = parts[0].size() <= 2 && (parts.size() < 2 || parts[1].size() == 2) &&
                           (parts.size() < 3 || parts[2].size() == 2);
    int hour = digits_ok ? *small_number(parts[0]) : -1;
    const int minute = parts.size() >= 2 && digits_ok ? *small_number(parts[1]) : 0;
    const int second = parts.size() >= 3 && digits_ok ? *small_number(parts[2]) : 0;
    const std::string written = shown(used);
    if (!marker.empty()) {
      if (hour < 1 || hour > 12) refuse(fmt::format("no such time of day: '{}'", written));
      // Twelve-hour conversion: 12am becomes 0, 12pm stays 12, 9pm becomes 21; with a marker,
      // hours 0 and 13 are refused.
      if (hour == 12) hour = 0;
      if (marker == "pm") hour += 12;
    }
    if (hour < 0 || hour > 23 || minute > 59 || second > 59) {
      refuse(fmt::format("no such time of day: '{}'", written));
    }
    // The cursor moves only after every check has passed, and refusals quote the `used` words,
    // marker included.
    pos_ += used;
    return TimeOfDay{hour, minute, second};
  }

  // The instant of `date` at `time` in the base's zone; without a time, at the base's
  // wall-clock time of day (see the header for how clock changes are met).
  ZonedInstant resolve(const Date& date, const std::optional<TimeOfDay>& time) const {
    const Zone& zone = base_.zone();
    if (time) {
      const absl::CivilSecond local(date.year(), date.month(), date.day(), time->hour, time->minute,
                                    time->second);
      const auto info = zone.tz().At(local);
      // An explicit time that a clock change skips or repeats, such as 02:30 on a spring-forward
      // night, is refused rather than guessed.
      if (info.kind == absl::TimeZone::TimeInfo::SKIPPED) {
        refuse(fmt::format("{} does not exist in {}: the clock change skips it", format_civil_second(local),
                           zone.name()));
      }
      if (info.kind == absl::TimeZone::TimeInfo::REPEATED) {
        refuse(fmt::format("{} is ambiguous in {}: the clock change repeats it", format_civil_second(local),
                           zone.name()));
      }
      return ZonedInstant(info.pre, zone);
    }
    // Without a time the base's wall-clock time is carried onto the new date, so "tomorrow" from
    // 14:05 is 14:05 tomorrow.
    const absl::CivilSecond base_local = base_.local();
    const absl::CivilSecond local(date.year(), date.month(), date.day(), base_local.hour(),
                                  base_local.minute(), base_local.second());
    const auto info = zone.tz().At(local);
    absl::Time t;
    switch (info.kind) {
      case absl::TimeZone::TimeInfo::UNIQUE:
      case absl::TimeZone::TimeInfo::REPEATED:  // pre is the earlier reading
        // The sub-second part is carried too, so "tomorrow" from a base with milliseconds keeps
        // them.
        t = info.pre + absl::Nanoseconds(base_.subsecond_nanos());
        break;
      case absl::TimeZone::TimeInfo::SKIPPED:
        // A skipped wall-clock time lands on the instant of the change: from a 02:30 base, a day
        // whose clock jumps from 02:00 to 03:00 gives that jump's instant.
        t = info.trans;
        break;
    }
    const ZonedInstant result(t, zone);
    // The landing instant must still fall on the asked date; otherwise the date has no such time
    // and is refused.
    if (result.local_date() != date) {
      refuse(fmt::format("{} has no time {:02}:{:02}:{:02} in {}", format_date(date), base_local.hour(),
                         base_local.minute(), base_local.second(), zone.name()));
    }
    return result;
  }

  // The words as the user wrote them, used only for quoting in messages.
  std::vector<std::string> written_;
  // The same words lowercased, used for every match; the cursor indexes both vectors.
  std::vector<std::string> words_;
  std::size_t pos_ = 0;
  const ZonedInstant& base_;
  // The base's local date, taken once in the constructor; every relative date counts from it.
  Date base_date_;
  Dialect dialect_;
};

}  // namespace

std::expected<ZonedInstant, std::string> parse(std::string_view text, const ZonedInstant& base,
                                               Dialect dialect) {
  try {
    // A Reader is built per call, so the cursor and all parse state start fresh each time.
    Reader reader(split_words(text), base, dialect);
    return reader.phrase();
  } catch (const Refusal& refusal) {
    return std::unexpected(refusal.message);
  }
}

}  // namespace natural_date

std::string DateParseError::message() const {
  // An invalid-date error reports the text as it stands; any other kind is prefixed with the
  // parser's name.
  if (kind_ == Kind::InvalidDate) return fmt::format("Invalid date string: {}", detail_);
  return fmt::format("{} parse error: {}", natural_date::PARSER_NAME, detail_);
}

std::expected<Date, DateParseError> parse_natural_date(std::optional<std::string_view> text,
                                                       const Date& today, const Zone& zone) {
  // Missing, blank and "today" (in any case, trimmed) all give `today` before any zone work, so
  // they succeed even when midnight cannot be resolved.
  if (!text || trim(*text).empty()) return today;
  if (ascii_lower(trim(*text)) == "today") return today;
  // Relative phrases count from the start of today, which must be one definite instant.
  const auto midnight = resolve_unique(zone.tz(), absl::CivilSecond(today));
  if (!midnight) {
    return std::unexpected(DateParseError::invalid_date(
        fmt::format("Could not convert date {} to timezone {}", format_date(today), zone.name())));
  }
  // From a midnight base, date-only phrases land at 00:00, and British dialect reads "3/8" as 3
  // August.
  auto parsed = natural_date::parse(*text, ZonedInstant(*midnight, zone), natural_date::Dialect::British);
  if (!parsed) return std::unexpected(DateParseError::parser_failure(std::move(parsed).error()));
  // Only the local date is kept, so "in 3 hours" counted from midnight gives today.
  return parsed->local_date();
}

std::expected<ZonedInstant, DateParseError> parse_natural_datetime(
    std::optional<std::string_view> text, const Date& today, const ZonedInstant& now) {
  // Missing, blank and "now" (trimmed, any case) give `now` as it is.
  if (!text || trim(*text).empty()) return now;
  if (ascii_lower(trim(*text)) == "now") return now;
  auto parsed = natural_date::parse(*text, now, natural_date::Dialect::British);
  if (!parsed) return std::unexpected(DateParseError::parser_failure(std::move(parsed).error()));
  const Date date = parsed->local_date();
  // The result's local date in `now`'s zone must equal `today`: "9am" passes, while "yesterday" or
  // "in 30 hours" are refused.
  if (date != today) {
    return std::unexpected(DateParseError::invalid_date(fmt::format(
        "Parsed time '{}' resulted in date {} but expected {}. The --since flag only accepts times on "
        "today's date.",
        *text, format_date(date), format_date(today))));
  }
  return *std::move(parsed);
}

}  // namespace lumo
