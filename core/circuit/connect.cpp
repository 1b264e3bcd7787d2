/*
 * Eliminates connected port pairs from S matrices held as sparse entries. Port-mode names become
 * dense 32-bit ids, and two ids packed into 64 bits key a table of values, one value per
 * frequency. A union-find tracks which instances already form one network; a connection merges the
 * networks of its two instances, then removes one pair of ends per mode and adds its effect to the
 * entries that remain. Values come from a loader in batches, and an instance's values must be in
 * the table before a connection touches it. What is left is moved out in id order.
 */
#include "circuit/connect.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/fnv_hash.h"

namespace lumo {

uint64_t instance_port_hash(const InstancePortName& end) {
    return hash_combine(end.instance, fnv1a64(end.port.data(), end.port.size()));
}

namespace {

using Vector = std::vector<std::complex<double>>;

struct EndHash {
    std::size_t operator()(const InstancePortName& end) const { return std::size_t(instance_port_hash(end)); }
};

// Packed keys hold small ids in both halves, so the halves are mixed before the table picks a
// bucket. Xor-shifts and odd multipliers are invertible on 64 bits, so two different keys do not
// collide in the mixed value.
struct KeyHash {
    std::size_t operator()(uint64_t key) const {
        key ^= key >> 31;
        key *= 0x7fb5d329728ea185ull;
        key ^= key >> 27;
        key *= 0x81dadef4bc2dd44dull;
        return std::size_t(key ^ (key >> 33));
    }
};

// Stands for an absent end, for the position of an end already connected and for an end without a
// block, so no real id may reach this value.
constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

// out += u x, element by element over interleaved complex values; written on the parts so that
// the compiler vectorises it (no special handling of infinite products).
void multiply_add(std::complex<double>* out, const std::complex<double>* u, const std::complex<double>* x,
                  std::size_t n) {
    // The standard lets a complex array be read as pairs of doubles. `out` must not be `u` or `x`,
    // since the real part is written before the imaginary part reads them.
    double* o = reinterpret_cast<double*>(out);
    const double* a = reinterpret_cast<const double*>(u);
    const double* b = reinterpret_cast<const double*>(x);
    for (std::size_t i = 0; i < 2 * n; i += 2) {
        // (1+2i)(3+4i) adds 3-8 = -5 to the real part and 4+6 = 10 to the imaginary part.
        o[i] += a[i] * b[i] - a[i + 1] * b[i + 1];
        o[i + 1] += a[i] * b[i + 1] + a[i + 1] * b[i];
    }
}

// Serves one join: load_keys first, then load_for before connect for each connection in turn, then
// load_rest, then result, which empties the table.
class Joiner {
public:
    Joiner(std::size_t frequency_count, ErrorHandler& error) : count_(frequency_count), error_(error) {}

    // Interns every end (identifiers in key order) and notes each element under its instance; elements
    // between two instances are read at once.
    bool load_keys(const std::vector<InstanceElementKey>& keys, const InstanceElementLoader& loader) {
        // keys_ keeps the caller's order, so a position in it is also the index handed to the
        // loader.
        keys_.reserve(keys.size());
        std::vector<std::size_t> across;
        for (std::size_t i = 0; i < keys.size(); i++) {
            const InstanceElementKey& key = keys[i];
            keys_.push_back(pair(intern(key.first), intern(key.second)));
            if (key.first.instance == key.second.instance) pending_[key.first.instance].push_back(i);
            else across.push_back(i);
        }
        return read(across, loader);
    }

    // Reads the elements of the instances of connection c (when not read yet) and of the next
    // connections' instances up to about `batch_bytes` in all.
    bool load_for(const std::vector<PortConnection>& connections, std::size_t c, std::size_t batch_bytes,
                  const InstanceElementLoader& loader) {
        // The update takes a missing entry as zero, so both instances must be fully read before
        // they are joined.
        if (!pending_.contains(connections[c].first.instance) && !pending_.contains(connections[c].second.instance))
            return true;
        std::vector<std::size_t> indices;
        // At least 1, so that with no frequencies the number of elements still limits the batch.
        const std::size_t element_bytes = std::max<std::size_t>(1, count_ * sizeof(std::complex<double>));
        // Connection c is taken whatever the limit, and an instance is taken whole, so a batch can
        // overshoot. With 1000 frequencies an element takes 16000 bytes, so an 8 MiB limit stops
        // looking further once 525 elements are listed.
        for (std::size_t next = c;
             next < connections.size() && (next == c || indices.size() * element_bytes < batch_bytes); next++)
            for (uint64_t instance : {connections[next].first.instance, connections[next].second.instance})
                if (const auto found = pending_.find(instance); found != pending_.end()) {
                    indices.insert(indices.end(), found->second.begin(), found->second.end());
                    // Forgetting the instance means its elements are requested once, even if it
                    // appears again in this batch or on both sides of one connection.
                    pending_.erase(found);
                }
        std::sort(indices.begin(), indices.end());
        return read(indices, loader);
    }

