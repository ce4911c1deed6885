// The bounded channel: backpressure, close and end of stream, a vanished receiver, cancelled
// receives, blocking senders.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vek-base/async/asio.hpp"

namespace vek::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(Channel, SendWaitsWhileFullAndValuesArriveInOrderThenTheEnd) {
  auto scenario = []() -> awaitable<std::vector<int>> {
    auto [tx, rx] = make_channel<int>(2);
    int sent = 0;
    std::vector<int> got;
    // Takes the Sender by value so that the coroutine owns the only one. Held by reference, it
    // would live on in the scenario, the channel would stay open and the consumer's loop would
    // never end.
    auto produce = [](Sender<int> tx, int& sent) -> awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(co_await tx.send(i));
        ++sent;
      }
      // Dropping the last sender closes the channel.
    };
    auto consume = [](Receiver<int>& rx, const int& sent, std::vector<int>& got) -> awaitable<void> {
      // The producer ran first and stopped at the third send: the channel holds two.
      EXPECT_EQ(sent, 2);
      while (auto v = co_await rx.recv()) got.push_back(*v);
    };
    std::vector<awaitable<void>> works;
    // The producer must come first: the consumer's opening check expects two sends to have been
    // accepted already.
    works.push_back(produce(std::move(tx), sent));
    works.push_back(consume(rx, sent, got));
    co_await join_all(std::move(works));
    EXPECT_EQ(sent, 5);
    co_return got;
  };
  EXPECT_EQ(block_on(scenario()), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, CloseKeepsBufferedValuesAndRefusesLaterSends) {
  auto scenario = []() -> awaitable<void> {
    auto [tx, rx] = make_channel<std::string>(4);
    auto tx2 = tx;
    EXPECT_TRUE(co_await tx.send("a"));
    EXPECT_TRUE(co_await tx2.send("b"));
    tx.close();
    // Closing through `tx` binds its copy too, as both share one state. Two of four slots are
    // still free, so this send gets one; push then sees the closed flag, gives the slot back and
    // answers false.
    EXPECT_FALSE(co_await tx2.send("c"));
    EXPECT_EQ(co_await rx.recv(), "a");
    EXPECT_EQ(co_await rx.recv(), "b");
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  };
  block_on(scenario());

  // A receiver waiting on an empty channel wakes with the end when the last sender goes.
  auto waits_for_end = []() -> awaitable<bool> {
    auto [tx, rx] = make_channel<int>(1);
    auto drop_later = [](Sender<int> tx) -> awaitable<void> {
      co_await sleep_for(5ms);
    };
    // The spawned coroutine owns the only Sender, so its end takes the sender count from 1 to 0
    // and closes the channel.
    auto h = spawn(drop_later(std::move(tx)));
    auto v = co_await rx.recv();
    co_await h.join();
    co_return !v.has_value();
  };
  EXPECT_TRUE(block_on(waits_for_end()));
}

TEST(Channel, AGoneReceiverFailsWaitingAndLaterSends) {
  auto scenario = []() -> awaitable<void> {
    auto [tx, rx] = make_channel<int>(1);
    // The optional lets the receiver be destroyed at a chosen moment, by reset.
    auto receiver = std::make_optional(std::move(rx));
    EXPECT_TRUE(co_await tx.send(1));
    auto blocked_send = [](Sender<int>& tx) -> awaitable<bool> { co_return co_await tx.send(2); };
    // Returns a bool only so that both works fit one vector; its true is the second element of the
    // expected result.
    auto drop_receiver = [](std::optional<Receiver<int>>& r) -> awaitable<bool> {
      r.reset();
      co_return true;
    };
    std::vector<awaitable<bool>> works;
    works.push_back(blocked_send(tx));  // full: waits
    works.push_back(drop_receiver(receiver));
    const auto sent = co_await join_all(std::move(works));
    EXPECT_EQ(sent, (std::vector<bool>{false, true}));
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(co_await tx.send(3));
  };
  block_on(scenario());
}

TEST(Channel, ATimedOutReceiveLosesNothing) {
  auto scenario = []() -> awaitable<std::optional<int>> {
    auto [tx, rx] = make_channel<int>(1);
    // The timeout cancels a receive that waits on an empty channel. Had the cancelled wait still
    // claimed the next value, the receive below would not get the 9.
    EXPECT_EQ(co_await with_timeout(5ms, rx.recv()), std::nullopt);
    EXPECT_TRUE(co_await tx.send(9));
    co_return co_await rx.recv();
  };
  EXPECT_EQ(block_on(scenario()), 9);
}

TEST(Channel, BlockingSendFromAThreadFeedsACoroutine) {
  auto [tx, rx] = make_channel<int>(2);
  // The thread's function owns the Sender, so the channel closes when the thread ends, and that
  // ends the drain loop.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(tx.blocking_send(i));
  });
  auto drain = [](Receiver<int>& rx) -> awaitable<int> {
    int sum = 0, count = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(*v, count++);
      sum += *v;
    }
    co_return sum;
  };
  // The sum of 0 to 49 is 49 * 50 / 2 = 1225. Draining must come before the join: with room for
  // two values, the producer would block on the third and never finish.
  EXPECT_EQ(block_on(drain(rx)), 1225);
  producer.join();

  auto [tx2, rx2] = make_channel<int>(1);
  auto on_driver = [](Sender<int>& tx) -> awaitable<void> {
    // The channel has room, so the throw comes from the thread's role, which is checked before a
    // slot is requested.
    tx.blocking_send(1);
    co_return;
  };
  EXPECT_THROW(block_on(on_driver(tx2)), vek::Panic);
}

}  // namespace
}  // namespace vek::async
