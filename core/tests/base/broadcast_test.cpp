/*
 * Tests the broadcast channel that one or more senders write to and every subscribed receiver
 * reads on its own. Its ring has a power-of-two capacity, and a receiver only sees values sent
 * after it subscribed. A receiver that falls behind gets one report of how many values it missed,
 * then resumes at the oldest value still kept. A receiver reads Closed only once every sender copy
 * is gone and it has taken all the values.
 */
#include "lumo/base/broadcast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace lumo;
using namespace std::chrono_literals;

namespace {

using Recv = BroadcastRecv<int>;
using Status = Recv::Status;

// The values a receiver holds now, until it is empty; a lag shows as -missed.
std::vector<int> drain(BroadcastReceiver<int>& r) {
  // A lag report goes in as its negated count, so one vector records both the values and where
  // each lag fell.
  std::vector<int> out;
  for (;;) {
    Recv got = r.try_recv();
    if (got.status == Status::Empty || got.status == Status::Closed) return out;
    // A status other than Value here can only be a lag, since Empty and Closed returned above.
    out.push_back(got.status == Status::Value ? *got.value : -static_cast<int>(got.missed));
  }
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// A request of 100 becomes 128, the next power of two; 128 and 1 are powers already and stay as
// asked.
TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
  EXPECT_EQ(BroadcastSender<int>::create(100).capacity(), 128u);
  EXPECT_EQ(BroadcastSender<int>::create(128).capacity(), 128u);
  EXPECT_EQ(BroadcastSender<int>::create(1).capacity(), 1u);
}

TEST(Broadcast, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
  auto tx = BroadcastSender<int>::create(100);
  // send returns how many receivers it reached: zero, one and then two as each subscriber joins.
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped for good
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(drain(a), (std::vector<int>{1, 2}));
  EXPECT_EQ(drain(b), (std::vector<int>{2}));
}

TEST(Broadcast, ASlowReceiverIsToldOnceHowManyItMissedThenGoesOnWithTheOldestKept) {
  struct Case {
    int sent;
    std::vector<int> seen;
  };
  // The request of 100 gives 128 slots. Sending 129 overwrites value 1, so the slow receiver reads
  // -1 and then 2..129. Sending 300 leaves 300 - 128 = 172 missed, so it reads -172 and then
  // 173..300.
  const Case cases[] = {
      {128, range(1, 128)},  // exactly full: nothing lost
      {129, [] { auto v = range(2, 129); v.insert(v.begin(), -1); return v; }()},
      {300, [] { auto v = range(173, 300); v.insert(v.begin(), -172); return v; }()},
  };
  for (const Case& c : cases) {
    auto tx = BroadcastSender<int>::create(100);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    std::vector<int> fast_seen;
    for (int i = 1; i <= c.sent; ++i) {
      tx.send(i);
      // The fast receiver reads right after each send, so it is never more than one value behind
      // and must never lag.
      auto got = fast.try_recv();  // keeps up: never lags
      ASSERT_EQ(got.status, Status::Value);
      fast_seen.push_back(*got.value);
    }
    EXPECT_EQ(fast_seen, range(1, c.sent)) << c.sent;
    EXPECT_EQ(drain(slow), c.seen) << c.sent;
  }
}

TEST(Broadcast, ALaggedReceiverCanLagAgain) {
  auto tx = BroadcastSender<int>::create(4);
  auto rx = tx.subscribe();
  for (int i = 1; i <= 6; ++i) tx.send(i);
  // With 4 slots and 6 sent, values 1 and 2 were overwritten, so the lag report counts 2.
  EXPECT_EQ(rx.try_recv().missed, 2u);
  EXPECT_EQ(*rx.try_recv().value, 3);
  for (int i = 7; i <= 12; ++i) tx.send(i);
  // 4..12 were sent after it took 3; the newest four are kept.
  EXPECT_EQ(drain(rx), (std::vector<int>{-5, 9, 10, 11, 12}));
}

TEST(Broadcast, ClosedOnlyAfterEverySenderIsGoneAndEverythingWasTaken) {
  auto tx = std::make_optional(BroadcastSender<int>::create(8));
  auto rx = tx->subscribe();
  auto copy = std::make_optional(*tx);
  tx->send(1);
  tx.reset();
  EXPECT_EQ(rx.try_recv().status, Status::Value);
  EXPECT_EQ(rx.try_recv().status, Status::Empty);  // a copy still sends
  copy->send(2);
  copy.reset();
  EXPECT_EQ(*rx.try_recv().value, 2);
  EXPECT_EQ(rx.try_recv().status, Status::Closed);
  // Closed is returned at once, not after the ten-second wait.
  EXPECT_EQ(rx.recv_for(10s).status, Status::Closed);  // at once, no waiting
}

TEST(Broadcast, CountsSendersAndReceivers) {
  auto tx = BroadcastSender<int>::create(8);
  EXPECT_EQ(tx.sender_count(), 1u);
  {
    auto other = tx;
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.sender_count(), 2u);
    EXPECT_EQ(tx.receiver_count(), 1u);
    // Moving a receiver keeps the count at one; the count falls only when the moved-to object is
    // destroyed at the end of the block.
    auto moved = std::move(rx);
    EXPECT_EQ(tx.receiver_count(), 1u);
  }
  EXPECT_EQ(tx.sender_count(), 1u);
  EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Broadcast, AWaitingReceiverWakesForAValueOrTimesOut) {
  auto tx = BroadcastSender<int>::create(8);
  auto rx = tx.subscribe();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(50ms).status, Status::Empty);
  // This checks that the call really waited out the limit instead of returning Empty early.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    tx.send(7);
  });
  // The sender sends after 20 ms, so a correct receiver wakes then instead of at the 60-second
  // limit.
  const auto got = rx.recv_for(60s);  // returns with the value, long before the limit
  sender.join();
  ASSERT_EQ(got.status, Status::Value);
  EXPECT_EQ(*got.value, 7);
}

}  // namespace