    // Reads the elements no connection reached.
    bool load_rest(const InstanceElementLoader& loader) {
        std::vector<std::size_t> indices;
        for (const auto& [instance, list] : pending_) indices.insert(indices.end(), list.begin(), list.end());
        pending_.clear();
        // Map iteration order is arbitrary; sorting gives the loader ascending indices. Copies of
        // a key share an instance and therefore a batch, so the first one still wins.
        std::sort(indices.begin(), indices.end());
        return read(indices, loader);
    }

    bool connect(const PortConnection& connection) {
        const uint64_t a = connection.first.instance;
        const uint64_t b = connection.second.instance;
        // Uniting comes first because the formula in join connects two ends of one network. A
        // connection within an instance or an already joined network just gets the existing root.
        const uint64_t root = unite(a, b);
        // Modes beyond those the table holds find nothing: one pass stores the joined network's entries.
        const uint64_t held = std::max(modes_held(connection.first), modes_held(connection.second));
        // With 4 modes requested, modes 0-1 held at one port and 0-2 at the other, held is 3:
        // modes 0 to 2 are joined, mode 2 with one end absent, and mode 3 falls to the single pass
        // below.
        const uint64_t present = std::min(connection.modes, held);
        for (uint64_t w = 0; w < present; w++) {
            const uint32_t k = find_end({a, connection.first.port + "@" + std::to_string(w)});
            const uint32_t l = find_end({b, connection.second.port + "@" + std::to_string(w)});
            if (!join(root, k, l, connection, w)) return false;
        }
        // With both ends absent each denominator is 1, so this call cannot fail and its result is
        // ignored. It forms no rows; its only lasting effect is mark_dense.
        if (connection.modes > present) join(root, NONE, NONE, connection, present);
        return true;
    }

    void result(InstanceElements& elements) {
        // Every ordered pair of remaining ends joined by some step has an entry, zeros where no path exists.
        std::unordered_map<uint32_t, std::vector<uint32_t>> blocks;
        // Ends still at NONE belong to networks that no joining step reached; skipping them lets
        // their entries pass through without added zeros.
        for (const auto& [root, group] : groups_)
            for (uint32_t end : group)
                if (block_[end] != NONE) blocks[block_[end]].push_back(end);
        for (const auto& [block, ends] : blocks)
            for (uint32_t i : ends)
                for (uint32_t j : ends) {
                    // An existing entry is left alone; only a missing pair gets count_ zeros.
                    auto [entry, inserted] = table_.try_emplace(pair(i, j));
                    if (inserted) entry->second.assign(count_, {});
                }
        // Map nodes stay in place while nothing is erased, so pointers to the values can be sorted
        // instead of the values.
        std::vector<std::pair<uint64_t, Vector*>> entries;
        entries.reserve(table_.size());
        for (auto& [key, values] : table_) entries.emplace_back(key, &values);
        // Orders by input id, then output id, which makes the output independent of hash order.
        // Keys are unique, so the pointers are never compared.
        std::sort(entries.begin(), entries.end());
        elements.reserve(entries.size());
        for (const auto& [key, values] : entries)
            elements.push_back({{ends_[key >> 32], ends_[key & 0xFFFFFFFFu]}, std::move(*values)});
        table_.clear();
    }

private:
    // The input id takes the high half: input 3 and output 5 give 0x0000000300000005.
    static uint64_t pair(uint32_t input, uint32_t output) { return (uint64_t(input) << 32) | output; }

