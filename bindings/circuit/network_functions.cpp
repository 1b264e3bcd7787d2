// Module functions of the terminal matrices: conversions between S, Z and Y matrices and the joining of
// instance S matrices through port connections.

#include "circuit/connect.h"
#include "circuit/conversions.h"
#include "circuit/mna_assembly.h"
#include "circuit/mna_to_s.h"
#include "bindings/base/converters.h"
#include "bindings/base/function_table.h"
#include "bindings/base/guard.h"
#include "bindings/base/numpy_api.h"
#include "bindings/base/python_holder.h"
#include "bindings/base/type_registry.h"
#include "bindings/circuit/functions.h"
#include "bindings/circuit/port_map.h"
#include "bindings/circuit/s_matrix.h"
#include "bindings/circuit/terminal_matrix.h"

namespace lumo::py {

namespace {

// Reads Python arguments into C++ matrices, maps and connection lists, hands them to the circuit
// library and wraps what comes back as Python objects. The entry points share one path: parse and
// check the arguments, compute, then build the result, and a step that fails ends the call with
// null. The S conversions, the join and the MNA-to-S step let go of the interpreter lock for their
// heavy work, so Python objects are touched only before it, after it or under a lock taken again.
// Failures inside the library are reported through the ErrorHandler passed to each entry point.
// The table at the end binds the Python names.
constexpr std::complex<double> DEFAULT_IMPEDANCE{50.0, 0.0};

// Reference impedances from None (50 ohms), one number for every terminal or a dict by terminal name.
bool parse_impedances(PyObject* object, const std::vector<std::string>& names, ImpedanceMap& impedances) {
    // Holds the result for None and for an argument left out (null), since neither branch below
    // changes it then.
    std::complex<double> value = DEFAULT_IMPEDANCE;
    if (object && object != Py_None && PyDict_Check(object)) {
        // With a dict, names is not consulted: {"a": 75} yields one entry for "a", and a terminal
        // left out of the dict gets no entry here.
        return for_each_dict_item(object, [&](PyObject* key, PyObject* item) -> bool {
            std::string name;
            if (!PyUnicode_Check(key)) return refused(NetworkArgument::ImpedanceName);
            if (!python_to_utf8(key, name)) return false;
            // The subscript creates the entry that python_complex then fills. On a bad value the
            // entry stays behind, which does no harm because the callers drop the map when this
            // returns false.
            return python_complex(item, impedances[name]) || refused(NetworkArgument::ImpedanceValue);
        });
    }
    // A single number, real or complex, lands here and is spread over all the names: 75 with
    // terminals a and b gives both of them 75.
    if (object && object != Py_None && !python_complex(object, value)) return refused(NetworkArgument::Impedances);
    impedances = uniform_impedances(names, value);
    return true;
}

// The dense work of a conversion runs with the interpreter lock released; the conversion reads its input
// before and builds its result after it.
const DenseWorkRunner unlocked = [](const std::function<void()>& work) { without_interpreter_lock(work); };

// Z or Y matrix to S.
template <class Kind, auto Convert>
PyObject* terminal_to_s(PyObject* args, PyObject* kwargs, const char* argument, const char* format,
                        NetworkArgument refusal, ErrorHandler& error) {
    PyObject* object = nullptr;
    // Stays null when the caller gives no impedances, because the format "O\|O" makes the second
    // argument optional; parse_impedances treats null like None.
    PyObject* impedances_object = nullptr;
    if (!parse_arguments(args, kwargs, format, {argument, "impedances"}, &object, &impedances_object)) return nullptr;
    // The shared pointer keeps the matrix alive on the C++ side while the conversion runs without
    // the interpreter lock.
    const std::shared_ptr<Kind> matrix = matrix_from_python<Kind>(object, refusal);
    if (!matrix) return nullptr;
    ImpedanceMap impedances;
    // The terminal names are needed for the single-number form, so the matrix has to be read
    // before the impedances.
    if (!parse_impedances(impedances_object, matrix->terminal_names(), impedances)) return nullptr;
    // Convert is a template argument, so the Z and Y entry points share this body and differ only
    // in the matrix type, the function and the texts they pass in.
    const std::shared_ptr<SMatrix> result = Convert(matrix, impedances, error, unlocked);
    return result ? s_matrix_to_python(result) : nullptr;
}

// S matrix to Z or Y.
template <class Kind, auto Convert, auto Wrap>
PyObject* s_to_terminal(PyObject* args, PyObject* kwargs, const char* format, ErrorHandler& error) {
    PyObject* object = nullptr;
    PyObject* impedances_object = nullptr;
    if (!parse_arguments(args, kwargs, format, {"s_matrix", "impedances"}, &object, &impedances_object)) return nullptr;
    const std::shared_ptr<SMatrix> matrix = matrix_from_python<SMatrix>(object, NetworkArgument::SMatrixArgument);
    if (!matrix) return nullptr;
    ImpedanceMap impedances;
    // An S matrix is indexed by port modes while impedances go by terminal, so the names are
    // reduced first: port mode T@0 is looked up as terminal T.
    if (!parse_impedances(impedances_object, terminal_names_of_port_keys(matrix->port_mode_names()), impedances)) return nullptr;
    // Not const, unlike the result in terminal_to_s, so that the move into Wrap hands over the
    // pointer instead of copying it.
    std::shared_ptr<Kind> result = Convert(matrix, impedances, error, unlocked);
    return result ? Wrap(std::move(result)) : nullptr;
}

// For one terminal of 100 ohms and a 50 ohm reference, the formula in the function table gives S =
// (100 - 50) / (100 + 50) = 1/3.
PyObject* z_to_s_matrix_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return terminal_to_s<ZMatrix, convert_z_to_s>(args, kwargs, "z_matrix", "O|O:z_to_s_matrix",
                                                  NetworkArgument::ZMatrixArgument, error);
}

// The same load given as Y = 0.01 has Zr Y = 0.5, so S = (1 - 0.5) / (1 + 0.5) = 1/3, in agreement
// with the Z route.
PyObject* y_to_s_matrix_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return terminal_to_s<YMatrix, convert_y_to_s>(args, kwargs, "y_matrix", "O|O:y_to_s_matrix",
                                                  NetworkArgument::YMatrixArgument, error);
}

