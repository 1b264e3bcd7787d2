// Stepping a planned circuit kernel: one sample through the schedule, zero-delay loops solved by a
// factorized linear update or by Newton's method, commits, delay lines and external outputs.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "timedomain/circuit_kernel.h"

namespace lumo {

namespace {

// Complex division dividing by the larger part of the divisor first (Smith).
KernelComplex divide(KernelComplex a, KernelComplex b) {
    const double br = b.real(), bi = b.imag();
    if (std::abs(br) >= std::abs(bi)) {
        // Scaling by the ratio r avoids forming br*br + bi*bi, which can overflow or underflow
        // when the quotient itself is representable. For 1 / (3 + 4i) the other branch runs: r =
        // 0.75, d = 4 + 3 * 0.75 = 6.25, result 0.12 - 0.16i. A zero divisor gives r = 0/0, so
        // both parts become NaN.
        const double r = bi / br, d = br + bi * r;
        return {(a.real() + a.imag() * r) / d, (a.imag() - a.real() * r) / d};
    }
    const double r = br / bi, d = bi + br * r;
    return {(a.real() * r + a.imag()) / d, (a.imag() * r - a.real()) / d};
}

// Maximum norm, 0 for an empty vector. solve_loop compares it before and after an update to judge
// the jacobian.
double largest(const LineVector<double>& values) {
    double m = 0;
    for (double v : values) m = std::max(m, std::abs(v));
    return m;
}

}  // namespace

CircuitKernel::~CircuitKernel() = default;

// Two values match when their distance is within the absolute tolerance, or within the relative
// tolerance times the larger magnitude. The absolute test keeps values near zero from never
// matching, and a NaN distance fails both tests.
bool CircuitKernel::matches(KernelComplex y, KernelComplex x) const {
    const double difference = std::hypot(y.real() - x.real(), y.imag() - x.imag());
    if (difference <= abs_tolerance) return true;
    return difference <= rel_tolerance * std::max(std::hypot(x.real(), x.imag()), std::hypot(y.real(), y.imag()));
}

// Runs one instance on its current inputs. Mode factors are multiplied into the inputs in place
// for the call and divided out again afterwards, also when the call fails, so the solver can
// evaluate the same instance repeatedly without the factors piling up.
bool CircuitKernel::evaluate(std::size_t index, int64_t time_index, bool update_state, bool shutdown) {
    evaluations++;
    CircuitInstance& instance = instances[index];
    for (const ModeFactor& m : instance.mode_factors) instance.inputs[m.port] *= m.factor;
    if (instance.has_lines) {
        for (std::size_t p = 0; p < instance.size; p++)
            instance.delayed_inputs[p] =
                instance.input_line.delay(p) != 0 ? instance.input_line.read(p) : instance.inputs[p];
        // Undelayed ports copied an input that already carries its factor. Only values read from
        // the line still need it; scaling both kinds would apply the factor twice to the undelayed
        // ones.
        for (const ModeFactor& m : instance.mode_factors)
            if (instance.input_line.delay(m.port) != 0) instance.delayed_inputs[m.port] *= m.factor;
    }
    KernelComplex* in = instance.call_inputs();
    KernelComplex* out = instance.call_outputs();
    bool ok = true;
    if (instance.native.function) {
        const int64_t code = instance.native.call(in, out, time_index, update_state, shutdown);
        if (code != 0) {
            failure_instance = static_cast<int64_t>(index);
            failure_code = code;
            ok = false;
        }
    } else {
        // Outputs the host does not write read as zero. A failing or absent host leaves
        // failure_code alone, so it is still 0 from the start of the step and
        // circuit_kernel_native_step reports 1 instead.
        std::fill(out, out + instance.size, KernelComplex{});
        ok = host && host->call(index, time_index, update_state, shutdown);
    }
    // Only undelayed ports take the fresh result. A delayed port keeps the value already in
    // outputs for this sample, while its new result stays in raw_outputs.
    if (instance.has_lines)
        for (std::size_t p = 0; p < instance.size; p++)
            if (instance.output_line.delay(p) == 0) instance.outputs[p] = instance.raw_outputs[p];
    for (const ModeFactor& m : instance.mode_factors) {
        instance.inputs[m.port] = divide(instance.inputs[m.port], m.factor);
        // A delayed output is skipped because it was not refreshed by this call; dividing it here
        // would change it once more at each evaluation.
        if (instance.output_delay(m.port) == 0) instance.outputs[m.port] = divide(instance.outputs[m.port], m.factor);
    }
    return ok;
}

// Copies a unit's outputs to the inputs they feed. With a consistency flag, the value already in
// the input is compared before it is overwritten; after the first mismatch the comparing stops but
// the copying goes on. Pass null to copy without comparing.
void CircuitKernel::propagate(std::size_t index, bool* consistency) {
    const CircuitUnit& unit = units[index];
    const KernelComplex* out = instances[unit.instance].outputs;
    for (const Connection& c : unit.consumers) {
        KernelComplex& target = instances[c.instance].inputs[c.port];
        if (consistency && *consistency && !matches(out[c.output], target)) *consistency = false;
        target = out[c.output];
    }
}

bool CircuitKernel::call_unit(const CircuitUnit& unit, int64_t time_index, bool update_state, bool shutdown) {
    const bool update = update_state && unit.commits;
    // When the sample commits but this unit does not, shutdown is held back here, since the commit
    // pass at the end of step passes it on with its own calls. Without a commit, the unit marked
    // last carries it.
    const bool last_call = shutdown && unit.last && (unit.commits || !update_state);
    return evaluate(unit.instance, time_index, update, last_call);
}

namespace {

// One fused member, inline in the step's loop over the schedule.
inline bool run_fused(CircuitKernel& kernel, FusedMember& member, int64_t time_index, bool update_state,
                      bool shutdown) {
    // Copies come before the line reads, and both before the call, because the member works on its
    // own input array rather than on the instances' inputs directly.
    for (const PortCopy& copy : member.copy_in) *copy.destination = *copy.source;
    for (const LineTap& tap : member.input_taps) *tap.destination = tap.line->read(tap.port);
    kernel.evaluations++;
    if (member.applied) {
        std::fill(member.outputs, member.outputs + member.size, KernelComplex{});
        // Each entry is a real 2x2 block acting on (real, imag), which also covers maps that are
        // not complex-linear. With d00 = 1, d11 = -1 and zeros elsewhere, 3 + 4i becomes 3 - 4i.
        // Entries for the same output add up, hence the clearing beforehand.
        for (const DirectEntry& e : member.entries) {
            const KernelComplex x = member.inputs[e.input];
            member.outputs[e.output] += KernelComplex(e.d00 * x.real() + e.d01 * x.imag(),
                                                      e.d10 * x.real() + e.d11 * x.imag());
        }
    } else {
        const int64_t code = member.native.call(member.inputs, member.outputs, time_index, update_state, shutdown);
        if (code != 0) [[unlikely]] {
            // On failure the copies out are skipped, so the member's consumers keep their previous
            // values.
            kernel.failure_instance = static_cast<int64_t>(member.instance);
            kernel.failure_code = code;
            return false;
        }
    }
    for (const PortCopy& copy : member.copy_out) *copy.destination = *copy.source;
    return true;
}

}  // namespace

// Gives callers outside this file the same path that step inlines through run_fused.
bool CircuitKernel::run_member(FusedMember& member, int64_t time_index, bool update_state, bool shutdown) {
    return run_fused(*this, member, time_index, update_state, shutdown);
}

// Returns false so that a caller can return its result directly. The instance is -1 because the
// loop as a whole failed, and the code is nonzero so that circuit_kernel_native_step passes it on.
bool CircuitKernel::fail_loop(const CircuitGroup& group, const char* text) {
    failure_message = "Newton update of the zero-delay loop through instances " + loop_members_text(group) + text;
    failure_instance = -1;
    failure_code = -1;
    return false;
}

// Only the first loop that fails to converge is recorded until reset clears the list. The text
// waits in pending_warning_ and is handed to the host at the end of step, after the outputs are
// written.
void CircuitKernel::note_unconverged(const CircuitGroup& group) {
    if (!unconverged.empty()) return;
    unconverged.assign(group.members.begin(), group.members.end());
    pending_warning_ = "Zero-delay loop through instances " + loop_members_text(group) + " did not converge in " +
                       std::to_string(max_iterations) + " iterations; its outputs are not exact.";
}

// Like the unconverged note, this is kept once until reset; -1 means that nothing has been
// recorded.
void CircuitKernel::note_inconsistent(const CircuitGroup& group, std::size_t instance) {
    if (inconsistent >= 0) return;
    inconsistent = static_cast<int64_t>(instance);
    pending_warning_ = "Instance " + std::to_string(instance) +
                       " missed the outputs its direct term predicted in the zero-delay loop through instances " +
                       loop_members_text(group) + ".";
}

// The unknowns are the values on the loop's edges, stored as real and imaginary pairs: edge 3 owns
// x[6] and x[7].
void CircuitKernel::set_loop_inputs(CircuitGroup& group) {
    for (std::size_t e = 0; e < group.edges.size(); e++) {
        const LoopEdge& edge = group.edges[e];
        instances[edge.destination_instance].inputs[edge.destination_port] = {group.x[2 * e], group.x[2 * e + 1]};
    }
}

// The residual is x - y, the edge's assumed value minus what its source produced. The members must
// have been evaluated with x as their inputs first. A mismatch does not end the loop early,
// because the solver needs the residual of all edges.
bool CircuitKernel::compute_residual(CircuitGroup& group) {
    bool converged = true;
    for (std::size_t e = 0; e < group.edges.size(); e++) {
        const LoopEdge& edge = group.edges[e];
        const KernelComplex y = instances[edge.source_instance].outputs[edge.source_port];
        const KernelComplex x(group.x[2 * e], group.x[2 * e + 1]);
        group.residual[2 * e] = x.real() - y.real();
        group.residual[2 * e + 1] = x.imag() - y.imag();
        if (!matches(y, x)) converged = false;
    }
    return converged;
}

// Collects the derivative entries of the residual x - y for factorize, member by member. A member
// with finite direct terms supplies them without calls; otherwise it is differenced numerically,
// two calls for each real and each imaginary part of a loop input. Those calls never update state.
bool CircuitKernel::build_jacobian(CircuitGroup& group, int64_t time_index) {
    group.entries.clear();
    for (std::size_t m = 0; m < group.members.size(); m++) {
        const std::size_t index = group.members[m];
        CircuitInstance& instance = instances[index];
        bool direct = !instance.direct.empty();
        const std::size_t n2 = 2 * instance.size;
        for (std::size_t h : group.out_edges[m])
            for (std::size_t v : group.in_edges[m]) {
                // direct is a row-major real matrix of 2 * size rows and columns, one 2x2 block
                // per output and input. For size 3, output 1 and input 2 the block starts at 2 * 1
                // * 6 + 2 * 2 = 16, with its second row at 22. One non-finite term in a block the
                // loop uses sends the whole member to differences.
                const double* r0 = instance.direct.data() + 2 * group.edges[h].source_port * n2 +
                                   2 * group.edges[v].destination_port;
                if (direct && !(std::isfinite(r0[0]) && std::isfinite(r0[1]) && std::isfinite(r0[n2]) &&
                                std::isfinite(r0[n2 + 1])))
                    direct = false;
            }
        if (direct) {
            append_direct_entries(group, m, instance);
            continue;
        }
        // Central differences around the current inputs.
        const std::vector<KernelComplex> saved(instance.outputs, instance.outputs + instance.size);
        const auto& outs = group.out_edges[m];
        std::vector<KernelComplex> plus(outs.size()), minus(outs.size());
        for (std::size_t v : group.in_edges[m]) {
            const std::size_t t = group.edges[v].destination_port;
            const KernelComplex z = instance.inputs[t];
            // The step grows with the input's magnitude so that it is not lost in rounding: for 3
            // + 4i it is five times the base step, for inputs of magnitude 1 or less the base step
            // itself.
            const double h = CIRCUIT_DIFFERENCE_STEP * std::max(1.0, std::abs(z));
            for (std::size_t c = 0; c < 2; c++) {
                // Real and imaginary parts are stepped separately, because the response need not
                // be complex-linear. Each gives one column of the real jacobian.
                const KernelComplex step = c == 0 ? KernelComplex(h, 0) : KernelComplex(0, h);
                instance.inputs[t] = z + step;
                if (!evaluate(index, time_index, false, false)) return false;
                for (std::size_t k = 0; k < outs.size(); k++)
                    plus[k] = instance.outputs[group.edges[outs[k]].source_port];
                instance.inputs[t] = z - step;
                if (!evaluate(index, time_index, false, false)) return false;
                for (std::size_t k = 0; k < outs.size(); k++)
                    minus[k] = instance.outputs[group.edges[outs[k]].source_port];
                // Put the input back before the next column, so that each column varies one
                // component alone.
                instance.inputs[t] = z;
                const auto column = static_cast<int32_t>(2 * v + c);
                for (std::size_t k = 0; k < outs.size(); k++) {
                    const auto row = static_cast<int32_t>(2 * outs[k]);
                    // The minus sign comes from the residual x - y. For y = 0.5 x the outputs
                    // differ by 0.5 * 2h, so the entry is -0.5.
                    group.entries.push_back({row, column, -(plus[k].real() - minus[k].real()) / (2 * h)});
                    group.entries.push_back({row + 1, column, -(plus[k].imag() - minus[k].imag()) / (2 * h)});
                }
            }
        }
        // The trial calls overwrote the outputs; restoring them makes them belong to the current x
        // again.
        std::copy(saved.begin(), saved.end(), instance.outputs);
    }
    return true;
}

// Solves for edge values that the members reproduce, using calls that do not update state, then
// sends the result to all consumers and finally makes the calls that commit or shut down.
// Separating the two lets a member be evaluated many times per sample while its state advances
// only in the commit call.
bool CircuitKernel::solve_loop(CircuitGroup& group, int64_t time_index, bool update_state, bool shutdown) {
    // The starting guess is whatever the loop inputs hold now.
    for (std::size_t e = 0; e < group.edges.size(); e++) {
        const LoopEdge& edge = group.edges[e];
        const KernelComplex v = instances[edge.destination_instance].inputs[edge.destination_port];
        group.x[2 * e] = v.real();
        group.x[2 * e + 1] = v.imag();
    }
    // The members are all evaluated on the guess, with nothing passed between them, so that the
    // residual compares one consistent x with its outputs.
    for (std::size_t member : group.members)
        if (!evaluate(member, time_index, false, false)) return false;
    bool converged = compute_residual(group);
    LineVector<double>& rhs = group.rhs;
    rhs.resize(group.residual.size());
    // An affine loop needs a single update, with a factorization that must already exist. For one
    // edge with y = 0.5 x + 1 and x = 0, the residual is -1 and the jacobian 0.5, so the update is
    // 2 and x = 2 gives y = 2.
    if (group.affine) {
        for (std::size_t k = 0; k < rhs.size(); k++) rhs[k] = -group.residual[k];
        solve_factorized(group, rhs, group.update);
        for (std::size_t k = 0; k < rhs.size(); k++) group.x[k] += group.update[k];
        set_loop_inputs(group);
        for (std::size_t m = 0; m < group.members.size(); m++) {
            const std::size_t index = group.members[m];
            // Without a usable prediction the member is called again on the solved inputs.
            if (!group.predictable[m]) {
                if (!evaluate(index, time_index, false, false)) return false;
                continue;
            }
            // The direct terms give the outputs' change exactly.
            CircuitInstance& instance = instances[index];
            const std::size_t n2 = 2 * instance.size;
            // All outputs are corrected, not just those on loop edges, since the others may feed
            // instances outside the loop. Summing over the loop's in-edges is enough because no
            // other input changed.
            for (std::size_t o = 0; o < instance.size; o++)
                for (std::size_t v : group.in_edges[m]) {
                    const double* r0 = instance.direct.data() + 2 * o * n2 + 2 * group.edges[v].destination_port;
                    const double ur = group.update[2 * v], ui = group.update[2 * v + 1];
                    instance.outputs[o] += KernelComplex(r0[0] * ur + r0[1] * ui, r0[n2] * ur + r0[n2 + 1] * ui);
                }
        }
    } else if (!converged) {
        bool fresh = false;
        for (int32_t iteration = 0;;) {
            // The limit counts updates, including discarded ones; the evaluation before the loop
            // is not counted. Running out is only a warning, and the step goes on with the last
            // iterate.
            if (iteration >= max_iterations) {
                note_unconverged(group);
                break;
            }
            // The factorization is kept in the group and reused over iterations and samples until
            // it is marked invalid, which saves the calls of build_jacobian.
            if (!group.jacobian_valid) {
                if (!build_jacobian(group, time_index)) return false;
                if (!factorize(group)) return fail_loop(group, " has a singular jacobian.");
                group.jacobian_valid = true;
                fresh = true;
            }
            for (std::size_t k = 0; k < rhs.size(); k++) rhs[k] = -group.residual[k];
            solve_factorized(group, rhs, group.update);
            if (!std::all_of(group.update.begin(), group.update.end(), [](double v) { return std::isfinite(v); })) {
                // A non-finite update from a reused jacobian is dropped before x changes and
                // retried with a new one. If the jacobian was just built at this x, a retry would
                // give the same result, so the step fails.
                if (fresh) return fail_loop(group, " is not finite.");
                group.jacobian_valid = false;
                iteration++;
                continue;
            }
            const double old_residual = largest(group.residual);
            for (std::size_t k = 0; k < rhs.size(); k++) group.x[k] += group.update[k];
            set_loop_inputs(group);
            for (std::size_t member : group.members)
                if (!evaluate(member, time_index, false, false)) return false;
            converged = compute_residual(group);
            iteration++;
            if (converged) break;
            // Slow progress means the reused jacobian no longer fits. A residual falling from 0.1
            // to 0.06 forces a rebuild, one falling to 0.04 does not.
            if (largest(group.residual) > 0.5 * old_residual) group.jacobian_valid = false;
            // x has moved, so the jacobian now belongs to an earlier point.
            fresh = false;
        }
    }
    // Sends the solved outputs to consumers inside and outside the loop. On loop edges this
    // replaces x with the outputs themselves, which are also what the commit calls below are
    // checked against.
    for (const auto& member_units : group.member_units)
        for (std::size_t u : member_units) propagate(u, nullptr);
    for (std::size_t m = 0; m < group.members.size(); m++) {
        // A negative entry marks a member without a unit for this final call.
        if (group.commit_unit[m] < 0) continue;
        const CircuitUnit& unit = units[static_cast<std::size_t>(group.commit_unit[m])];
        const bool update = update_state && unit.commits;
        const bool last_call = shutdown && unit.last && (unit.commits || !update_state);
        if (!update && !last_call) continue;
        if (!evaluate(group.members[m], time_index, update, last_call)) return false;
        bool consistent = true;
        // The commit call recomputes the outputs, so they are sent again. In an affine loop they
        // should match the predicted ones; in a Newton loop they are not compared, as the solution
        // is only approximate.
        for (std::size_t u : group.member_units[m]) propagate(u, group.affine ? &consistent : nullptr);
        if (!consistent) note_inconsistent(group, group.members[m]);
    }
    return true;
}

// Computes one sample: restore and load inputs, run the groups in schedule order, commit, then
// write outputs. A false return leaves the outputs unwritten, unless it comes from the warning at
// the very end.
bool CircuitKernel::step(const KernelComplex* inputs, KernelComplex* outputs, int64_t time_index, bool update_state,
                         bool shutdown) {
    failure_code = 0;
    for (std::size_t i : plain) {
        CircuitInstance& instance = instances[i];
        // Starts from the inputs of the last committed sample, so a trial step without
        // update_state leaves no trace in them. External values are written afterwards and take
        // precedence.
        std::copy(instance.committed.begin(), instance.committed.end(), instance.inputs);
    }
    for (const ExternalPort& e : externals) instances[e.instance].inputs[e.port] = inputs[e.key];
    // Delayed outputs come from earlier samples and are known before anything runs. Their mode
    // factor is divided out here because evaluate skips delayed ports.
    for (const LineTap& tap : output_taps) {
        const KernelComplex value = tap.line->read(tap.port);
        *tap.destination = tap.has_factor ? divide(value, tap.factor) : value;
    }
    for (const PortCopy& copy : line_copies) *copy.destination = *copy.source;
    // Fused members are found through a compact list of the groups' members; plain calls take one line.
    const std::size_t group_count = groups.size();
    // Rebuilt when the number of groups or members no longer agrees with the compact tables.
    if (group_members_.size() != group_count || fused_calls_.size() != members.size()) plan_fused_calls();
    const uint8_t update = update_state ? 1 : 0, last = shutdown ? 1 : 0;
    for (std::size_t g = 0; g < group_count; g++) {
        const int64_t m = group_members_[g];
        if (m >= 0) {
            const FusedCall& call = fused_calls_[static_cast<std::size_t>(m)];
            // A call without a function pointer takes the general path with its copies, taps and
            // direct entries.
            if (!call.function) {
                if (!run_fused(*this, members[static_cast<std::size_t>(m)], time_index, update_state, shutdown))
                    return false;
                continue;
            }
            evaluations++;
            const int64_t code = call.function(call.inputs, call.outputs, time_index, update, last, call.context,
                                               call.state, call.cstate);
            if (code != 0) [[unlikely]] {
                failure_instance = static_cast<int64_t>(members[static_cast<std::size_t>(m)].instance);
                failure_code = code;
                return false;
            }
            // The compact form has room for at most one copy out; a null destination means there
            // is none.
            if (call.destination) *call.destination = *call.source;
            continue;
        }
        CircuitGroup& group = groups[g];
        // With a limit of one iteration or less, a loop is not solved: its units run once in order
        // like any other group, on the inputs they find.
        if (group.is_loop && max_iterations > 1) {
            if (!solve_loop(group, time_index, update_state, shutdown)) return false;
            continue;
        }
        // Each unit's outputs are passed on before the next unit runs, so later units in the group
        // see this sample's values.
        for (std::size_t u : group.units) {
            if (!call_unit(units[u], time_index, update_state, shutdown)) return false;
            propagate(u, nullptr);
        }
    }
    if (update_state) {
        // These instances are called again with updating on, now that the whole schedule has run
        // and their inputs hold this sample's final values.
        for (std::size_t i : commit_pass)
            if (!evaluate(i, time_index, true, shutdown)) return false;
        for (std::size_t i : plain) {
            CircuitInstance& instance = instances[i];
            std::copy(instance.inputs, instance.inputs + instance.size, instance.committed.begin());
        }
        // Lines are written last, so that the reads above saw only earlier samples, and a step
        // without update_state does not advance them.
        for (const LineWrite& write : line_writes) write.line->write(write.port, *write.source);
    }
    // Keys that no external or monitor serves read as zero. Monitors are written after externals
    // and win when both use a key.
    std::fill(outputs, outputs + num_keys, KernelComplex{});
    for (const ExternalPort& e : externals) outputs[e.key] = instances[e.instance].outputs[e.port];
    for (const MonitorPort& m : monitors)
        outputs[m.key] = m.outgoing ? instances[m.instance].outputs[m.port] : instances[m.instance].inputs[m.port];
    if (!pending_warning_.empty()) {
        // The text is taken out first, because the host's code may step this kernel again and must
        // not meet the same warning. Without a host it is dropped.
        std::string text = std::move(pending_warning_);
        pending_warning_.clear();
        if (host) {
            // Code run by the warning sees (and may change) the callers' state arrays, and samples it steps
            // meanwhile, on this kernel or one bound to it, step on those arrays.
            std::optional<ShownStates> shown;
            if (states_private_.load(std::memory_order_acquire)) shown.emplace(*this);
            if (!host->warn(text)) return false;
        }
    }
    return true;
}

// Clears diagnostics, committed inputs and delay lines. The state arrays behind the native steps
// are not touched here.
void CircuitKernel::reset() {
    unconverged.clear();
    inconsistent = -1;
    failure_instance = -1;
    failure_code = 0;
    failure_message.clear();
    evaluations = 0;
    pending_warning_.clear();
    for (CircuitGroup& group : groups)
        if (group.is_loop && !group.affine) group.jacobian_valid = false;
    for (CircuitInstance& instance : instances) {
        std::fill(instance.committed.begin(), instance.committed.end(), KernelComplex{});
        std::fill(instance.inputs, instance.inputs + instance.size, KernelComplex{});
        instance.input_line.clear();
        instance.output_line.clear();
    }
}

namespace {

// Integer addresses give a defined order between unrelated arrays, which comparing raw pointers
// with < does not.
std::uintptr_t address(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

}  // namespace

// Plans private copies of the native steps' state arrays. Each early return leaves state_spans_
// empty, which begin_private_states takes as a refusal; the flag set first keeps a refused plan
// from being tried again.
void CircuitKernel::plan_state_spans() {
    states_planned_ = true;
    state_spans_.clear();
    struct Range {
        std::uintptr_t begin, end;
    };
    std::vector<Range> ranges;
    for (const CircuitInstance& instance : instances) {
        const NativeStep& step = instance.native;
        if (!native_kernel_of(step.function)) return;
        if (step.state && step.state_size)
            ranges.push_back({address(step.state), address(step.state + step.state_size)});
        if (step.cstate && step.cstate_size)
            ranges.push_back({address(step.cstate), address(step.cstate + step.cstate_size)});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::vector<Range> merged;
    for (const Range& range : ranges) {
        // Ranges are half-open and sorted by start. [100, 140) and [120, 160) merge into [100,
        // 160), so instances sharing memory also share the copy; [160, 200) only touches it and
        // stays separate.
        if (!merged.empty() && range.begin < merged.back().end)
            merged.back().end = std::max(merged.back().end, range.end);
        else
            merged.push_back(range);
    }
    for (const CircuitInstance& instance : instances) {
        if (!instance.inputs) continue;
        const std::uintptr_t begin = address(instance.inputs), end = address(instance.inputs + instance.buffer_values());
        const auto after = std::upper_bound(merged.begin(), merged.end(), begin,
                                            [](std::uintptr_t value, const Range& r) { return value < r.begin; });
        // If a signal buffer overlaps a state array, moving the state would break that sharing, so
        // the plan is given up. Only the neighbours on either side need testing because the merged
        // ranges are disjoint.
        if (after != merged.begin() && std::prev(after)->end > begin) return;
        if (after != merged.end() && after->begin < end) return;
    }
    // Each copy keeps its array's position within a cache line.
    std::size_t offset = 0;
    std::vector<StateSpan> spans;
    for (const Range& range : merged) {
        // Pads to the same remainder as the array's address. With 64-byte lines, offset 40 and an
        // array 16 bytes into its line, the padding is (16 + 64 - 40) % 64 = 40, giving offset 80,
        // again 16 into a line.
        offset += (range.begin % CACHE_LINE_BYTES + CACHE_LINE_BYTES - offset % CACHE_LINE_BYTES) % CACHE_LINE_BYTES;
        spans.push_back({reinterpret_cast<std::byte*>(range.begin), offset, range.end - range.begin});
        offset += range.end - range.begin;
    }
    state_copies_.assign(offset, std::byte{});
    // The spans are set last, so if an allocation above throws they stay empty and no redirection
    // takes place.
    state_spans_ = std::move(spans);
}

// Rebases the state pointers of instances, fused members and compact calls from the callers'
// arrays to the copies or back. No state is copied here; publish_states and reload_states do that.
void CircuitKernel::redirect_states(bool to_copies) {
    std::byte* copies = state_copies_.data();
    const auto move = [&](auto*& pointer) {
        if (!pointer) return;
        const std::uintptr_t p = address(pointer);
        // The spans are sorted by caller address and their offsets grow in the same order, so one
        // binary search serves both directions.
        const auto after = std::upper_bound(state_spans_.begin(), state_spans_.end(), p,
                                            [&](std::uintptr_t value, const StateSpan& span) {
                                                return value < address(to_copies ? span.caller : copies + span.offset);
                                            });
        if (after == state_spans_.begin()) return;
        const StateSpan& span = *std::prev(after);
        const std::byte* from = to_copies ? span.caller : copies + span.offset;
        if (p >= address(from) + span.bytes) return;
        // The distance into the span is kept: with a span at 1000 copied to offset 64, a pointer
        // to 1016 moves to offset 80. Pointers outside the spans are left as they are.
        std::byte* to = (to_copies ? copies + span.offset : span.caller) + (p - address(from));
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(to);
    };
    for (CircuitInstance& instance : instances) {
        move(instance.native.state);
        move(instance.native.cstate);
    }
    for (FusedMember& member : members) {
        move(member.native.state);
        move(member.native.cstate);
    }
    // The compact calls hold pointers of their own, which step uses directly, so they must move
    // along with the members'.
    for (FusedCall& call : fused_calls_) {
        move(call.state);
        move(call.cstate);
    }
}

void CircuitKernel::publish_states() {
    for (const StateSpan& span : state_spans_) std::memcpy(span.caller, state_copies_.data() + span.offset, span.bytes);
}

void CircuitKernel::reload_states() {
    for (const StateSpan& span : state_spans_) std::memcpy(state_copies_.data() + span.offset, span.caller, span.bytes);
}

// Publishes before redirecting, so the callers' arrays are current when steps begin to use them.
// states_held_ stays set, so a nested begin_private_states returns false and works on those
// arrays.
CircuitKernel::ShownStates::ShownStates(CircuitKernel& kernel) : kernel_(kernel) {
    kernel_.publish_states();
    kernel_.redirect_states(false);
    kernel_.states_private_.store(false, std::memory_order_release);
}

CircuitKernel::ShownStates::~ShownStates() {
    // Reloads first, so changes made to the callers' arrays meanwhile carry over into the copies.
    kernel_.reload_states();
    kernel_.redirect_states(true);
    kernel_.states_private_.store(true, std::memory_order_release);
}

// Returns true when this caller now holds the private copies and must call end_private_states; on
// false the steps run on the callers' arrays. The atomic exchange admits one holder at a time.
bool CircuitKernel::begin_private_states() {
    bool expected = false;
    if (!states_held_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    // Planning happens while holding the flag, so two threads cannot plan at once. The flag is
    // released before rethrowing, or later callers would be refused for good.
    if (!states_planned_) {
        try {
            plan_state_spans();
        } catch (...) {
            states_held_.store(false, std::memory_order_release);
            throw;
        }
    }
    if (state_spans_.empty()) {
        states_held_.store(false, std::memory_order_release);
        return false;
    }
    reload_states();
    redirect_states(true);
    states_private_.store(true, std::memory_order_release);
    return true;
}

// The hold is released last, after the results are back in the callers' arrays, so the next holder
// loads current state.
void CircuitKernel::end_private_states() {
    states_private_.store(false, std::memory_order_release);
    redirect_states(false);
    publish_states();
    states_held_.store(false, std::memory_order_release);
}

bool check_kernel_layouts(const CircuitKernel& kernel, std::string& problem) {
    // Nested kernels are walked with a stack; a kernel shared by several instances is checked once.
    std::vector<const CircuitKernel*> pending{&kernel};
    std::unordered_set<const CircuitKernel*> seen;
    while (!pending.empty()) {
        const CircuitKernel* current = pending.back();
        pending.pop_back();
        for (const CircuitInstance& instance : current->instances) {
            if (instance.layout && !instance.layout(instance.native, instance.size, problem)) return false;
            // The function's address identifies a nested kernel; only then is the context known to
            // be a CircuitKernel and the cast valid.
            if (instance.native.function == &circuit_kernel_native_step && instance.native.context) {
                const auto* inner = static_cast<const CircuitKernel*>(instance.native.context);
                if (seen.insert(inner).second) pending.push_back(inner);
            }
        }
    }
    return true;
}

// Lets a whole kernel serve as the native step of an instance in another kernel, passed as the
// context. The two state pointers are ignored. A failure without a code, such as a host call
// returning false, becomes 1 because 0 means success.
extern "C" int64_t circuit_kernel_native_step(NativeComplex* inputs, NativeComplex* outputs, int64_t time_index,
                                              uint8_t update_state, uint8_t shutdown, void* context, double*,
                                              NativeComplex*) {
    auto* kernel = static_cast<CircuitKernel*>(context);
    if (kernel->step(inputs, outputs, time_index, update_state != 0, shutdown != 0)) return 0;
    return kernel->failure_code != 0 ? kernel->failure_code : 1;
}

}  // namespace lumo
