/*
 * Adds the recorded placements to an LVS dump in two stages: the lists are indexed by upper-cased
 * circuit name, then the dump's circuits are walked and a numeric instance name picks its element
 * from the list. Input of another shape is passed over without an error, so the dump changes only
 * where both sides match.
 */
#include "verification/placements.h"

#include <charconv>
#include <unordered_map>

#include "verification/spice_writer.h"

namespace lumo {

namespace {

// The decimal value of a name made only of digits that fits 64 bits.
bool instance_number(const std::string& name, uint64_t& number) {
    if (name.empty()) return false;
    for (char c : name)
        if (c < '0' || c > '9') return false;
    // A value beyond 64 bits comes back as an error in ec, so such a name is refused instead of
    // wrapping to a wrong index.
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
    return ec == std::errc() && end == name.data() + name.size();
}

}  // namespace

void attach_schematic_placements(DumpJson& dump, const DumpJson& schematic_placements) {
    if (!schematic_placements.is_object() || schematic_placements.empty() || !dump.is_object()) return;
    auto schematic = dump.find("schematic");
    if (schematic == dump.end() || !schematic->is_object()) return;
    auto circuits = schematic->find("circuits");
    if (circuits == schematic->end() || !circuits->is_array()) return;

    // Keys in byte order: the first of two names that differ only in case wins.
    std::map<std::string, const DumpJson*> sorted;
    // The tables hold pointers into schematic_placements, not copies. "AMP" sorts before "Amp", so
    // the list of "AMP" is the one kept.
    for (const auto& [name, list] : schematic_placements.items()) sorted.emplace(name, &list);
    std::unordered_map<std::string, const DumpJson*> table;
    for (const auto& [name, list] : sorted) table.try_emplace(to_upper_ascii(name), list);

    for (DumpJson& circuit : *circuits) {
        if (!circuit.is_object()) continue;
        auto name = circuit.find("name");
        if (name == circuit.end() || !name->is_string()) continue;
        auto found = table.find(to_upper_ascii(name->get<std::string>()));
        if (found == table.end() || !found->second->is_array()) continue;
        const DumpJson& list = *found->second;
        auto subcircuits = circuit.find("subcircuits");
        if (subcircuits == circuit.end() || !subcircuits->is_array()) continue;
        for (DumpJson& instance : *subcircuits) {
            if (!instance.is_object()) continue;
            auto instance_name = instance.find("name");
            uint64_t n = 0;
            if (instance_name == instance.end() || !instance_name->is_string() ||
                !instance_number(instance_name->get<std::string>(), n))
                continue;
            // Null marks an instance that was not written to the schematic. With 3 elements, the
            // name "2" takes the last one and "3" gets nothing.
            if (n < list.size() && !list[n].is_null()) instance["placement"] = list[n];
        }
    }
}

}  // namespace lumo