// Undoes the Z example: S = 1/3 at 50 ohms gives Z = (4/3) / (2/3) * 50 = 100. The formula inverts
// I - S, which is singular for a lone open terminal with S = 1.
PyObject* s_to_z_matrix_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return s_to_terminal<ZMatrix, convert_s_to_z, z_matrix_to_python>(args, kwargs, "O|O:s_to_z_matrix", error);
}

// Here I + S is inverted, so the singular one-terminal case is the short with S = -1; S = 1/3 at
// 50 ohms gives Y = (2/3) / (4/3) / 50 = 0.01.
PyObject* s_to_y_matrix_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return s_to_terminal<YMatrix, convert_s_to_y, y_matrix_to_python>(args, kwargs, "O|O:s_to_y_matrix", error);
}

// Y matrix to Z or Z to Y.
template <class Kind>
PyObject* invert_function(PyObject* args, PyObject* kwargs, const char* argument, const char* format,
                          NetworkArgument refusal, ErrorHandler& error) {
    // No impedances are parsed, since Z and Y are inverses of each other whatever the reference.
    // inverse_to_python both inverts and wraps, so this template needs no Convert or Wrap
    // parameter.
    PyObject* object = nullptr;
    if (!parse_arguments(args, kwargs, format, {argument}, &object)) return nullptr;
    const std::shared_ptr<Kind> matrix = matrix_from_python<Kind>(object, refusal);
    return matrix ? inverse_to_python(*matrix, error) : nullptr;
}

PyObject* y_to_z_matrix_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return invert_function<YMatrix>(args, kwargs, "y_matrix", "O:y_to_z_matrix",
                                    NetworkArgument::YMatrixArgument, error);
}

PyObject* z_to_y_matrix_function(PyObject*, PyObject* args, PyObject* kwargs, ErrorHandler& error) {
    return invert_function<ZMatrix>(args, kwargs, "z_matrix", "O:z_to_y_matrix",
                                    NetworkArgument::ZMatrixArgument, error);
}

// One (instance, port-mode name) end.
bool instance_port_from_python(PyObject* object, InstancePortName& end) {
    // PyTuple_GET_ITEM checks neither type nor length, so the caller must already know that object
    // is a tuple of at least two items. Both callers test this first, for size 2 in a key and size
    // 3 in a connection.
    const std::size_t instance = PyLong_AsSize_t(PyTuple_GET_ITEM(object, 0));
    // The largest size_t doubles as the error value, so only a pending exception tells a failure
    // from a number. A negative index fails here with an OverflowError raised by Python.
    if (instance == std::size_t(-1) && PyErr_Occurred()) return false;
    end.instance = instance;
    return python_to_utf8(PyTuple_GET_ITEM(object, 1), end.port);
}

