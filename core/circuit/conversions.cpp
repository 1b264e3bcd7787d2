#include "circuit/conversions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <Eigen/LU>

#include "base/parallel.h"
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

ImpedanceMap uniform_impedances(const std::vector<std::string>& names, std::complex<double> impedance) {
    ImpedanceMap result;
    for (const std::string& name : names) result.emplace(name, impedance);
    return result;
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
using RowMajor = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The n by n matrices of every frequency, one after the other (row-major), gathered from and scattered to
// one value vector per entry in blocks of frequencies, so that both sides are read and written in order.
struct DenseFrequencies {
    std::size_t n = 0;
    std::size_t count = 0;
    std::vector<std::complex<double>> data;

    static constexpr std::size_t BLOCK = 32;

    DenseFrequencies(std::size_t size, std::size_t frequencies) : n(size), count(frequencies) {}

    // Entry e = a * n + b from input[e] (zeros where null).
    // Blocks of frequencies on worker threads when there is enough to copy.
    void for_blocks(const std::function<void(std::size_t, std::size_t)>& copy) const {
        const std::size_t blocks = (count + BLOCK - 1) / BLOCK;
        parallel_for(blocks, n * n * count < (std::size_t(1) << 18) ? 1 : 0,
                     [&](std::size_t b) { copy(b * BLOCK, std::min(count, (b + 1) * BLOCK)); });
    }

    void gather(const std::vector<const Vector*>& input) {
        const std::size_t m = n * n;
        data.assign(m * count, {});
        for_blocks([&](std::size_t k0, std::size_t k1) {
            for (std::size_t e = 0; e < m; e++) {
                const Vector* values = input[e];
                if (!values) continue;
                const std::size_t end = std::min(k1, values->size());
                for (std::size_t k = k0; k < end; k++) data[k * m + e] = (*values)[k];
            }
        });
    }

    void scatter(const std::vector<Vector*>& output) const {
        const std::size_t m = n * n;
        for_blocks([&](std::size_t k0, std::size_t k1) {
            for (std::size_t e = 0; e < m; e++) {
                std::complex<double>* values = output[e]->data();
                for (std::size_t k = k0; k < k1; k++) values[k] = data[k * m + e];
            }
        });
    }

    Eigen::Map<RowMajor> at(std::size_t k) {
        return Eigen::Map<RowMajor>(data.data() + k * n * n, Eigen::Index(n), Eigen::Index(n));
    }
};

std::unordered_map<std::string, std::size_t> index_of(const std::vector<std::string>& names) {
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < names.size(); i++) index.emplace(names[i], i);
    return index;
}

void run(const DenseWorkRunner& runner, const std::function<void()>& work) {
    if (runner) runner(work);
    else work();
}

enum class Kind { Z, Y };

// The per-frequency conversion of the dense matrices in place; the first frequency index whose result is not
// finite, or `count` when every one is.
//   Z to S: X = (Z + Zr)^-1, S = I - 2 F^-1 Zr X F        (= F^-1 (Z - Zr) (Z + Zr)^-1 F)
//   Y to S: X = (I + Zr Y)^-1, S = F^-1 (2 X - I) F       (= F^-1 (I - Zr Y) (I + Zr Y)^-1 F)
//   S to Z: X = (I - S)^-1 (I + S), Z = F X Zr F^-1        (the factors commute)
//   S to Y: X = (I + S)^-1 (I - S), Y = Zr^-1 F X F^-1
enum class Direction { ZToS, YToS, SToZ, SToY };

