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
    ~PyRandomVariable() override;

    // Drops the four references (leaving them absent).
    void release_values();
    // Fixed at the value when the deviation is exactly 0, else normal; false with a Python error.
    bool set_value_stdev(double mean, double stdev);
    // Moves the variable to the value of a cumulative probability; a new reference to the new value, or
    // null with a Python error.
    PyObject* set_by_cdf(double cdf);
    bool set_by_cdf(double cdf, ErrorHandler& error) override;
    bool value_count(uint64_t& count, ErrorHandler& error) const override;

    bool name_text(std::string& text, ErrorHandler& error) const override;
    std::shared_ptr<Native> distribution(ErrorHandler& error) const override;
    std::shared_ptr<RandomVariable> make_named(RandomVariableKind variable_kind, const std::string& text,
                                               ErrorHandler& error) const override;
    bool set_distribution(const std::shared_ptr<Native>& native, ErrorHandler& error) override;
};

std::shared_ptr<PyRandomVariable> make_py_random_variable();

// A new variable from the constructor's arguments (name, parent=None, *, value, stdev, values,
// value_range); empty with a Python error.
std::shared_ptr<PyRandomVariable> parse_random_variable(PyObject* args, PyObject* kwargs);

bool is_random_variable(PyObject* object);
PyObject* random_variable_to_python(std::shared_ptr<PyRandomVariable> variable);
// Replaces a variable's parent (None or an owner object; null leaves it absent).
void set_random_variable_parent(PyObject* variable, PyObject* parent);

}  // namespace lumo::py
