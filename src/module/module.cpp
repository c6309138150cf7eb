// The _accelerators module: the exception type and the function table.
#include "binding.hpp"

namespace py = pybind11;

// Builds the Python module by registering one exception type and then letting each def_ function
// add its entry to m. The module declares that it does not support subinterpreters.
PYBIND11_MODULE(_accelerators, m, py::multiple_interpreters::not_supported()) {
  // An accel::AbortedError that leaves a bound function reaches Python as AcceleratorAborted,
  // which derives directly from Exception.
  py::register_exception<accel::AbortedError>(m, "AcceleratorAborted", PyExc_Exception);

  // The function table, in registration order.
  using namespace accel::binding;
  def_seg_seg_reg_moments_bspline_swept(m);
  def_seg_seg_full_moments_bspline(m);
  def_seg_seg_full_moments_bspline_swept(m);
  def_seg_seg_static_moments_bspline_uniform(m);
  def_assemble_Z_bspline(m);
  def_assemble_Z_bspline_weighted(m);
  def_assemble_Z_bspline_swept(m);
  def_bspline_assemble_offedge_block(m);
  def_bspline_assemble_offedge_block_refl(m);
  def_bspline_aca_offedge_block(m);
  def_assemble_Z_enrich(m);
  def_somm_six_integrals_batch(m);
  def_sinusoidal_field_tensor(m);
  def_sinusoidal_field_tensor_refl(m);
  def_remainder_field_proj_batch(m);
  def_sommerfeld_remainder_bspline_Q(m);
}
