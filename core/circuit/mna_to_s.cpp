/*
 * Solves a linear system per frequency to get scattering parameters from an MNA matrix.
 * mna_to_s_matrix validates the stamps, terminals and impedances, maps terminal names to row
 * numbers, and builds one right-hand side column per port, which is the same at every frequency.
 * Worker threads then fill the system matrix, add the port terminations, solve, and write into
 * result vectors allocated beforehand. The threads share only read-only inputs, those vectors at
 * distinct frequency indices, and an atomic that holds the lowest failed index.
 */
#include "circuit/mna_to_s.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_map>

#include <Eigen/LU>

#include "base/parallel.h"
#include "circuit/s_matrix.h"
#include "circuit/terminal_matrix.h"

namespace lumo {

std::string quoted_name_list(const std::vector<std::string>& names) {
    if (names.empty()) return "(none)";
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ", ";
        text += "'" + name + "'";
    }
    return text;
}

bool check_mna_stamps(const MNAMatrix& matrix, const std::string& label, ErrorHandler& error) {
    const std::size_t count = matrix.frequencies.size();
    for (const auto& [key, values] : matrix.elements) {
        // Once this has passed, the index lookups by terminal name in mna_to_s_matrix cannot miss,
        // and reading any element at any frequency index stays in range.
        if (!matrix.terminals.contains(key.first) || !matrix.terminals.contains(key.second)) {
            error.set_error(label + " has a stamp on an unregistered terminal ('" + key.first + "', '" + key.second +
                            "').");
            return false;
        }
        if (values.size() != count) {
            error.set_error(label + " MNA element ('" + key.first + "', '" + key.second + "') has " +
                            std::to_string(values.size()) + " values for " + std::to_string(count) + " frequencies.");
            return false;
        }
    }
    return true;
}

bool check_port_map_entry(const PortMapEntry& entry, bool differential, ErrorHandler& error) {
    if (!differential || entry.reference_terminal != entry.signal_terminal) return true;
    return error.refuse(ErrorKind::value,
                        "A differential port_map entry must use distinct signal and reference terminals.");
}

bool check_port_map_terminals(const PortMap& port_map, const std::vector<std::string>& names, ErrorHandler& error) {
    // Binary search, so `names` must be sorted in ascending order; an unsorted list could make
    // existing terminals look absent.
    const auto known = [&](const std::string& name) { return std::binary_search(names.begin(), names.end(), name); };
    for (const auto& [port, entry] : port_map) {
        if (!check_port_map_entry(entry, !is_ground_terminal(entry.reference_terminal), error)) return false;
        if (!known(entry.signal_terminal)) {
            error.set_error("Port '" + port + "' references signal terminal '" + entry.signal_terminal +
                            "' which does not exist in the MNA matrix. Available terminals: " + quoted_name_list(names));
            return false;
        }
        if (!is_ground_terminal(entry.reference_terminal) && !known(entry.reference_terminal)) {
            error.set_error("Port '" + port + "' references reference terminal '" + entry.reference_terminal +
                            "' which does not exist in the MNA matrix. Available terminals: " + quoted_name_list(names));
            return false;
        }
    }
    return true;
}

namespace {

using Matrix = Eigen::MatrixXcd;

// Relative size of the residual |A X - B| against |A| |X| + |B| above which a solution is refused.
constexpr double RESIDUAL_LIMIT = 1e-8;
// Pivot ratio below which a partial-pivoting factorisation is not trusted (complete pivoting decides).
constexpr double PIVOT_RATIO_LIMIT = 1e-10;

// `r` is scratch space for the residual.
bool solved(const Matrix& a, const Matrix& b, const Matrix& x, double a_norm, double b_norm, Matrix& r) {
    // Infinite or NaN entries are rejected first. The residual test below is relative, so scaling
    // the whole system up or down does not change its verdict.
    if (!x.allFinite()) return false;
    r.noalias() = a * x;
    r -= b;
    const double residual = r.norm();
    return residual <= RESIDUAL_LIMIT * (a_norm * x.norm() + b_norm);
}

}  // namespace

