// Module frame shared by every kernel: strided views over NumPy buffers, the
// abort exception, and the one parallel-loop pattern (OpenMP worksharing,
// cancellation poll, failure hand-back after the join).
//
// Nothing here includes pybind11: kernels are plain functions over views and
// can be built and run without Python.
#pragma once

#include <array>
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

enum class Schedule {
  static_blocks,    // one contiguous block of iterations per thread
  dynamic_single,   // each thread takes the next single iteration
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

template <class MakeScratch, class WorkItem>
void run_team(std::int64_t count, Schedule schedule, RunState& state, MakeScratch&& make_scratch,
              WorkItem&& item) {
#if defined(ACCEL_USE_OPENMP)
#pragma omp parallel
#endif
  {
    // Per-thread scratch, built once when the thread enters the region.
    bool scratch_ready = false;
    decltype(make_scratch()) scratch{};
    try {
      scratch = make_scratch();
      scratch_ready = true;
    } catch (...) {
      state.record_failure(std::current_exception());
    }
    auto run_one = [&](std::int64_t index) {
      if (!scratch_ready) return;
      if (state.skip_item()) return;
      try {
        if constexpr (std::is_invocable_v<WorkItem&, std::int64_t, decltype(scratch)&>)
          item(index, scratch);
        else
          item(index);
      } catch (...) {
        state.record_failure(std::current_exception());
      }
    };
    if (schedule == Schedule::static_blocks) {
#if defined(ACCEL_USE_OPENMP)
#pragma omp for schedule(static)
#endif
      for (std::int64_t index = 0; index < count; ++index) run_one(index);
    } else {
#if defined(ACCEL_USE_OPENMP)
#pragma omp for schedule(dynamic, 1)
#endif
      for (std::int64_t index = 0; index < count; ++index) run_one(index);
    }
  }
}

}  // namespace detail

// The run pattern of every kernel: one thread team over `count` work items.
// Each item calls item(index) (or item(index, scratch) with per-thread scratch
// from make_scratch).  With a cancellation cell, every item first polls it and
// is skipped once a cancellation has been seen; after the join the call throws
// AbortedError, or rethrows the first exception a worker caught (e.g.
// std::bad_alloc), so nothing ever escapes the parallel region.
// Kernels without a cancellation flag pass CancelCell{} (nothing to poll).
template <class WorkItem>
void parallel_for(std::int64_t count, Schedule schedule, CancelCell cell, WorkItem&& item) {
  if (count <= 0) return;
  detail::RunState state(cell);
  detail::run_team(count, schedule, state, [] { return detail::NoScratch{}; }, item);
  state.finish();
}

template <class MakeScratch, class WorkItem>
void parallel_for_with_scratch(std::int64_t count, Schedule schedule, CancelCell cell,
                               MakeScratch&& make_scratch, WorkItem&& item) {
  if (count <= 0) return;
  detail::RunState state(cell);
  detail::run_team(count, schedule, state, make_scratch, item);
  state.finish();
}

}  // namespace accel
