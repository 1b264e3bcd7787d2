/*
 * Checks the record of Python objects kept in the module state and the helpers that build pulses,
 * moved and turned geometries, media and layer refinements. Expected values come from evaluating
 * Python expressions in the same interpreter, so both sides see the same imported modules. Objects
 * that must be shared are compared by pointer, newly made ones by Python equality. A refusal shows
 * as a null result with an exception pending, and the tests clear that exception before they go
 * on.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bindings/technology/orvix.h"
#include "python_helpers.h"
#include "technology/extrusion_spec.h"
#include "technology/mask_spec.h"

namespace {

const OrvixApi& api() { return module_state().orvix; }

// A missing attribute reads as -1, which can't pass for one of the positive frequencies expected
// here.
double float_attribute(PyObject* object, const char* name) {
    PyRef value(PyObject_GetAttrString(object, name));
    return value ? PyFloat_AsDouble(value.get()) : -1.0;
}

// Pairs a member of the record with the Python expression it must correspond to. The pointer to
// member lets one loop check many fields, and the expression doubles as the failure message.
struct RecordEntry {
    PyObject* OrvixApi::*field;
    const char* expression;
};

// The first table demands the very same object: a repeated import returns the cached module, so
// its attributes are the objects the record took, and an equal copy would fail. The second table
// asks for equality only.
TEST(OrvixApi, HoldsThePackageObjectsTakenAtStartUp) {
    const RecordEntry same_objects[] = {
        {&OrvixApi::module, "orvix"},
        {&OrvixApi::trimesh, "__import__('trimesh')"},
        {&OrvixApi::trimesh_class, "__import__('trimesh').Trimesh"},
        {&OrvixApi::logging, "orvix.config.logging"},
        {&OrvixApi::mode_monitor, "orvix.ModeMonitor"},
        {&OrvixApi::gaussian_overlap_monitor, "orvix.GaussianOverlapMonitor"},
        {&OrvixApi::mode_source, "orvix.ModeSource"},
        {&OrvixApi::gaussian_beam, "orvix.GaussianBeam"},
        {&OrvixApi::mode_solver, "orvix.plugins.mode.ModeSolver"},
        {&OrvixApi::complex_poly_slab_base, "orvix.components.geometry.polyslab.ComplexPolySlabBase"},
        {&OrvixApi::axis_aligned_voltage_integral, "orvix.AxisAlignedVoltageIntegral"},
        {&OrvixApi::axis_aligned_current_integral, "orvix.AxisAlignedCurrentIntegral"},
        {&OrvixApi::custom_2d_voltage_integral, "orvix.Custom2DVoltageIntegral"},
        {&OrvixApi::custom_2d_current_integral, "orvix.Custom2DCurrentIntegral"},
        {&OrvixApi::impedance_calculator, "orvix.ImpedanceCalculator"},
        {&OrvixApi::base_model, "orvix.components.base.OrvixBaseModel"},
        {&OrvixApi::box, "orvix.Box"},
        {&OrvixApi::cylinder, "orvix.Cylinder"},
        {&OrvixApi::poly_slab, "orvix.PolySlab"},
        {&OrvixApi::triangle_mesh, "orvix.TriangleMesh"},
        {&OrvixApi::geometry_group, "orvix.GeometryGroup"},
        {&OrvixApi::clip_operation, "orvix.ClipOperation"},
        {&OrvixApi::transformed, "orvix.Transformed"},
        {&OrvixApi::mesh_override_structure, "orvix.MeshOverrideStructure"},
        {&OrvixApi::corner_finder_spec, "orvix.CornerFinderSpec"},
        {&OrvixApi::grid_refinement, "orvix.GridRefinement"},
        {&OrvixApi::mode_spec, "orvix.ModeSpec"},
        {&OrvixApi::mode_sort_spec, "orvix.ModeSortSpec"},
        {&OrvixApi::structure, "orvix.Structure"},
        {&OrvixApi::simulation, "orvix.Simulation"},
        {&OrvixApi::medium, "orvix.Medium"},
        {&OrvixApi::lossy_metal_medium, "orvix.LossyMetalMedium"},
        {&OrvixApi::material_library, "orvix.material_library"},
        {&OrvixApi::pec, "orvix.PEC"},
        {&OrvixApi::deepcopy, "__import__('copy').deepcopy"},
    };
    for (const RecordEntry& entry : same_objects) {
        PyRef expected(eval(entry.expression));
        // `.` binds tighter than `.*`, so this reads the member of the record that entry.field
        // selects.
        EXPECT_EQ(api().*entry.field, expected.get()) << entry.expression;
    }
    // Class methods are bound anew on every lookup, and some objects are made at start-up.
    const RecordEntry equal_objects[] = {
        {&OrvixApi::gaussian_pulse_from_frequency_range, "orvix.GaussianPulse.from_frequency_range"},
        {&OrvixApi::grid_spec_auto, "orvix.GridSpec.auto"},
        {&OrvixApi::triangle_mesh_from_triangles, "orvix.TriangleMesh.from_triangles"},
        {&OrvixApi::layer_refinement_from_layer_bounds, "orvix.LayerRefinementSpec.from_layer_bounds"},
        {&OrvixApi::periodic_boundary, "orvix.BoundarySpec(x=orvix.Periodic(), y=orvix.Periodic(), z=orvix.Periodic())"},
        {&OrvixApi::default_medium, "orvix.Medium()"},
        {&OrvixApi::empty_tuple, "()"},
    };
    for (const RecordEntry& entry : equal_objects) {
        PyRef expected(eval(entry.expression));
        // The field is checked for null first, since the comparison below needs a real object. Two
        // bound class methods are equal when they share the function and the class, though each
        // lookup makes a new one.
        ASSERT_TRUE(api().*entry.field) << entry.expression;
        EXPECT_TRUE(python_equal(api().*entry.field, expected.get())) << entry.expression;
    }
}

// The frequencies may come in any order: 250, 150 and 200 THz must give the range 150 to 250 THz.
struct PulseCase {
    std::vector<double> frequencies;
    double fmin, fmax;
    long num_freqs;
};

// For 193 and 193.5 THz the band is 0.5 THz wide, less than 2 % of the centre 193.25 (3.865), so
// the expected range is 191.3175 to 195.1825 THz. The band from 190 to 200 THz is wider than its
// 3.9 THz limit and stays as given.
TEST(OrvixApi, GaussianPulseCoversTheFrequencies) {
    const PulseCase cases[] = {
        // A band narrower than 2 % of its centre is widened to it.
        {{2e14}, 0.99 * 2e14, 1.01 * 2e14, 1},
        {{193e12, 193.5e12}, 0.99 * 193.25e12, 1.01 * 193.25e12, 1},
        {{190e12, 200e12}, 190e12, 200e12, 2},
        {{250e12, 150e12, 200e12}, 150e12, 250e12, 5},
        {{1e9, 20e9}, 1e9, 20e9, 3},
        {{1e9, 1.5e9}, 1e9, 1.5e9, 1},
    };
    for (const PulseCase& c : cases) {
        // Starts at a value no case expects, so a call that leaves it unset fails.
        long num_freqs = -1;
        PyRef pulse(api().gaussian_pulse(c.frequencies, num_freqs));
        ASSERT_TRUE(pulse) << error_text();
        EXPECT_TRUE(PyObject_IsInstance(pulse.get(), PyRef(eval("orvix.GaussianPulse")).get()));
        EXPECT_DOUBLE_EQ(float_attribute(pulse.get(), "fmin"), c.fmin);
        EXPECT_DOUBLE_EQ(float_attribute(pulse.get(), "fmax"), c.fmax);
        EXPECT_EQ(num_freqs, c.num_freqs) << c.frequencies[0];
    }
    // A zero or negative frequency must be refused wherever it stands: alone, in the middle or at
    // the end.
    for (const std::vector<double>& frequencies :
         {std::vector<double>{0.0}, std::vector<double>{2e14, -1e14, 1e14}, std::vector<double>{1e9, 2e9, 0.0}}) {
        long num_freqs = 7;
        EXPECT_FALSE(api().gaussian_pulse(frequencies, num_freqs));
        EXPECT_EQ(error_text(), "ValueError: Frequencies must be positive.");
        // A refused call leaves the caller's count as it was.
        EXPECT_EQ(num_freqs, 7);
    }
}

TEST(OrvixApi, TranslationAndRotation) {
    PyRef box(eval("orvix.Box(center=(0, 0, 0), size=(1, 2, 3))"));
    PyRef unmoved(orvix_translated(box.get(), {0.0, -0.0, 0.0}));
    // A move by zero, negative zero included, hands back the geometry itself instead of wrapping
    // it. The PyRef gives up a reference of its own, so the helper must return a new one even
    // then.
    EXPECT_EQ(unmoved.get(), box.get());
    // Whole turns in either direction count as no rotation.
    for (double angle : {0.0, 360.0, -720.0, 1080.0}) {
        PyRef unturned(orvix_rotated(box.get(), angle, 2));
        EXPECT_EQ(unturned.get(), box.get()) << angle;
    }
    PyRef moved(orvix_translated(box.get(), {1.5, 0.0, -2.0}));
    PyRef translated(eval("orvix.Transformed(geometry=orvix.Box(center=(0, 0, 0), size=(1, 2, 3)), "
                          "translation=(1.5, 0.0, -2.0))"));
    ASSERT_TRUE(moved) << error_text();
    EXPECT_TRUE(python_equal(moved.get(), translated.get()));
    // The helper takes degrees, while the resulting object stores radians and the axis index: -90
    // becomes -pi/2 about axis 1.
    PyRef turned(orvix_rotated(box.get(), -90.0, 1));
    PyRef rotated(eval("orvix.Transformed(geometry=orvix.Box(center=(0, 0, 0), size=(1, 2, 3)), "
                       "rotation=(-numpy.pi / 2, 1))"));
    ASSERT_TRUE(turned) << error_text();
    EXPECT_TRUE(python_equal(turned.get(), rotated.get()));
    PyRef turned_back(orvix_rotated(box.get(), 450.0, 0));
    PyRef rotation(PyObject_GetAttrString(turned_back.get(), "rotation"));
    ASSERT_TRUE(rotation) << error_text();
    // Angles beyond a full turn are not reduced: 450 degrees is stored as 2.5 pi, not as pi/2.
    EXPECT_DOUBLE_EQ(PyFloat_AsDouble(PyTuple_GET_ITEM(rotation.get(), 0)), 2.5 * 3.141592653589793);
    // Python holds 0, 0.0 and False equal, so the equality checks above would miss an axis of the
    // wrong type; this one insists on a plain int.
    EXPECT_TRUE(PyLong_CheckExact(PyTuple_GET_ITEM(rotation.get(), 1)));

    // The error text shows that the move goes through the object's own `translated` method, whose
    // failed lookup is passed on as it is.
    PyRef number(PyLong_FromLong(5));
    EXPECT_FALSE(orvix_translated(number.get(), {1.0, 0.0, 0.0}));
    EXPECT_EQ(error_text(), "AttributeError: 'int' object has no attribute 'translated'");
}

TEST(OrvixApi, MaterialLibraryAndMedia) {
    PyRef silicon(api().material_library_item("cSi", "Li1993_293K"));
    PyRef expected(eval("orvix.material_library['cSi']['Li1993_293K']"));
    EXPECT_EQ(silicon.get(), expected.get());
    // An unknown material and a known material with an unknown variant must both end in a
    // KeyError.
    for (const char* material : {"unobtainium", "cSi"}) {
        EXPECT_FALSE(api().material_library_item(material, "any"));
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError)) << error_text();
        PyErr_Clear();
    }
    PyRef five(PyLong_FromLong(5));
    // Puts an entry that is not a mapping into the library shared by the whole process; it is
    // deleted below so that later tests don't meet it.
    ASSERT_EQ(PyMapping_SetItemString(api().material_library, "five", five.get()), 0);
    EXPECT_FALSE(api().material_library_item("five", "any"));
    EXPECT_EQ(error_text(), "TypeError: Material item is not a mapping object.");
    PyMapping_DelItemString(api().material_library, "five");

    PyRef made(api().make_medium(2.5));
    PyRef medium(eval("orvix.Medium(permittivity=2.5)"));
    EXPECT_TRUE(python_equal(made.get(), medium.get()));
}

TEST(OrvixApi, LayerRefinementRefusals) {
    auto mask = std::make_shared<lumo::MaskSpec>(lumo::MaskSpec(lumo::Layer{1, 0}));
    lumo::Media media;
    // Only the optical medium gets a model, so asking for the electrical one fails for lack of it,
    // while the medium type 2 is refused as invalid with a message of its own.
    media[lumo::OpticalMedium] = std::make_shared<OrvixBaseModel>();
    const lumo::ExtrusionSpec spec(media, std::array<int64_t, 2>{0, 100000}, 0.0, 0, mask);
    EXPECT_FALSE(api().layer_refinement_spec(spec, 2, lumo::ElectricalMedium));
    EXPECT_EQ(error_text(), "RuntimeError: Missing base model.");
    EXPECT_FALSE(api().layer_refinement_spec(spec, 2, 2));
    EXPECT_EQ(error_text(), "RuntimeError: Invalid medium type for extrusion specification.");
}

}  // namespace
