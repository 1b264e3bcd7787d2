#pragma once

// The sister simulation package Orvix as the module uses it: every module, class, class method and prebuilt
// object taken once at start-up (import_orvix), and the conversions several types share. Nothing is looked
// up by name afterwards. Defined in bindings/technology/orvix.cpp.

#include <array>
#include <cstdint>
#include <vector>

#include "bindings/base/frame.h"

namespace lumo {
class ExtrusionSpec;
}

namespace lumo::py {

struct OrvixApi {
    PyObject* module = nullptr;   // "orvix"
    PyObject* trimesh = nullptr;  // the triangle-mesh package
    PyObject* trimesh_class = nullptr;  // trimesh.Trimesh
    PyObject* logging = nullptr;  // config.logging
    PyObject* mode_monitor = nullptr;
    PyObject* gaussian_overlap_monitor = nullptr;
    PyObject* mode_source = nullptr;
    PyObject* gaussian_beam = nullptr;
    PyObject* gaussian_pulse_from_frequency_range = nullptr;  // GaussianPulse.from_frequency_range
    PyObject* mode_solver = nullptr;                          // orvix.plugins.mode.ModeSolver
    PyObject* complex_poly_slab_base = nullptr;  // components.geometry.polyslab.ComplexPolySlabBase
    PyObject* axis_aligned_voltage_integral = nullptr;
    PyObject* axis_aligned_current_integral = nullptr;
    PyObject* custom_2d_voltage_integral = nullptr;
    PyObject* custom_2d_current_integral = nullptr;
    PyObject* impedance_calculator = nullptr;
    PyObject* base_model = nullptr;  // components.base.OrvixBaseModel, the class of every model object
    PyObject* box = nullptr;
    PyObject* cylinder = nullptr;
    PyObject* poly_slab = nullptr;
    PyObject* triangle_mesh = nullptr;
    PyObject* triangle_mesh_from_triangles = nullptr;  // TriangleMesh.from_triangles
    PyObject* geometry_group = nullptr;
    PyObject* clip_operation = nullptr;
    PyObject* transformed = nullptr;
    PyObject* mesh_override_structure = nullptr;
    PyObject* grid_spec_auto = nullptr;                      // GridSpec.auto
    PyObject* layer_refinement_from_layer_bounds = nullptr;  // LayerRefinementSpec.from_layer_bounds
    PyObject* corner_finder_spec = nullptr;
    PyObject* grid_refinement = nullptr;
    PyObject* mode_spec = nullptr;
    PyObject* mode_sort_spec = nullptr;
    PyObject* structure = nullptr;
    PyObject* periodic_boundary = nullptr;  // BoundarySpec.all_sides(Periodic()), made at start-up
    PyObject* simulation = nullptr;
    PyObject* medium = nullptr;
    PyObject* lossy_metal_medium = nullptr;
    PyObject* default_medium = nullptr;  // Medium()
    PyObject* material_library = nullptr;  // a mapping, checked at start-up
    PyObject* pec = nullptr;
    PyObject* deepcopy = nullptr;     // copy.deepcopy
    PyObject* empty_tuple = nullptr;  // positional arguments of every keyword-only call

    // Fills every field; false with the Python error of the first import, lookup or call that fails, or
    // RuntimeError when the material library is no mapping.
    bool import_orvix();
    // Drops every reference (module teardown).
    void clear();

    // material_library[material][variant]: a new reference, or null with the Python error (TypeError
    // "Material item is not a mapping object." when the material's entry is no mapping).
    PyObject* material_library_item(const char* material, const char* variant) const;
    // A new Medium of constant permittivity; null with the Python error.
    PyObject* make_medium(double permittivity) const;
    // A Gaussian pulse covering the frequencies (Hz, not empty) and, in `num_freqs`, a suggested number of
    // frequency points (1 to 3 for electrical, 1 to 5 for optical frequencies). Null with ValueError
    // "Frequencies must be positive." (and `num_freqs` unchanged) when one is not.
    PyObject* gaussian_pulse(const std::vector<double>& frequencies, long& num_freqs) const;
    // The layer refinement specification of an extrusion for a step count and a frequency classification
    // (MediumClassification: 0 optical, 1 electrical); null with the Python error.
    PyObject* layer_refinement_spec(const ExtrusionSpec& spec, int32_t min_steps, unsigned classification) const;
};

// The geometry translated by the offset (user units): the object itself when the offset is zero, else the
// result of its `translated` method. New reference, or null with the Python error.
PyObject* orvix_translated(PyObject* geometry, const std::array<double, 3>& offset);
// The geometry rotated by the angle (degrees) about the axis (0, 1 or 2): the object itself for multiples
// of a full turn, else the result of its `rotated` method with the angle in radians. New reference, or
// null with the Python error.
PyObject* orvix_rotated(PyObject* geometry, double angle, int axis);

}  // namespace lumo::py
