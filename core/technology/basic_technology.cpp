// The example technology of the module.

#include "technology/basic_technology.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/checked_units.h"
#include "base/units.h"

namespace lumo {

namespace {

// Copies the mask into a shared object of its own, so specs built from the same mask stay
// independent.
std::shared_ptr<ExtrusionSpec> extrusion(const MaskSpec& mask, const Media& media, int64_t bottom, int64_t top,
                                         double angle, int64_t reference) {
    return std::make_shared<ExtrusionSpec>(media, std::array<int64_t, 2>{bottom, top}, angle, reference,
                                           std::make_shared<MaskSpec>(mask));
}

MaskSpec dilated_layer(const Layer& layer, int64_t dilation) {
    MaskSpec mask(layer);
    mask.dilation = dilation;
    return mask;
}

void add_layer(Technology& t, const char* name, const Layer& layer, const char* description, LayerColor color,
               FillPattern pattern, bool conductive = false, int64_t min_width = 0, int64_t min_spacing = 0) {
    t.layers.emplace(name, std::make_shared<LayerSpec>(layer, description, color, pattern, conductive, false,
                                                       min_width, min_spacing));
}

std::shared_ptr<PortSpec> port(const char* description, int64_t width, int64_t bottom, int64_t top,
                               PathProfileMap profiles, std::shared_ptr<ElectricalSpec> electrical = nullptr) {
    return std::make_shared<PortSpec>(description, width, std::array<int64_t, 2>{bottom, top}, 0, 1, 0,
                                      Polarization::None, 0.0, std::move(profiles), std::move(electrical));
}

// Names the profiles by their position in the list, so reordering a list changes which name each
// profile gets.
PathProfileMap unnamed_profiles(std::initializer_list<PathProfile> profiles) {
    PathProfileMap map;
    std::size_t i = 0;
    for (const PathProfile& p : profiles) map.emplace(unnamed_profile_name(i++), p);
    return map;
}

}  // namespace

// The table is built once, on the first call. It must fill all BASIC_TECHNOLOGY_KEYWORDS rows:
// missing ones would compile but keep a null name, which the search by name cannot compare.
const std::array<BasicTechnologyKeyword, BASIC_TECHNOLOGY_KEYWORDS>& basic_technology_keywords() {
    using K = BasicTechnologyKeyword;
    using P = BasicTechnologyParameters;
    const auto medium = [](const char* name, Media P::*member, BasicMediumDefault library = {}) {
        return K{K::Medium, name, 0, {}, {}, member, library};
    };
    const BasicMediumDefault silicon{"cSi", "Li1993_293K", 12.3};
    const auto layer = [](const char* name, Layer P::*member) { return K{K::LayerName, name, 0, {}, member}; };
    static const std::array<K, BASIC_TECHNOLOGY_KEYWORDS> keywords = {
        medium("core_medium", &P::core_media, silicon),
        medium("clad_medium", &P::clad_media, {"SiO2", "Palik_Lossless", 4.2}),
        medium("trench_medium", &P::trench_media),
        medium("metal_medium", &P::metal_media, {"Cu", "Rakic1998BB", 0.0, true}),
        medium("top_medium", &P::top_media), medium("substrate_medium", &P::substrate_media, silicon),
        K{K::Length, "core_thickness", 0.22, &P::core_thickness},
        K{K::Length, "slab_thickness", 0.07, &P::slab_thickness},
        K{K::LengthOrZero, "metal_thickness", 0.5, &P::metal_thickness},
        K{K::LengthOrZero, "metal_separation", 1.5, &P::metal_separation},
        K{K::Length, "clad_thickness", 1.5, &P::clad_thickness},
        K{K::Length, "box_thickness", 2.0, &P::box_thickness},
        K{K::Length, "port_z_gap", 1.0, &P::port_z_gap},
        layer("core_layer", &P::core_layer), layer("slab_layer", &P::slab_layer),
        layer("clad_layer", &P::clad_layer), layer("trench_layer", &P::trench_layer),
        layer("metal_layer", &P::metal_layer),
        K{K::Length, "strip_width", 0.5, &P::strip_width},
        K{K::Length, "rib_width", 0.4, &P::rib_width},
        K{K::Length, "clad_width", 1.0, &P::clad_width},
        K{K::Length, "cpw_width", 3.6, &P::cpw_width},
        K{K::Length, "cpw_gap", 1.0, &P::cpw_gap},
        K{K::LengthOrZero, "min_metal_width", 2.0, &P::min_metal_width},
        K{K::LengthOrZero, "min_metal_spacing", 1.0, &P::min_metal_spacing},
        K{K::Dilation, "mask_dilation", 0.0, &P::mask_dilation},
        K{K::Float, "sidewall_angle", 0.0},
        K{K::Flag, "core_fill"},
        K{K::Float, "core_thickness_stdev", 0.002},
        K{K::Float, "slab_thickness_stdev", 0.005},
        K{K::Float, "clad_thickness_stdev", 0.05},
        K{K::Float, "box_thickness_stdev", 0.05},
        K{K::Float, "mask_dilation_stdev", 0.005},
        K{K::Float, "sidewall_angle_stdev", 2.0},
        K{K::Flag, "use_parametric_cache"},
    };
    return keywords;
}

// A linear search: when nothing matches, find_if returns the end, whose distance from the start is
// the table size.
std::size_t basic_technology_keyword_index(std::string_view name) {
    const auto& rows = basic_technology_keywords();
    const auto named = [&](const BasicTechnologyKeyword& row) { return row.name == name; };
    return std::size_t(std::find_if(rows.begin(), rows.end(), named) - rows.begin());
}

const std::array<BasicTechnologyVariable, BASIC_TECHNOLOGY_VARIABLES>& basic_technology_variables() {
    static const std::array<BasicTechnologyVariable, BASIC_TECHNOLOGY_VARIABLES> variables = [] {
        std::array<BasicTechnologyVariable, BASIC_TECHNOLOGY_VARIABLES> table{};
        const char* const names[BASIC_TECHNOLOGY_VARIABLES] = {"core_thickness", "slab_thickness", "clad_thickness",
                                      "box_thickness",  "mask_dilation",  "sidewall_angle"};
        // Each variable is tied to its keywords by name: "core_thickness" is at position 6 and
        // "core_thickness_stdev" at 28. A name missing from the keyword table would give 35, one
        // past its last row.
        for (std::size_t i = 0; i < BASIC_TECHNOLOGY_VARIABLES; i++)
            table[i] = {names[i], basic_technology_keyword_index(names[i]),
                        basic_technology_keyword_index(std::string(names[i]) + "_stdev")};
        return table;
    }();
    return variables;
}

// Numbers arrive in user units, and lengths are stored in database units through the keyword's
// member pointer. Nothing is stored when a value is refused.
bool set_basic_technology_number(const BasicTechnologyKeyword& keyword, double value,
                                 BasicTechnologyParameters& parameters, ErrorHandler& error) {
    using K = BasicTechnologyKeyword;
    const std::string name = keyword.name;
    if (keyword.kind == K::Length || keyword.kind == K::LengthOrZero) {
        const bool or_zero = keyword.kind == K::LengthOrZero;
        const double limit = double(BASIC_TECHNOLOGY_ZINF) / double(DATABASE_UNIT);
        // Both tests are negated comparisons, so NaN fails them. The upper bound also stops
        // infinity before the conversion to an integer.
        if (!(or_zero ? value >= 0 : value > 0) || !(value <= limit))
            return error.refuse(ErrorKind::value,
                                "'" + name + (or_zero ? "' may not be negative." : "' must be positive."));
        parameters.*keyword.length = to_database(value);
    } else if (keyword.kind == K::Dilation || keyword.kind == K::Float) {
        if (!std::isfinite(value)) return refuse_not_finite(keyword.name, error);
        // Rows of this kind have no member pointer, so the value is only checked here and storing
        // it is left to the caller. Going on would dereference a null member pointer.
        if (keyword.kind == K::Float) return true;
        if (!database_representable(value)) return refuse_out_of_range(keyword.name, error);
        parameters.*keyword.length = to_database(value);
    }
    return true;
}

// Assembles the media stack, the layers and the ports from parameters already in database units.
// Heights count from the bottom of the core at z = 0.
Technology make_basic_technology(const BasicTechnologyParameters& p) {
    const int64_t zinf = BASIC_TECHNOLOGY_ZINF;
    const int64_t tc = p.core_thickness;
    const int64_t ts = p.slab_thickness;
    const int64_t tm = p.metal_thickness;
    // The separation is measured from the top of the core: by default the metal starts at 0.22 +
    // 1.5 = 1.72 and ends at 2.22.
    const int64_t metal_bottom = tc + p.metal_separation;
    const int64_t d = p.mask_dilation;
    const double a = p.sidewall_angle;

    Technology t;
    t.name = "Basic Technology";
    t.version = "2.0.0";
    t.background_media = p.top_media;

    auto& specs = t.extrusion_specs;
    // Seven is the larger count, reached with core_fill; the other branch adds six specs. Their
    // order matters: cladding is laid first and the core is placed inside it, which relies on a
    // later spec taking precedence where two overlap.
    specs.reserve(7);
    specs.push_back(extrusion(MaskSpec(), p.substrate_media, -zinf, 0, 0.0, 0));
    specs.push_back(extrusion(MaskSpec(), p.clad_media, -p.box_thickness, tc + p.clad_thickness, 0.0, 0));
    if (p.core_fill) {
        // Here the core medium first fills the whole plane, and the regions outside the waveguide
        // are then replaced by cladding.
        specs.push_back(extrusion(MaskSpec(), p.core_media, 0, tc, 0.0, tc));
        // Around the core, cladding replaces only the part above the slab, by default from 0.07 to
        // 0.22, so core medium remains below it.
        MaskSpec partial = MaskSpec(p.clad_layer, p.slab_layer) - p.core_layer;
        partial.simplify();
        // This mask describes what is removed, the complement of the core. Growing the core by d
        // therefore means shrinking the mask by d, and the side walls take the opposite angle.
        specs.push_back(extrusion(partial.dilated(-d), p.clad_media, ts, tc, -a, tc));
        // Where there is neither core nor slab, cladding replaces the full core thickness.
        MaskSpec full = p.clad_layer - MaskSpec(p.core_layer, p.slab_layer);
        full.simplify();
        specs.push_back(extrusion(full.dilated(-d), p.clad_media, 0, tc, -a, tc));
    } else {
        // The reference is the top of each extrusion, so the dilated mask gives its width there
        // and the side-wall angle changes it only further down.
        specs.push_back(extrusion(dilated_layer(p.core_layer, d), p.core_media, 0, tc, a, tc));
        specs.push_back(extrusion(dilated_layer(p.slab_layer, d), p.core_media, 0, ts, a, ts));
    }
    specs.push_back(extrusion(MaskSpec(p.metal_layer), p.metal_media, metal_bottom, metal_bottom + tm, 0.0,
                              metal_bottom + tm));
    // Comes last and spans the full height, so the trench cuts through everything above.
    specs.push_back(extrusion(MaskSpec(p.trench_layer), p.trench_media, -zinf, zinf, 0.0, zinf));

    add_layer(t, "WG_CLAD", p.clad_layer, "Waveguide clad", {157, 166, 162, 24}, 14);
    add_layer(t, "WG_CORE", p.core_layer, "Waveguide core", {109, 181, 221, 24}, 4);
    add_layer(t, "SLAB", p.slab_layer, "Slab region", {136, 81, 173, 24}, 15);
    add_layer(t, "TRENCH", p.trench_layer, "Deep-etched trench for chip facets", {83, 94, 89, 24}, 12);
    add_layer(t, "METAL", p.metal_layer, "Metal layer", {184, 161, 139, 24}, 2, true, p.min_metal_width,
              p.min_metal_spacing);

    // The clad width applies to each side. By default the strip's cladding is 0.5 + 2 * 1.0 = 2.5
    // wide and its port takes 90% of that, 2.25.
    const int64_t strip_clad = p.strip_width + 2 * p.clad_width;
    const int64_t rib_clad = p.rib_width + 2 * p.clad_width;
    t.ports.emplace("Strip", port("Strip waveguide", std::llround(0.9 * double(strip_clad)), -p.port_z_gap,
                                  tc + p.port_z_gap,
                                  unnamed_profiles({{p.strip_width, 0, p.core_layer}, {strip_clad, 0, p.clad_layer}})));
    t.ports.emplace("Rib", port("Rib waveguide", std::llround(0.9 * double(rib_clad)), -p.port_z_gap,
                                tc + p.port_z_gap,
                                unnamed_profiles({{p.rib_width, 0, p.core_layer},
                                                  {rib_clad, 0, p.slab_layer},
                                                  {rib_clad, 0, p.clad_layer}})));

    const int64_t w = p.cpw_width;
    const int64_t gap = p.cpw_gap;
    // Scales the ground width and the port margin with the line's dimensions. It is computed in
    // database units, and since the exponents add up to 0.9, not 1, another unit would change the
    // proportions of the port. The cast drops the fraction.
    const auto k = static_cast<int64_t>(std::pow(double(w), 0.6) * std::pow(double(gap), 0.3));
    const int64_t ground = 10 * k;
    const int64_t margin = 12 * k;
    const int64_t half_height = tm / 2;
    const int64_t half = w / 2;
    const int64_t zc = metal_bottom + half_height;
    // Distance from the centre of the signal to the centre of a ground. The inner edge of the
    // ground then lies at half + gap, by default 1.8 + 1.0 = 2.8.
    const int64_t ground_offset = half + ground / 2 + gap;
    PathProfileMap cpw_profiles = {
        {"signal", {w, 0, p.metal_layer}},
        {"gnd0", {ground, -ground_offset, p.metal_layer}},
        {"gnd1", {ground, ground_offset, p.metal_layer}},
    };
    auto electrical = make_electrical_spec();
    // Crosses one gap at mid-height of the metal, from the edge of the ground to the edge of the
    // signal: by default from x = 2.8 to 1.8.
    electrical->voltage_path = {{half + gap, zc}, {half, zc}};
    // The current loop surrounds the signal at half a gap from its surface. By default hw is (3.6
    // + 1.0) / 2 = 2.3, midway between signal and ground, and hh is (0.5 + 1.0) / 2 = 0.75.
    // Changing it so that it touches a ground would include that conductor's current.
    const int64_t hw = std::llabs(w + gap) / 2;
    const int64_t hh = std::llabs(tm + gap) / 2;
    electrical->current_path = {{hw, zc + hh}, {-hw, zc + hh}, {-hw, zc - hh}, {hw, zc - hh}};
    // The sum reaches from one outer ground edge to the other. Subtracting the smallest dimension,
    // 0.5 by default, ends the port 0.25 inside each of them.
    t.ports.emplace("CPW", port("CPW transmission line", w + 2 * (ground + gap) - std::min({w, gap, tm}),
                                metal_bottom - margin, metal_bottom + 2 * half_height + margin,
                                std::move(cpw_profiles), std::move(electrical)));
    return t;
}

}  // namespace lumo
