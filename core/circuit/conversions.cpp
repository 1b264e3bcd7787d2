#include "circuit/conversions.h"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <Eigen/LU>

#include "circuit/s_matrix.h"
#include "circuit/terminal_matrix.h"

namespace lumo {

std::string terminal_name_of_port_key(const std::string& key) {
    const std::size_t at = key.rfind('@');
    if (at == std::string::npos || at + 1 >= key.size()) return key;
    uint64_t mode = 0;
    for (std::size_t i = at + 1; i < key.size(); i++) {
        if (key[i] < '0' || key[i] > '9') return key;
        mode = mode * 10 + uint64_t(key[i] - '0');
        if (mode > 0xFFFFFFFFull) return key;
    }
    return key.substr(0, at);
}

std::vector<std::string> terminal_names_of_port_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for (const std::string& key : keys) {
        std::string name = terminal_name_of_port_key(key);
        if (seen.insert(name).second) names.push_back(std::move(name));
    }
    return names;
}

bool reference_impedances(const std::vector<std::string>& names, const ImpedanceMap& impedances,
                          std::vector<std::complex<double>>& result, ErrorHandler& error) {
    result.clear();
    for (const std::string& name : names) {
        const auto found = impedances.find(name);
        if (found == impedances.end()) {
            error.set_error("Missing impedance for terminal '" + name + "'.");
            return false;
        }
        if (!(found->second.real() > 0)) {
            error.set_error("Reference impedance for terminal '" + name + "' must have a positive real part.");
            return false;
        }
        result.push_back(found->second);
    }
    return true;
}

namespace {

using Vector = std::vector<std::complex<double>>;
using Matrix = Eigen::MatrixXcd;

// Value vectors of one dense form, located once: entry (a, b) of an n by n matrix at every frequency.
struct DenseTable {
    std::size_t n = 0;
    std::vector<const Vector*> input;
    std::vector<Vector*> output;

    explicit DenseTable(std::size_t size) : n(size), input(size * size, nullptr), output(size * size, nullptr) {}

    void load(Matrix& m, std::size_t k) const {
        for (std::size_t a = 0; a < n; a++)
            for (std::size_t b = 0; b < n; b++) {
                const Vector* values = input[a * n + b];
                m(Eigen::Index(a), Eigen::Index(b)) = values && k < values->size() ? (*values)[k] : 0.0;
            }
    }

    void store(const Matrix& m, std::size_t k) const {
        for (std::size_t a = 0; a < n; a++)
            for (std::size_t b = 0; b < n; b++) (*output[a * n + b])[k] = m(Eigen::Index(a), Eigen::Index(b));
    }
};

std::unordered_map<std::string, std::size_t> index_of(const std::vector<std::string>& names) {
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < names.size(); i++) index.emplace(names[i], i);
    return index;
}

enum class Kind { Z, Y };

// Terminal matrix (Z or Y) to S.
std::shared_ptr<SMatrix> terminal_to_s(const TerminalMatrix* matrix, Kind kind, const ImpedanceMap& impedances,
                                       ErrorHandler& error) {
    const char* words = kind == Kind::Z ? "Z matrix" : "Y matrix";
    if (!matrix) {
        error.set_error(std::string(words) + " is null.");
        return nullptr;
    }
    const std::vector<std::string> names = matrix->terminal_names();
    const std::size_t n = names.size();
    if (n == 0) {
        error.set_error(std::string(words) + " has no terminals.");
        return nullptr;
    }
    std::vector<std::complex<double>> z;
    if (!reference_impedances(names, impedances, z, error)) return nullptr;

    const std::size_t count = matrix->frequencies.size();
    auto result = make_s_matrix();
    result->frequencies = matrix->frequencies;
    for (const std::string& name : names) result->ports.emplace(name, nullptr);
    DenseTable table(n);
    const auto index = index_of(names);
    for (const auto& [key, values] : matrix->elements) {
        const auto a = index.find(key.first);
        const auto b = index.find(key.second);
        if (a != index.end() && b != index.end()) table.input[a->second * n + b->second] = &values;
    }
    for (std::size_t a = 0; a < n; a++)
        for (std::size_t b = 0; b < n; b++)
            (table.output[a * n + b] = &result->elements[{names[b] + "@0", names[a] + "@0"}])->assign(count, {});

    Matrix f = Matrix::Zero(Eigen::Index(n), Eigen::Index(n));
    Eigen::VectorXcd f_inverse(n);
    for (std::size_t a = 0; a < n; a++) {
        const double scale = std::sqrt(z[a].real());
        f(Eigen::Index(a), Eigen::Index(a)) = scale;
        f_inverse(Eigen::Index(a)) = 1.0 / scale;
    }
    const Eigen::VectorXcd zr = Eigen::Map<const Eigen::VectorXcd>(z.data(), Eigen::Index(n));
    Matrix m(n, n), x(n, n), s(n, n), plus(n, n), minus(n, n);
    Eigen::PartialPivLU<Matrix> lu(static_cast<Eigen::Index>(n));
    const Matrix identity = Matrix::Identity(Eigen::Index(n), Eigen::Index(n));
    for (std::size_t k = 0; k < count; k++) {
        table.load(m, k);
        if (kind == Kind::Z) {
            plus = m;
            minus = m;
            plus.diagonal() += zr;
            minus.diagonal() -= zr;
        } else {
            const Matrix a = zr.asDiagonal() * m;
            plus = identity + a;
            minus = identity - a;
        }
        lu.compute(plus);
        x = lu.solve(f);
        s = f_inverse.asDiagonal() * (minus * x);
        if (!s.allFinite()) {
            error.set_error(kind == Kind::Z ? "Singular matrix in z_to_s_matrix at frequency index " + std::to_string(k) +
                                                  ": (Z + Zr) is not invertible. (Check for floating subcircuits.)"
                                            : "Singular matrix in y_to_s_matrix at frequency index " + std::to_string(k) +
                                                  ": (I + Zr*Y) is not invertible. (Check for floating subcircuits.)");
            return nullptr;
        }
        table.store(s, k);
    }
    return result;
}