std::shared_ptr<SMatrix> mna_to_s_matrix(const std::shared_ptr<MNAMatrix>& matrix, const PortMap& port_map,
                                         ErrorHandler& error) {
    if (!matrix) {
        error.set_error("MNA matrix is null.");
        return nullptr;
    }
    if (port_map.empty()) {
        error.set_error("Port map is empty. Must specify terminal-to-port mapping.");
        return nullptr;
    }
    if (matrix->terminals.empty()) {
        error.set_error("MNA matrix has no terminals.");
        return nullptr;
    }
    if (!check_mna_stamps(*matrix, "MNA matrix", error)) return nullptr;
    const std::vector<std::string> names = matrix->terminal_names();
    if (!check_port_map_terminals(port_map, names, error)) return nullptr;
    for (const auto& [port, entry] : port_map)
        if (!(entry.impedance.real() > 0) && !std::isnan(entry.impedance.real())) {
            // A NaN real part gets past this test, but it makes the norm of the right-hand side
            // NaN, so the residual comparison fails and the first frequency solved is reported as
            // singular.
            error.set_error("Reference impedance for port '" + port + "' must have a positive real part.");
            return nullptr;
        }

    const std::size_t n = names.size();
    const std::size_t p = port_map.size();
    const std::size_t count = matrix->frequencies.size();
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < n; i++) index.emplace(names[i], i);

    // The stamps, located once.
    struct Stamp {
        Eigen::Index row, column;
        // Points into the caller's matrix, which the shared pointer parameter keeps alive until
        // all threads are done.
        const std::vector<std::complex<double>>* values;
    };
    std::vector<Stamp> stamps;
    stamps.reserve(matrix->elements.size());
    for (const auto& [key, values] : matrix->elements)
        stamps.push_back({Eigen::Index(index.at(key.first)), Eigen::Index(index.at(key.second)), &values});

    // A port with its names already turned into row numbers, so the loop over frequencies does no
    // string lookups.
    struct TerminatedPort {
        Eigen::Index signal;
        Eigen::Index reference;  // -1 for ground
        std::complex<double> admittance;
        double scale;            // sqrt(Re z)
    };
    std::vector<TerminatedPort> ports;
    std::vector<std::string> port_names;
    Matrix b = Matrix::Zero(Eigen::Index(n), Eigen::Index(p));
    for (const auto& [name, entry] : port_map) {
        TerminatedPort port{Eigen::Index(index.at(entry.signal_terminal)),
                  is_ground_terminal(entry.reference_terminal) ? -1 : Eigen::Index(index.at(entry.reference_terminal)),
                  1.0 / entry.impedance, std::sqrt(entry.impedance.real())};
        const Eigen::Index k = Eigen::Index(ports.size());
        // Current equivalent of a source of 2 sqrt(Re z) volts behind z, which sends a unit wave
        // into the port. For z = 50 the scale is 7.0711 and the current is 0.28284.
        const std::complex<double> source = 2.0 * port.scale / entry.impedance;
        b(port.signal, k) += source;
        // The current injected at the signal node is drawn from the reference node. A ground
        // reference has no row, so nothing is subtracted.
        if (port.reference >= 0) b(port.reference, k) -= source;
        ports.push_back(port);
        port_names.push_back(name);
    }

    auto result = make_s_matrix();
    result->frequencies = matrix->frequencies;
    // Every result vector is created and sized here, before any thread starts, so the workers
    // write through pointers and never alter the element map. Slot out * p + in holds the wave
    // leaving `out` when `in` is driven, while the element key names the input first.
    std::vector<std::vector<std::complex<double>>*> outputs(p * p);
    // The ports are only named here; their null values can be replaced later by
    // attach_component_ports.
    for (const std::string& name : port_names) result->ports.emplace(name, nullptr);
    for (std::size_t out = 0; out < p; out++)
        for (std::size_t in = 0; in < p; in++)
            (outputs[out * p + in] = &result->elements[{port_names[in] + "@0", port_names[out] + "@0"}])->assign(count, {});

    const double b_norm = b.norm();
    const auto size = Eigen::Index(n);
    // Frequencies are solved in chunks on worker threads, each with its own buffers; a chunk stops at its
    // first singular frequency, and the smallest one found is reported (every chunk before it ran in full).
    const double work = double(n) * double(n) * double(n) + double(stamps.size());
    // Aims at roughly 1e6 units of work per chunk, between 1 and 64 frequencies. With n = 10 the
    // quotient is far above 64 and is cut to 64; with n = 100 it falls just below 1, truncates to
    // 0 and is raised to 1.
    const std::size_t chunk = std::clamp<std::size_t>(std::size_t(1e6 / std::max(work, 1.0)), 1, 64);
    // Rounds up so that a partial last chunk is counted: 100 frequencies in chunks of 64 make 2
    // chunks.
    const std::size_t chunks = (count + chunk - 1) / chunk;
    const unsigned threads = work * double(count) < 2e6 ? 1 : 0;
    // Starts at `count`, one past the last index, which stands for no failure.
    std::atomic<std::size_t> failed{count};
    parallel_for(chunks, threads, [&](std::size_t c) {
        const std::size_t first = c * chunk;
        // A chunk that begins at or after a known failure cannot lower the reported index, so it
        // is skipped.
        if (first >= failed.load(std::memory_order_relaxed)) return;
        Matrix a(size, size);
        Matrix x(size, Eigen::Index(p));
        Matrix r(size, Eigen::Index(p));
        Eigen::PartialPivLU<Matrix> partial(size);
        Eigen::FullPivLU<Matrix> full;
        for (std::size_t f = first; f < std::min(count, first + chunk); f++) {
            a.setZero();
            for (const Stamp& stamp : stamps) a(stamp.row, stamp.column) += (*stamp.values)[f];
            for (const TerminatedPort& port : ports) {
                // A termination is stamped like any two-terminal admittance: added on both
                // diagonal entries and subtracted on both off-diagonal ones. With a ground
                // reference only the signal diagonal remains.
                a(port.signal, port.signal) += port.admittance;
                if (port.reference >= 0) {
                    a(port.reference, port.reference) += port.admittance;
                    a(port.signal, port.reference) -= port.admittance;
                    a(port.reference, port.signal) -= port.admittance;
                }
            }
            const double a_norm = a.norm();
            // Partial pivoting when its pivots are trustworthy and its solution checks; complete pivoting
            // otherwise (floating circuits, whose solution beyond the numerical rank is zero).
            partial.compute(a);
            const auto pivots = partial.matrixLU().diagonal().cwiseAbs();
            // The diagonal of the packed LU holds the pivots of U. The strict comparison also
            // sends an all-zero matrix, where both sides are 0, to complete pivoting.
            bool ok = pivots.minCoeff() > PIVOT_RATIO_LIMIT * pivots.maxCoeff();
            if (ok) {
                x.noalias() = partial.solve(b);
                ok = solved(a, b, x, a_norm, b_norm, r);
            }
            if (!ok) {
                full.compute(a);
                x = full.solve(b);
                ok = solved(a, b, x, a_norm, b_norm, r);
            }
            if (!ok) {
                std::size_t known = failed.load();
                // Lowers `failed` to f without ever raising it. A failed exchange reloads `known`,
                // so the loop ends either when f is stored or when another thread has stored an
                // index no larger.
                while (f < known && !failed.compare_exchange_weak(known, f)) {
                }
                return;
            }
            for (std::size_t out = 0; out < p; out++) {
                const TerminatedPort& port = ports[out];
                for (std::size_t in = 0; in < p; in++) {
                    // The port voltage is scaled by sqrt(Re z), and the incident unit wave is
                    // removed at the driven port. Take z = 50 to ground: an extra 0.02 at the node
                    // makes the diagonal 0.04, so v = 0.28284 / 0.04 = 7.0711, which scales to 1
                    // and gives S = 0. With nothing else attached the diagonal is 0.02, v = 14.142
                    // scales to 2, and S = 1.
                    std::complex<double> v = x(port.signal, Eigen::Index(in));
                    if (port.reference >= 0) v -= x(port.reference, Eigen::Index(in));
                    v = {v.real() / port.scale, v.imag() / port.scale};
                    if (in == out) v -= 1.0;
                    (*outputs[out * p + in])[f] = v;
                }
            }
        }
    });
    if (failed < count) {
        error.set_error("Singular augmented MNA matrix at frequency index " + std::to_string(failed.load()) +
                        ". Check stamp consistency and port reference definitions.");
        return nullptr;
    }
    return result;
}

}  // namespace lumo
