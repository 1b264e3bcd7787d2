#pragma once

// Joining the S matrices of circuit instances through connections between their ports: each connected
// port pair is removed with the closed-form formula for connecting two ports of one network, a rank-two
// update of the joined network's remaining entries.

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error_handler.h"

namespace lumo {

// An instance index and a port-mode name ("name@mode") or, in connections, a bare port name.
struct InstancePortName {
    uint64_t instance = 0;
    std::string port;
    bool operator==(const InstancePortName& other) const = default;
};

// 64-bit FNV-1a of the name combined with the instance index.
uint64_t instance_port_hash(const InstancePortName& end);

// (input end, output end): the values of the response at the output to an excitation at the input.
using InstanceElementKey = std::pair<InstancePortName, InstancePortName>;
using InstanceElements = std::vector<std::pair<InstanceElementKey, std::vector<std::complex<double>>>>;

struct PortConnection {
    InstancePortName first;
    InstancePortName second;
    uint64_t modes = 0;
};

// Joins the connections in order, mode by mode (port + "@" + mode). `elements` holds the instance
// S-matrix elements (a key given twice keeps its first values), each with `frequency_count` values; on
// success it holds the elements left between unconnected ports. Networks no connection touches pass
// through unchanged; after a connection every ordered pair of remaining ports of the joined network has
// an entry. False after reporting a connection whose denominator is not invertible at some frequency.
bool connect_s_matrices(InstanceElements& elements, const std::vector<PortConnection>& connections,
                        std::size_t frequency_count, ErrorHandler& error);

// The number of frequencies of a join: the number of values of the first key that has any (0 when none has).
std::size_t join_frequency_count(const std::vector<std::size_t>& value_counts);

// The arguments of a join are refused when an instance index of a key or a connection is not smaller than
// `instance_count`, or when the number of values of a key (`value_counts[i]` for `keys[i]`) is not
// `frequency_count`. False after reporting the first refusal (a fault of the caller's arguments, where the
// values of `keys` come from and the connections are named as 's_dict' and 'connections'): refused values.
bool check_join_arguments(const std::vector<InstanceElementKey>& keys, const std::vector<std::size_t>& value_counts,
                          const std::vector<PortConnection>& connections, std::size_t instance_count,
                          std::size_t frequency_count, ErrorHandler& error);

// Reads the values of the listed elements (indices into the keys, one vector each, in order), for example
// with an interpreter lock taken again. False stops the joining (the loader reports why).
using InstanceElementLoader = std::function<bool(const std::vector<std::size_t>& indices,
                                                 std::vector<std::vector<std::complex<double>>>& values)>;

// `count` values read from memory laid out with `stride` bytes from one value to the next (a strided view
// of an array; any alignment).
std::vector<std::complex<double>> strided_complex_values(const char* data, std::ptrdiff_t stride, std::size_t count);

// About this many bytes of values are read in one call of a loader.
constexpr std::size_t JOIN_BATCH_BYTES = std::size_t(8) << 20;

// As above with the values read on demand: an instance's elements when a connection first reaches it,
// together with those of the instances of the next connections up to about `batch_bytes`, and the elements
// no connection reaches before the result is built. The joined elements go to `result`.
bool connect_s_matrices(const std::vector<InstanceElementKey>& keys, const InstanceElementLoader& loader,
                        const std::vector<PortConnection>& connections, std::size_t frequency_count,
                        std::size_t batch_bytes, InstanceElements& result, ErrorHandler& error);

}  // namespace lumo
