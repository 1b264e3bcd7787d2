#pragma once

// SVG writers of the registered structure classes, reachable from Structure::to_svg. Each class's SVG
// file defines its writer from the class's to_svg with LUMORA_STRUCTURE_SVG(Class).

#include <string>

#include "base/error_handler.h"
#include "base/geometry_context.h"
#include "base/type_registry.h"

namespace lumo {

template <class T>
std::string structure_svg(const Structure& structure, const std::string& class_name, bool element_only,
                          const GeometryContext& context, ErrorHandler& error);

#define LUMORA_DECLARE_STRUCTURE_SVG(name, family)                                                   \
    template <>                                                                                       \
    std::string structure_svg<name>(const Structure& structure, const std::string& class_name,        \
                                    bool element_only, const GeometryContext& context, ErrorHandler& error);
LUMORA_REGISTERED_TYPES(LUMORA_DECLARE_STRUCTURE_SVG)
#undef LUMORA_DECLARE_STRUCTURE_SVG

}  // namespace lumo

#define LUMORA_STRUCTURE_SVG(Class)                                                                         \
    template <>                                                                                            \
    std::string lumo::structure_svg<lumo::Class>(const Structure& structure, const std::string& class_name, \
                                                 bool element_only, const GeometryContext& context,        \
                                                 ErrorHandler& error) {                                     \
        return static_cast<const Class&>(structure).to_svg(class_name, element_only, context, error);      \
    }