// Reads a key such as ((0, "a"), (1, "b")) into first = {0, "a"} and second = {1, "b"}. The order
// of the two ends is kept, so swapped ends make a different key. On failure the key may be half
// filled and must be dropped.
bool instance_element_key_from_python(PyObject* object, InstanceElementKey& key) {
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 2) return refused(NetworkArgument::JoinElementKey);
    InstancePortName* ends[2] = {&key.first, &key.second};
    for (Py_ssize_t i = 0; i < 2; i++) {
        PyObject* item = PyTuple_GET_ITEM(object, i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return refused(NetworkArgument::JoinElementKeyEnd);
        if (!instance_port_from_python(item, *ends[i])) return false;
    }
    return true;
}

// A value of s_dict: a complex array read while joining (arrays of other types are converted now), or a
// sequence whose complex items keep both parts and others convert to float.
struct InstanceValues {
    // When set, it is the source of the values and the vector stays empty; when null, the vector
    // holds them. size() and take_instance_values both choose by this test.
    PyRef array;
    std::vector<std::complex<double>> values;

    // For an array this reads the live shape, which Python code can still change. The count taken
    // while parsing is therefore compared again when the values are taken.
    std::size_t size() const {
        return array ? std::size_t(PyArray_DIM(reinterpret_cast<PyArrayObject*>(array.get()), 0)) : values.size();
    }
};

bool instance_values_from_python(PyObject* object, InstanceValues& result) {
    if (PyArray_Check(object)) {
        auto* a = reinterpret_cast<PyArrayObject*>(object);
        // Complex arrays, views with any stride included, are read as they are.
        if (PyArray_TYPE(a) == NPY_CDOUBLE && PyArray_NDIM(a) == 1 && PyArray_ISNOTSWAPPED(a) && PyArray_ISALIGNED(a)) {
            // Takes a new reference and copies no data, so large inputs are not duplicated up
            // front and the array outlives its removal from the caller's dict.
            result.array.reset(Py_NewRef(object));
            return true;
        }
    }
    // Reached by objects that are not arrays and by arrays that failed the test above, for example
    // real or byte-swapped ones.
    result.array.reset(as_numpy_array(object, NPY_CDOUBLE, 1));
    if (result.array) return true;
    // A null result with an exception pending is a real failure and is passed on. Null without one
    // means that the object is still to be tried as a plain sequence.
    if (PyErr_Occurred()) return false;
    std::vector<std::complex<double>>& values = result.values;
    if (!PySequence_Check(object)) return refused(NetworkArgument::JoinElementValues);
    // The items are held in a tuple of their own, so the length read next stays right even if
    // converting an item runs Python code that changes the original list.
    PyRef items(sequence_items(object));
    if (!items) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    values.resize(std::size_t(n));
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        // Complex items need their own branch because PyFloat_AsDouble raises a TypeError for
        // them. So [1, 2j] becomes {1+0i, 0+2i}, the 1 passing through the float branch.
        if (PyComplex_Check(item)) {
            values[std::size_t(i)] = {PyComplex_RealAsDouble(item), PyComplex_ImagAsDouble(item)};
        } else {
            const double real = PyFloat_AsDouble(item);
            // -1.0 is a legal value as well as the error mark, so the pending exception decides.
            if (real == -1.0 && PyErr_Occurred()) return false;
            values[std::size_t(i)] = real;
        }
    }
    return true;
}

// Moves out or copies the values (the interpreter lock held), dropping the array. An array changed by
// another thread since it was checked gives no values.
std::vector<std::complex<double>> take_instance_values(InstanceValues& source, std::size_t count) {
    // Moving empties the source, so each source can be taken from only once.
    if (!source.array) return std::move(source.values);
    // The local owner drops the reference when the function returns, on the mismatch path too.
    // That is why the interpreter lock must be held throughout.
    PyRef array(std::move(source.array));
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    // Repeats the tests made while parsing, because the lock was released in between and an
    // array's type or shape can be changed in place. Without this, the copy below could read past
    // the data or misread its bytes.
    if (PyArray_TYPE(a) != NPY_CDOUBLE || PyArray_NDIM(a) != 1 || !PyArray_ISNOTSWAPPED(a) || !PyArray_ISALIGNED(a) ||
        std::size_t(PyArray_DIM(a, 0)) != count)
        return {};
    // The stride is in bytes and may be negative: a reversed view a[::-1] of complex doubles has a
    // stride of -16, with the data pointer at its first logical element.
    return strided_complex_values(static_cast<const char*>(PyArray_DATA(a)), PyArray_STRIDE(a, 0), count);
}

