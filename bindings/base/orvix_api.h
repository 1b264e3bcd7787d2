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

// The classes taken from the module by name at start-up, X(group, field, class name): the members, the
// lookups and clear() follow this list; import_orvix takes each group where it needs it, in list order.
#define LUMORA_ORVIX_CLASSES(X)                                               \
    X(Shapes, box, "Box")                                                     \
    X(Shapes, cylinder, "Cylinder")                                           \
    X(Shapes, poly_slab, "PolySlab")                                          \
    X(Shapes, triangle_mesh, "TriangleMesh")                                  \
    X(Shapes, geometry_group, "GeometryGroup")                                \
    X(Shapes, clip_operation, "ClipOperation")                                \
    X(Shapes, transformed, "Transformed")                                     \
    X(Shapes, mesh_override_structure, "MeshOverrideStructure")               \
    X(Simulation, corner_finder_spec, "CornerFinderSpec")                     \
    X(Simulation, grid_refinement, "GridRefinement")                          \
    X(Simulation, mode_spec, "ModeSpec")                                      \
    X(Simulation, mode_sort_spec, "ModeSortSpec")                             \
    X(Simulation, structure, "Structure")                                     \
    X(Simulation, simulation, "Simulation")                                   \
    X(Simulation, mode_monitor, "ModeMonitor")                                \
    X(Simulation, gaussian_overlap_monitor, "GaussianOverlapMonitor")         \
    X(Simulation, mode_source, "ModeSource")                                  \
    X(Simulation, gaussian_beam, "GaussianBeam")                              \
    X(Impedance, axis_aligned_voltage_integral, "AxisAlignedVoltageIntegral") \
    X(Impedance, axis_aligned_current_integral, "AxisAlignedCurrentIntegral") \
    X(Impedance, custom_2d_voltage_integral, "Custom2DVoltageIntegral")       \
    X(Impedance, custom_2d_current_integral, "Custom2DCurrentIntegral")       \
    X(Impedance, impedance_calculator, "ImpedanceCalculator")

struct OrvixApi {
    PyObject* module = nullptr;   // "orvix"
    PyObject* trimesh = nullptr;  // the triangle-mesh package
    PyObject* trimesh_class = nullptr;  // trimesh.Trimesh
    PyObject* logging = nullptr;  // config.logging
    PyObject* gaussian_pulse_from_frequency_range = nullptr;  // GaussianPulse.from_frequency_range
    PyObject* mode_solver = nullptr;                          // orvix.plugins.mode.ModeSolver
    PyObject* complex_poly_slab_base = nullptr;  // components.geometry.polyslab.ComplexPolySlabBase
    PyObject* base_model = nullptr;  // components.base.OrvixBaseModel, the class of every model object
    PyObject* triangle_mesh_from_triangles = nullptr;  // TriangleMesh.from_triangles
    PyObject* grid_spec_auto = nullptr;                      // GridSpec.auto
    PyObject* layer_refinement_from_layer_bounds = nullptr;  // LayerRefinementSpec.from_layer_bounds
    PyObject* periodic_boundary = nullptr;  // BoundarySpec.all_sides(Periodic()), made at start-up
    PyObject* medium = nullptr;
    PyObject* lossy_metal_medium = nullptr;
    PyObject* default_medium = nullptr;  // Medium()
    PyObject* material_library = nullptr;  // a mapping, checked at start-up
    PyObject* pec = nullptr;
    PyObject* deepcopy = nullptr;     // copy.deepcopy
    PyObject* empty_tuple = nullptr;  // positional arguments of every keyword-only call
#define LUMORA_ORVIX_CLASS_MEMBER(group, field, name) PyObject* field = nullptr;
    LUMORA_ORVIX_CLASSES(LUMORA_ORVIX_CLASS_MEMBER)
#undef LUMORA_ORVIX_CLASS_MEMBER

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
