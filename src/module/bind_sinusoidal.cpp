// Bindings of the three-term sinusoidal basis kernels.
#include "binding.hpp"

namespace accel::binding {}  // namespace accel::binding
