#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "technology/extrusion_spec.h"
#include "technology/layer.h"
#include "technology/layer_spec.h"
#include "technology/medium.h"
#include "technology/port_spec.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;
class ParametricData;

// Two layers whose shapes connect electrically; the smaller layer is first.
using LayerConnection = std::pair<Layer, Layer>;

// The pair of two different layers with the smaller one first.
inline LayerConnection make_connection(const Layer& a, const Layer& b) { return a < b ? LayerConnection{a, b} : LayerConnection{b, a}; }

using LayerSpecMap = std::map<std::string, std::shared_ptr<LayerSpec>>;
using PortSpecMap = std::map<std::string, std::shared_ptr<PortSpec>>;
using ExtrusionSpecList = std::vector<std::shared_ptr<ExtrusionSpec>>;

// What a fabrication process defines: named layers, the ordered extrusion recipe, named port
// specifications, electrically connected layer pairs, the background media and, for a technology
// made by a parametric function, how to make it again. Specifications and media are shared.
class Technology : public BaseType {
public:
    // Replaces the object id as identifier when set; neither stored, compared nor deep-copied.
    std::string pda_id;
    std::string name;
    std::string version;
    LayerSpecMap layers;
    ExtrusionSpecList extrusion_specs;
    PortSpecMap ports;
    std::set<LayerConnection> connected_layers;
    Media background_media;
    std::shared_ptr<ParametricData> parametric_data;

    Technology() : BaseType(TechnologyType) {}
    // Shares every specification, the media and the parametric data; keeps the PDA identifier.
    Technology(const Technology& other);
    // Takes every field, the object id and the Python object included.
    Technology(Technology&& other) noexcept;
    Technology& operator=(const Technology&) = delete;
    ~Technology() override;

    std::string identifier() override { return pda_id.empty() ? id_text() : pda_id; }
    std::string str(bool repr) const override;

    // CSS rules of the layer classes ("layer_L_D", "label_L_D") in layer-name order; stroke, label and
    // hatch colours darkened for a light page.
    std::string svg_styles(bool light_page) const;
    // Hatch pattern elements of the hatched layers, tiles sized to the drawing's bounds (user units).
    std::string svg_patterns(const DoubleBox& bounds, double scale, bool light_page) const;
    bool append_key(std::string&, KeyMap&) const override { return false; }

    // The copy made for this object in the copy operation, or a new one with copies of every
    // specification (made through the same map), the media and the parametric data; empty when
    // the parametric data cannot be copied.
    std::shared_ptr<Technology> copy(DeepCopyMap& map) const;

    // PDA identifier, properties and object ids take no part. False, with the error reported, when
    // media or parametric data cannot be compared.
    bool equals(const Technology& other, ErrorHandler& error) const;
    // As equals(), a failure counting as unequal.
    bool operator==(const Technology& other) const;
    bool operator!=(const Technology& other) const { return !(*this == other); }

    // The layer named `name`, or null.
    const LayerSpec* find_layer(const std::string& layer_name) const {
        auto it = layers.find(layer_name);
        return it == layers.end() ? nullptr : it->second.get();
    }

    // Connects two layers electrically; the layer specifications on either layer become conductive. A
    // layer is not connected to itself (a value error, nothing changed).
    bool connect_layers(const Layer& a, const Layer& b, ErrorHandler& error);
    // Inserts before a list position: a negative index counts from the end, and indices are clamped to
    // the list, as in a list insertion.
    void insert_extrusion_spec(int64_t index, std::shared_ptr<ExtrusionSpec> spec);
    // The list position of an index (negative from the end), or none outside the list.
    std::optional<std::size_t> extrusion_spec_position(int64_t index) const;
    // Removes the specification at a list position (negative from the end) into `spec`; false when the
    // position is outside the list.
    bool pop_extrusion_spec(int64_t index, std::shared_ptr<ExtrusionSpec>& spec);
    // The extrusion tolerance of a mode solver in database units: a fraction 1 / refinement of the
    // wavelength (user units, optical) or of the thinnest extrusion below `tolerance` (electrical); below
    // one unit, `tolerance`.
    int64_t solver_extrusion_tolerance(bool electrical, double wavelength, double refinement, int64_t tolerance) const;
    // Removes the connection of two different layers, if any.
    void disconnect_layers(const Layer& a, const Layer& b);
    // The layers of the masks of the extrusion specifications.
    std::set<Layer> extrusion_layers() const;

