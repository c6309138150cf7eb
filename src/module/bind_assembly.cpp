// Bindings of the B-spline Galerkin assembly kernels.
#include "binding.hpp"

namespace accel::binding {}  // namespace accel::binding
