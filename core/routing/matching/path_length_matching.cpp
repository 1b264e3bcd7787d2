/*
 * Implements the matching record's name conversions, copying, checks, default tolerance, printing
 * and equality. None of the other functions runs validate() first, so they also accept field
 * values it would refuse. Printing goes through the name functions and effective_tolerance(), so
 * it shows the tolerance in force, while equality compares the stored one.
 */
#include "routing/matching/path_length_matching.h"

#include <locale>
#include <set>
#include <sstream>

#include "base/deep_copy.h"
#include "base/interpolator.h"

namespace lumo {

namespace {

// Position in each table is the enum's numeric value, used in both directions: reordering the
// names would change what a stored byte prints as and what a parsed name becomes.
const char* const OBJECTIVE_NAMES[] = {"length", "phase", "group_delay"};
const char* const CONTRACT_NAMES[] = {"free", "equal_added", "equal"};

template <class V>
void write_tuple(std::ostream& out, const std::vector<V>& values) {
    out << '(';
    for (std::size_t i = 0; i < values.size(); i++) {
        if (i > 0) out << ", ";
        out << values[i];
    }
    // A single value needs the trailing comma to read as a Python tuple: 3 gives (3,), while an
    // empty vector gives ().
    if (values.size() == 1) out << ',';
    out << ')';
}

// The name of an enum value in a table of names by value; empty for values outside it.
template <class Enum, std::size_t N>
std::string table_name(const char* const (&names)[N], Enum value) {
    const auto i = static_cast<std::size_t>(value);
    return i < N ? names[i] : "";
}

// The enum value named `text` in a table of names by value; false (`out` unchanged) for no name of it.
template <class Enum, std::size_t N>
bool parse_table_name(const char* const (&names)[N], const std::string& text, Enum& out) {
    for (std::size_t i = 0; i < N; i++)
        if (text == names[i]) {
            out = static_cast<Enum>(i);
            return true;
        }
    return false;
}

bool doubles_equal(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (!(a[i] == b[i])) return false;
    return true;
}

}  // namespace

std::string match_objective_name(MatchObjective objective) { return table_name(OBJECTIVE_NAMES, objective); }

std::string bend_contract_name(BendContract contract) { return table_name(CONTRACT_NAMES, contract); }

bool parse_match_objective(const std::string& text, MatchObjective& out) {
    return parse_table_name(OBJECTIVE_NAMES, text, out);
}

bool parse_bend_contract(const std::string& text, BendContract& out) {
    return parse_table_name(CONTRACT_NAMES, text, out);
}

std::string repeated_net_message(int64_t net) {
    return "Net index " + std::to_string(net) + " repeated in 'nets'.";
}

PathLengthMatching::~PathLengthMatching() = default;

std::shared_ptr<PathLengthMatching> PathLengthMatching::copy(DeepCopyMap& map) const {
    auto result = std::make_shared<PathLengthMatching>(*this);
    // The copy constructor has just shared the source's index; without this replacement, the copy
    // and the source would keep using one interpolator.
    if (index) result->index = index->copy(map);
    return result;
}

bool PathLengthMatching::validate(ErrorHandler& error) const {
    std::set<int64_t> seen;
    for (int64_t net : nets) {
        if (net < 0) {
            error.set_error("Net indices in 'nets' must be non-negative.");
            return false;
        }
        // insert() reports false for a net already in the set, so nets 3, 5, 3 fail at the third
        // entry and name net 3.
        if (!seen.insert(net).second) {
            error.set_error(repeated_net_message(net));
            return false;
        }
    }
    if (frequency < 0) {
        error.set_error("'frequency' cannot be negative.");
        return false;
    }
    // An objective byte outside the enum enters neither branch, so index and frequency are not
    // tested against it.
    if (objective == MatchObjective::Phase || objective == MatchObjective::GroupDelay) {
        // The negated comparison counts NaN as well as 0 as no frequency. One source is enough,
        // and giving both is accepted.
        if (!index && !(frequency > 0)) {
            error.set_error("Objective '" + match_objective_name(objective) +
                            "' requires 'index' -- an interpolator over curvature holding " +
                            (objective == MatchObjective::Phase ? "n_eff" : "n_group") +
                            " values -- or 'frequency', to mode-solve one from the route's own cross-section.");
            return false;
        }
    } else if (objective == MatchObjective::Length) {
        if (index) {
            error.set_error("'index' is only used by the optical objectives.");
            return false;
        }
        if (frequency != 0) {
            error.set_error("'frequency' is only used by the optical objectives.");
            return false;
        }
    }
    if (tolerance < 0) {
        error.set_error("'tolerance' cannot be negative.");
        return false;
    }
    if (min_gap < 0) {
        error.set_error("'min_gap' cannot be negative.");
        return false;
    }
    // Empty nets stand for every net, whose number is not known here, so the counts cannot be
    // compared. resolve_targets() makes the same comparison against the lengths it is given.
    if (!nets.empty()) {
        const std::string n = std::to_string(nets.size());
        // Three nets accept zero, one or three targets, and two are refused. Offsets have no
        // shared form, so a single offset passes only for a single net.
        if (target.size() > 1 && target.size() != nets.size()) {
            error.set_error("'target' must be a single value or one value per net (" + n + "), not " +
                            std::to_string(target.size()) + ".");
            return false;
        }
        if (!offsets.empty() && offsets.size() != nets.size()) {
            error.set_error("'offsets' must have one value per net (" + n + "), not " +
                            std::to_string(offsets.size()) + ".");
            return false;
        }
    }
    return true;
}

double PathLengthMatching::effective_tolerance() const {
    // Zero, negative and NaN tolerances all fail this test and fall through to the objective's
    // default.
    if (tolerance > 0) return tolerance;
    if (objective == MatchObjective::Phase) return 5e-3;
    if (objective == MatchObjective::GroupDelay) return 1e-2;
    return 1e-3;
}

std::string PathLengthMatching::str(bool repr) const {
    std::ostringstream out;
    // The classic locale keeps the decimal point and leaves out digit grouping whatever the global
    // locale is; a decimal comma would be confused with the tuple separators.
    out.imbue(std::locale::classic());
    if (!repr) {
        out << "PathLengthMatching " << nets.size() << " net(s), " << match_objective_name(objective);
        return out.str();
    }
    out << "PathLengthMatching(nets=";
    write_tuple(out, nets);
    out << ", target=";
    // A shared target prints as a bare number, which tells it apart from the tuple of per-net
    // targets.
    if (target.empty()) out << "None";
    else if (target.size() == 1) out << target[0];
    else write_tuple(out, target);
    if (!offsets.empty()) {
        out << ", offsets=";
        write_tuple(out, offsets);
    }
    out << ", objective=\"" << match_objective_name(objective) << '"';
    if (frequency > 0) out << ", frequency=" << frequency;
    // A length record with tolerance 0 prints 0.001, the same as one storing 1e-3, though the two
    // compare unequal. Numbers use the stream's default six significant digits, so 1234.5678
    // appears as 1234.57 and the text does not preserve exact values.
    out << ", tolerance=" << effective_tolerance();
    out << ", bends=\"" << bend_contract_name(bends) << '"';
    if (min_gap > 0) out << ", min_gap=" << min_gap;
    if (strict) out << ", strict=True";
    out << ')';
    return out.str();
}

bool PathLengthMatching::operator==(const PathLengthMatching& other) const {
    // This shortcut makes an object equal to itself even when it holds a NaN, which the field
    // comparisons below would reject.
    if (this == &other) return true;
    if (nets != other.nets || !doubles_equal(target, other.target) || !doubles_equal(offsets, other.offsets) ||
        objective != other.objective || !(frequency == other.frequency) || !(tolerance == other.tolerance) ||
        bends != other.bends || !(min_gap == other.min_gap) || strict != other.strict)
        return false;
    // Covers two missing indices as well as one shared object. Past this line at most one pointer
    // is null, and the null tests must precede the dereferences that compare contents.
    if (index == other.index) return true;
    return index && other.index && *index == *other.index;
}

}  // namespace lumo