    // Reads the listed elements into the table (a key given twice keeps its first values).
    bool read(const std::vector<std::size_t>& indices, const InstanceElementLoader& loader) {
        if (indices.empty()) return true;
        std::vector<Vector> values;
        if (!loader(indices, values)) return false;
        for (std::size_t i = 0; i < indices.size(); i++) {
            // Covers a loader that returns too few vectors as well as one of the wrong length;
            // later steps index count_ values without checking.
            if (i >= values.size() || values[i].size() != count_) {
                error_.set_error("S-matrix element values must all have the same length.");
                return false;
            }
            const uint64_t key = keys_[indices[i]];
            const uint32_t input = uint32_t(key >> 32);
            const uint32_t output = uint32_t(key & 0xFFFFFFFFu);
            // try_emplace does not take the values when the key exists, and skipping the rest
            // keeps a repeated key from listing its partners twice.
            if (!table_.try_emplace(key, std::move(values[i])).second) continue;
            if (ends_[input].instance != ends_[output].instance) {
                // Noted in both directions, because whichever end is connected first has to find
                // and erase the entry.
                partners_[input].push_back(output);
                partners_[output].push_back(input);
            }
        }
        return true;
    }

    uint32_t intern(const InstancePortName& end) {
        // The new id is the next index of ends_, block_ and position_, which must grow together.
        const auto [it, inserted] = end_ids_.try_emplace(end, uint32_t(ends_.size()));
        if (!inserted) return it->second;
        ends_.push_back(end);
        block_.push_back(NONE);
        // All interning happens before the first unite, so each instance is still its own root
        // here.
        std::vector<uint32_t>& group = groups_[end.instance];
        position_.push_back(uint32_t(group.size()));
        group.push_back(it->second);
        // The largest mode written canonically ("name@12", not "name@012"), for the mode loop's bound.
        const std::size_t at = end.port.rfind('@');
        // connect looks modes up by their plain decimal form, so "in@012" could never be found and
        // does not raise the bound, while a lone "0" counts.
        if (at != std::string::npos && at + 1 < end.port.size() && (end.port[at + 1] != '0' || at + 2 == end.port.size())) {
            uint64_t mode = 0;
            bool digits = true;
            for (std::size_t i = at + 1; i < end.port.size() && digits; i++) {
                // The limit is tested before the digit is appended, so the product stays below 10
                // * 2^59 and fits in 64 bits. A failed test makes the whole number be discarded.
                digits = end.port[i] >= '0' && end.port[i] <= '9' && mode < (uint64_t(1) << 59);
                mode = mode * 10 + uint64_t(end.port[i] - '0');
            }
            if (digits) {
                // Stored under the bare port name that connections use, as a count: "in@12" gives
                // 13 for "in". Gaps are allowed; their modes are simply not found.
                uint64_t& held = held_modes_[{end.instance, end.port.substr(0, at)}];
                held = std::max(held, mode + 1);
            }
        }
        return it->second;
    }

    // An end that was connected earlier keeps its id and is still found; its position of NONE
    // shows that it has left.
    uint32_t find_end(const InstancePortName& end) const {
        const auto found = end_ids_.find(end);
        return found == end_ids_.end() ? NONE : found->second;
    }

    uint64_t modes_held(const InstancePortName& port) const {
        const auto found = held_modes_.find(port);
        return found == held_modes_.end() ? 0 : found->second;
    }

    // The values of (input, output), created with zeros when missing.
    std::complex<double>* entry(uint32_t input, uint32_t output) {
        // Inserting may rehash the table but does not move its nodes, so pointers that join
        // obtained from get stay valid while entries are added.
        auto [found, inserted] = table_.try_emplace(pair(input, output));
        if (inserted) found->second.assign(count_, {});
        return found->second.data();
    }

    // Null means the entry is zero. Unlike entry, this never inserts, so absent paths cost no
    // storage or arithmetic.
    const Vector* get(uint32_t input, uint32_t output) const {
        if (input == NONE || output == NONE) return nullptr;
        const auto found = table_.find(pair(input, output));
        return found == table_.end() ? nullptr : &found->second;
    }

    uint64_t find(uint64_t instance) {
        uint64_t root = instance;
        // An instance without a parent is a root, including one that no key names. After find(1)
        // on the chain 1 to 2 to 3, instance 1 points straight to 3.
        for (auto it = parent_.find(root); it != parent_.end(); it = parent_.find(root)) root = it->second;
        // Path compression.
        while (instance != root) {
            auto it = parent_.find(instance);
            const uint64_t next = it->second;
            it->second = root;
            instance = next;
        }
        return root;
    }