// One (instance, port name, modes) end of a connection.
bool connection_end_from_python(PyObject* object, InstancePortName& end, uint64_t& modes) {
    // The exact size test is also what allows the unchecked item reads here and in
    // instance_port_from_python. modes is written only on success.
    if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 3) return refused(NetworkArgument::JoinConnectionEnd);
    if (!instance_port_from_python(object, end)) return false;
    const std::size_t count = PyLong_AsSize_t(PyTuple_GET_ITEM(object, 2));
    if (count == std::size_t(-1) && PyErr_Occurred()) return false;
    modes = count;
    return true;
}

PyObject* connect_s_matrices_function(PyObject*, PyObject* args, ErrorHandler& error) {
    // Arguments are positional: the dict of elements, the sequence of connections and the number
    // of instances. The items read from args are borrowed and stay valid because the caller holds
    // the tuple during the call.
    if (PyTuple_GET_SIZE(args) != 3) return refused(NetworkArgument::JoinArgumentCount);
    PyObject* s_dict = PyTuple_GET_ITEM(args, 0);
    PyObject* connections_object = PyTuple_GET_ITEM(args, 1);
    if (!PyDict_Check(s_dict)) return refused(NetworkArgument::JoinElements);
    // Keys now; values are read while joining, an instance's when a connection first reaches it.
    std::vector<InstanceElementKey> keys;
    // keys, sources and value_counts run in parallel: index i means the same dict item in all
    // three, and the loader relies on this when it is asked for indices.
    std::vector<InstanceValues> sources;
    std::vector<std::size_t> value_counts;
    keys.reserve(std::size_t(PyDict_Size(s_dict)));
    sources.reserve(keys.capacity());
    value_counts.reserve(keys.capacity());
    const auto read_item = [&](PyObject* key_object, PyObject* values_object) {
        InstanceElementKey key;
        InstanceValues values;
        if (!instance_element_key_from_python(key_object, key) || !instance_values_from_python(values_object, values))
            return false;
        // The count has to be read before the move two lines below, which empties values. Nothing
        // is appended until both key and values have parsed, so the three vectors stay equally
        // long.
        value_counts.push_back(values.size());
        keys.push_back(std::move(key));
        sources.push_back(std::move(values));
        return true;
    };
    if (!for_each_dict_item(s_dict, read_item)) return nullptr;
    if (!PySequence_Check(connections_object)) return refused(NetworkArgument::Connections);
    std::vector<PortConnection> connections;
    {
        // The block ends the life of this tuple once the connections are copied into C++
        // structures, well before the join starts.
        PyRef items(sequence_items(connections_object));
        if (!items) return nullptr;
        connections.resize(std::size_t(PyTuple_GET_SIZE(items.get())));
        for (std::size_t i = 0; i < connections.size(); i++) {
            PyObject* item = PyTuple_GET_ITEM(items.get(), Py_ssize_t(i));
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return refused(NetworkArgument::JoinConnection);
            PortConnection& connection = connections[i];
            uint64_t first_modes = 0;
            if (!connection_end_from_python(PyTuple_GET_ITEM(item, 0), connection.first, first_modes) ||
                !connection_end_from_python(PyTuple_GET_ITEM(item, 1), connection.second, connection.modes))
                return nullptr;
        }
    }
    const std::size_t num_instances = PyLong_AsSize_t(PyTuple_GET_ITEM(args, 2));
    // Replaces whatever Python raised, such as an OverflowError for a negative number, with the
    // refusal for this argument.
    if (num_instances == std::size_t(-1) && PyErr_Occurred()) return refused(NetworkArgument::JoinInstanceCount);
    // Indices and lengths outside the limits are refused before anything is joined.
    const std::size_t frequency_count = join_frequency_count(value_counts);
    // A separate handler keeps argument errors apart from those of the join; fail_from turns its
    // content into the Python exception.
    ErrorHandler refusal;
    if (!check_join_arguments(keys, value_counts, connections, num_instances, frequency_count, refusal))
        return fail_from(refusal);

    // The loader takes the interpreter lock again for each batch of values.
    const InstanceElementLoader loader = [&](const std::vector<std::size_t>& indices,
                                             std::vector<std::vector<std::complex<double>>>& values) {
        // values[k] answers indices[k]: a request for {4, 1} returns the values of sources[4] and
        // then of sources[1].
        values.clear();
        values.reserve(indices.size());
        // Needed because the join runs with the lock released, while taking values reads arrays
        // and drops references. It is held for the whole batch and let go when the loader returns.
        InterpreterLock lock;
        // An array that was changed meanwhile shows up as an empty vector at its place, not as a
        // false return from the loader.
        for (std::size_t i : indices) values.push_back(take_instance_values(sources[i], frequency_count));
        return true;
    };
    InstanceElements elements;
    bool joined = false;
    // Everything the join uses besides the loader is plain C++ data owned by this call, so other
    // Python threads may run meanwhile.
    without_interpreter_lock([&] {
        joined = connect_s_matrices(keys, loader, connections, frequency_count, JOIN_BATCH_BYTES, elements, error);
    });
    // Elements the join never loaded still hold array references. They are dropped here, with the
    // lock held again and before the result arrays need memory.
    sources.clear();
    if (!joined) return nullptr;

    // "K" takes an unsigned long long, hence the cast. "O" adds a reference of its own, so the
    // local port object can be released on return.
    const auto end = [](const InstancePortName& name) -> PyObject* {
        PyRef port(utf8_to_python(name.port));
        return port ? Py_BuildValue("(KO)", static_cast<unsigned long long>(name.instance), port.get()) : nullptr;
    };
    PyRef result(PyDict_New());
    if (!result) return nullptr;
    for (auto& [key, values] : elements) {
        // Each step runs only if the one before succeeded, so one test of array covers the chain
        // and the first exception raised is the one reported.
        PyRef first(end(key.first));
        PyRef second(first ? end(key.second) : nullptr);
        PyRef tuple(second ? PyTuple_Pack(2, first.get(), second.get()) : nullptr);
        PyRef array(tuple ? complex_vector_to_numpy(values) : nullptr);
        if (!array || PyDict_SetItem(result.get(), tuple.get(), array.get()) < 0) return nullptr;
        // clear() would keep the capacity. Swapping with an empty vector frees this element's
        // buffer before the next array is made, which limits how much of the result exists twice.
        std::vector<std::complex<double>>().swap(values);
    }
    return result.release();
}

