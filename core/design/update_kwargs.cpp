/*
 * Defines the shared prototype pointer, null until something assigns it.
 */
#include "design/update_kwargs.h"

namespace lumo {

std::shared_ptr<UpdateKwargs> update_kwargs_prototype;

}  // namespace lumo
