// The daily log reader, and the round trip of what it reads: a log read from any text
// and written, read back and written again gives the same text; and every time the reader
// gave is one its file holds, so the log manager never refuses to rewrite a log it read.
#include <string>

#include "lumo/models/log.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lumo::fuzz::require;
  auto log = lumo::Log::from_log_file(lumo::fuzz::text_of(data, size));
  if (!log) return 0;
  require(!log->first_unheld_time(), "the file holds every time the reader gave");
  const std::string first = log->to_log_file({});
  auto again = lumo::Log::from_log_file(first);
  require(again.has_value(), "a written log reads back");
  const std::string second = again->to_log_file({});
  auto third = lumo::Log::from_log_file(second);
  require(third.has_value(), "a rewritten log reads back");
  require(third->to_log_file({}) == second, "write(read(write(read(text)))) == write(read(text))");
  return 0;
}
