#pragma once
// A small pool of worker threads for work made of many independent jobs (reading a
// year of daily logs), shared by the whole process.
//
// The pool is started on the first call that needs it, never when the library is
// loaded, and never stops: its threads sleep between calls. It has as many threads as
// the process may run on cores (its CPU affinity), at most PARALLEL_WIDTH_LIMIT, the
// calling thread counted. A forked child starts a pool of its own when it first needs
// one (the parent's threads are not in the child).

#include <cstddef>
#include <functional>

namespace lumo {

// Beyond this many threads a year of logs is read no faster: the jobs are too small.
inline constexpr std::size_t PARALLEL_WIDTH_LIMIT = 8;

// How many threads parallel_for uses at most, the calling thread included (1: the
// calling thread alone).
std::size_t parallel_width();

// Calls job(0) .. job(count - 1), each exactly once, on the pool's threads and the
// calling thread, and returns when every call has returned. The calls run in no fixed
// order and at the same time, so `job` must be safe for that, and it must not throw.
// Several threads may call parallel_for at once. With a width of 1, or a count below 2,
// every call runs on the calling thread, in index order.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& job);

}  // namespace lumo
