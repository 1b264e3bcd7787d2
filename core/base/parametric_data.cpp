/*
 * Defines the program-wide prototype pointer of parametric data, which starts out null.
 */
#include "base/parametric_data.h"

namespace lumo {

std::shared_ptr<ParametricData> parametric_data_prototype;

}  // namespace lumo
