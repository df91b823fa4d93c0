/*
 * Tests parallel_for, which runs a job once for each index from zero to the count on the shared
 * worker pool. Tally records how often each index ran and which threads ran it. The tests check
 * that each index runs exactly once for several counts, and that no more threads take part than
 * parallel_width. They also check that a count of one stays on the calling thread, that callers on
 * several threads keep their own items apart, and that a forked child process still completes its
 * work.
 */
#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace lumo;

namespace {

// Counts how often each index ran and on how many distinct threads.
struct Tally {
  // Atomics can neither be copied nor moved, so the vector is sized once here and never grows.
  explicit Tally(std::size_t n) : runs(n) {}
  std::vector<std::atomic<int>> runs;
  std::mutex mutex;
  std::set<std::thread::id> threads;

  std::function<void(std::size_t)> job() {
    // The per-index count is atomic and needs no lock, while the shared std::set does need the
    // mutex.
    return [this](std::size_t i) {
      runs[i].fetch_add(1);
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    };
  }
  bool each_once() const {
    for (const auto& r : runs) {
      // Both zero runs and repeated runs fail the check.
      if (r.load() != 1) return false;
    }
    return true;
  }
};

class ParallelForCounts : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ParallelForCounts, RunsEveryIndexExactlyOnce) {
  Tally tally(GetParam());
  parallel_for(GetParam(), tally.job());
  EXPECT_TRUE(tally.each_once());
  EXPECT_LE(tally.threads.size(), parallel_width());
}

// A count of 0 checks that an empty range runs nothing and returns.
INSTANTIATE_TEST_SUITE_P(Counts, ParallelForCounts, ::testing::Values(0, 1, 2, 7, 1000));

TEST(WorkerPool, WidthFollowsTheUsableCoresWithinTheLimit) {
  EXPECT_GE(parallel_width(), 1u);
  EXPECT_LE(parallel_width(), PARALLEL_WIDTH_LIMIT);
}

TEST(WorkerPool, ACountOfOneRunsOnTheCallingThread) {
  std::thread::id ran_on;
  parallel_for(1, [&](std::size_t) { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(WorkerPool, CallersOnSeveralThreadsEachGetAllTheirItems) {
  constexpr std::size_t callers = 6;
  std::vector<std::unique_ptr<Tally>> tallies;
  // Each caller gets a different size, 500 to 505, so any items handed to the wrong caller show up
  // as miscounts.
  for (std::size_t i = 0; i < callers; ++i) tallies.push_back(std::make_unique<Tally>(500 + i));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < callers; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        Tally& t = *tallies[i];
        // The counts are reset before each round, since each_once expects exactly one run per
        // index.
        for (auto& r : t.runs) r.store(0);
        parallel_for(t.runs.size(), t.job());
        // A caller stops at its first failure so the state stays visible; the loop at the end
        // reports it.
        if (!t.each_once()) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& t : tallies) EXPECT_TRUE(t->each_once());
}

TEST(WorkerPool, AForkedChildGetsAPoolOfItsOwn) {
  // The parent's pool is running, so the child inherits its pointer but not its threads.
  Tally warm(100);
  // Running work first makes sure the pool is started before the fork.
  parallel_for(100, warm.job());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);  // a child that hangs ends, and fails the test, instead of hanging it
    Tally tally(1000);
    parallel_for(1000, tally.job());
    ::_exit(tally.each_once() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED is false if the alarm's signal killed the child, so a hang fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
