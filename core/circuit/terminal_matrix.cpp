/*
 * Holds what the Y, Z and MNA matrices have in common (texts, comparison, lookup, storing of
 * pairs, symmetrising) and the inversion that turns Y into Z and back. Values live in a map keyed
 * by the ordered pair of terminal names, with one value per entry of the shared frequency list.
 * The sorted keys of the terminal map fix the row and column numbers whenever a dense matrix is
 * needed. Inversion lays the pairs out as a dense matrix at each frequency, factorises it and
 * writes the result back into a pair map of the other kind.
 */
#include "circuit/terminal_matrix.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <unordered_map>

#include <Eigen/LU>

#include "base/interpolator.h"
#include "base/number_format.h"
#include "circuit/named_pair_lookup.h"
#include "circuit/pair_elements_repr.h"
#include "circuit/s_matrix.h"
#include "design/terminal.h"

namespace lumo {

TerminalMatrix::~TerminalMatrix() = default;

const char* TerminalMatrix::record_name() const {
    switch (type_id) {
        case YMatrixType: return "YMatrix";
        case ZMatrixType: return "ZMatrix";
        default: return "MNAMatrix";
    }
}

const char* TerminalMatrix::words() const {
    switch (type_id) {
        case YMatrixType: return "Y matrix";
        case ZMatrixType: return "Z matrix";
        default: return "MNA matrix";
    }
}

// The map iterates in key order, so the names come out sorted without a sort; invert relies on
// this to make the position in the list the row and column number.
std::vector<std::string> TerminalMatrix::terminal_names() const {
    std::vector<std::string> names;
    names.reserve(terminals.size());
    for (const auto& entry : terminals) names.push_back(entry.first);
    return names;
}

// The identity test comes first because a NaN frequency is unequal to itself: such a matrix equals
// itself but not a copy of itself.
bool TerminalMatrix::operator==(const TerminalMatrix& other) const {
    if (this == &other) return true;
    if (frequencies.size() != other.frequencies.size() || elements.size() != other.elements.size() ||
        terminals.size() != other.terminals.size())
        return false;
    for (std::size_t i = 0; i < frequencies.size(); i++)
        if (frequencies[i] != other.frequencies[i]) return false;
    // Both maps are sorted and of equal size, so walking them in step is enough: the first
    // position with different keys shows that the sets of pairs differ.
    for (auto a = elements.begin(), b = other.elements.begin(); a != elements.end(); ++a, ++b)
        if (a->first != b->first || !complex_vectors_equal(a->second, b->second)) return false;
    for (auto a = terminals.begin(), b = other.terminals.begin(); a != terminals.end(); ++a, ++b) {
        if (a->first != b->first || bool(a->second) != bool(b->second)) return false;
        // Copies share their terminals, so the pointer comparison settles the common case before
        // the contents are compared. Two empty pointers count as equal.
        if (a->second && a->second != b->second && !(*a->second == *b->second)) return false;
    }
    return true;
}

std::string TerminalMatrix::str(bool repr) const {
    std::ostringstream out;
    // The classic locale keeps digit grouping and decimal commas of the global locale out of the
    // text, e.g. 1200 terminals never print as "1,200".
    out.imbue(std::locale::classic());
    if (!repr) {
        out << words() << " with " << terminals.size() << " terminals";
        return out.str();
    }
    out << record_name() << "(frequencies=";
    print_frequencies_and_elements(out, frequencies, elements);
    out << ", terminals={";
    bool first = true;
    for (const auto& [name, terminal] : terminals) {
        if (!first) out << ", ";
        first = false;
        out << "'" << name << "': " << (terminal ? terminal->str(true) : std::string("None"));
    }
    out << "})";
    return out.str();
}

bool TerminalMatrix::add_element(TerminalKey key, const std::string& name, std::vector<std::complex<double>> values,
                                 ErrorHandler& error) {
    // The count is checked before anything is stored, so a refused pair leaves no new terminals
    // behind.
    if (!check_value_count(name, values.size(), frequencies.size(), error)) return false;
    // A new name joins with an empty pointer, while a terminal already known keeps its geometry.
    // The key may only be moved after both names have been used.
    terminals.try_emplace(key.first);
    terminals.try_emplace(key.second);
    elements.emplace(std::move(key), std::move(values));
    return true;
}

const std::vector<std::complex<double>>* TerminalMatrix::find_element(const TerminalKey& key,
                                                                     std::optional<std::string>& unknown) const {
    return find_named_pair(
        elements, key, [](const std::string& name) { return name; },
        [&](const std::string& name) { return terminals.contains(name); }, unknown);
}

// Pairs are sorted into two lists first, because inserting transposes while looping over the map
// would make the loop visit the new entries. The key pointers stay valid, as a std::map does not
// move its nodes on insertion. Example: (A, B) = 2 and (B, A) = 4 both become 3; (A, B) = 2 alone
// gains (B, A) = 2.
void TerminalMatrix::force_symmetric() {
    std::vector<const TerminalKey*> mirrored;
    std::vector<const TerminalKey*> averaged;
    for (const auto& [key, values] : elements) {
        if (key.first == key.second) continue;
        // With both directions present, only the one whose first name is smaller is listed, so
        // each couple is averaged once.
        if (!elements.contains({key.second, key.first})) mirrored.push_back(&key);
        else if (key.first < key.second) averaged.push_back(&key);
    }
    for (const TerminalKey* key : mirrored) elements[{key->second, key->first}] = elements.at(*key);
    for (const TerminalKey* key : averaged) {
        auto& forward = elements.at(*key);
        auto& backward = elements.at({key->second, key->first});
        // Averaging stops at the shorter of the two vectors; later values of the longer one stay
        // as they are.
        const std::size_t n = std::min(forward.size(), backward.size());
        for (std::size_t k = 0; k < n; k++) forward[k] = backward[k] = (forward[k] + backward[k]) * 0.5;
    }
}

namespace {

template <class Out, class In>
std::shared_ptr<Out> invert(const In& matrix, ErrorHandler& error) {
    const std::vector<std::string> names = matrix.terminal_names();
    const std::size_t n = names.size();
    const std::size_t count = matrix.frequencies.size();
    // Without terminals there is nothing to invert and the caller gets an error; without
    // frequencies the result is valid, with the terminals but no pairs.
    if (n == 0) {
        error.set_error(std::string(matrix.words()) + " has no terminals.");
        return nullptr;
    }
    auto result = std::make_shared<Out>();
    result->frequencies = matrix.frequencies;
    result->terminals = matrix.terminals;
    if (count == 0) return result;

    // The value vectors, located once; elements naming other terminals take no part.
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < n; i++) index.emplace(names[i], i);
    // Row-major table of n * n pointers, so the loop over frequencies needs no map lookups. A null
    // entry is a pair that is not stored and reads as 0.
    std::vector<const std::vector<std::complex<double>>*> input(n * n, nullptr);
    for (const auto& [key, values] : matrix.elements) {
        const auto a = index.find(key.first);
        const auto b = index.find(key.second);
        if (a != index.end() && b != index.end()) input[a->second * n + b->second] = &values;
    }
    // Creates all n * n pairs up front. The pointers remain usable while further pairs are
    // inserted, since map values do not move.
    std::vector<std::vector<std::complex<double>>*> output(n * n);
    for (std::size_t i = 0; i < n; i++)
        for (std::size_t j = 0; j < n; j++)
            (output[i * n + j] = &result->elements[{names[i], names[j]}])->assign(count, {});

