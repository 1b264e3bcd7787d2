#pragma once

// The type registry. Every kind of object has a type id, fixed by the file formats (LUMORA_TYPE_IDS).
// The kinds that have a class are listed once in LUMORA_REGISTERED_TYPES; their records, SVG writers,
// Python types, copy-map tables and the module's registration order are all generated from that list.
// Adding a type: one line below plus the type's own files (see the hooks named in each entry).

#include <cstdint>
#include <type_traits>

namespace lumo {

// X(Name, id): the object kinds of the stream and JSON records.
#define LUMORA_TYPE_IDS(X)                                                                              \
    X(Void, 0) X(Store, 1) X(Properties, 2) X(RandomVariable, 3) X(Expression, 4) X(Native, 5)          \
    X(Medium, 6) X(LayerSpec, 7) X(MaskSpec, 8) X(ExtrusionSpec, 9) X(PortSpec, 10) X(Technology, 11)   \
    X(Rectangle, 12) X(Circle, 13) X(Polygon, 14) X(Path, 15) X(Polyhedron, 16) X(Extruded, 17)         \
    X(ConstructiveSolid, 18) X(Label, 19) X(Port, 20) X(FiberPort, 21) X(GaussianPort, 22)              \
    X(Terminal, 23) X(Model, 24) X(Reference, 25) X(Component, 26) X(SMatrix, 27)                       \
    X(PoleResidueMatrix, 28) X(TimeDomainModel, 29) X(TimeSeries, 30) X(TimeStepper, 31)                \
    X(Interpolator, 32) X(ZMatrix, 33) X(YMatrix, 34) X(MNAMatrix, 35) X(PathLengthMatching, 36)

// X(Class, Family): the registered classes (namespace lumo), in the order the Python module registers
// them (its table of types: the module's other types, which are no registered classes, are placed among
// these by the bindings). The class name is also its kind (Class##Type) and its Python name. Family is the
// class through which its objects are dispatched: Structure for the planar shapes, Structure3D for the solids, Port3D for the 3D port
// kinds (whose "classes" are only tags: their objects are Port3D, the kind following the mode), otherwise
// the class itself.
// Each registered class provides, in its own files:
//   core/storage/<name>_records.cpp   static write_lmx/read_lmx/to_json/from_json and
//                                     LUMORA_RECORD_FUNCTIONS(Class), or LUMORA_NO_RECORD_FUNCTIONS(Class)
//                                     for a kind without records (none are found for it)
//   core/viewport/<name>_svg.cpp      for the Structure family: to_svg and LUMORA_STRUCTURE_SVG(Class)
//   bindings/<area>/<name>.cpp        template <> PyTypeObject& python_type<lumo::Class>()
//   tests/core/registry_samples.cpp   template <> sample objects for the typed round-trip test
#define LUMORA_REGISTERED_TYPES(X)    \
    X(Circle, Structure)              \
    X(Component, Component)           \
    X(ConstructiveSolid, Structure3D) \
    X(Extruded, Structure3D)          \
    X(ExtrusionSpec, ExtrusionSpec)   \
    X(FiberPort, Port3D)              \
    X(GaussianPort, Port3D)           \
    X(Label, Label)                   \
    X(LayerSpec, LayerSpec)           \
    X(MaskSpec, MaskSpec)             \
    X(Model, Model)                   \
    X(Path, Structure)                \
    X(PathLengthMatching, PathLengthMatching) \
    X(Expression, Expression)         \
    X(PoleResidueMatrix, PoleResidueMatrix) \
    X(Polygon, Structure)             \
    X(Polyhedron, Structure3D)        \
    X(Port, Port)                     \
    X(PortSpec, PortSpec)             \
    X(Properties, Properties)         \
    X(RandomVariable, RandomVariable) \
    X(Rectangle, Structure)           \
    X(Reference, Reference)           \
    X(SMatrix, SMatrix)               \
    X(Technology, Technology)         \
    X(Terminal, Terminal)             \
    X(TimeDomainModel, TimeDomainModel) \
    X(TimeSeries, TimeSeries)         \
    X(TimeStepper, TimeStepper)       \
    X(Interpolator, Interpolator)     \
    X(ZMatrix, ZMatrix)               \
    X(YMatrix, YMatrix)               \
    X(MNAMatrix, MNAMatrix)

#define LUMORA_TYPE_ID_ENUM(name, value) name##Type = value,
enum ObjectTypeId : uint8_t { LUMORA_TYPE_IDS(LUMORA_TYPE_ID_ENUM) };
#undef LUMORA_TYPE_ID_ENUM

#define LUMORA_TYPE_ID_COUNT(name, value) +1
constexpr unsigned TYPE_ID_COUNT = 0 LUMORA_TYPE_IDS(LUMORA_TYPE_ID_COUNT);
#undef LUMORA_TYPE_ID_COUNT

class Structure;
class Structure3D;
class Port3D;
#define LUMORA_DECLARE_CLASS(name, family) class name;
LUMORA_REGISTERED_TYPES(LUMORA_DECLARE_CLASS)
#undef LUMORA_DECLARE_CLASS

// One registered class: its class, family and type id.
template <class T, class F, ObjectTypeId Id>
struct RegisteredType {
    using Class = T;
    using Family = F;
    static constexpr ObjectTypeId id = Id;
};

template <class... Entries>
struct TypeList {};

namespace registry_detail {

template <class List>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<TypeList<First, Rest...>> {
    using type = TypeList<Rest...>;
};

#define LUMORA_REGISTERED_ENTRY(name, family) , RegisteredType<name, family, name##Type>
using All = typename DropFirst<TypeList<void LUMORA_REGISTERED_TYPES(LUMORA_REGISTERED_ENTRY)>>::type;
#undef LUMORA_REGISTERED_ENTRY

template <class F, class... Entries>
void for_each(TypeList<Entries...>, F& f) {
    (f.template operator()<Entries>(), ...);
}

template <class F, class... Entries>
bool visit(TypeList<Entries...>, unsigned type_id, F& f) {
    return ((Entries::id == type_id ? (f.template operator()<Entries>(), true) : false) || ...);
}

template <class T, class... Entries>
constexpr ObjectTypeId id_of(TypeList<Entries...>) {
    return static_cast<ObjectTypeId>(((std::is_same_v<T, typename Entries::Class> ? unsigned(Entries::id) : 0u) + ...));
}

}  // namespace registry_detail

using RegisteredTypes = registry_detail::All;

// The type id of a registered class.
template <class T>
inline constexpr ObjectTypeId registered_type_id = registry_detail::id_of<T>(registry_detail::All{});

// Calls f.template operator()<Entry>() for every registered class, in registration order.
template <class F>
void for_each_registered(F&& f) {
    registry_detail::for_each(RegisteredTypes{}, f);
}

// Calls f.template operator()<Entry>() for the registered class of a type id; false when there is none.
template <class F>
bool visit_registered(unsigned type_id, F&& f) {
    return registry_detail::visit(RegisteredTypes{}, type_id, f);
}

// Whether a type id belongs to a registered class of the family.
template <class Family>
bool in_family(unsigned type_id) {
    bool found = false;
    visit_registered(type_id, [&]<class E>() { found = std::is_same_v<typename E::Family, Family>; });
    return found;
}

}  // namespace lumo
