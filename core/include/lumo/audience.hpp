#pragma once
// An audience: the outside party a day's work is reported to. The timesheet manager
// compiles a log into a timesheet through one and submits a timesheet through the one
// its metadata names. The Python layer serves this with an audience plugin; the core
// knows only this interface, so the life cycle is testable without Python.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lumo/error.hpp"
#include "lumo/log.hpp"
#include "lumo/timesheet.hpp"

namespace lumo {

// A failed audience call.
struct AudienceFailure {
  // The audience's own account of the failure ("ValueError: bad date"): a compile fails
  // with it, a submission records it.
  std::string text;
  // Set when the failure is not the audience's (the calling layer refused the call, as
  // for a plugin that calls back into a manager): the operation ends at once with `text`
  // and records nothing.
  bool abort = false;
};

template <class T>
using AudienceResult = std::expected<T, AudienceFailure>;

class Audience {
 public:
  virtual ~Audience() = default;
  // The timesheet of the log's day, as the audience builds it.
  virtual AudienceResult<Timesheet> compile_time_sheet(const Log& log) = 0;
  // Hands the timesheet over; any result but a failure counts as a submission.
  virtual AudienceResult<void> submit_timesheet(const Timesheet& timesheet) = 0;
};

// Finds the audience of an audience id: nullptr when none has it. Whoever supplies it
// holds what guards the audiences for the whole submission.
using AudienceLookup = std::function<Result<std::shared_ptr<Audience>>(std::string_view audience_id)>;

}  // namespace lumo