    // The background medium and the media of the extrusions that overlap the vertical span between
    // `limits` (either order), of one classification (OpticalMedium or ElectricalMedium); missing media
    // are left out.
    std::vector<std::shared_ptr<Medium>> media_across(const std::array<int64_t, 2>& limits,
                                                      unsigned classification) const;

    // Exchanges the contents with a freshly made technology so that the specification objects of
    // this one (and their Python objects) take the new values where names or positions match. The
    // PDA identifier, the object id and the Python object stay.
    void exchange_contents(Technology& fresh);

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Technology>& technology,
                          ErrorHandler& error);
    static std::shared_ptr<Technology> read_lmx(LmxStream& stream, ErrorHandler& error);
    // Throws std::runtime_error "Error serializing technology parametric data." when the parametric
    // data cannot be written.
    static nlohmann::json to_json(const std::shared_ptr<Technology>& technology);
    // Reports malformed data; missing keys and wrongly typed values throw the JSON library's exceptions.
    static std::shared_ptr<Technology> from_json(const nlohmann::json& json, ErrorHandler& error);
};

// Adds the connection of two layers, smaller layer first; a layer is not connected to itself (a value
// error, nothing added).
bool add_connection(std::set<LayerConnection>& connections, const Layer& a, const Layer& b, ErrorHandler& error);

nlohmann::json connected_layers_to_json(const std::set<LayerConnection>& connections);
// Reads [[l0, d0], [l1, d1]] items; pairs naming one layer twice are skipped.
void connected_layers_from_json(const nlohmann::json& value, std::set<LayerConnection>& connections);

// The content exchange of an update: objects under common names (or positions) swap their contents
// and stay in place; the rest move, so that `current` ends with what `fresh` had.
void exchange_layer_specs(LayerSpecMap& current, LayerSpecMap& fresh);
void exchange_port_specs(PortSpecMap& current, PortSpecMap& fresh);
void exchange_extrusion_specs(ExtrusionSpecList& current, ExtrusionSpecList& fresh);
void swap_media(Media& a, Media& b);

// Inputs of the example technology (lengths in database units, angle in degrees).
struct BasicTechnologyParameters {
    Media core_media, clad_media, trench_media, metal_media, top_media, substrate_media;
    int64_t core_thickness = 22000;
    int64_t slab_thickness = 7000;
    int64_t metal_thickness = 50000;
    int64_t metal_separation = 150000;
    int64_t clad_thickness = 150000;
    int64_t box_thickness = 200000;
    int64_t port_z_gap = 100000;
    Layer core_layer{2, 0};
    Layer slab_layer{3, 0};
    Layer clad_layer{1, 0};
    Layer trench_layer{4, 0};
    Layer metal_layer{5, 0};
    int64_t strip_width = 50000;
    int64_t rib_width = 40000;
    int64_t clad_width = 100000;
    int64_t cpw_width = 360000;
    int64_t cpw_gap = 100000;
    int64_t min_metal_width = 200000;
    int64_t min_metal_spacing = 100000;
    int64_t mask_dilation = 0;
    double sidewall_angle = 0.0;
    bool core_fill = false;
};

// Z_INF in database units: the extent of the substrate and trench extrusions.
constexpr int64_t BASIC_TECHNOLOGY_ZINF = 2000000000000;

// The example technology: substrate, claddings, a core with a slab, a metal layer and a trench;
// strip, rib and coplanar port specifications; five named layers. No checks on the inputs.
Technology make_basic_technology(const BasicTechnologyParameters& parameters);

}  // namespace lumo