PyObject* mna_to_s_function(PyObject*, PyObject* args, ErrorHandler& error) {
    PyObject* object = nullptr;
    PyObject* port_map_object = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_mna_to_s", &object, &port_map_object)) return nullptr;
    const std::shared_ptr<MNAMatrix> matrix = matrix_from_python<MNAMatrix>(object, NetworkArgument::MnaMatrix);
    if (!matrix) return nullptr;
    PortMap port_map;
    // The port map is parsed into C++ data up front, since its Python dict could not be read once
    // the lock is released.
    if (!parse_port_map(port_map_object, port_map)) return nullptr;
    // The conversion works on its own copy with the interpreter lock released.
    const std::shared_ptr<MNAMatrix> source = matrix->copy();
    std::shared_ptr<SMatrix> result;
    // Uses source rather than matrix: other Python threads can run here and may change the object
    // the caller passed.
    without_interpreter_lock([&] { result = mna_to_s_matrix(source, port_map, error); });
    // A recorded error is tested first and left for the handler to report. The next test covers a
    // null result with no recorded error, so that null is not returned without any reason.
    if (!error.ok()) return nullptr;
    if (!result) return fail_with(PyExc_RuntimeError, "Failed to convert the MNA matrix to an S matrix.");
    return s_matrix_to_python(std::move(result));
}