// S to a terminal matrix (Z or Y) of the given kind.
template <class Out>
std::shared_ptr<Out> s_to_terminal(const SMatrix* matrix, Kind kind, const ImpedanceMap& impedances,
                                   ErrorHandler& error) {
    if (!matrix) {
        error.set_error("S matrix is null.");
        return nullptr;
    }
    const std::vector<std::string> keys = matrix->port_mode_names();
    const std::size_t n = keys.size();
    if (n == 0) {
        error.set_error("S matrix has no ports.");
        return nullptr;
    }
    const std::vector<std::string> names = terminal_names_of_port_keys(keys);
    if (names.size() < n) {
        error.set_error(kind == Kind::Z ? "S matrix has multi-mode ports; cannot convert to Z matrix."
                                        : "S matrix has multi-mode ports; cannot convert to Y matrix.");
        return nullptr;
    }
    std::vector<std::complex<double>> z;
    if (!reference_impedances(names, impedances, z, error)) return nullptr;

    const std::size_t count = matrix->frequencies.size();
    auto result = std::make_shared<Out>();
    result->frequencies = matrix->frequencies;
    for (const std::string& name : names) result->terminals.emplace(name, nullptr);
    // Row a is the output port, column b the input.
    DenseTable table(n);
    const auto index = index_of(keys);
    for (const auto& [key, values] : matrix->elements) {
        const auto input = index.find(key.first);
        const auto output = index.find(key.second);
        if (input != index.end() && output != index.end()) table.input[output->second * n + input->second] = &values;
    }
    for (std::size_t a = 0; a < n; a++)
        for (std::size_t b = 0; b < n; b++) (table.output[a * n + b] = &result->elements[{names[a], names[b]}])->assign(count, {});

    Eigen::VectorXcd f(n), rhs(n), left(n);
    for (std::size_t a = 0; a < n; a++) {
        f(Eigen::Index(a)) = std::sqrt(z[a].real());
        // Z: solve against Zr F^-1 and scale the rows by F; Y: against F^-1, rows by Zr^-1 F.
        rhs(Eigen::Index(a)) = kind == Kind::Z ? z[a] / f(Eigen::Index(a)) : 1.0 / f(Eigen::Index(a));
        left(Eigen::Index(a)) = kind == Kind::Z ? f(Eigen::Index(a)) : f(Eigen::Index(a)) / z[a];
    }
    const Matrix rhs_matrix = rhs.asDiagonal();
    const Matrix identity = Matrix::Identity(Eigen::Index(n), Eigen::Index(n));
    Matrix s(n, n), x(n, n), out(n, n);
    Eigen::PartialPivLU<Matrix> lu(static_cast<Eigen::Index>(n));
    for (std::size_t k = 0; k < count; k++) {
        table.load(s, k);
        if (kind == Kind::Z) {
            lu.compute(identity - s);
            x = lu.solve(rhs_matrix);
            out = left.asDiagonal() * ((identity + s) * x);
        } else {
            lu.compute(identity + s);
            x = lu.solve(rhs_matrix);
            out = left.asDiagonal() * ((identity - s) * x);
        }
        if (!out.allFinite()) {
            error.set_error(kind == Kind::Z ? "Singular matrix in s_to_z_matrix at frequency index " + std::to_string(k) +
                                                  ": (I - S) is not invertible. (Check for floating subcircuits.)"
                                            : "Singular matrix in s_to_y_matrix at frequency index " + std::to_string(k) +
                                                  ": (I + S) is not invertible. (Check for floating subcircuits.)");
            return nullptr;
        }
        table.store(out, k);
    }
    return result;
}

}  // namespace

std::shared_ptr<SMatrix> convert_z_to_s(const std::shared_ptr<ZMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error) {
    return terminal_to_s(matrix.get(), Kind::Z, impedances, error);
}

std::shared_ptr<SMatrix> convert_y_to_s(const std::shared_ptr<YMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error) {
    return terminal_to_s(matrix.get(), Kind::Y, impedances, error);
}

std::shared_ptr<ZMatrix> convert_s_to_z(const std::shared_ptr<SMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error) {
    return s_to_terminal<ZMatrix>(matrix.get(), Kind::Z, impedances, error);
}

std::shared_ptr<YMatrix> convert_s_to_y(const std::shared_ptr<SMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error) {
    return s_to_terminal<YMatrix>(matrix.get(), Kind::Y, impedances, error);
}

}  // namespace lumo