std::size_t convert_dense(DenseFrequencies& dense, Direction direction, const std::vector<std::complex<double>>& z) {
    const std::size_t n = dense.n;
    const auto size = Eigen::Index(n);
    Eigen::VectorXcd zr(size);
    Eigen::VectorXd f(size);
    for (std::size_t a = 0; a < n; a++) {
        zr(Eigen::Index(a)) = z[a];
        f(Eigen::Index(a)) = std::sqrt(z[a].real());
    }
    // Diagonal scalings of the result: row a by left(a), column b by right(b).
    Eigen::VectorXcd left(size), right(size);
    for (Eigen::Index a = 0; a < size; a++) {
        switch (direction) {
            case Direction::ZToS: left(a) = -2.0 * zr(a) / f(a); right(a) = f(a); break;
            case Direction::YToS: left(a) = 2.0 / f(a); right(a) = f(a); break;
            case Direction::SToZ: left(a) = f(a); right(a) = zr(a) / f(a); break;
            case Direction::SToY: left(a) = f(a) / zr(a); right(a) = 1.0 / f(a); break;
        }
    }
    const double diagonal = direction == Direction::ZToS ? 1.0 : direction == Direction::YToS ? -1.0 : 0.0;
    // Frequencies are converted in chunks on worker threads, each with its own buffers; a chunk stops at its
    // first non-finite result, and the smallest such index is returned (every chunk before it ran in full).
    const double work = double(n) * double(n) * double(n);
    const std::size_t chunk = std::clamp<std::size_t>(std::size_t(1e6 / work), 1, 256);
    const std::size_t chunks = (dense.count + chunk - 1) / chunk;
    const unsigned threads = work * double(dense.count) < 2e6 ? 1 : 0;
    std::atomic<std::size_t> failed{dense.count};
    parallel_for(chunks, threads, [&](std::size_t c) {
        const std::size_t first = c * chunk;
        if (first >= failed.load(std::memory_order_relaxed)) return;
        Matrix m(size, size), rhs(size, size), x(size, size);
        Eigen::PartialPivLU<Matrix> lu(size);
        for (std::size_t k = first; k < std::min(dense.count, first + chunk); k++) {
            auto values = dense.at(k);
            switch (direction) {
                case Direction::ZToS:
                    m = values;
                    m.diagonal() += zr;
                    break;
                case Direction::YToS:
                    m = zr.asDiagonal() * values;
                    m.diagonal().array() += 1.0;
                    break;
                case Direction::SToZ:
                    m = -values;
                    m.diagonal().array() += 1.0;
                    rhs = values;
                    rhs.diagonal().array() += 1.0;
                    break;
                case Direction::SToY:
                    m = values;
                    m.diagonal().array() += 1.0;
                    rhs = -values;
                    rhs.diagonal().array() += 1.0;
                    break;
            }
            lu.compute(m);
            if (direction == Direction::ZToS || direction == Direction::YToS) rhs.setIdentity();
            x.noalias() = lu.solve(rhs);
            values.noalias() = left.asDiagonal() * x * right.asDiagonal();
            values.diagonal().array() += diagonal;
            if (!values.allFinite()) {
                std::size_t known = failed.load();
                while (k < known && !failed.compare_exchange_weak(known, k)) {
                }
                return;
            }
        }
    });
    return failed.load();
}

// The elements whose keys name two of the n entries of `names` (row from the key's first name, or its second
// with `rows_from_second`) gathered into `dense` and converted there in `direction` with the reference
// impedances of the n `terminals`. False after reporting a reference impedance's error or "Singular matrix in
// <function> at frequency index <k>: <matrix> is not invertible. (Check for floating subcircuits.)".
template <class Elements>
bool gather_and_convert(const Elements& elements, const std::vector<std::string>& names,
                        const std::vector<std::string>& terminals, bool rows_from_second, Direction direction,
                        const ImpedanceMap& impedances, const DenseWorkRunner& runner, const char* function,
                        const char* matrix, DenseFrequencies& dense, ErrorHandler& error) {
    std::vector<std::complex<double>> z;
    if (!reference_impedances(terminals, impedances, z, error)) return false;
    const std::size_t n = names.size();
    const std::size_t count = dense.count;
    {
        std::vector<const Vector*> input(n * n, nullptr);
        const auto index = index_of(names);
        for (const auto& [key, values] : elements) {
            const auto first = index.find(key.first);
            const auto second = index.find(key.second);
            if (first == index.end() || second == index.end()) continue;
            if (rows_from_second) input[second->second * n + first->second] = &values;
            else input[first->second * n + second->second] = &values;
        }
        dense.gather(input);
    }
    std::size_t failed = count;
    run(runner, [&] { failed = convert_dense(dense, direction, z); });
    if (failed == count) return true;
    error.set_error(std::string("Singular matrix in ") + function + " at frequency index " + std::to_string(failed) +
                    ": " + matrix + " is not invertible. (Check for floating subcircuits.)");
    return false;
}

