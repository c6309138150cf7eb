// Checks of the parallel-loop pattern that every kernel runs through.
// Prints one line per case, "ok <case>" or "FAIL <case>: why"; exits non-zero
// on any failure.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "accel/frame.hpp"

namespace {

int failures = 0;

void report(bool passed, const char* name, const std::string& why = "") {
  std::printf("%s %s%s%s\n", passed ? "ok" : "FAIL", name, passed ? "" : ": ", why.c_str());
  if (!passed) ++failures;
}

accel::CancelCell cell_of(const std::int32_t& word) {
  return accel::CancelCell{reinterpret_cast<std::uintptr_t>(&word)};
}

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
  for (Schedule schedule : {Schedule::static_blocks, Schedule::dynamic_single}) {
    const bool is_static = schedule == Schedule::static_blocks;
    {
      std::vector<int> hits(1000, 0);
      const auto result = outcome([&] {
        accel::parallel_for(1000, schedule, accel::CancelCell{},
                            [&](std::int64_t i) noexcept { hits[static_cast<std::size_t>(i)] += 1; });
      });
      bool once = true;
      for (int h : hits) once = once && h == 1;
      report(result == "returned" && once, is_static ? "static: every item once" : "dynamic: every item once");
    }
    {
      const std::int32_t cell = 1;
      std::atomic<int> ran{0};
      const auto result = outcome([&] {
        accel::parallel_for(100, schedule, cell_of(cell), [&](std::int64_t) noexcept { ++ran; });
      });
      report(result == "aborted" && ran == 0, is_static ? "static: pre-set cell runs nothing"
                                                        : "dynamic: pre-set cell runs nothing",
             result + ", ran " + std::to_string(ran.load()));
    }
    {
      std::int32_t cell = 0;
      std::atomic<int> ran{0};
      const auto result = outcome([&] {
        accel::parallel_for(1000, schedule, cell_of(cell), [&](std::int64_t i) noexcept {
          if (i == 10) __atomic_store_n(&cell, 1, __ATOMIC_RELAXED);
          ++ran;
        });
      });
      report(result == "aborted" && ran < 1000, is_static ? "static: cell set during the loop"
                                                          : "dynamic: cell set during the loop",
             result + ", ran " + std::to_string(ran.load()));
    }
  }
  {
    const std::int32_t cell = 1;
    const auto result = outcome([&] {
      accel::parallel_for(0, Schedule::static_blocks, cell_of(cell), [](std::int64_t) noexcept {});
    });
    report(result == "returned", "zero items with a set cell returns", result);
  }
  {
    const auto result = outcome([&] {
      accel::parallel_for(64, Schedule::static_blocks, accel::CancelCell{}, [](std::int64_t i) {
        if (i == 7) throw std::bad_alloc();
      });
    });
    report(result == "bad_alloc", "allocation failure in an item is rethrown after the join", result);
  }
  {
    const auto result = outcome([&] {
      accel::parallel_for_with_scratch(
          64, Schedule::static_blocks, accel::CancelCell{},
          []() -> std::vector<double> { throw std::bad_alloc(); },
          [](std::int64_t, std::vector<double>&) noexcept {});
    });
    report(result == "bad_alloc", "allocation failure of thread scratch is rethrown", result);
  }
  {
    std::vector<int> sizes(32, 0);
    const auto result = outcome([&] {
      accel::parallel_for_with_scratch(
          32, Schedule::dynamic_single, accel::CancelCell{}, [] { return std::vector<double>(17); },
          [&](std::int64_t i, std::vector<double>& scratch) noexcept {
            sizes[static_cast<std::size_t>(i)] = static_cast<int>(scratch.size());
          });
    });
    bool all = true;
    for (int s : sizes) all = all && s == 17;
    report(result == "returned" && all, "per-thread scratch reaches every item", result);
  }
  return failures == 0 ? 0 : 1;
}
