#pragma once
// A bounded many-receiver channel: every receiver gets every value sent after it
// subscribed, in order.
//
// The channel keeps only the newest `capacity` values (the requested capacity rounded up
// to a power of two). A receiver that falls further behind than that is told so once, by
// a Lagged outcome carrying how many values it missed, and then goes on with the oldest
// value still kept. A value sent while no receiver exists is dropped. When every sender
// is gone, a receiver that has taken everything gets Closed. Senders never block; a
// receiver may wait with a time limit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lumo {

template <class T>
class BroadcastReceiver;

namespace broadcast_detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t requested) {
    std::size_t cap = 1;
    while (cap < requested) cap <<= 1;
    slots.resize(cap);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<T>> slots;  // value number n lives in slot n % capacity
  uint64_t tail = 0;                     // number of the next value to be sent
  std::size_t senders = 0;
  std::size_t receivers = 0;

  std::size_t capacity() const { return slots.size(); }
};

}  // namespace broadcast_detail

// The outcome of one receive.
template <class T>
struct BroadcastRecv {
  enum class Status { Value, Empty, Lagged, Closed };
  Status status = Status::Empty;
  std::optional<T> value;  // with Value
  uint64_t missed = 0;     // with Lagged
};

template <class T>
class BroadcastSender {
 public:
  // A new channel keeping the newest `capacity` values (rounded up to a power of two).
  static BroadcastSender create(std::size_t capacity) {
    return BroadcastSender(std::make_shared<broadcast_detail::Shared<T>>(capacity));
  }

  BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) { attach(); }
  BroadcastSender(BroadcastSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~BroadcastSender() { detach(); }

  // Sends to every current receiver; gives how many there were. With none, the value is
  // dropped and no receiver made later will see it.
  std::size_t send(T value) const {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(shared_->mutex);
      receivers = shared_->receivers;
      if (receivers == 0) return 0;
      shared_->slots[shared_->tail % shared_->capacity()] = std::move(value);
      ++shared_->tail;
    }
    shared_->changed.notify_all();
    return receivers;
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t capacity() const { return shared_->capacity(); }
  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }
  std::size_t sender_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->senders;
  }

 private:
  explicit BroadcastSender(std::shared_ptr<broadcast_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;  // moved from
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->changed.notify_all();
  }

  std::shared_ptr<broadcast_detail::Shared<T>> shared_;
};

template <class T>
class BroadcastReceiver {
  using Shared = broadcast_detail::Shared<T>;

 public:
  using Recv = BroadcastRecv<T>;
  using Status = typename Recv::Status;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : shared_(std::move(other.shared_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      detach();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { detach(); }

  // The next value without waiting: Empty when there is none yet.
  Recv try_recv() {
    std::lock_guard lock(shared_->mutex);
    return take_locked();
  }

  // The next value, waiting at most `limit` for one: Empty when the time ran out.
  template <class Rep, class Period>
  Recv recv_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, limit, [&] { return next_ != shared_->tail || shared_->senders == 0; });
    return take_locked();
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<broadcast_detail::Shared<T>> shared, uint64_t next)
      : shared_(std::move(shared)), next_(next) {}

  Recv take_locked() {
    Shared& s = *shared_;
    Recv out;
    if (next_ == s.tail) {
      out.status = s.senders == 0 ? Status::Closed : Status::Empty;
      return out;
    }
    const uint64_t oldest = s.tail > s.capacity() ? s.tail - s.capacity() : 0;
    if (next_ < oldest) {
      // The values it had not taken were overwritten: say how many, and go on with the
      // oldest one still kept.
      out.status = Status::Lagged;
      out.missed = oldest - next_;
      next_ = oldest;
      return out;
    }
    out.status = Status::Value;
    out.value = *s.slots[next_ % s.capacity()];
    ++next_;
    return out;
  }

  void detach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }

  std::shared_ptr<Shared> shared_;
  uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(shared_->mutex);
  ++shared_->receivers;
  return BroadcastReceiver<T>(shared_, shared_->tail);
}

}  // namespace lumo
