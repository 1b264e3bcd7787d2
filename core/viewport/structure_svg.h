#pragma once

// SVG elements of the registered structure classes. Each class's SVG file defines its appender with
// LUMORA_STRUCTURE_SVG(Class) { ... } and its to_svg on top of it.

#include <string>
#include <string_view>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/type_registry.h"

namespace lumo {

// Appends the one element of `structure` (of class T) with the class attribute `class_name`.
template <class T>
void append_structure_svg(std::string& out, const Structure& structure, std::string_view class_name,
                          const GeometryContext& context, ErrorHandler& error);
// The class's own to_svg: the element alone or its whole document.
template <class T>
std::string structure_svg(const Structure& structure, const std::string& class_name, bool element_only,
                          const GeometryContext& context, ErrorHandler& error);

#define LUMORA_DECLARE_STRUCTURE_SVG(name, family)                                                        \
    template <>                                                                                            \
    void append_structure_svg<name>(std::string & out, const Structure& structure, std::string_view class_name, \
                                    const GeometryContext& context, ErrorHandler& error);                 \
    template <>                                                                                            \
    std::string structure_svg<name>(const Structure& structure, const std::string& class_name,            \
                                    bool element_only, const GeometryContext& context, ErrorHandler& error);
LUMORA_REGISTERED_TYPES(LUMORA_DECLARE_STRUCTURE_SVG)
#undef LUMORA_DECLARE_STRUCTURE_SVG

// Appends the element of a structure of any kind: its class's writer, else the element of its polygon.
void append_svg_element(std::string& out, const Structure& structure, std::string_view class_name,
                        const GeometryContext& context, ErrorHandler& error);

}  // namespace lumo

// Defines structure_svg<Class> from the class's to_svg and opens the definition of its appender, whose body
// reads `out`, `structure`, `class_name`, `context` and `error`.
#define LUMORA_STRUCTURE_SVG(Class)                                                                          \
    template <>                                                                                             \
    std::string lumo::structure_svg<lumo::Class>(const Structure& structure, const std::string& class_name,  \
                                                 bool element_only, const GeometryContext& context,         \
                                                 ErrorHandler& error) {                                      \
        return static_cast<const Class&>(structure).to_svg(class_name, element_only, context, error);       \
    }                                                                                                       \
    template <>                                                                                             \
    void lumo::append_structure_svg<lumo::Class>(std::string & out, const Structure& structure,            \
                                                 std::string_view class_name, const GeometryContext& context, \
                                                 ErrorHandler& error)
