#include "lumo/models/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <mutex>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "lumo/time/datetime_reader.hpp"
#include "base/hashes.hpp"
#include "base/unicode.hpp"
#include "formats/toml_reader.hpp"
#include "formats/toml_string.hpp"

namespace lumo {

std::string LogError::message() const {
  switch (kind_) {
    case Kind::NoActiveSession: return "No active session to stop";
    case Kind::SessionNotFound: return fmt::format("Session not found: no open session with id starting '{}'", detail_);
    case Kind::InvalidTime: return fmt::format("Invalid time value: {}", detail_);
    case Kind::AmbiguousDatetime: return fmt::format("Ambiguous datetime during DST transition: {}", detail_);
  }
  return detail_;
}

// ---------------------------------------------------------------------------------------
// Starting and stopping

Log Log::start_session(Session session) const {
  Log next = *this;
  next.timeline.push_back(std::move(session));
  return next;
}

LogResult<Log> Log::stop_session(std::string_view id_prefix, const ZonedInstant& end) const {
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    const Session& s = timeline[i];
    if (!s.is_active()) continue;
    if (s.effective_id().starts_with(id_prefix)) {
      Log next = *this;
      next.timeline[i].end = end;
      return next;
    }
  }
  return std::unexpected(LogError::session_not_found(std::string(id_prefix)));
}

LogResult<Log> Log::stop_all_active_sessions(const ZonedInstant& end) const {
  const bool any_active = std::ranges::any_of(timeline, [](const Session& s) { return s.is_active(); });
  if (!any_active) return std::unexpected(LogError::no_active_session());
  Log next = *this;
  for (Session& s : next.timeline) {
    if (s.is_active()) s.end = end;
  }
  return next;
}

