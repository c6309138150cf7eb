// Bindings of the Sommerfeld ground kernels.
#include "binding.hpp"

namespace accel::binding {}  // namespace accel::binding
