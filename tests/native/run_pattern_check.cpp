// Checks of the parallel-loop pattern that every kernel runs through.
// Prints one line per case, "ok <case>" or "FAIL <case>: why"; exits non-zero
// on any failure.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accel/frame.hpp"

namespace {

// Drives accel::parallel_for and accel::parallel_for_with_scratch through small loops and checks
// how many items ran, on which threads, and how the call ended. Most blocks in main wrap the loop
// in outcome, which turns a return or an exception into a string, and pass the verdict to report.
// A failed check only raises this counter, so later cases still run, and main derives its exit
// status from it at the end. Loop bodies share results through atomics or through one vector
// element per item, so they need no lock.
int failures = 0;

void report(bool passed, const char* name, const std::string& why = "") {
  std::printf("%s %s%s%s\n", passed ? "ok" : "FAIL", name, passed ? "" : ": ", why.c_str());
  if (!passed) ++failures;
}

// Stores the address of the word, not its value, so a store made while the loop runs can still be
// seen. The word must outlive the call; callers keep it in a local declared before the loop.
accel::CancelCell cell_of(const std::int32_t& word) {
  return accel::CancelCell{reinterpret_cast<std::uintptr_t>(&word)};
}

// std::bad_alloc derives from std::exception, so its handler has to come before the general one or
// it would be reported as "exception: ...". Anything not derived from std::exception passes
// through.
template <class Call>
std::string outcome(Call&& call) {
  try {
    call();
    return "returned";
  } catch (const accel::AbortedError&) {
    return "aborted";
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  } catch (const std::exception& error) {
    return std::string("exception: ") + error.what();
  }
}

}  // namespace