    // Joins the groups of two instances (the smaller list of ends moves); the root of the result.
    uint64_t unite(uint64_t a, uint64_t b) {
        uint64_t ra = find(a);
        uint64_t rb = find(b);
        // Returning early keeps the single-block mark, as nothing has been added to the network.
        if (ra == rb) return ra;
        std::vector<uint32_t>& ga = groups_[ra];
        std::vector<uint32_t>& gb = groups_[rb];
        // Moving the smaller list bounds the work: an end that moves lands in a list at least
        // twice as long as its old one.
        if (ga.size() < gb.size()) {
            std::swap(ra, rb);
        }
        std::vector<uint32_t>& large = groups_[ra];
        std::vector<uint32_t>& small = groups_[rb];
        for (uint32_t end : small) {
            position_[end] = uint32_t(large.size());
            large.push_back(end);
        }
        // Erasing destroys the list `small` refers to, so it has to follow the copy.
        groups_.erase(rb);
        single_block_.erase(rb);
        // The merged network may hold ends of different blocks; clearing the mark makes the next
        // joining step give them a common one.
        single_block_[ra] = false;
        parent_[rb] = ra;
        return ra;
    }

    // After a joining step all ends of the network form one block of entries.
    void mark_dense(uint64_t root) {
        bool& single = single_block_[root];
        // Later steps only remove ends until another unite, so the block remains valid.
        if (single) return;
        const uint32_t block = next_block_++;
        for (uint32_t end : groups_[root]) block_[end] = block;
        single = true;
    }

    void remove_end(uint64_t root, uint32_t end) {
        std::vector<uint32_t>& group = groups_[root];
        const uint32_t at = position_[end];
        // The last end fills the gap: removing 4 from [4, 7, 9] leaves [9, 7], with 9 at position
        // 0.
        group[at] = group.back();
        position_[group[at]] = at;
        group.pop_back();
        // Must come last: when the end is itself the last of the list, the line above has just
        // written its position again.
        position_[end] = NONE;
    }

    // Connects ends k and l (either may be absent) of the network of `root`.
    bool join(uint64_t root, uint32_t k, uint32_t l, const PortConnection& connection, uint64_t mode) {
        const std::vector<uint32_t>& group = groups_[root];
        std::vector<uint32_t> rest;
        rest.reserve(group.size());
        for (uint32_t end : group)
            if (end != k && end != l) rest.push_back(end);
        const std::size_t f = count_;

        // Entries are indexed (input, output). If just one end exists, the cross terms are zero
        // and the denominator is 1, so that end is dropped without changing the other entries.
        const Vector* tkk = get(k, k);
        const Vector* tll = get(l, l);
        const Vector* tkl = get(k, l);
        const Vector* tlk = get(l, k);
        const auto at = [](const Vector* v, std::size_t i) { return v ? (*v)[i] : std::complex<double>(); };
        e_.resize(f);
        a_.resize(f);
        b_.resize(f);
        for (std::size_t i = 0; i < f; i++) {
            a_[i] = 1.0 - at(tlk, i);
            b_[i] = 1.0 - at(tkl, i);
            // The denominator sums the repeated reflections between the two ends. With tkk = tll =
            // 0.5 and no cross terms it is 1 - 0.25, so e = 4/3; with both equal to 1 it is zero
            // and the connection is refused.
            e_[i] = 1.0 / (a_[i] * b_[i] - at(tkk, i) * at(tll, i));
            // Also catches NaN from the input values. The test precedes this step's changes to the
            // table, though earlier steps have already changed it.
            if (!std::isfinite(e_[i].real()) || !std::isfinite(e_[i].imag())) {
                error_.set_error("Singular connection between port '" + connection.first.port + "' of instance " +
                                 std::to_string(connection.first.instance) + " and port '" + connection.second.port +
                                 "' of instance " + std::to_string(connection.second.instance) + " (mode " +
                                 std::to_string(mode) + ") at frequency index " + std::to_string(i) + ".");
                return false;
            }
        }

        // T'(j, i) = T(j, i) + e [u_j T(l, i) + v_j T(k, i)], u_j = T(j, k) B + T(k, k) T(j, l),
        // v_j = T(l, l) T(j, k) + T(j, l) A: a rank-two update of the remaining ends. Only the terms whose
        // factors exist are formed (every other pair keeps its value; missing pairs of the network are
        // filled with zeros at the end).
        rows_.clear();
        for (uint32_t end : rest) {
            const Vector* tjk = get(end, k);
            const Vector* tjl = get(end, l);
            const bool has_u = tjk || (tkk && tjl);
            const bool has_v = (tll && tjk) || tjl;
            if (!has_u && !has_v) continue;
            const std::size_t r = rows_.size();
            rows_.push_back({end, has_u, has_v});
            // Growing may move the buffers, so the row pointers are taken afterwards, anew for
            // each row.
            u_.resize((r + 1) * f);
            v_.resize((r + 1) * f);
            std::complex<double>* u = &u_[r * f];
            std::complex<double>* v = &v_[r * f];
            for (std::size_t i = 0; i < f; i++) {
                const std::complex<double> jk = at(tjk, i);
                const std::complex<double> jl = at(tjl, i);
                // u is the wave entering l, and v the wave entering k, per unit excitation at j.
                // With T(j,k) = 0.8, T(l,i) = 0.5 and e = 4/3 as above, u is 1.067 and T(j,i)
                // gains 0.533. Multiplying e in here does it once per input rather than once per
                // pair.
                u[i] = (jk * b_[i] + at(tkk, i) * jl) * e_[i];
                v[i] = (at(tll, i) * jk + jl * a_[i]) * e_[i];
            }
        }
        from_l_.clear();
        from_k_.clear();
        for (uint32_t end : rest) {
            if (const Vector* tli = get(l, end)) from_l_.push_back({end, tli});
            if (const Vector* tki = get(k, end)) from_k_.push_back({end, tki});
        }
        // The targets lie between remaining ends, while the sources are rows of k and l, so no
        // update disturbs another's operands and their order does not matter.
        for (std::size_t r = 0; r < rows_.size(); r++) {
            const Row& row = rows_[r];
            if (row.has_u)
                for (const auto& [end, values] : from_l_) multiply_add(entry(row.end, end), &u_[r * f], values->data(), f);
            if (row.has_v)
                for (const auto& [end, values] : from_k_) multiply_add(entry(row.end, end), &v_[r * f], values->data(), f);
        }
        mark_dense(root);

        // The connected ends leave with all their entries.
        for (uint32_t end : {k, l}) {
            if (end == NONE || position_[end] == NONE) continue;
            for (uint32_t other : groups_[root]) {
                // The group still contains the end itself, so its own reflection is erased too.
                table_.erase(pair(end, other));
                table_.erase(pair(other, end));
            }
            if (const auto found = partners_.find(end); found != partners_.end())
                for (uint32_t other : found->second) {
                    // Elements given between two instances may pair the end with one outside this
                    // network, which the group list does not reach. Erasing a missing key does
                    // nothing.
                    table_.erase(pair(end, other));
                    table_.erase(pair(other, end));
                }
        }
        // The position test skips an end that an earlier connection already removed.
        for (uint32_t end : {k, l})
            if (end != NONE && position_[end] != NONE) remove_end(root, end);
        return true;
    }

