#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "accel/frame.hpp"

namespace accel {

CancelCell checked_cancel_cell(std::uint64_t address) {
  if (address == 0) return CancelCell{};
  if (address % alignof(std::int32_t) != 0)
    throw std::invalid_argument("cancel_flag must be 0 or the address of an aligned 32-bit cell");
  // process_vm_readv on our own process reports an unmapped address as EFAULT
  // instead of faulting.  Where the call is not permitted (seccomp), the
  // address cannot be probed and is taken as given.
  std::int32_t probe = 0;
  iovec local{&probe, sizeof probe};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), sizeof probe};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) < 0 && errno == EFAULT)
    throw std::invalid_argument("cancel_flag does not point to readable memory");
  return CancelCell{address};
}

}  // namespace accel