std::vector<Session> Log::active_sessions() const {
  std::vector<Session> out;
  for (const Session& s : timeline) {
    if (s.is_active()) out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The day's figures

std::vector<std::pair<std::size_t, std::size_t>> Log::session_overlap_indices() const {
  // An active session ends never.
  auto ends_after = [](const Session& s, absl::Time t) { return !s.end || t < s.end->time(); };
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < timeline.size(); ++i) {
    for (std::size_t j = i + 1; j < timeline.size(); ++j) {
      const Session& a = timeline[i];
      const Session& b = timeline[j];
      if (ends_after(a, b.start.time()) && ends_after(b, a.start.time())) pairs.emplace_back(i, j);
    }
  }
  return pairs;
}

std::vector<std::pair<Session, Session>> Log::session_overlaps() const {
  std::vector<std::pair<Session, Session>> out;
  for (auto [i, j] : session_overlap_indices()) out.emplace_back(timeline[i], timeline[j]);
  return out;
}

LogResult<absl::Duration> Log::total_recorded_time() const {
  const absl::Time now = absl::Now();
  return total_recorded_time_at(now, Date(absl::ToCivilDay(now, absl::LocalTimeZone())));
}

LogResult<absl::Duration> Log::total_recorded_time_at(absl::Time now, const Date& local_today) const {
  absl::Duration total = absl::ZeroDuration();
  for (const Session& s : timeline) {
    absl::Time end;
    if (s.end) {
      end = s.end->time();
    } else if (date == local_today) {
      end = now;
    } else {
      const absl::CivilSecond last(date.year(), date.month(), date.day(), 23, 59, 59);
      const auto t = resolve_unique(timezone.tz(), last);
      if (!t) {
        return std::unexpected(
            LogError::ambiguous_datetime(fmt::format("{} in {}", format_civil_second(last), timezone.name())));
      }
      end = *t;
    }
    total += end - s.start.time();
  }
  return total;
}

LogSummary Log::summary(const ZonedInstant& now) const {
  LogSummary out;
  const Date now_date = now.local_date();
  double weighted = 0.0;
  double weight = 0.0;
  for (const Session& s : timeline) {
    absl::Time end;
    if (s.end) {
      end = s.end->time();
    } else if (date == now_date) {
      end = now.time();
    } else {
      const auto t = resolve_unique(timezone.tz(), absl::CivilSecond(date.year(), date.month(), date.day(), 23, 59, 0));
      end = t ? *t : now.time();
    }
    const int64_t minutes = absl::ToInt64Seconds(end - s.start.time()) / 60;
    out.total_minutes += minutes;
    out.by_title[s.title.value_or("")] += minutes;
    for (const std::string& tracker : s.trackers) {
      out.by_tracker[tracker] += minutes;
      const std::string source = tracker.substr(0, tracker.find(':'));
      if (!source.empty()) out.by_tracker_source[source] += minutes;
    }
    if (s.reflection_score) {
      weighted += static_cast<double>(*s.reflection_score) * static_cast<double>(minutes);
      weight += static_cast<double>(minutes);
    }
  }
  if (weight > 0.0) out.mean_reflection_score = weighted / weight;
  out.has_concurrent_sessions = !session_overlap_indices().empty();
  return out;
}

std::string Log::calculate_hash(std::string_view text) { return sha256_hex(text); }

// ---------------------------------------------------------------------------------------
// Reading the log file

Result<Log> Log::from_log_file(std::string_view text) {
  // The document is ours alone: the sessions take its texts over instead of copying them.
  toml::table doc = LUMO_TRY(parse_toml(text));

  const toml::node* date_node = doc.get("date");
  if (!date_node || !date_node->is_string()) return fail("Missing 'date' field");
  const Date date = LUMO_TRY(datetime_reader::parse_date(date_node->as_string()->get(), "%Y-%m-%d"));

  const toml::node* zone_node = doc.get("timezone");
  if (!zone_node || !zone_node->is_string()) return fail("Missing 'timezone' field");
  const std::string& zone_name = zone_node->as_string()->get();
  auto zone = Zone::load(zone_name);
  if (!zone) return fail(fmt::format("Invalid timezone '{}': {}", zone_name, zone.error().message()));

  Log log{date, *zone, {}};
  std::string_view key = "session";
  toml::node* sessions = doc.get(key);
  if (!sessions) {
    key = "timeline";
    sessions = doc.get(key);
  }
  if (sessions) {
    // Anything but an array of tables would read as no sessions and be erased by the
    // next write of the day, so it is refused instead.
    toml::array* arr = sessions->as_array();
    if (!arr || !std::ranges::all_of(*arr, [](const toml::node& n) { return n.is_table(); })) {
      return fail(fmt::format("Invalid '{}' field: expected an array of tables", key));
    }
    log.timeline.reserve(arr->size());
    for (toml::node& element : *arr) {
      log.timeline.push_back(LUMO_TRY(Session::from_toml_table(std::move(*element.as_table()), date, *zone)));
    }
  }
  return log;
}

// ---------------------------------------------------------------------------------------
// Writing the log file

namespace {

bool same_offset(const absl::TimeZone::CivilInfo& a, const absl::TimeZone::CivilInfo& b) {
  return a.offset == b.offset && a.is_dst == b.is_dst && std::string_view(a.zone_abbr) == b.zone_abbr;
}

// "HH:mmZ" when the zone's offset at 23:59 differs from the one at 00:00 of the date.
std::string date_format_for(const Date& date, const Zone& zone) {
  const auto& tz = zone.tz();
  const auto first = resolve_unique(tz, absl::CivilSecond(date.year(), date.month(), date.day(), 0, 0, 0));
  const auto last = resolve_unique(tz, absl::CivilSecond(date.year(), date.month(), date.day(), 23, 59, 0));
  if (!first || !last) return "HH:mm";
  return same_offset(tz.At(*first), tz.At(*last)) ? "HH:mm" : "HH:mmZ";
}

// The largest offset the reader takes ("+23:59").
constexpr int64_t MAX_READER_OFFSET_MINUTES = 23 * 60 + 59;

// "HH:MM+hhmm": the wall clock of `t` at a fixed offset, with that offset.
std::string text_at_offset(absl::Time t, int64_t offset_minutes) {
  return absl::FormatTime("%H:%M%z", t, absl::FixedTimeZone(static_cast<int>(offset_minutes * 60)));
}

// The offset (in minutes) that writes `t` on the log's date, so that the reader, which
// puts every time on that date, reads back the same minute; none when no offset within
// the reader's range can (the time is more than a day away). Among the offsets that can,
// the log zone's own offsets of that day come first (00:34 BST on the morning after is
// "23:34+0000", in the offset the day began with), then the one nearest the zone's
// offset at that instant.
std::optional<int64_t> placing_offset(absl::Time t, const Date& date, const Zone& zone) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  // Seconds from the log's date's midnight, read at offset zero, to `t`.
  const int64_t since = absl::ToCivilSecond(t, utc) - absl::CivilSecond(date.year(), date.month(), date.day());
  auto floor_div = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  // The wall clock at offset o falls on the date when 0 <= since + 60 o < 86400.
  const int64_t lowest = std::max(-MAX_READER_OFFSET_MINUTES, -floor_div(since, 60));
  const int64_t highest = std::min(MAX_READER_OFFSET_MINUTES, floor_div(86399 - since, 60));
  if (lowest > highest) return std::nullopt;
  auto minutes_at = [&](absl::Time when) { return floor_div(zone.tz().At(when).offset, 60); };
  const int64_t own = minutes_at(t);
  std::optional<int64_t> best;
  for (const int hour : {0, 23}) {
    const absl::CivilSecond edge(date.year(), date.month(), date.day(), hour, hour == 0 ? 0 : 59, 0);
    const int64_t offset = minutes_at(absl::FromCivil(edge, zone.tz()));
    if (offset < lowest || offset > highest) continue;
    if (!best || std::abs(offset - own) < std::abs(*best - own)) best = offset;
  }
  if (best) return best;
  return std::clamp(own, lowest, highest);
}

// "HH:MM", or "HH:MM+hhmm" with the offset, of a reading: what absl::FormatTime gives for
// "%H:%M" and "%H:%M%z", written straight (every session time of every write goes
// through here).
std::string clock_text(absl::Time t, const absl::TimeZone::CivilInfo& info, bool with_offset) {
  if (t == absl::InfiniteFuture() || t == absl::InfinitePast()) {
    return absl::FormatTime(with_offset ? "%H:%M%z" : "%H:%M", t, absl::UTCTimeZone());
  }
  auto two_digits = [](char* at, int64_t v) {
    at[0] = static_cast<char>('0' + (v / 10) % 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  char text[10] = {};
  two_digits(text, info.cs.hour());
  text[2] = ':';
  two_digits(text + 3, info.cs.minute());
  if (!with_offset) return std::string(text, 5);
  // The offset in whole minutes toward zero; a zero reading is always "+0000".
  int offset = info.offset;
  char sign = '+';
  if (offset < 0) {
    offset = -offset;
    sign = '-';
  }
  const int minutes = (offset / 60) % 60;
  const int hours = offset / 3600;
  if (hours == 0 && minutes == 0) sign = '+';
  text[5] = sign;
  two_digits(text + 6, hours);
  two_digits(text + 8, minutes);
  return std::string(text, 10);
}

}  // namespace

std::string log_time_text(const ZonedInstant& t, const Date& date, const Zone& zone, std::string_view date_format) {
  // The reading of its own zone, when that falls on the log's date, or when no offset
  // can put the time there (a time more than a day away, which reads back on the log's
  // date and stays there from then on). A time held in another zone than the log's
  // carries its offset, so that reading it back gives the same moment; so does a reading
  // that the reader could not place on the log's date without one (an hour that a clock
  // change repeats or skips on a day whose date format is still "HH:mm").
  const absl::TimeZone::CivilInfo info = t.zone().tz().At(t.time());
  auto own_reading = [&] {
    if (t.zone() != zone) return clock_text(t.time(), info, true);
    const absl::CivilSecond on_log_date(date.year(), date.month(), date.day(), info.cs.hour(), info.cs.minute(), 0);
    const bool placeable = resolve_unique(zone.tz(), on_log_date).has_value();
    return clock_text(t.time(), info, !placeable || date_format == "HH:mmZ");
  };
  // A zone whose offset is not whole minutes (local mean time before standard time) has
  // no reading the reader gives back as the same minute: it takes a whole-minute offset.
  const bool whole_minutes = info.offset % 60 == 0;
  if (Date(info.cs) == date && whole_minutes) return own_reading();
  // Elsewhere the reader would move it by a day: written at an offset that puts it on
  // the log's date, it reads back as the same instant.
  if (const auto offset = placing_offset(t.time(), date, zone)) return text_at_offset(t.time(), *offset);
  return own_reading();
}

namespace {

// Whether the file of a log of `date` in `zone`, whose date format is `date_format`, holds
// `t`. Decided by writing the time and reading the text back, so that it can never
// disagree with what the writer and the reader do.
bool file_holds(const ZonedInstant& t, const Date& date, const Zone& zone, std::string_view date_format) {
  if (t.time() == absl::InfiniteFuture() || t.time() == absl::InfinitePast()) return false;
  const auto back = Session::parse_time_from_toml(log_time_text(t, date, zone, date_format), date, zone);
  // Minutes counted from the epoch: every offset the file writes is whole minutes, so this
  // is the minute of any reading of `t` at such an offset.
  return back && back->time() == absl::UnixEpoch() + absl::Floor(t.time() - absl::UnixEpoch(), absl::Minutes(1));
}

}  // namespace

bool Log::holds(const ZonedInstant& t) const { return file_holds(t, date, timezone, date_format_for(date, timezone)); }

std::optional<Log::UnheldTime> Log::first_unheld_time() const {
  const std::string date_format = date_format_for(date, timezone);
  for (const Session& s : timeline) {
    for (const ZonedInstant* t : {&s.start, s.end ? &*s.end : nullptr}) {
      if (t && !file_holds(*t, date, timezone, date_format)) return UnheldTime{s.effective_id(), *t};
    }
  }
  return std::nullopt;
}

namespace {

std::string unit(int64_t n, std::string_view singular) {
  return fmt::format("{} {}{}", n, singular, n == 1 ? "" : "s");
}

// The log file's text, written line by line: every "key = value" line has its key
// padded to the longest key of the file, so the equals signs stand in one column.
class LogFileWriter {
 public:
  explicit LogFileWriter(std::size_t key_width) : width_(key_width) { out_.reserve(4096); }

  // Starts a new line with `text`.
  void line(std::string_view text) {
    if (!out_.empty()) out_.push_back('\n');
    out_.append(text);
  }
  // Starts a new "key = " line.
  void key(std::string_view key) {
    line(key);
    out_.append(width_ - key.size(), ' ');
    out_.append(" = ");
  }
  void append(std::string_view text) { out_.append(text); }
  void text(std::string_view value) { append_toml_basic_string(out_, value); }

  // Display names live in comments, which end at the line break: a control character
  // there could start a new line of the file, so each one becomes a blank.
  void comment(std::string_view name) {
    const std::size_t from = out_.size();
    out_.append(name);
    for (std::size_t i = from; i < out_.size(); ++i) {
      const auto u = static_cast<unsigned char>(out_[i]);
      if (u < 0x20 || u == 0x7F) out_[i] = ' ';
    }
  }
  // A comment that ends a "key = value" line: white space at the end of the line is
  // dropped, as for every value of such a line.
  void end_comment(std::string_view name) {
    out_.append(" # ");
    const std::size_t line_start = out_.rfind('\n') + 1;
    comment(name);
    const std::string_view whole(out_.data() + line_start, out_.size() - line_start);
    out_.resize(line_start + trim(whole).size());
  }

  std::string take() { return std::move(out_); }

 private:
  std::size_t width_;
  std::string out_;
};

// The longest key of the file: "timezone" is always there; only the reflection keys of
// a session are longer.
std::size_t key_width(const std::vector<Session>& timeline) {
  std::size_t width = std::string_view("timezone").size();
  for (const Session& s : timeline) {
    if (s.reflection_score) return std::string_view("reflection_score").size();
    if (s.reflection && !s.reflection->empty()) width = std::string_view("reflection").size();
  }
  return width;
}

}  // namespace

std::string format_log_duration(absl::Duration duration) {
  int64_t total = absl::ToInt64Seconds(duration);
  std::string sign;
  if (total < 0) {
    sign = "-";
    total = -total;
  }
  const int64_t hours = total / 3600;
  const int64_t rest = total % 3600;
  const int64_t minutes = rest / 60;
  const int64_t seconds = rest % 60;
  std::string text;
  if (total >= 3600) {
    if (rest >= 60 && seconds > 0) {
      text = fmt::format("{}, {} and {}", unit(hours, "hour"), unit(minutes, "minute"), unit(seconds, "second"));
    } else if (rest >= 60) {
      text = fmt::format("{} and {}", unit(hours, "hour"), unit(minutes, "minute"));
    } else if (seconds > 0) {
      text = fmt::format("{} and {}", unit(hours, "hour"), unit(seconds, "second"));
    } else {
      text = unit(hours, "hour");
    }
  } else if (rest >= 60) {
    text = seconds > 0 ? fmt::format("{} and {}", unit(minutes, "minute"), unit(seconds, "second"))
                       : unit(minutes, "minute");
  } else {
    text = unit(seconds, "second");
  }
  return sign + text;
}

std::string Log::format_datetime_for_log(const ZonedInstant& instant, std::string_view date_format) {
  return clock_text(instant.time(), instant.zone().tz().At(instant.time()), date_format == "HH:mmZ");
}

std::string Log::to_log_file(const TrackerNames& trackers) const {
  const std::string date_format = date_format_for(date, timezone);
  LogFileWriter w(key_width(timeline));

  w.line("# This is a Lumo-format log file - see ");
  w.append(LOG_FORMAT_URL);
  w.append(" for details.");
  w.line("# It has been generated but can be edited manually.");
  w.line("# Changes to rows starting with '#' will not be saved.");
  w.key("version");
  w.append("\"1.2\"");
  w.key("date");
  w.append("\"");
  w.append(format_date(date));
  w.append("\" # ");
  w.append(weekday_name(date));
  w.key("timezone");
  w.text(timezone.name());
  // Derived values (the date format here, each session's duration below) are written
  // straight as comments: nothing reads them back.
  w.line("# date_format = \"");
  w.append(date_format);
  w.append("\"");

  if (timeline.empty()) {
    w.line("");
    w.line("# Timeline is empty.");
  }

  std::vector<const Session*> sorted;
  sorted.reserve(timeline.size());
  for (const Session& s : timeline) sorted.push_back(&s);
  std::ranges::stable_sort(sorted, [](const Session* a, const Session* b) { return a->start.time() < b->start.time(); });

  for (const Session* s : sorted) {
    w.line("");
    w.line("[[session]]");
    w.key("id");
    if (s->id) {
      w.text(*s->id);
    } else {
      w.text(s->effective_id());
    }
    const std::pair<std::string_view, const OptText*> intent[] = {
        {"title", &s->title}, {"role", &s->role}, {"impact", &s->impact}, {"mode", &s->mode}, {"subject", &s->subject}};
    for (const auto& [key, value] : intent) {
      if (!*value) continue;
      w.key(key);
      w.text(**value);
    }
    if (s->trackers.size() == 1) {
      const std::string& id = s->trackers.front();
      w.key("trackers");
      w.text(id);
      if (auto named = trackers.find(id); named != trackers.end()) w.end_comment(named->second);
    } else if (s->trackers.size() > 1) {
      w.key("trackers");
      w.append("[");
      for (const std::string& id : s->trackers) {
        w.line("   ");
        w.text(id);
        w.append(",");
        if (auto named = trackers.find(id); named != trackers.end()) {
          w.append(" # ");
          w.comment(named->second);
        }
      }
      w.line("]");
    }
    w.key("start");
    w.text(log_time_text(s->start, date, timezone, date_format));
    if (s->end) {
      w.key("end");
      w.text(log_time_text(*s->end, date, timezone, date_format));
      w.line("# duration = \"");
      w.append(format_log_duration(s->end->time() - s->start.time()));
      w.append("\"");
    }
    if (s->note && !s->note->empty()) {
      w.key("note");
      w.text(*s->note);
    }
    if (s->reflection_score) {
      w.key("reflection_score");
      w.append(std::to_string(*s->reflection_score));
    }
    if (s->reflection && !s->reflection->empty()) {
      w.key("reflection");
      w.text(*s->reflection);
    }
  }
  return w.take();
}

}  // namespace lumo