// Terminal matrix (Z or Y) to S.
std::shared_ptr<SMatrix> terminal_to_s(const TerminalMatrix* matrix, Kind kind, const ImpedanceMap& impedances,
                                       ErrorHandler& error, const DenseWorkRunner& runner) {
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
    const std::size_t count = matrix->frequencies.size();
    DenseFrequencies dense(n, count);
    const bool z_kind = kind == Kind::Z;
    if (!gather_and_convert(matrix->elements, names, names, false, z_kind ? Direction::ZToS : Direction::YToS,
                            impedances, runner, z_kind ? "z_to_s_matrix" : "y_to_s_matrix",
                            z_kind ? "(Z + Zr)" : "(I + Zr*Y)", dense, error))
        return nullptr;
    auto result = make_s_matrix();
    result->frequencies = matrix->frequencies;
    for (const std::string& name : names) result->ports.emplace(name, nullptr);
    // Row a is the output port, column b the input.
    std::vector<Vector*> output(n * n);
    for (std::size_t a = 0; a < n; a++)
        for (std::size_t b = 0; b < n; b++)
            (output[a * n + b] = &result->elements[{names[b] + "@0", names[a] + "@0"}])->resize(count);
    dense.scatter(output);
    return result;
}

// S to a terminal matrix (Z or Y) of the given kind.
template <class Out>
std::shared_ptr<Out> s_to_terminal(const SMatrix* matrix, Kind kind, const ImpedanceMap& impedances,
                                   ErrorHandler& error, const DenseWorkRunner& runner) {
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
    const std::size_t count = matrix->frequencies.size();
    DenseFrequencies dense(n, count);
    const bool z_kind = kind == Kind::Z;
    // Row a is the output port (the key's second), column b the input.
    if (!gather_and_convert(matrix->elements, keys, names, true, z_kind ? Direction::SToZ : Direction::SToY,
                            impedances, runner, z_kind ? "s_to_z_matrix" : "s_to_y_matrix",
                            z_kind ? "(I - S)" : "(I + S)", dense, error))
        return nullptr;
    auto result = std::make_shared<Out>();
    result->frequencies = matrix->frequencies;
    for (const std::string& name : names) result->terminals.emplace(name, nullptr);
    std::vector<Vector*> output(n * n);
    for (std::size_t a = 0; a < n; a++)
        for (std::size_t b = 0; b < n; b++) (output[a * n + b] = &result->elements[{names[a], names[b]}])->resize(count);
    dense.scatter(output);
    return result;
}

}  // namespace

std::shared_ptr<SMatrix> convert_z_to_s(const std::shared_ptr<ZMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error, const DenseWorkRunner& runner) {
    return terminal_to_s(matrix.get(), Kind::Z, impedances, error, runner);
}

std::shared_ptr<SMatrix> convert_y_to_s(const std::shared_ptr<YMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error, const DenseWorkRunner& runner) {
    return terminal_to_s(matrix.get(), Kind::Y, impedances, error, runner);
}

std::shared_ptr<ZMatrix> convert_s_to_z(const std::shared_ptr<SMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error, const DenseWorkRunner& runner) {
    return s_to_terminal<ZMatrix>(matrix.get(), Kind::Z, impedances, error, runner);
}

std::shared_ptr<YMatrix> convert_s_to_y(const std::shared_ptr<SMatrix>& matrix, const ImpedanceMap& impedances,
                                        ErrorHandler& error, const DenseWorkRunner& runner) {
    return s_to_terminal<YMatrix>(matrix.get(), Kind::Y, impedances, error, runner);
}

}  // namespace lumo