// One member of a connection: (None or instance index, terminal name).
bool net_member_from_python(PyObject* object, std::size_t instance_count, NetMember& member) {
    // PySequence_Size can fail with its own exception, and PyErr_Clear removes it so that the
    // refusal is what the caller sees.
    if (!PySequence_Check(object) || PySequence_Size(object) != 2) {
        PyErr_Clear();
        return refused(NetworkArgument::AssemblyNetMember);
    }
    // PySequence_GetItem returns new references, which the two holders release on every path. The
    // name is fetched only if the index was, so testing name covers both.
    PyRef index(PySequence_GetItem(object, 0));
    PyRef name(index ? PySequence_GetItem(object, 1) : nullptr);
    if (!name) return false;
    const bool boundary = index.get() == Py_None;
    long long value = 0;
    if (!boundary) {
        // Read as a signed number so that a negative index reaches net_member_fault as it is,
        // instead of failing in the conversion. For a boundary member value stays 0.
        value = PyLong_AsLongLong(index.get());
        if (value == -1 && PyErr_Occurred()) return false;
    }
    if (!PyUnicode_Check(name.get())) return refused(NetworkArgument::AssemblyTerminalName);
    if (!terminal_text(name.get(), member.terminal_name)) return false;
    const NetMemberFault fault = net_member_fault(boundary, value, member.terminal_name, instance_count);
    // An invalid instance is raised as an IndexError, any other fault as a ValueError.
    if (fault != NetMemberFault::None)
        return fail_with(fault == NetMemberFault::InvalidInstance ? PyExc_IndexError : PyExc_ValueError,
                         net_member_fault_text(fault));
    // The cast must follow the fault check: -1 would wrap to 18446744073709551615 and look like a
    // huge index.
    member.instance_index = boundary ? BOUNDARY_INDEX : uint64_t(value);
    return true;
}

PyObject* assemble_mna_function(PyObject*, PyObject* args, ErrorHandler& error) {
    PyObject* matrices_object = nullptr;
    PyObject* connections_object = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_assemble_mna", &matrices_object, &connections_object)) return nullptr;
    std::vector<std::shared_ptr<MNAMatrix>> matrices;
    const auto read_matrix = [&](PyObject* item) {
        // A failed item leaves a null entry in the vector, but returning false stops the loop and
        // the whole call, so the assembly never sees it.
        matrices.push_back(matrix_from_python<MNAMatrix>(item, NetworkArgument::AssemblyMatrix));
        return matrices.back() != nullptr;
    };
    if (!for_each_item(matrices_object, network_argument_message(NetworkArgument::AssemblyMatrices).c_str(),
                       read_matrix))
        return nullptr;
    // Nets are read after the matrices because the number of matrices is the bound against which
    // each member's instance index is checked.
    std::vector<Net> nets;
    // Built once and kept in a named string, since read_net uses its characters again for every
    // net.
    const std::string net_refusal = network_argument_message(NetworkArgument::AssemblyNet);
    const auto read_net = [&](PyObject* connection) {
        // The reference stays valid while the members are read, because the inner loop appends to
        // this net only and nets does not grow until the next call.
        Net& net = nets.emplace_back();
        return for_each_item(connection, net_refusal.c_str(), [&](PyObject* member) {
            return net_member_from_python(member, matrices.size(), net.emplace_back());
        });
    };
    if (!for_each_item(connections_object, network_argument_message(NetworkArgument::Connections).c_str(), read_net))
        return nullptr;
    NodeMap node_map;
    const std::shared_ptr<MNAMatrix> result = assemble_mna_nets(matrices, nets, node_map, error);
    if (!result) return nullptr;
    // Rebuilds the (index, name) form in which members came in, with None for a boundary node, so
    // callers can look up nodes with tuples like (0, "a") or (None, "b").
    const auto member_key = [](const NetMember& member) -> PyObject* {
        PyRef name(utf8_to_python(member.terminal_name));
        // Both branches yield a reference owned by index, which is why None is passed through
        // Py_NewRef. A failed name gives null and skips the rest.
        PyRef index(!name ? nullptr
                          : member.instance_index == BOUNDARY_INDEX
                              ? Py_NewRef(Py_None)
                              : PyLong_FromUnsignedLongLong(member.instance_index));
        return index ? PyTuple_Pack(2, index.get(), name.get()) : nullptr;
    };
    PyRef nodes(map_to_dict(node_map, member_key, utf8_to_python));
    if (!nodes) return nullptr;
    PyRef matrix(mna_matrix_to_python(result));
    if (!matrix) return nullptr;
    // PyTuple_Pack adds its own references, so the holders can release theirs on return.
    return PyTuple_Pack(2, matrix.get(), nodes.get());
}

}  // namespace

