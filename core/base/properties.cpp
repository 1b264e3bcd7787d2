/*
 * Prints, compares and extends property sets, which keep a list of values under each name. A value
 * is a variant told apart by its index: 0 and 1 print as they are, 2 is a byte string and 3 a list
 * of scalars, whose own indexes 0 to 2 mean the same. Printing and comparison both go down from
 * the set to its values and then to the scalars of a list. The switches rely on this order of
 * alternatives, so a change to either variant must be carried into them.
 */
#include "base/properties.h"

#include <sstream>

#include "base/text_encoding.h"

namespace lumo {

namespace {

void write_scalar_text(std::ostream& out, const PropertyScalar& value) {
    switch (value.index()) {
        case 0: out << std::get<0>(value); break;
        case 1: out << std::get<1>(value); break;
        default:
            out << "b\"";
            write_bytes_escaped(std::get<2>(value), out);
            out << '"';
    }
}

void write_value_text(std::ostream& out, const PropertyValue& value) {
    switch (value.index()) {
        case 0: out << std::get<0>(value); break;
        case 1: out << std::get<1>(value); break;
        case 2:
            out << "b\"";
            write_bytes_escaped(std::get<2>(value), out);
            out << '"';
            break;
        default: {
            const auto& list = std::get<3>(value);
            out << '[';
            for (std::size_t i = 0; i < list.size(); i++) {
                if (i > 0) out << ", ";
                write_scalar_text(out, list[i]);
            }
            out << ']';
        }
    }
}

template <class A, class B>
bool scalars_equal(const A& a, const B& b) {
    // Different alternatives are unequal even when they would print alike. The test must come
    // first, as std::get throws on an alternative that is not held.
    if (a.index() != b.index()) return false;
    switch (a.index()) {
        case 0: return std::get<0>(a) == std::get<0>(b);
        case 1: return std::get<1>(a) == std::get<1>(b);
        default: return std::get<2>(a) == std::get<2>(b);
    }
}

}  // namespace

std::string Properties::str(bool repr) const {
    std::ostringstream out;
    if (!repr) {
        out << "Properties with " << entries.size() << (entries.size() == 1 ? " value" : " values");
        return out.str();
    }
    out << "Properties(";
    bool first = true;
    for (const auto& [name, values] : entries) {
        // The opening brace comes with the first name and the closing one only if there was a
        // name, so an empty set prints "Properties()". With 1 under "a" and 1, 2 under "b" the
        // text is Properties(**{"a": 1, "b": [1, 2]}).
        out << (first ? "**{\"" : ", \"");
        first = false;
        write_bytes_escaped(name, out);
        out << "\": ";
        // A single value goes without brackets, so one value that is the list [1, 2] prints the
        // same as the two values 1 and 2.
        if (values.size() == 1) {
            write_value_text(out, values[0]);
        } else {
            out << '[';
            for (std::size_t i = 0; i < values.size(); i++) {
                if (i > 0) out << ", ";
                write_value_text(out, values[i]);
            }
            out << ']';
        }
    }
    if (!first) out << '}';
    out << ')';
    return out.str();
}

bool property_values_equal(const PropertyValue& a, const PropertyValue& b) {
    if (a.index() != b.index()) return false;
    if (a.index() < 3) {
        switch (a.index()) {
            case 0: return std::get<0>(a) == std::get<0>(b);
            case 1: return std::get<1>(a) == std::get<1>(b);
            default: return std::get<2>(a) == std::get<2>(b);
        }
    }
    const auto& la = std::get<3>(a);
    const auto& lb = std::get<3>(b);
    if (la.size() != lb.size()) return false;
    for (std::size_t i = 0; i < la.size(); i++)
        if (!scalars_equal(la[i], lb[i])) return false;
    return true;
}

bool Properties::operator==(const Properties& other) const {
    // With equal counts it is enough to find each name of this set in the other, since a name
    // occurs once in a set. The order of the values under a name counts.
    if (entries.size() != other.entries.size()) return false;
    for (const auto& [name, values] : entries) {
        auto it = other.entries.find(name);
        if (it == other.entries.end() || it->second.size() != values.size()) return false;
        for (std::size_t i = 0; i < values.size(); i++)
            if (!property_values_equal(values[i], it->second[i])) return false;
    }
    return true;
}

std::vector<std::string> Properties::names() const {
    std::vector<std::string> result;
    result.reserve(entries.size());
    for (const auto& entry : entries) result.push_back(entry.first);
    return result;
}

void Properties::add_gds_property(int64_t attribute, std::string value) {
    // Each call adds one value, the list of attribute and text, under the shared name. Nothing is
    // replaced: an attribute added twice is kept twice.
    entries[GDS_PROPERTY_NAME].push_back(std::vector<PropertyScalar>{attribute, std::move(value)});
}

void add_gds_property(std::shared_ptr<Properties>& properties, int64_t attribute, std::string value) {
    // A null pointer stands for no properties, and the caller's own pointer receives the new set.
    // An existing set is changed in place, which other holders of the pointer see too.
    if (!properties) properties = make_properties();
    properties->add_gds_property(attribute, std::move(value));
}

PropertyValue property_value(PropertyScalar scalar) {
    switch (scalar.index()) {
        case 0: return std::get<0>(scalar);
        case 1: return std::get<1>(scalar);
        // `scalar` is this function's own copy, so its bytes can be moved out; std::get yields an
        // lvalue, which would be copied without the move.
        default: return std::move(std::get<2>(scalar));
    }
}

}  // namespace lumo
