// The plan of a circuit kernel: silent outputs, call units, the schedule of groups with zero-delay loops,
// commit rules, normalised direct terms, loop preparation, path delays and fused members.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/graph.h"
#include "timedomain/circuit_kernel.h"

namespace lumo {

// Turns a circuit of connected instances into a fixed plan for running it sample by sample. Each
// planning step reads what earlier ones left, so plan() runs them in one order and stops at the
// first error. The steps share zero_source_ (the undelayed producer of an input), zero_sets_ (the
// inputs an output depends on within the sample) and output_unit_ (the unit that computes an
// output). The signal regions must be assigned before planning, because the fusion step copies
// pointers into them.
const char* loop_solver_name(LoopSolver solver) {
    switch (solver) {
        case LoopSolver::Lagged: return "lagged";
        case LoopSolver::Linear: return "linear";
        case LoopSolver::Newton: return "newton";
    }
    return "lagged";
}

// Instances is indexed only after the instance number has passed its range check, so the order of
// the tests matters.
bool CircuitKernel::check_port(int64_t instance, int64_t port, ErrorHandler& error) const {
    if (instance >= 0 && static_cast<std::size_t>(instance) < instances.size() && port >= 0 &&
        static_cast<std::size_t>(port) < instances[static_cast<std::size_t>(instance)].size)
        return true;
    return error.refuse(ErrorKind::value,
                        "Instance port (" + std::to_string(instance) + ", " + std::to_string(port) + ") out of range.");
}

namespace {

constexpr std::size_t LINE_VALUES = CACHE_LINE_BYTES / sizeof(KernelComplex);

}  // namespace

// Counts complex values, not bytes. A caller that passes its own buffer to assign_buffer must
// provide at least this many.
std::size_t CircuitKernel::buffer_size() const {
    std::size_t total = 0;
    for (const CircuitInstance& instance : instances) total += instance.buffer_values();
    // A line of room before the regions and two after them: the line after the last one they touch stays
    // inside the buffer too (the processor prefetches it when the regions are read in order).
    return total + 3 * LINE_VALUES;
}

// With a null buffer the kernel allocates and zeroes its own; a given buffer is used as it stands,
// without clearing. Pointers taken by plan_fusion are not updated here, so moving the buffer after
// planning would leave the plan pointing at the old one.
void CircuitKernel::assign_buffer(KernelComplex* buffer) {
    if (!buffer) {
        own_buffer_.assign(buffer_size(), KernelComplex{});
        buffer = own_buffer_.data();
    }
    // The regions start at most one line into the buffer, on the first line boundary (or just after it when
    // the buffer is only 8-byte aligned); the lines they touch, and the line after them, then end within the
    // room at the end.
    const std::size_t gap = (CACHE_LINE_BYTES - reinterpret_cast<std::uintptr_t>(buffer) % CACHE_LINE_BYTES) %
                            CACHE_LINE_BYTES;
    // Rounds the byte gap up to whole values. With 64-byte lines and 16-byte values, an address 16
    // bytes past a boundary has a gap of 48 and moves 3 values; one 8 bytes past has a gap of 56
    // and moves 4, landing 8 bytes after the next boundary.
    buffer += (gap + sizeof(KernelComplex) - 1) / sizeof(KernelComplex);
    for (CircuitInstance& instance : instances) {
        const std::size_t n = instance.size;
        instance.inputs = buffer;
        instance.outputs = buffer + n;
        // Delay lines need two more regions, giving the order inputs, outputs, delayed_inputs,
        // raw_outputs. buffer_values() has to count these four regions of n values, or the next
        // instance would overlap them.
        if (instance.has_lines) {
            instance.delayed_inputs = buffer + 2 * n;
            instance.raw_outputs = buffer + 3 * n;
        }
        buffer += instance.buffer_values();
    }
}

std::string loop_members_text(const CircuitGroup& group) {
    std::string text;
    for (std::size_t m = 0; m < group.members.size(); m++) {
        if (m) text += ", ";
        text += std::to_string(group.members[m]);
    }
    return text;
}

// The iteration limit is tested first because plan_loops skips loops under the same condition and
// so does not work out their affine flag.
LoopSolver CircuitKernel::solver(const CircuitGroup& group) const {
    if (max_iterations <= 1) return LoopSolver::Lagged;
    return group.affine ? LoopSolver::Linear : LoopSolver::Newton;
}

// ---- silence ----

std::vector<std::vector<bool>> CircuitKernel::silence(bool externals_active) const {
    // Silence is a fixed point that starts with no output marked. An output is marked once the
    // inputs in its activation row are quiet, so a ring of outputs that wait only on each other
    // stays live.
    const std::size_t n = instances.size();
    std::vector<std::vector<PortRef>> source(n);
    std::vector<std::vector<bool>> driven(n), silent(n);
    for (std::size_t i = 0; i < n; i++) {
        source[i].assign(instances[i].size, PortRef{});
        driven[i].assign(instances[i].size, false);
        silent[i].assign(instances[i].size, false);
    }
    // One producer is held per input, so this relies on at most one connection into a port; a
    // second would replace the first.
    for (std::size_t i = 0; i < n; i++)
        for (const Connection& c : instances[i].connections)
            source[c.instance][c.port] = PortRef{static_cast<int64_t>(i), c.output};
    // Passing false shows what would be silent with nothing arriving from outside; the plan itself
    // passes true.
    if (externals_active)
        for (const ExternalPort& e : externals) driven[e.instance][e.port] = true;
    // An externally driven input is not quiet, whatever else feeds it. An unconnected input is
    // quiet, which relies on a default PortRef having a negative instance.
    const auto quiet = [&](std::size_t i, std::size_t p) {
        if (driven[i][p]) return false;
        const PortRef& s = source[i][p];
        return s.instance < 0 || silent[static_cast<std::size_t>(s.instance)][s.port];
    };
    // Sweeps repeat until one adds no mark. If instance 1 becomes silent and feeds instance 0, the
    // first sweep marks 1, the second marks 0 and the third ends the loop. Marks are not taken
    // back, so this terminates.
    for (bool marked = true; marked;) {
        marked = false;
        for (std::size_t i = 0; i < n; i++) {
            const CircuitInstance& instance = instances[i];
            for (std::size_t o = 0; o < instance.size; o++) {
                // Without activation information an output is assumed live.
                if (silent[i][o] || !instance.has_activation[o]) continue;
                const auto& row = instance.activation_rows[o];
                // An empty row passes this test, so an output that no input activates is silent
                // from the first sweep.
                if (std::all_of(row.begin(), row.end(), [&](std::size_t p) { return quiet(i, p); })) {
                    silent[i][o] = true;
                    marked = true;
                }
            }
        }
    }
    return silent;
}

// ---- units ----

void CircuitKernel::plan_units() {
    // The tables are indexed by instance, then port. A default PortRef means no undelayed live
    // source, and -1 in output_unit_ means no unit computes the output.
    const std::size_t n = instances.size();
    zero_source_.assign(n, {});
    zero_sets_.assign(n, {});
    kept_paths_.assign(n, {});
    output_unit_.assign(n, {});
    for (std::size_t i = 0; i < n; i++) {
        zero_source_[i].assign(instances[i].size, PortRef{});
        zero_sets_[i].assign(instances[i].size, {});
        output_unit_[i].assign(instances[i].size, -1);
    }
    // Zero-delay sources; delayed outputs travel through their lines.
    for (std::size_t i = 0; i < n; i++) {
        const CircuitInstance& instance = instances[i];
        for (const Connection& c : instance.connections) {
            // A silent output leaves its consumer's input looking unconnected, so it creates no
            // dependency and no copy.
            if (instance.silent[c.output]) continue;
            // An output delayed by even one sample puts no order on calls within the sample.
            // Leaving it out of zero_source_ keeps it from closing a zero-delay loop.
            if (instance.output_delay(c.output) != 0)
                line_propagate.push_back({i, c.output, c.instance, c.port});
            else
                zero_source_[c.instance][c.port] = PortRef{static_cast<int64_t>(i), c.output};
        }
    }
    // Zero-delay input sets and the kept paths.
    for (std::size_t i = 0; i < n; i++) {
        const CircuitInstance& instance = instances[i];
        // Path delay and line delays are added up: a path of 0 with an input delay of 3 and an
        // output delay of 2 is kept with 5, and its input does not enter the zero-delay set. Paths
        // into silent outputs are dropped.
        const auto keep = [&](std::size_t a, std::size_t b, int64_t d) {
            if (instance.silent[b]) return;
            const int64_t total = d + instance.input_delay(a) + instance.output_delay(b);
            kept_paths_[i].push_back({a, b, total});
            if (total == 0) zero_sets_[i][b].push_back(a);
        };
        // With all_paths set, each input reaches each output with path delay 0 and the listed
        // paths are not read.
        if (instance.all_paths) {
            for (std::size_t a = 0; a < instance.size; a++)
                for (std::size_t b = 0; b < instance.size; b++) keep(a, b, 0);
        } else {
            for (const InstancePath& path : instance.paths) keep(path.input, path.output, path.delay);
        }
        // Sorted sets without duplicates let the unit search below compare them with !=, and let
        // plan_directs use a binary search.
        for (auto& set : zero_sets_[i]) {
            std::sort(set.begin(), set.end());
            set.erase(std::unique(set.begin(), set.end()), set.end());
        }
    }
    // One unit per distinct zero-delay input set of an instance's live, undelayed outputs.
    for (std::size_t i = 0; i < n; i++) {
        const CircuitInstance& instance = instances[i];
        // The search starts at this instance's first unit, so equal input sets of different
        // instances are not mixed.
        const std::size_t first = units.size();
        for (std::size_t o = 0; o < instance.size; o++) {
            if (instance.silent[o] || instance.output_delay(o) != 0) continue;
            // Outputs with equal sets share a unit. If outputs 0 and 1 depend on {0} and output 2
            // on {1}, the instance gets two units, with outputs {0, 1} and {2}.
            std::size_t u = first;
            while (u < units.size() && units[u].inputs != zero_sets_[i][o]) u++;
            if (u == units.size()) {
                CircuitUnit unit;
                unit.instance = i;
                unit.inputs = zero_sets_[i][o];
                units.push_back(std::move(unit));
            }
            units[u].outputs.push_back(o);
        }
        if (units.size() == first) {
            // Still called every sample.
            CircuitUnit unit;
            unit.instance = i;
            // With no live undelayed output, the unit waits for the undelayed inputs instead,
            // which places it after their producers. Its output list stays empty, so no other unit
            // depends on it.
            for (std::size_t p = 0; p < instance.size; p++)
                if (instance.input_delay(p) == 0) unit.inputs.push_back(p);
            units.push_back(std::move(unit));
        }
    }
    renumber_outputs();
}

// Rebuilds the inverse of the units' output lists. It must run after any change to the order or
// content of units; silent and delayed outputs keep -1.
void CircuitKernel::renumber_outputs() {
    for (auto& row : output_unit_) std::fill(row.begin(), row.end(), -1);
    for (std::size_t u = 0; u < units.size(); u++)
        for (std::size_t o : units[u].outputs) output_unit_[units[u].instance][o] = static_cast<int64_t>(u);
}

// An edge u to v means that v reads, within the sample, an output that u computes. A successor can
// be listed more than once when several ports are connected, and a unit that feeds itself gets an
// edge to itself.
std::vector<std::vector<std::size_t>> CircuitKernel::unit_graph() const {
    std::vector<std::vector<std::size_t>> successors(units.size());
    for (std::size_t v = 0; v < units.size(); v++) {
        for (std::size_t p : units[v].inputs) {
            const PortRef& s = zero_source_[units[v].instance][p];
            if (s.instance < 0) continue;
            const int64_t u = output_unit_[static_cast<std::size_t>(s.instance)][s.port];
            if (u >= 0) successors[static_cast<std::size_t>(u)].push_back(v);
        }
    }
    return successors;
}

// Reduces the calls per sample by joining units of one instance that do not depend on each other.
// Each unit goes into the first group where it is unrelated to the units already there: if A
// reaches B and C is unrelated to both, the groups are {A, C} and {B}.
void CircuitKernel::merge_units() {
    for (std::size_t i = 0; i < instances.size(); i++) {
        std::vector<std::size_t> own;
        for (std::size_t u = 0; u < units.size(); u++)
            if (units[u].instance == i) own.push_back(u);
        if (own.size() < 2) continue;
        // The graph is built afresh for each instance, because an earlier merge changes unit
        // numbers and adds dependencies.
        const auto graph = unit_graph();
        std::vector<std::vector<std::size_t>> deal;
        for (std::size_t u : own) {
            bool placed = false;
            for (auto& group : deal) {
                // Both directions are tested, also through other instances. If one unit reached
                // the other, a joined call would need its own result as an input in the same
                // sample.
                const bool related = std::any_of(group.begin(), group.end(), [&](std::size_t w) {
                    return reaches(graph, u, w) || reaches(graph, w, u);
                });
                if (related) continue;
                group.push_back(u);
                placed = true;
                break;
            }
            if (!placed) deal.push_back({u});
        }
        if (std::none_of(deal.begin(), deal.end(), [](const auto& group) { return group.size() >= 2; })) continue;
        LineVector<CircuitUnit> kept;
        std::vector<CircuitUnit> merged;
        for (const auto& group : deal) {
            CircuitUnit unit;
            unit.instance = i;
            for (std::size_t u : group) {
                unit.outputs.insert(unit.outputs.end(), units[u].outputs.begin(), units[u].outputs.end());
                unit.inputs.insert(unit.inputs.end(), units[u].inputs.begin(), units[u].inputs.end());
            }
            // The joined lists must be sorted again, since plan_schedule searches the outputs with
            // a binary search; inputs shared by the joined units collapse to one.
            for (auto* list : {&unit.outputs, &unit.inputs}) {
                std::sort(list->begin(), list->end());
                list->erase(std::unique(list->begin(), list->end()), list->end());
            }
            merged.push_back(std::move(unit));
        }
        // Units of other instances move to the front and the joined ones go to the end, so the
        // unit numbers held in output_unit_ are stale until the renumbering.
        for (CircuitUnit& unit : units)
            if (unit.instance != i) kept.push_back(std::move(unit));
        for (CircuitUnit& unit : merged) kept.push_back(std::move(unit));
        units = std::move(kept);
        renumber_outputs();
    }
}

// ---- schedule and commits ----

void CircuitKernel::plan_schedule() {
    // Consumers are filled in after merging, when the output lists are final. Connections from
    // silent or delayed outputs do not appear, because no unit owns those outputs.
    for (CircuitUnit& unit : units) {
        unit.consumers.clear();
        for (const Connection& c : instances[unit.instance].connections)
            if (std::binary_search(unit.outputs.begin(), unit.outputs.end(), c.output)) unit.consumers.push_back(c);
    }
    const auto graph = unit_graph();
    // The position of a group is its place in the schedule, and plan_commits compares these
    // positions. This relies on the components arriving with producers ahead of their consumers.
    for (auto& component : strongly_connected_components(graph)) {
        CircuitGroup group;
        // A component of two or more units is a loop by definition; a single unit is one only if
        // it has an edge to itself.
        group.is_loop = component.size() >= 2 ||
                        std::find(graph[component[0]].begin(), graph[component[0]].end(), component[0]) !=
                            graph[component[0]].end();
        group.units.assign(component.begin(), component.end());
        groups.push_back(std::move(group));
    }
}

// Decides whether an instance can commit its state in its last call of the sample or has to wait
// for a separate pass. The last call may commit only if the undelayed inputs, including those its
// outputs do not depend on, are ready by then.
void CircuitKernel::plan_commits() {
    // Group of each unit and the instance's last unit (by schedule position).
    std::vector<std::size_t> group_of(units.size());
    std::vector<int64_t> last_unit(instances.size(), -1);
    for (std::size_t g = 0; g < groups.size(); g++)
        for (std::size_t u : groups[g].units) {
            group_of[u] = g;
            // Groups are visited in schedule order, so the value that remains is the instance's
            // last unit.
            last_unit[units[u].instance] = static_cast<int64_t>(u);
        }
    for (std::size_t i = 0; i < instances.size(); i++) {
        if (last_unit[i] < 0) continue;
        CircuitUnit& unit = units[static_cast<std::size_t>(last_unit[i])];
        unit.last = true;
        const std::size_t g = group_of[static_cast<std::size_t>(last_unit[i])];
        bool commits = true;
        for (std::size_t p = 0; p < instances[i].size && commits; p++) {
            const PortRef& s = zero_source_[i][p];
            // Unconnected, silently fed and delayed inputs cannot hold up a commit, as no value of
            // this sample has to arrive for them.
            if (s.instance < 0 || instances[i].input_delay(p) != 0) continue;
            const int64_t producer = output_unit_[static_cast<std::size_t>(s.instance)][s.port];
            if (producer < 0) continue;
            const std::size_t pg = group_of[static_cast<std::size_t>(producer)];
            // A producer in a later group has not run yet. In a group that is not a loop, the
            // producer can be this very unit, feeding a port that its outputs do not depend on;
            // that value exists only after the call. Loop groups are exempt from the second case.
            if (pg > g || (pg == g && !groups[g].is_loop)) commits = false;
        }
        unit.commits = commits;
        if (!commits) {
            instances[i].commit_pass = true;
            commit_pass.push_back(i);
        }
    }
}

// ---- direct terms ----

namespace {

// The matrix is stored by rows with n2 = 2n values each, and a port pair owns a 2 by 2 block over
// real and imaginary parts. For n = 2, output 1 and input 0, the block is at offsets 8, 9 and 12,
// 13.
bool block_finite(const std::vector<double>& d, std::size_t n2, std::size_t o, std::size_t i) {
    const double* row0 = d.data() + 2 * o * n2 + 2 * i;
    const double* row1 = row0 + n2;
    return std::isfinite(row0[0]) && std::isfinite(row0[1]) && std::isfinite(row1[0]) && std::isfinite(row1[1]);
}

}  // namespace

// Afterwards a direct matrix holds only what acts within the sample, expressed at the ports with
// mode factors included. plan_loops builds its equations from this form.
bool CircuitKernel::plan_directs(ErrorHandler& error) {
    for (std::size_t k = 0; k < instances.size(); k++) {
        CircuitInstance& instance = instances[k];
        if (instance.direct.empty()) continue;
        const std::size_t n = instance.size, n2 = 2 * n;
        // Ports without a mode factor use 1. Factors must be non-zero, because the output side
        // divides by them.
        std::vector<KernelComplex> factor(n, 1.0);
        for (const ModeFactor& m : instance.mode_factors) factor[m.port] = m.factor;
        // The copy has to be taken before the scaling and zeroing below; plan_fusion applies it in
        // place of calling the body.
        if (instance.stateless) instance.body_direct = instance.direct;
        std::vector<double>& d = instance.direct;
        for (std::size_t o = 0; o < n; o++) {
            for (std::size_t i = 0; i < n; i++) {
                const auto& set = zero_sets_[k][o];
                const bool zero_total = std::binary_search(set.begin(), set.end(), i);
                double* r0 = d.data() + 2 * o * n2 + 2 * i;
                double* r1 = r0 + n2;
                const bool finite = block_finite(d, n2, o, i);
                if (zero_total) {
                    // A non-finite block stays as it is and serves as a mark: plan_loops then does
                    // not treat the loop as affine.
                    if (!finite) continue;
                    // M(1/f_o) * B * M(f_i): B as the complex-linear map acting on (re, im).
                    const KernelComplex fi = factor[i], go = 1.0 / factor[o];
                    // The products go through temporaries because both rows are read before either
                    // is overwritten. With an identity block and both factors equal to i, the
                    // first step gives rows (0, -1) and (1, 0), and the second returns the
                    // identity.
                    const double a00 = r0[0] * fi.real() + r0[1] * fi.imag();
                    const double a01 = -r0[0] * fi.imag() + r0[1] * fi.real();
                    const double a10 = r1[0] * fi.real() + r1[1] * fi.imag();
                    const double a11 = -r1[0] * fi.imag() + r1[1] * fi.real();
                    r0[0] = go.real() * a00 - go.imag() * a10;
                    r0[1] = go.real() * a01 - go.imag() * a11;
                    r1[0] = go.imag() * a00 + go.real() * a10;
                    r1[1] = go.imag() * a01 + go.real() * a11;
                    continue;
                }
                // A zero-delay path can be declared and still have a total delay, through an input
                // or output line, or lead to a silent output. Its direct term is then legitimate,
                // but has no effect within the sample.
                bool declared = instance.all_paths;
                for (const InstancePath& path : instance.paths)
                    if (path.input == i && path.output == o && path.delay == 0) declared = true;
                const bool nonzero = r0[0] != 0 || r0[1] != 0 || r1[0] != 0 || r1[1] != 0;
                // Only a finite, non-zero term without a declared path is an error; a non-finite
                // one is cleared below.
                if (finite && nonzero && !declared) {
                    error.set_error("Instance " + std::to_string(k) + " declares a direct term from input " +
                                    std::to_string(i) + " to output " + std::to_string(o) +
                                    " without a zero-delay path.");
                    return false;
                }
                // Without this, the loop equations would include a term that the delay lines
                // already carry, or one into a silent output.
                r0[0] = r0[1] = r1[0] = r1[1] = 0;
            }
        }
    }
    return true;
}

// ---- loops ----

void append_direct_entries(CircuitGroup& group, std::size_t m, const CircuitInstance& instance) {
    // Adds the negated direct terms of one member, so that with the identity from factorize the
    // matrix becomes I - D. Rows belong to edges leaving the member and columns to edges entering
    // it: for h = 1 and v = 0 the entries fall in rows 2 and 3, columns 0 and 1.
    const std::size_t n2 = 2 * instance.size;
    const std::vector<double>& d = instance.direct;
    for (std::size_t h : group.out_edges[m]) {
        const std::size_t s = group.edges[h].source_port;
        for (std::size_t v : group.in_edges[m]) {
            const std::size_t t = group.edges[v].destination_port;
            for (std::size_t c = 0; c < 2; c++) {
                const double* row = d.data() + (2 * s + c) * n2 + 2 * t;
                const auto r = static_cast<int32_t>(2 * h + c);
                group.entries.push_back({r, static_cast<int32_t>(2 * v), -row[0]});
                group.entries.push_back({r, static_cast<int32_t>(2 * v + 1), -row[1]});
            }
        }
    }
}

// Prepares the equations of each zero-delay loop, with the signals on its edges as unknowns.
// Affine loops are factorised here once, so a loop without a solution is reported at planning
// time.
bool CircuitKernel::plan_loops(ErrorHandler& error) {
    std::vector<std::size_t> group_of(units.size());
    for (std::size_t g = 0; g < groups.size(); g++)
        for (std::size_t u : groups[g].units) group_of[u] = g;
    for (std::size_t g = 0; g < groups.size(); g++) {
        CircuitGroup& group = groups[g];
        // With a single iteration the loop is lagged and needs no equations, so its members and
        // edges stay empty.
        if (!group.is_loop || max_iterations <= 1) continue;
        for (std::size_t u : group.units) {
            const CircuitUnit& unit = units[u];
            for (std::size_t p : unit.inputs) {
                const PortRef& s = zero_source_[unit.instance][p];
                if (s.instance < 0) continue;
                const int64_t producer = output_unit_[static_cast<std::size_t>(s.instance)][s.port];
                // A signal produced outside the group is not an unknown of the loop.
                if (producer < 0 || group_of[static_cast<std::size_t>(producer)] != g) continue;
                const LoopEdge edge{static_cast<std::size_t>(s.instance), s.port, unit.instance, p};
                // Two units of one instance can read the same port, for instance with input sets
                // {0} and {0, 1}; the edge must count once or the system would carry the same
                // unknown twice.
                if (std::find(group.edges.begin(), group.edges.end(), edge) == group.edges.end())
                    group.edges.push_back(edge);
            }
        }
        for (std::size_t u : group.units) {
            const std::size_t i = units[u].instance;
            auto found = std::find(group.members.begin(), group.members.end(), i);
            // For a new instance this is the old size of members, which is the index the push
            // below gives it.
            std::size_t m = static_cast<std::size_t>(found - group.members.begin());
            if (found == group.members.end()) {
                group.members.push_back(i);
                group.member_units.push_back({});
                group.commit_unit.push_back(-1);
            }
            group.member_units[m].push_back(u);
            // Stays -1 when the instance's last unit lies outside this group.
            if (units[u].last) group.commit_unit[m] = static_cast<int64_t>(u);
        }
        const std::size_t count = group.members.size();
        group.in_edges.assign(count, {});
        group.out_edges.assign(count, {});
        for (std::size_t e = 0; e < group.edges.size(); e++)
            for (std::size_t m = 0; m < count; m++) {
                // An edge from an instance back to itself is entered in both lists of that member.
                if (group.edges[e].destination_instance == group.members[m]) group.in_edges[m].push_back(e);
                if (group.edges[e].source_instance == group.members[m]) group.out_edges[m].push_back(e);
            }
        // Each edge carries a real and an imaginary part, so three edges give six unknowns.
        // factorize takes the size of the system from x.
        const std::size_t dimension = 2 * group.edges.size();
        group.x.assign(dimension, 0);
        group.residual.assign(dimension, 0);
        group.update.assign(dimension, 0);
        group.rhs.assign(dimension, 0);
        group.use_sparse = dimension > CIRCUIT_DENSE_LOOP_LIMIT;
        // The loop is affine only if each member has a direct matrix whose blocks between its loop
        // inputs and loop outputs are finite.
        group.affine = true;
        for (std::size_t m = 0; m < count && group.affine; m++) {
            const CircuitInstance& instance = instances[group.members[m]];
            if (instance.direct.empty()) {
                group.affine = false;
                break;
            }
            for (std::size_t h : group.out_edges[m])
                for (std::size_t v : group.in_edges[m])
                    if (!block_finite(instance.direct, 2 * instance.size, group.edges[h].source_port,
                                      group.edges[v].destination_port))
                        group.affine = false;
        }
        // Other loops keep their edges, members and work vectors, but no Jacobian is formed for
        // them here.
        if (!group.affine) continue;
        // Stricter than the affine test: outputs that leave the loop are checked too. A member
        // with one non-finite response to a loop input is not predictable, although the loop
        // itself can still be solved.
        group.predictable.assign(count, true);
        for (std::size_t m = 0; m < count; m++) {
            const CircuitInstance& instance = instances[group.members[m]];
            for (std::size_t o = 0; o < instance.size; o++)
                for (std::size_t v : group.in_edges[m])
                    if (!block_finite(instance.direct, 2 * instance.size, o, group.edges[v].destination_port))
                        group.predictable[m] = false;
            append_direct_entries(group, m, instance);
        }
        // A single edge that returns with gain 0.5 gives 1 - 0.5 on the diagonal and can be
        // solved; with gain 1 the diagonal is 0 and planning fails.
        if (!factorize(group)) {
            error.set_error("Zero-delay loop through instances " + loop_members_text(group) +
                            " has unit gain and no solution.");
            return false;
        }
        group.jacobian_valid = true;
    }
    return true;
}

// ---- path delays ----

void CircuitKernel::plan_path_delays() {
    // Finds the smallest delay from each external key to each key it can reach, by shortest paths
    // over a graph of ports.
    const std::size_t n = instances.size();
    std::vector<std::size_t> base(n + 1, 0);
    // An instance takes its input nodes first, then its output nodes. Sizes 2 and 3 give bases 0,
    // 4 and 10; with two keys, key inputs start at 10, key outputs at 12, and there are 14 nodes.
    for (std::size_t i = 0; i < n; i++) base[i + 1] = base[i] + 2 * instances[i].size;
    const std::size_t key_inputs = base[n], key_outputs = key_inputs + num_keys, nodes = key_outputs + num_keys;
    const auto input_node = [&](std::size_t i, std::size_t p) { return base[i] + p; };
    const auto output_node = [&](std::size_t i, std::size_t p) { return base[i] + instances[i].size + p; };
    WeightedSuccessorLists edges(nodes);
    for (std::size_t i = 0; i < n; i++) {
        // These delays already include the input and output lines, so connections weigh 0; adding
        // line delays there would count them twice.
        for (const InstancePath& path : kept_paths_[i])
            edges[input_node(i, path.input)].push_back({output_node(i, path.output), path.delay});
        for (const Connection& c : instances[i].connections)
            if (!instances[i].silent[c.output])
                edges[output_node(i, c.output)].push_back({input_node(c.instance, c.port), 0});
    }
    // An external port works both ways: its key enters at the input node and leaves at the output
    // node of the same port.
    for (const ExternalPort& e : externals) {
        edges[key_inputs + e.key].push_back({input_node(e.instance, e.port), 0});
        edges[output_node(e.instance, e.port)].push_back({key_outputs + e.key, 0});
    }
    for (const MonitorPort& m : monitors)
        edges[m.outgoing ? output_node(m.instance, m.port) : input_node(m.instance, m.port)].push_back(
            {key_outputs + m.key, 0});
    std::vector<int64_t> distance;
    // Pairs of keys with no route between them get no entry.
    for (std::size_t key = 0; key < num_keys; key++) {
        shortest_distances(edges, key_inputs + key, distance);
        for (std::size_t out = 0; out < num_keys; out++)
            if (distance[key_outputs + out] != UNREACHED_DISTANCE)
                path_delays.push_back({key, out, distance[key_outputs + out]});
    }
}

// ---- fusion ----

void CircuitKernel::plan_fusion() {
    // Lines and signal values are stored as raw pointers into the instances and their regions, so
    // the instances vector must not be resized after this step.
    for (CircuitInstance& instance : instances) {
        if (!instance.has_lines) continue;
        for (std::size_t p = 0; p < instance.size; p++)
            if (instance.input_delay(p) != 0) line_writes.push_back({&instance.input_line, p, &instance.inputs[p]});
        for (std::size_t p = 0; p < instance.size; p++) {
            if (instance.output_delay(p) == 0) continue;
            // A delayed output is written to its line from raw_outputs and read back into outputs
            // by the tap, which also applies the port's mode factor.
            line_writes.push_back({&instance.output_line, p, &instance.raw_outputs[p]});
            LineTap tap{&instance.output_line, p, &instance.outputs[p], 1.0, false};
            for (const ModeFactor& m : instance.mode_factors)
                if (m.port == p) {
                    tap.factor = m.factor;
                    tap.has_factor = true;
                }
            output_taps.push_back(tap);
        }
    }
    // Consumers of delayed outputs are not reached through unit consumers, so these copies carry
    // the tapped values to them.
    for (const LoopEdge& e : line_propagate)
        line_copies.push_back({&instances[e.source_instance].outputs[e.source_port],
                               &instances[e.destination_instance].inputs[e.destination_port]});
    std::vector<std::size_t> unit_count(instances.size(), 0);
    for (const CircuitUnit& unit : units) unit_count[unit.instance]++;
    std::vector<bool> fused(instances.size(), false);
    for (CircuitGroup& group : groups) {
        if (!fuse || group.is_loop || group.units.size() != 1) continue;
        const CircuitUnit& unit = units[group.units[0]];
        CircuitInstance& instance = instances[unit.instance];
        // Fusion replaces the general handling by one native call, so the instance must have a
        // single unit that also commits, and no mode factors to apply.
        if (!unit.commits || !unit.last || unit_count[unit.instance] != 1 || !instance.native.function ||
            !instance.mode_factors.empty())
            continue;
        FusedMember member;
        member.instance = unit.instance;
        member.size = instance.size;
        member.native = instance.native;
        const std::size_t n = instance.size;
        bool input_delays = false, output_delays = false;
        for (std::size_t p = 0; p < n; p++) {
            input_delays |= instance.input_delay(p) != 0;
            output_delays |= instance.output_delay(p) != 0;
        }
        member.inputs = input_delays ? instance.delayed_inputs : instance.inputs;
        if (input_delays)
            for (std::size_t p = 0; p < n; p++) {
                // The body reads one contiguous region. Once any input is delayed that region is
                // delayed_inputs, so undelayed ports have to be copied into it.
                if (instance.input_delay(p) == 0)
                    member.copy_in.push_back({&instance.inputs[p], &instance.delayed_inputs[p]});
                else
                    member.input_taps.push_back({&instance.input_line, p, &instance.delayed_inputs[p], 1.0, false});
            }
        member.outputs = output_delays ? instance.raw_outputs : instance.outputs;
        if (output_delays)
            for (std::size_t p = 0; p < n; p++)
                if (instance.output_delay(p) == 0)
                    member.copy_out.push_back({&instance.raw_outputs[p], &instance.outputs[p]});
        // These copies must follow the ones from raw_outputs above, because they read outputs,
        // which those fill.
        for (const Connection& c : unit.consumers)
            member.copy_out.push_back({&instance.outputs[c.output], &instances[c.instance].inputs[c.port]});
        const bool zero_paths = std::all_of(instance.paths.begin(), instance.paths.end(),
                                            [](const InstancePath& path) { return path.delay == 0; });
        const auto& body = instance.body_direct;
        // A stateless body with finite terms and no path delays is fully described by its matrix,
        // so the member can apply the entries below without calling the function.
        if (instance.stateless && !body.empty() && zero_paths &&
            std::all_of(body.begin(), body.end(), [](double v) { return std::isfinite(v); })) {
            member.applied = true;
            const std::size_t n2 = 2 * n;
            for (std::size_t i = 0; i < n; i++)
                for (std::size_t o = 0; o < n; o++) {
                    const double* r0 = body.data() + 2 * o * n2 + 2 * i;
                    const double* r1 = r0 + n2;
                    // Blocks of four zeros are skipped, so the work follows the number of coupled
                    // port pairs.
                    if (r0[0] != 0 || r0[1] != 0 || r1[0] != 0 || r1[1] != 0)
                        member.entries.push_back({i, o, r0[0], r0[1], r1[0], r1[1]});
                }
        }
        group.member = static_cast<int64_t>(members.size());
        members.push_back(std::move(member));
        fused[unit.instance] = true;
    }
    // Instances that were not fused are kept in index order.
    for (std::size_t i = 0; i < instances.size(); i++)
        if (!fused[i]) plain.push_back(i);
    plan_fused_calls();
}

// Condenses the simplest members, one call followed by at most one copy, into flat records. Both
// tables keep the indexing of groups and members, so members that do not qualify still occupy a
// default slot.
void CircuitKernel::plan_fused_calls() {
    group_members_.clear();
    group_members_.reserve(groups.size());
    for (const CircuitGroup& group : groups) group_members_.push_back(group.member);
    fused_calls_.assign(members.size(), FusedCall{});
    for (std::size_t m = 0; m < members.size(); m++) {
        const FusedMember& member = members[m];
        // One output with two consumers already gives two copies and rules the short form out.
        if (member.applied || !member.copy_in.empty() || !member.input_taps.empty() || member.copy_out.size() > 1)
            continue;
        FusedCall& call = fused_calls_[m];
        call.function = member.native.function;
        call.context = member.native.context;
        call.state = member.native.state;
        call.cstate = member.native.cstate;
        call.inputs = member.inputs;
        call.outputs = member.outputs;
        if (!member.copy_out.empty()) {
            call.source = member.copy_out[0].source;
            call.destination = member.copy_out[0].destination;
        }
    }
}

// ---- the plan ----

bool CircuitKernel::plan(ErrorHandler& error) {
    // Zero and negative limits count as one iteration, which makes loops lagged. The steps below
    // append to lists such as units, groups and members, so these must be empty at the start.
    if (max_iterations < 1) max_iterations = 1;
    const auto silent = silence(true);
    for (std::size_t i = 0; i < instances.size(); i++) instances[i].silent = silent[i];
    plan_units();
    merge_units();
    plan_schedule();
    plan_commits();
    // Directs come first because the loop equations read the normalised terms. On failure the plan
    // is left partly built and must not be run.
    if (!plan_directs(error) || !plan_loops(error)) return false;
    plan_path_delays();
    plan_fusion();
    all_native = std::all_of(instances.begin(), instances.end(),
                             [](const CircuitInstance& instance) { return instance.native.function != nullptr; });
    return true;
}

}  // namespace lumo