    std::size_t count_;
    ErrorHandler& error_;
    std::vector<InstancePortName> ends_;
    std::unordered_map<InstancePortName, uint32_t, EndHash> end_ids_;
    std::unordered_map<InstancePortName, uint64_t, EndHash> held_modes_;
    // A missing key reads as zero.
    std::unordered_map<uint64_t, Vector, KeyHash> table_;
    // (input, output) of every key given, and the keys not read yet by instance.
    std::vector<uint64_t> keys_;
    std::unordered_map<uint64_t, std::vector<std::size_t>> pending_;
    std::unordered_map<uint32_t, std::vector<uint32_t>> partners_;
    // Union-find over the instances named; the live ends of every root's network.
    std::unordered_map<uint64_t, uint64_t> parent_;
    std::unordered_map<uint64_t, std::vector<uint32_t>> groups_;
    // Index of each end within its network's list in groups_, NONE once connected.
    std::vector<uint32_t> position_;
    // Block of every end (NONE before any step of its network) and whether a network is one block.
    std::vector<uint32_t> block_;
    std::unordered_map<uint64_t, bool> single_block_;
    uint32_t next_block_ = 0;
    struct Row {
        uint32_t end;
        bool has_u;
        bool has_v;
    };
    // Scratch space of join, kept as members so that its capacity is reused from step to step.
    std::vector<Row> rows_;
    // These pointers into table_ hold for one step; the entries they name are erased at its end.
    std::vector<std::pair<uint32_t, const Vector*>> from_l_, from_k_;
    // e_, a_ and b_ hold one value per frequency; u_ and v_ hold one such run per row, row r
    // starting at r * count_.
    Vector e_, a_, b_, u_, v_;
};

}  // namespace

// Counts {0, 5, 7} give 5; check_join_arguments, given that 5, then refuses the keys with 0 and 7
// values.
std::size_t join_frequency_count(const std::vector<std::size_t>& value_counts) {
    for (std::size_t count : value_counts)
        if (count > 0) return count;
    return 0;
}

std::vector<std::complex<double>> strided_complex_values(const char* data, std::ptrdiff_t stride, std::size_t count) {
    std::vector<std::complex<double>> values(count);
    // Stepped as an address: the step after the last value may lead outside the array.
    auto at = reinterpret_cast<std::uintptr_t>(data);
    for (std::complex<double>& value : values) {
        // Copying bytes avoids reading a complex value through a pointer that may be misaligned.
        std::memcpy(&value, reinterpret_cast<const void*>(at), sizeof(std::complex<double>));
        // A negative stride works through unsigned wrap-around: -16 from 0x1000 gives 0xFF0. A
        // stride of 0 repeats one value.
        at += std::uintptr_t(stride);
    }
    return values;
}

// Keys are checked in order, then connections, stopping at the first refusal. Port names are not
// checked: an unknown one is an absent end to the join.
bool check_join_arguments(const std::vector<InstanceElementKey>& keys, const std::vector<std::size_t>& value_counts,
                          const std::vector<PortConnection>& connections, std::size_t instance_count,
                          std::size_t frequency_count, ErrorHandler& error) {
    const auto refuse_instance = [&](const InstancePortName& end, const char* where) {
        if (end.instance < instance_count) return false;
        error.refuse(ErrorKind::value, "Instance index " + std::to_string(end.instance) + " in " + where +
                                           " is not smaller than 'num_instances' (" + std::to_string(instance_count) +
                                           ").");
        return true;
    };
    for (std::size_t i = 0; i < keys.size(); i++) {
        const InstanceElementKey& key = keys[i];
        if (refuse_instance(key.first, "'s_dict'") || refuse_instance(key.second, "'s_dict'")) return false;
        // Keys beyond the end of `value_counts` have only their instance indices checked.
        if (i < value_counts.size() && value_counts[i] != frequency_count) {
            return error.refuse(ErrorKind::value, "'s_dict' value for ((" + std::to_string(key.first.instance) + ", '" +
                                                      key.first.port + "'), (" + std::to_string(key.second.instance) +
                                                      ", '" + key.second.port + "')) has length " +
                                                      std::to_string(value_counts[i]) + ", but " +
                                                      std::to_string(frequency_count) + " values were expected.");
        }
    }
    for (const PortConnection& connection : connections)
        if (refuse_instance(connection.first, "'connections'") || refuse_instance(connection.second, "'connections'"))
            return false;
    return true;
}

bool connect_s_matrices(InstanceElements& elements, const std::vector<PortConnection>& connections,
                        std::size_t frequency_count, ErrorHandler& error) {
    // Checked before values are moved, so this error leaves `elements` as it was.
    for (const auto& entry : elements)
        if (entry.second.size() != frequency_count) {
            error.set_error("S-matrix element values must all have the same length.");
            return false;
        }
    std::vector<InstanceElementKey> keys;
    keys.reserve(elements.size());
    for (const auto& entry : elements) keys.push_back(entry.first);
    const InstanceElementLoader loader = [&](const std::vector<std::size_t>& indices, std::vector<Vector>& values) {
        values.clear();
        // The values can be moved out because the join requests an index at most once. A join that
        // fails later leaves the elements read so far empty.
        for (std::size_t i : indices) values.push_back(std::move(elements[i].second));
        return true;
    };
    InstanceElements result;
    // The values are already in memory, so the batch limit is effectively lifted and the first
    // load takes all instances that connections name.
    if (!connect_s_matrices(keys, loader, connections, frequency_count, SIZE_MAX, result, error)) return false;
    elements = std::move(result);
    return true;
}

bool connect_s_matrices(const std::vector<InstanceElementKey>& keys, const InstanceElementLoader& loader,
                        const std::vector<PortConnection>& connections, std::size_t frequency_count,
                        std::size_t batch_bytes, InstanceElements& result, ErrorHandler& error) {
    Joiner joiner(frequency_count, error);
    if (!joiner.load_keys(keys, loader)) return false;
    for (std::size_t c = 0; c < connections.size(); c++)
        if (!joiner.load_for(connections, c, batch_bytes, loader) || !joiner.connect(connections[c])) return false;
    // Instances no connection named are still pending; without this their elements would be
    // missing from the result.
    if (!joiner.load_rest(loader)) return false;
    // Joiner::result appends, so old contents must go first. Clearing this late leaves `result`
    // untouched by a failed join.
    result.clear();
    joiner.result(result);
    return true;
}

}  // namespace lumo
