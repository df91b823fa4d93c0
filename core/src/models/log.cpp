#include "lumo/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <mutex>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "lumo/datetime_reader.hpp"
#include "lumo/text.hpp"
#include "lumo/toml_util.hpp"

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

// Display names live in comments, which end at the line break: a control character
// there could start a new line of the file, so each one becomes a blank.
std::string comment_text(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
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

}  // namespace

std::string log_time_text(const ZonedInstant& t, const Date& date, const Zone& zone, std::string_view date_format) {
  // The reading of its own zone, when that falls on the log's date, or when no offset
  // can put the time there (a time more than a day away, which reads back on the log's
  // date and stays there from then on). A time held in another zone than the log's
  // carries its offset, so that reading it back gives the same moment; so does a reading
  // that the reader could not place on the log's date without one (an hour that a clock
  // change repeats or skips on a day whose date format is still "HH:mm").
  auto own_reading = [&] {
    if (t.zone() != zone) return Log::format_datetime_for_log(t, "HH:mmZ");
    const absl::CivilSecond local = t.local();
    const absl::CivilSecond on_log_date(date.year(), date.month(), date.day(), local.hour(), local.minute(), 0);
    const bool placeable = resolve_unique(zone.tz(), on_log_date).has_value();
    return Log::format_datetime_for_log(t, placeable ? date_format : "HH:mmZ");
  };
  // A zone whose offset is not whole minutes (local mean time before standard time) has
  // no reading the reader gives back as the same minute: it takes a whole-minute offset.
  const bool whole_minutes = t.zone().tz().At(t.time()).offset % 60 == 0;
  if (t.local_date() == date && whole_minutes) return own_reading();
  // Elsewhere the reader would move it by a day: written at an offset that puts it on
  // the log's date, it reads back as the same instant.
  if (const auto offset = placing_offset(t.time(), date, zone)) return text_at_offset(t.time(), *offset);
  return own_reading();
}

namespace {

std::string unit(int64_t n, std::string_view singular) {
  return fmt::format("{} {}{}", n, singular, n == 1 ? "" : "s");
}

// Lines the aligner may rewrite, with the rest left exactly as written.
std::string align_equals(const std::string& text) {
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  std::vector<bool> takes_part(lines.size(), false);
  std::size_t width = 0;
  bool in_tracker_list = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (in_tracker_list) {
      if (line == "]") in_tracker_list = false;
      continue;
    }
    const std::string_view stripped = trim(line);
    if (line.find('=') == std::string_view::npos || stripped.starts_with('#')) continue;
    takes_part[i] = true;
    width = std::max(width, trim(line.substr(0, line.find('='))).size());
    if (line == "trackers = [") in_tracker_list = true;
  }

  std::string out;
  out.reserve(text.size() + lines.size() * 8);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    const std::string_view line = lines[i];
    if (!takes_part[i]) {
      out.append(line);
      continue;
    }
    const std::size_t eq = line.find('=');
    const std::string_view key = trim(line.substr(0, eq));
    out.append(key);
    out.append(width - key.size(), ' ');
    out.append(" = ");
    out.append(trim(line.substr(eq + 1)));
  }
  return out;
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
  const char* pattern = date_format == "HH:mmZ" ? "%H:%M%z" : "%H:%M";
  return absl::FormatTime(pattern, instant.time(), instant.zone().tz());
}

std::string Log::to_log_file(const TrackerNames& trackers) const {
  const std::string date_format = date_format_for(date, timezone);
  auto time_text = [&](const ZonedInstant& t) { return log_time_text(t, date, timezone, date_format); };

  std::vector<std::string> lines = {
      fmt::format("# This is a Lumo-format log file - see {} for details.", LOG_FORMAT_URL),
      "# It has been generated but can be edited manually.",
      "# Changes to rows starting with '#' will not be saved.",
      "version = \"1.2\"",
      fmt::format("date = \"{}\" # {}", format_date(date), weekday_name(date)),
      fmt::format("timezone = {}", toml_basic_string(timezone.name())),
      // Derived values (the date format here, each session's duration below) are
      // written straight as comments: nothing reads them back.
      fmt::format("# date_format = \"{}\"", date_format),
  };

  if (timeline.empty()) {
    lines.emplace_back("");
    lines.emplace_back("# Timeline is empty.");
  }

  std::vector<const Session*> sorted;
  sorted.reserve(timeline.size());
  for (const Session& s : timeline) sorted.push_back(&s);
  std::ranges::stable_sort(sorted, [](const Session* a, const Session* b) { return a->start.time() < b->start.time(); });

  for (const Session* s : sorted) {
    lines.emplace_back("");
    lines.emplace_back("[[session]]");
    lines.push_back(fmt::format("id = {}", toml_basic_string(s->effective_id())));
    const std::pair<const char*, const OptText*> intent[] = {
        {"title", &s->title}, {"role", &s->role}, {"impact", &s->impact}, {"mode", &s->mode}, {"subject", &s->subject}};
    for (const auto& [key, value] : intent) {
      if (*value) lines.push_back(fmt::format("{} = {}", key, toml_basic_string(**value)));
    }
    if (s->trackers.size() == 1) {
      const std::string& id = s->trackers.front();
      auto named = trackers.find(id);
      lines.push_back(named == trackers.end()
                          ? fmt::format("trackers = {}", toml_basic_string(id))
                          : fmt::format("trackers = {} # {}", toml_basic_string(id), comment_text(named->second)));
    } else if (s->trackers.size() > 1) {
      lines.emplace_back("trackers = [");
      for (const std::string& id : s->trackers) {
        auto named = trackers.find(id);
        lines.push_back(named == trackers.end()
                            ? fmt::format("   {},", toml_basic_string(id))
                            : fmt::format("   {}, # {}", toml_basic_string(id), comment_text(named->second)));
      }
      lines.emplace_back("]");
    }
    lines.push_back(fmt::format("start = {}", toml_basic_string(time_text(s->start))));
    if (s->end) {
      lines.push_back(fmt::format("end = {}", toml_basic_string(time_text(*s->end))));
      lines.push_back(fmt::format("# duration = \"{}\"", format_log_duration(s->end->time() - s->start.time())));
    }
    if (s->note && !s->note->empty()) lines.push_back(fmt::format("note = {}", toml_basic_string(*s->note)));
    if (s->reflection_score) lines.push_back(fmt::format("reflection_score = {}", *s->reflection_score));
    if (s->reflection && !s->reflection->empty()) {
      lines.push_back(fmt::format("reflection = {}", toml_basic_string(*s->reflection)));
    }
  }

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text.push_back('\n');
    text += lines[i];
  }
  return align_equals(text);
}

}  // namespace lumo
