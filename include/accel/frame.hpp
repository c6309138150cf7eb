// Module frame shared by every kernel: strided views over NumPy buffers, the
// abort exception, and the one parallel-loop pattern (small work on the
// calling thread, dynamic OpenMP worksharing, cancellation poll, failure
// hand-back after the join).
//
// Nothing here includes pybind11: kernels are plain functions over views and
// can be built and run without Python.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#if defined(ACCEL_USE_OPENMP)
#include <omp.h>
#endif

namespace accel {

// Raised after the thread team has joined when a cancellation was seen.
struct AbortedError : std::exception {
  const char* what() const noexcept override { return "accelerator solve aborted"; }
};

// A fixed-rank view: data pointer, extents and byte strides.  Inputs arrive
// C-contiguous, but indexing still goes through the strides so a view never
// assumes more about its buffer than the buffer promises.
template <class T, std::size_t Rank>
struct View {
  T* data = nullptr;
  std::array<std::int64_t, Rank> shape{};
  std::array<std::int64_t, Rank> byte_stride{};

  std::int64_t extent(std::size_t axis) const noexcept { return shape[axis]; }

  template <class... Index>
  T& operator()(Index... index) const noexcept {
    static_assert(sizeof...(Index) == Rank, "wrong number of indices");
    const std::int64_t idx[] = {static_cast<std::int64_t>(index)...};
    std::int64_t offset = 0;
    for (std::size_t axis = 0; axis < Rank; ++axis) offset += idx[axis] * byte_stride[axis];
    return *at_byte_offset(offset);
  }

  // The same elements, read-only.
  operator View<const T, Rank>() const noexcept
    requires(!std::is_const_v<T>)
  {
    return {data, shape, byte_stride};
  }

  // Entry `index` of the leading axis: a view of one rank lower.
  View<T, Rank - 1> slice(std::int64_t index) const noexcept
    requires(Rank > 1)
  {
    View<T, Rank - 1> result;
    result.data = at_byte_offset(index * byte_stride[0]);
    for (std::size_t axis = 1; axis < Rank; ++axis) {
      result.shape[axis - 1] = shape[axis];
      result.byte_stride[axis - 1] = byte_stride[axis];
    }
    return result;
  }

 private:
  T* at_byte_offset(std::int64_t offset) const noexcept {
    using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
    return reinterpret_cast<T*>(reinterpret_cast<Byte*>(data) + offset);
  }
};

template <class T, std::size_t Rank>
using CView = View<const T, Rank>;

// A C-order view of a buffer of shape[0] * ... * shape[Rank-1] elements.
template <class T, std::size_t Rank>
View<T, Rank> contiguous_view(T* data, const std::int64_t (&shape)[Rank]) noexcept {
  View<T, Rank> result;
  result.data = data;
  std::int64_t stride = sizeof(T);
  for (std::size_t axis = Rank; axis-- > 0;) {
    result.shape[axis] = shape[axis];
    result.byte_stride[axis] = stride;
    stride *= shape[axis];
  }
  return result;
}

// How a team shares the items of a loop.  Either way the items are handed
// out dynamically, so a thread that the system parks holds back at most the
// chunk it has taken and the running threads take over the rest; results do
// not depend on it, since every item has one writer and a fixed order of its
// own sums.
enum class Schedule {
  similar_items,  // items of about one cost: chunks sized from the time of the first items
  varied_items,   // items of very different cost: one item at a time
};

// The caller's cancellation cell: 0 means no cell; otherwise the address of a
// 32-bit integer that another thread may set non-zero while the call runs.
struct CancelCell {
  std::uint64_t address = 0;
};

// The cancellation cell is an address handed in by the caller.  Before any
// thread reads it, make sure it is aligned and readable, so that a wrong value
// raises std::invalid_argument (ValueError) rather than crashing.
CancelCell checked_cancel_cell(std::uint64_t address);

namespace detail {

// Relaxed atomic load: read afresh at every poll, never hoisted out of the loop.
inline bool cancellation_requested(CancelCell cell) noexcept {
  if (cell.address == 0) return false;
  const auto* word = reinterpret_cast<const std::int32_t*>(static_cast<std::uintptr_t>(cell.address));
  return __atomic_load_n(word, __ATOMIC_RELAXED) != 0;
}

// State shared by the thread team of one call.
struct RunState {
  explicit RunState(CancelCell cancel_cell) noexcept : cell(cancel_cell) {}

  CancelCell cell;
  unsigned char aborted = 0;          // set to 1 once, never cleared
  std::exception_ptr failure;         // first exception a worker could not avoid (allocation)

  // The poll that begins every work item: true means skip the item.
  bool skip_item() noexcept {
    if (__atomic_load_n(&aborted, __ATOMIC_RELAXED) != 0) return true;
    if (cancellation_requested(cell)) {
      __atomic_store_n(&aborted, static_cast<unsigned char>(1), __ATOMIC_RELAXED);
      return true;
    }
    return false;
  }