int main() {
  using accel::Schedule;
  for (Schedule schedule : {Schedule::similar_items, Schedule::varied_items}) {
    const bool similar = schedule == Schedule::similar_items;
    {
      std::vector<int> hits(1000, 0);
      const auto result = outcome([&] {
        accel::parallel_for(1000, schedule, accel::CancelCell{},
                            [&](std::int64_t i) noexcept { hits[static_cast<std::size_t>(i)] += 1; });
      });
      // A skipped item leaves 0 and a repeated one gives 2 or more, so comparing with exactly 1
      // catches both.
      bool once = true;
      for (int h : hits) once = once && h == 1;
      report(result == "returned" && once, similar ? "similar items: every item once" : "varied items: every item once");
    }
    {
      const std::int32_t cell = 1;
      std::atomic<int> ran{0};
      const auto result = outcome([&] {
        accel::parallel_for(100, schedule, cell_of(cell), [&](std::int64_t) noexcept { ++ran; });
      });
      report(result == "aborted" && ran == 0, similar ? "similar items: pre-set cell runs nothing"
                                                        : "varied items: pre-set cell runs nothing",
             result + ", ran " + std::to_string(ran.load()));
    }
    {
      std::int32_t cell = 0;
      std::atomic<int> ran{0};
      const auto result = outcome([&] {
        accel::parallel_for(1000, schedule, cell_of(cell), [&](std::int64_t i) noexcept {
          // Other threads may read the word at this moment, so the store must be atomic. Relaxed
          // order is enough because no other data is published through the flag.
          if (i == 10) __atomic_store_n(&cell, 1, __ATOMIC_RELAXED);
          ++ran;
        });
      });
      // How many items still run after the store depends on timing, so the check only asks that at
      // least one was dropped: 999 passes, 1000 fails.
      report(result == "aborted" && ran < 1000, similar ? "similar items: cell set during the loop"
                                                          : "varied items: cell set during the loop",
             result + ", ran " + std::to_string(ran.load()));
    }
  }
  {
    // A call whose items take far less than a team start stays on the caller.
    const auto caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    accel::parallel_for(200, Schedule::similar_items, accel::CancelCell{}, [&](std::int64_t) noexcept {
      if (std::this_thread::get_id() != caller) ++elsewhere;
    });
    report(elsewhere == 0, "small work runs on the calling thread",
           std::to_string(elsewhere.load()) + " items elsewhere");
  }
  // With fewer than two threads no worker exists to park, so the break skips the case for both
  // schedules without printing a line.
  for (Schedule schedule : {Schedule::similar_items, Schedule::varied_items}) {
    // A worker parked on its first item until every other item is done: the
    // call completes only if the running threads take over the rest.
    if (accel::detail::team_size() < 2) break;
    using clock = std::chrono::steady_clock;
    const auto caller = std::this_thread::get_id();
    constexpr int count = 64;
    std::atomic<int> finished{0};
    std::atomic<bool> parked{false}, timed_out{false};
    accel::detail::team_wait = {};  // forget the long wait of the case before
    accel::parallel_for(count, schedule, accel::CancelCell{}, [&](std::int64_t) noexcept {
      // Makes the loop worth sharing: 64 items of 300 microseconds are about 19 ms of work, which
      // gives a worker time to take an item before the caller has run them all.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      // The exchange returns the old value, so just the first item taken by a worker parks. The
      // caller is ruled out first and never sets the flag.
      if (std::this_thread::get_id() != caller && !parked.exchange(true)) {
        const auto deadline = clock::now() + std::chrono::seconds(20);
        // The parked item has not counted itself yet, so it waits for 63 of 64; waiting for 64
        // could end only by the deadline. The deadline turns a hang into a reported failure.
        while (finished < count - 1 && !(timed_out = clock::now() > deadline))
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ++finished;
    });
    // Requiring parked keeps a run in which the caller did everything from passing without having
    // tested the takeover.
    report(finished == count && parked && !timed_out,
           schedule == Schedule::similar_items ? "similar items: a parked worker's share is taken over"
                                               : "varied items: a parked worker's share is taken over",
           std::string(parked ? "worker parked" : "no worker took an item") + (timed_out ? ", timed out" : ""));
  }
  {
    const std::int32_t cell = 1;
    const auto result = outcome([&] {
      accel::parallel_for(0, Schedule::similar_items, cell_of(cell), [](std::int64_t) noexcept {});
    });
    report(result == "returned", "zero items with a set cell returns", result);
  }
  {
    const auto result = outcome([&] {
      // Unlike the other bodies this one is not noexcept; if it were, the throw would end the
      // program through std::terminate.
      accel::parallel_for(64, Schedule::similar_items, accel::CancelCell{}, [](std::int64_t i) {
        if (i == 7) throw std::bad_alloc();
      });
    });
    report(result == "bad_alloc", "allocation failure in an item is rethrown after the join", result);
  }
  {
    const auto result = outcome([&] {
      // The factory needs its explicit return type, since a body that only throws would deduce
      // void and not match the scratch parameter of the item function.
      accel::parallel_for_with_scratch(
          64, Schedule::similar_items, accel::CancelCell{},
          []() -> std::vector<double> { throw std::bad_alloc(); },
          [](std::int64_t, std::vector<double>&) noexcept {});
    });
    report(result == "bad_alloc", "allocation failure of thread scratch is rethrown", result);
  }
  {
    std::vector<int> sizes(32, 0);
    const auto result = outcome([&] {
      accel::parallel_for_with_scratch(
          32, Schedule::varied_items, accel::CancelCell{}, [] { return std::vector<double>(17); },
          [&](std::int64_t i, std::vector<double>& scratch) noexcept {
            sizes[static_cast<std::size_t>(i)] = static_cast<int>(scratch.size());
          });
    });
    bool all = true;
    for (int s : sizes) all = all && s == 17;
    report(result == "returned" && all, "per-thread scratch reaches every item", result);
  }
  {
    // Groups of items (matrix rows) are never split between threads, whatever
    // the chunking: every item of a group sees the same thread's scratch.
    constexpr std::int64_t grain = 37, groups = 300;
    // Each call of the factory draws a new number, so an id stands for one scratch object. It is
    // atomic because several threads may build their scratch at once.
    std::atomic<int> next_id{0};
    std::vector<int> owner(static_cast<std::size_t>(grain * groups), -1);
    const auto result = outcome([&] {
      accel::parallel_for_with_scratch(
          grain * groups, Schedule::similar_items, accel::CancelCell{}, [&] { return next_id++; },
          [&](std::int64_t i, int& id) noexcept {
            // Spinning for 2 microseconds brings the 11100 items to at least 22 ms in total. With
            // trivial work the loop could stay on the caller, and whole groups would prove
            // nothing.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
            while (std::chrono::steady_clock::now() < until) {
            }
            owner[static_cast<std::size_t>(i)] = id;
          },
          grain);
    });
    // Compares each item with the first of its group: group 2 covers items 74 to 110, all checked
    // against owner[74]. The test for >= 0 rejects a group that never ran, whose -1 entries would
    // otherwise agree.
    bool whole = true;
    for (std::int64_t g = 0; g < groups; ++g)
      for (std::int64_t k = 0; k < grain; ++k)
        whole = whole && owner[static_cast<std::size_t>(g * grain + k)] == owner[static_cast<std::size_t>(g * grain)] &&
                owner[static_cast<std::size_t>(g * grain)] >= 0;
    report(result == "returned" && whole, "groups of items run whole on one thread", result);
  }
  return failures == 0 ? 0 : 1;
}