    // Allocated once and reused at every frequency.
    Eigen::MatrixXcd m(n, n);
    Eigen::MatrixXcd inverse(n, n);
    Eigen::PartialPivLU<Eigen::MatrixXcd> lu(static_cast<Eigen::Index>(n));
    for (std::size_t k = 0; k < count; k++) {
        for (std::size_t i = 0; i < n; i++)
            for (std::size_t j = 0; j < n; j++) {
                const auto* values = input[i * n + j];
                m(Eigen::Index(i), Eigen::Index(j)) = values && k < values->size() ? (*values)[k] : 0.0;
            }
        lu.compute(m);
        inverse = lu.inverse();
        // PartialPivLU does not report a singular matrix; a zero pivot shows up as infinities or
        // NaN in the inverse. Example: an admittance of 1 between two nodes without ground gives
        // the rows (1, -1) and (-1, 1), and elimination leaves the pivot 1 - 1 = 0. One such
        // frequency discards the whole result.
        if (!inverse.allFinite()) {
            error.set_error(std::string(matrix.words()) + " is singular at frequency index " + std::to_string(k) +
                            ". Cannot invert. (Check for floating nodes or missing ground reference.)");
            return nullptr;
        }
        for (std::size_t i = 0; i < n; i++)
            for (std::size_t j = 0; j < n; j++) (*output[i * n + j])[k] = inverse(Eigen::Index(i), Eigen::Index(j));
    }
    return result;
}

}  // namespace

std::shared_ptr<ZMatrix> invert_y_matrix(const YMatrix& matrix, ErrorHandler& error) {
    return invert<ZMatrix>(matrix, error);
}

std::shared_ptr<YMatrix> invert_z_matrix(const ZMatrix& matrix, ErrorHandler& error) {
    return invert<YMatrix>(matrix, error);
}

}  // namespace lumo
