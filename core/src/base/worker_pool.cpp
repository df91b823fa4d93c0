#include "base/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace lumo {

namespace {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// One parallel_for call: its items are claimed one at a time by whichever thread is free.
struct Batch {
  const std::function<void(std::size_t)>* job;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  // Workers that took the batch from the queue and may still touch it (under the mutex).
  std::size_t users = 0;

  // Runs items until none is left to claim.
  void work() {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      (*job)(i);
      finished.fetch_add(1, std::memory_order_release);
    }
  }
  bool claimed_all() const { return next.load() >= count; }
};

class Pool {
 public:
  explicit Pool(std::size_t width) : owner_(::getpid()), width_(width) {}

  pid_t owner() const { return owner_; }
  std::size_t width() const { return width_; }

  void run(Batch& batch) {
    {
      std::lock_guard lock(mutex_);
      start_threads_locked();
      if (started_ > 0) {
        queue_.push_back(&batch);
        work_ready_.notify_all();
      }
    }
    batch.work();
    std::unique_lock lock(mutex_);
    // No worker may pick the batch up any more; wait for those that did.
    if (auto it = std::find(queue_.begin(), queue_.end(), &batch); it != queue_.end()) queue_.erase(it);
    batch_done_.wait(lock, [&] {
      return batch.users == 0 && batch.finished.load(std::memory_order_acquire) == batch.count;
    });
  }

 private:
  void start_threads_locked() {
    if (started_ > 0 || start_failed_) return;
    // The threads take no signal: the program's handlers (the interpreter's) run on
    // its main thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (std::size_t i = 1; i < width_; ++i) {
      try {
        std::thread([this] { serve(); }).detach();
        ++started_;
      } catch (const std::system_error&) {
        // Fewer threads (or none: the calling thread does all the work).
        break;
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started_ == 0) start_failed_ = true;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return !queue_.empty(); });
      Batch* batch = queue_.front();
      if (batch->claimed_all()) {
        queue_.pop_front();
        continue;
      }
      ++batch->users;
      lock.unlock();
      batch->work();
      lock.lock();
      --batch->users;
      if (!queue_.empty() && queue_.front() == batch) queue_.pop_front();
      batch_done_.notify_all();
    }
  }

  const pid_t owner_;
  const std::size_t width_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable batch_done_;
  std::deque<Batch*> queue_;
  std::size_t started_ = 0;
  bool start_failed_ = false;
};

// The process's pool. A pool, once made, is never freed: its threads live as long as the
// process. In a forked child the pointer still names the parent's pool, whose threads
// stayed behind; the child makes its own.
std::atomic<Pool*> current_pool{nullptr};

Pool& pool() {
  Pool* existing = current_pool.load(std::memory_order_acquire);
  if (existing && existing->owner() == ::getpid()) return *existing;
  // A pool starts no thread until it is first given work, so a loser of the race below
  // is simply deleted.
  auto* fresh = new Pool(std::clamp<std::size_t>(usable_cores(), 1, PARALLEL_WIDTH_LIMIT));
  if (current_pool.compare_exchange_strong(existing, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *existing;
}

}  // namespace

std::size_t parallel_width() { return pool().width(); }

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  Pool& p = pool();
  if (count < 2 || p.width() < 2) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    return;
  }
  Batch batch{&job, count};
  p.run(batch);
}

}  // namespace lumo