  // Exceptions must not leave an OpenMP region: keep the first, stop the
  // remaining items and rethrow it after the join.
  void record_failure(std::exception_ptr error) noexcept {
#if defined(ACCEL_USE_OPENMP)
#pragma omp critical(accel_record_failure)
#endif
    {
      if (!failure) failure = std::move(error);
    }
    __atomic_store_n(&aborted, static_cast<unsigned char>(1), __ATOMIC_RELAXED);
  }

  void finish() const {
    if (failure) std::rethrow_exception(failure);
    if (aborted) throw AbortedError{};
  }
};

struct NoScratch {};

// When a team pays.  Its cost is the wait for its slowest worker: a few
// microseconds on an idle machine, up to a scheduler time slice when another
// process holds a worker's core, whether the worker is late to start or is
// parked in the middle of a chunk while the others finish.  The run pattern
// measures that wait at every team (the later of the latest arrival of a
// worker and the calling thread's wait at the join) and keeps a moving average, so
// that one late wake-up does not keep the next calls alone; a team starts
// only for remaining work of at least team_cost_factor times the estimate (a
// team on a shared core gains about a quarter of the work), never below
// min_team_work_ns.  Scheduling only: results do not depend on it.
inline constexpr std::int64_t min_team_work_ns = 50'000;
inline constexpr std::int64_t team_cost_factor = 4;
inline constexpr std::int64_t initial_team_wait_ns = 20'000;
inline constexpr std::int64_t stale_team_wait_ns = 250'000'000;  // an older estimate is dropped
// The calling thread times items for this long before it estimates the work.
inline constexpr std::int64_t probe_ns = 10'000;

inline std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct TeamWait {
  std::int64_t estimate_ns = initial_team_wait_ns;
  std::int64_t measured_at_ns = 0;
};
inline TeamWait team_wait;  // shared by all calls; read and written with relaxed atomics

inline std::int64_t team_work_threshold_ns(std::int64_t now_ns) noexcept {
  std::int64_t wait = __atomic_load_n(&team_wait.estimate_ns, __ATOMIC_RELAXED);
  if (now_ns - __atomic_load_n(&team_wait.measured_at_ns, __ATOMIC_RELAXED) > stale_team_wait_ns)
    wait = initial_team_wait_ns;
  const std::int64_t threshold = team_cost_factor * wait;
  return threshold > min_team_work_ns ? threshold : min_team_work_ns;
}

inline void record_team_wait(std::int64_t wait_ns, std::int64_t now_ns) noexcept {
  std::int64_t estimate = __atomic_load_n(&team_wait.estimate_ns, __ATOMIC_RELAXED);
  if (now_ns - __atomic_load_n(&team_wait.measured_at_ns, __ATOMIC_RELAXED) > stale_team_wait_ns)
    estimate = initial_team_wait_ns;
  __atomic_store_n(&team_wait.estimate_ns, (3 * estimate + wait_ns) / 4, __ATOMIC_RELAXED);
  __atomic_store_n(&team_wait.measured_at_ns, now_ns, __ATOMIC_RELAXED);
}

// Target duration of one dynamic chunk: long beside the cost of taking a
// chunk (one atomic add), short beside a time slice, so a parked thread holds
// little.  A loop also gets at least chunks_per_thread chunks per thread.
inline constexpr std::int64_t chunk_target_ns = 20'000;
inline constexpr std::int64_t chunks_per_thread = 8;

inline int team_size() noexcept {
#if defined(ACCEL_USE_OPENMP)
  return omp_get_max_threads();
#else
  return 1;
#endif
}

// Items per dynamic chunk, from the measured time of one item: a whole
// number of groups of `grain` items.
inline std::int64_t chunk_items(Schedule schedule, std::int64_t remaining, double item_ns, int threads,
                                std::int64_t grain) noexcept {
  if (schedule == Schedule::varied_items) return grain;
  const double by_time = static_cast<double>(chunk_target_ns) / (item_ns > 1.0 ? item_ns : 1.0);
  const std::int64_t by_balance = remaining / (chunks_per_thread * threads);
  std::int64_t chunk = by_time < 1.0 ? 1 : static_cast<std::int64_t>(by_time);
  if (chunk > by_balance) chunk = by_balance;
  return chunk <= grain ? grain : (chunk + grain - 1) / grain * grain;
}

template <class MakeScratch, class WorkItem>
void run_items(std::int64_t count, Schedule schedule, RunState& state, MakeScratch&& make_scratch,
               WorkItem&& item, std::int64_t grain) {
  using Scratch = decltype(make_scratch());
  // Per-thread scratch, built once by each thread that takes part.
  const auto build = [&](Scratch& scratch) noexcept {
    try {
      scratch = make_scratch();
      return true;
    } catch (...) {
      state.record_failure(std::current_exception());
      return false;
    }
  };
  const auto run_one = [&](std::int64_t index, Scratch& scratch) noexcept {
    if (state.skip_item()) return;
    try {
      if constexpr (std::is_invocable_v<WorkItem&, std::int64_t, Scratch&>)
        item(index, scratch);
      else
        item(index);
    } catch (...) {
      state.record_failure(std::current_exception());
    }
  };

  // The calling thread starts alone, reading the clock after 1, 2, 4, ...
  // items: once the items done took probe_ns, their time estimates the rest;
  // it keeps the rest when that is below the team's cost (and goes on
  // checking, in case the first items were the cheap ones).
  Scratch caller_scratch{};
  if (!build(caller_scratch)) return;
  const int threads = team_size();
  std::int64_t done = 0;
  if (threads <= 1) {
    for (; done < count; ++done) run_one(done, caller_scratch);
    return;
  }
  const std::int64_t start_ns = steady_ns();
  std::int64_t spent_ns = 0;
  for (std::int64_t next_check = 1; done < count;) {
    run_one(done, caller_scratch);
    if (++done < next_check) continue;
    next_check *= 2;
    spent_ns = steady_ns() - start_ns;
    if (spent_ns < probe_ns) continue;
    const double remaining_ns = static_cast<double>(spent_ns) / static_cast<double>(done) *
                                static_cast<double>(count - done);
    if (remaining_ns >= static_cast<double>(team_work_threshold_ns(start_ns + spent_ns))) break;
  }
  // The calling thread finishes the group it is in: a group is never split.
  for (; done < count && done % grain != 0; ++done) run_one(done, caller_scratch);
  if (done == count || __atomic_load_n(&state.aborted, __ATOMIC_RELAXED) != 0) return;

#if defined(ACCEL_USE_OPENMP)  // without OpenMP the team is the calling thread alone
  const std::int64_t chunk = chunk_items(
      schedule, count - done, static_cast<double>(spent_ns) / static_cast<double>(done), threads, grain);
  const std::int64_t team_start_ns = steady_ns();
  std::int64_t latest_arrival_ns = team_start_ns;
  std::int64_t caller_done_ns = team_start_ns;  // when the calling thread ran out of chunks
#pragma omp parallel
  {
    Scratch own_scratch{};
    bool ready = true;
    Scratch* scratch = &caller_scratch;
    if (omp_get_thread_num() != 0) {
      const std::int64_t arrival_ns = steady_ns();
#pragma omp critical(accel_team_arrival)
      latest_arrival_ns = arrival_ns > latest_arrival_ns ? arrival_ns : latest_arrival_ns;
      ready = build(own_scratch);
      scratch = &own_scratch;
    }
#pragma omp for schedule(dynamic, chunk) nowait
    for (std::int64_t index = done; index < count; ++index)
      if (ready) run_one(index, *scratch);
    if (omp_get_thread_num() == 0) caller_done_ns = steady_ns();
  }
  const std::int64_t end_ns = steady_ns();
  record_team_wait(std::max(latest_arrival_ns - team_start_ns, end_ns - caller_done_ns), end_ns);
#else
  (void)schedule;
#endif
}

}  // namespace detail

// The run pattern of every kernel: `count` work items, item(index) each (or
// item(index, scratch) with per-thread scratch from make_scratch).  The
// calling thread runs the first items itself and keeps the whole call when
// the measured work is too small to pay for a team (see TeamWait); otherwise
// a thread team of the OpenMP default size shares the rest in dynamic chunks
// sized from the measured time per item (Schedule).  With a cancellation cell, every item
// first polls it and is skipped once a cancellation has been seen; at the end
// the call throws AbortedError, or rethrows the first exception a worker
// caught (e.g. std::bad_alloc), so nothing ever escapes the parallel region.
// Kernels without a cancellation flag pass CancelCell{} (nothing to poll).
template <class WorkItem>
void parallel_for(std::int64_t count, Schedule schedule, CancelCell cell, WorkItem&& item) {
  if (count <= 0) return;
  detail::RunState state(cell);
  detail::run_items(count, schedule, state, [] { return detail::NoScratch{}; }, item, 1);
  state.finish();
}

// grain > 1: the items come in consecutive groups of grain (the entries of a
// matrix row) that one thread runs whole, so per-thread scratch formed for a
// group serves all of it.
template <class MakeScratch, class WorkItem>
void parallel_for_with_scratch(std::int64_t count, Schedule schedule, CancelCell cell,
                               MakeScratch&& make_scratch, WorkItem&& item, std::int64_t grain = 1) {
  if (count <= 0) return;
  detail::RunState state(cell);
  detail::run_items(count, schedule, state, make_scratch, item, grain < 1 ? 1 : grain);
  state.finish();
}

}  // namespace accel
