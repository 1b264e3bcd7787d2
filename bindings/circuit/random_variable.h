#pragma once

#include <memory>

#include "bindings/base/frame.h"
#include "circuit/random_variable.h"

namespace lumo::py {

// A random variable whose name, parent, distribution and current value are Python objects (owned
// references, each possibly absent).
class PyRandomVariable : public RandomVariable {
public:
    PyObject* name = nullptr;
    PyObject* parent = nullptr;
    // Normal: (mean, deviation); uniform: the two bounds; discrete: the values; absent for fixed.
    PyObject* spec = nullptr;
    PyObject* value = nullptr;

    PyRandomVariable() = default;
    PyRandomVariable(const PyRandomVariable&) = delete;
    ~PyRandomVariable() override;

    // Fixed at the value when the deviation is exactly 0, else normal; false with a Python error.
    bool set_value_stdev(double mean, double stdev);
    // "<Kind> random variable '<name>'" (the repr needs Python and is the type's own).
    std::string str(bool repr) const override;
};

std::shared_ptr<PyRandomVariable> make_py_random_variable();

PyTypeObject& random_variable_type();
bool is_random_variable(PyObject* object);
PyObject* random_variable_to_python(std::shared_ptr<PyRandomVariable> variable);
// Replaces a variable's parent (None or an owner object; null leaves it absent).
void set_random_variable_parent(PyObject* variable, PyObject* parent);

}  // namespace lumo::py
