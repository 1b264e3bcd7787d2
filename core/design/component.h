#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "technology/layer.h"

namespace lumo {

class Label;
class LmxStream;
class Model;
class ParametricData;
class Port;
class Port3D;
class Reference;
class Structure;
class Technology;
class Terminal;

// One end of a virtual connection: a port of one element of one of the component's references.
struct ConnectionEnd {
    std::shared_ptr<Reference> reference;
    std::string port_name;
    uint64_t repetition_index = 0;

    // Same record, or the same reference object, port name and element.
    bool operator==(const ConnectionEnd& other) const;
};

struct VirtualConnection {
    ConnectionEnd first;
    ConnectionEnd second;
};

// A member of a virtual net: a terminal of one element of a reference, or (no reference) a terminal
// of the component itself. A terminal owned by a port names that port.
struct VirtualNetMember {
    std::shared_ptr<Reference> reference;
    std::string terminal_name;
    uint64_t repetition_index = 0;
    std::string port_name;
};

// Pairs of components taken as equal during one comparison of two hierarchies: a pair met again (shared
// sub-components, reference cycles) is not compared twice.
struct ComponentComparison {
    struct PairHash {
        std::size_t operator()(const std::pair<const void*, const void*>& p) const noexcept {
            return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
        }
    };
    std::unordered_set<std::pair<const void*, const void*>, PairHash> pairs;
};

using StructureMap = std::map<Layer, std::vector<std::shared_ptr<Structure>>>;
using LabelMap = std::map<Layer, std::vector<std::shared_ptr<Label>>>;

// A cell of the design hierarchy: structures and labels by layer, references to other components,
// ports, 3D ports, terminals and models by name, virtual connections and nets, bound to a technology.
// Contents are shared objects: a Python wrapper and the entry it came from are one object.
class Component : public BaseType {
public:
    std::string pda_id;
    std::string name;
    std::vector<std::shared_ptr<Reference>> references;
    StructureMap structures;
    LabelMap labels;
    std::map<std::string, std::shared_ptr<Port>> ports;
    std::map<std::string, std::shared_ptr<Port3D>> ports3d;
    std::map<std::string, std::shared_ptr<Terminal>> terminals;
    std::map<std::string, std::shared_ptr<Model>> models;
    std::vector<VirtualConnection> virtual_connections;
    std::vector<std::vector<VirtualNetMember>> virtual_nets;
    std::string active_optical_model_name;
    std::string active_electrical_model_name;
    std::shared_ptr<Technology> technology;
    std::shared_ptr<ParametricData> parametric_data;

    Component(std::string component_name, std::shared_ptr<Technology> component_technology);
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    ~Component() override;

    // pda_id when set, else the object id text (made on first use).
    std::string identifier() override;

    // Exchanges the contents and properties; type, Python object, object id and pda_id stay.
    void swap(Component& other);

    // No structure or label on any layer, and every reference empty. Ports, terminals and models do
    // not count.
    bool is_empty() const;

    // Content equality through the whole hierarchy; properties, pda_id and ids are not compared. Virtual
    // connection ends and net members name references by their position in each component's list.
    bool operator==(const Component& other) const;
    bool equals(const Component& other, ComponentComparison& comparison) const;
    bool operator!=(const Component& other) const { return !(*this == other); }

    std::string str(bool repr) const override;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Component>& component,
                          ErrorHandler& error);
    static std::shared_ptr<Component> read_lmx(LmxStream& stream, ErrorHandler& error);
};

}  // namespace lumo