// In each text the part before "--" is the signature that Python splits off for introspection, and
// the rest becomes the docstring. The parameter names there should match those passed to
// parse_arguments, since callers use them as keywords.
LUMORA_FUNCTION_TABLE(network_functions,
    LUMORA_METHOD("z_to_s_matrix", z_to_s_matrix_function,
                  "z_to_s_matrix(z_matrix, impedances=50.0)\n--\n\nConvert a Z matrix to an S matrix.\n\nArgs:\n"
                  "    z_matrix (ZMatrix): Matrix to convert; terminal T becomes port mode T@0.\n"
                  "    impedances (complex or dict[str, complex]): Reference impedance of every terminal, or one "
                  "per terminal name.\n\nReturns:\n    SMatrix: S = F^-1 (Z - Zr) (Z + Zr)^-1 F with "
                  "F = diag(sqrt(Re Zr))."),
    LUMORA_METHOD("s_to_z_matrix", s_to_z_matrix_function,
                  "s_to_z_matrix(s_matrix, impedances=50.0)\n--\n\nConvert an S matrix to a Z matrix.\n\nArgs:\n"
                  "    s_matrix (SMatrix): Matrix with single-mode ports; port mode T@0 becomes terminal T.\n"
                  "    impedances (complex or dict[str, complex]): Reference impedance of every terminal, or one "
                  "per terminal name.\n\nReturns:\n    ZMatrix: Z = F (I + S) (I - S)^-1 Zr F^-1."),
    LUMORA_METHOD("y_to_s_matrix", y_to_s_matrix_function,
                  "y_to_s_matrix(y_matrix, impedances=50.0)\n--\n\nConvert a Y matrix to an S matrix.\n\nArgs:\n"
                  "    y_matrix (YMatrix): Matrix to convert; terminal T becomes port mode T@0.\n"
                  "    impedances (complex or dict[str, complex]): Reference impedance of every terminal, or one "
                  "per terminal name.\n\nReturns:\n    SMatrix: S = F^-1 (I - Zr Y) (I + Zr Y)^-1 F."),
    LUMORA_METHOD("s_to_y_matrix", s_to_y_matrix_function,
                  "s_to_y_matrix(s_matrix, impedances=50.0)\n--\n\nConvert an S matrix to a Y matrix.\n\nArgs:\n"
                  "    s_matrix (SMatrix): Matrix with single-mode ports; port mode T@0 becomes terminal T.\n"
                  "    impedances (complex or dict[str, complex]): Reference impedance of every terminal, or one "
                  "per terminal name.\n\nReturns:\n    YMatrix: Y = Zr^-1 F (I - S) (I + S)^-1 F^-1."),
    LUMORA_METHOD("y_to_z_matrix", y_to_z_matrix_function,
                  "y_to_z_matrix(y_matrix)\n--\n\nInvert a Y matrix into a Z matrix.\n\nArgs:\n"
                  "    y_matrix (YMatrix): Matrix to invert.\n\nReturns:\n    ZMatrix: The inverse at every "
                  "frequency."),
    LUMORA_METHOD("z_to_y_matrix", z_to_y_matrix_function,
                  "z_to_y_matrix(z_matrix)\n--\n\nInvert a Z matrix into a Y matrix.\n\nArgs:\n"
                  "    z_matrix (ZMatrix): Matrix to invert.\n\nReturns:\n    YMatrix: The inverse at every "
                  "frequency."),
    LUMORA_METHOD("_connect_s_matrices", connect_s_matrices_function, "_connect_s_matrices(*args)\n--\n\nInternal use."),
    LUMORA_METHOD("_mna_to_s", mna_to_s_function,
                  "_mna_to_s(mna, port_map)\n--\n\nConvert an MNA matrix to an S matrix.\n\nArgs:\n"
                  "    mna (MNAMatrix): Matrix to convert.\n"
                  "    port_map (dict): Port name to (signal_terminal, impedance) for ground-referenced ports or "
                  "(signal_terminal, reference_terminal, impedance) for differential ones.\n\nReturns:\n"
                  "    SMatrix: S parameters at the ports' reference impedances."),
    LUMORA_METHOD("_assemble_mna", assemble_mna_function,
                  "_assemble_mna(matrices, connections)\n--\n\nHelper for solving terminal islands: stamps the MNA "
                  "matrices of instances onto shared nodes.\n\nArgs:\n"
                  "    matrices (sequence of MNAMatrix): One matrix per instance, on one frequency grid.\n"
                  "    connections (sequence): Nets, each a sequence of (instance_index, terminal_name) members; an "
                  "index of None names a boundary node.\n\nReturns:\n"
                  "    tuple[MNAMatrix, dict]: The assembled matrix and the node name of every member."))

}  // namespace lumo::py
