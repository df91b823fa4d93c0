#pragma once
// Failures of the core: a message with the context laid over it by each caller.
//
// Operations return `Result<T>`; nothing throws across the core's interface. The
// Python layer shows only the outermost message; `full()` keeps the whole chain for
// diagnostics.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace lumo {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The message the caller sees: the outermost context, or the original message.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  // The original failure, beneath every context.
  const std::string& root() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  // Innermost first, outermost last.
  const std::vector<std::string>& chain() const { return chain_; }

  Error context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    copy.chain_.push_back(std::move(outer));
    return copy;
  }

  // "outer: ...: inner", for diagnostics.
  std::string full() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += *it;
    }
    return out;
  }

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Lays a context message over a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected<Error>(std::move(result).error().context(std::move(outer)));
  return result;
}

}  // namespace lumo

// Unwraps a Result or returns its error from the enclosing function (GNU statement expression).
#define LUMO_TRY(...)                                                         \
  ({                                                                          \
    auto&& lumo_try_result_ = (__VA_ARGS__);                                  \
    if (!lumo_try_result_)                                                    \
      return std::unexpected<::lumo::Error>(std::move(lumo_try_result_).error()); \
    std::move(*lumo_try_result_);                                             \
  })

// Returns the error of a failed Status (or Result) from the enclosing function.
#define LUMO_CHECK(...)                                                       \
  do {                                                                        \
    auto&& lumo_check_result_ = (__VA_ARGS__);                                \
    if (!lumo_check_result_)                                                  \
      return std::unexpected<::lumo::Error>(std::move(lumo_check_result_).error()); \
  } while (0)
