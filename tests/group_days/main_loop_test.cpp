// The cycle of pass and sleep, and the monotonic sleep under signals.
#include "main_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "memory_probe.h"

namespace group_days {
namespace {

using namespace std::chrono_literals;

TEST(OneCycle, EveryPassIsFollowedByTheSameSleepAndHandsOnItsMemory) {
  // What each pass leaves as the watermark: moved, unchanged (a failed
  // select ends nothing), and moved again.
  constexpr localdate::Date kDay{2030, 5, 6};
  const std::vector<std::optional<std::int64_t>> results{10, std::nullopt, 40};
  std::vector<std::string> events;
  std::size_t pass_no = 0;
  const PassFn pass = [&](PassMemory& memory) {
    const auto selects = memory.begin_pass(PassDates{kDay, kDay});
    events.push_back("pass " + std::to_string(selects.front().watermark));
    if (const auto r = results.at(pass_no++)) memory.end_select(0, *r);
    memory.end_pass();
  };
  const SleepFn sleep = [&](std::chrono::nanoseconds d) {
    events.push_back("sleep " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
  };

  PassMemory memory;
  for (std::size_t i = 0; i < results.size(); ++i) one_cycle(pass, memory, kPassInterval, sleep);

  EXPECT_EQ(test::watermark_of(memory, kDay), 40);
  const std::vector<std::string> expected{"pass 0",    "sleep 300", "pass 10",
                                          "sleep 300", "pass 10",   "sleep 300"};
  EXPECT_EQ(events, expected);
}

std::atomic<int> g_interrupts{0};
void count_interrupt(int) { g_interrupts.fetch_add(1); }

TEST(SleepMonotonic, InterruptionsDoNotShortenIt) {
  // A handler without SA_RESTART makes every signal end the kernel's sleep
  // with EINTR; the sleep must go on to its deadline regardless.
  struct sigaction sa{};
  sa.sa_handler = count_interrupt;
  sigemptyset(&sa.sa_mask);
  struct sigaction old{};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread poker([&] {
    while (!done.load()) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(20ms);
    }
  });

  const auto start = std::chrono::steady_clock::now();
  sleep_monotonic(400ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  done = true;
  poker.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_GE(g_interrupts.load(), 3) << "the sleep was never interrupted, so nothing was shown";
}

}  // namespace
}  // namespace group_days
