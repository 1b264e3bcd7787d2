// Records of version-6 files for pole-residue matrices and the time-domain models built over them.

#include "base/properties.h"
#include "design/port.h"
#include "design/port3d.h"
#include "fitting/pole_residue_matrix.h"
#include "storage/lmx6_stream.h"
#include "timedomain/time_domain_model.h"

namespace lumo {

namespace {

// The format version that stores delays.
constexpr uint16_t DELAYS_VERSION = 6;

std::complex<double> read_complex(Lmx6Stream& stream) {
    const double re = stream.read_double();
    return {re, stream.read_double()};
}

// Adds `values` to the stream's time-domain models; false, with the error reported, past the bound.
bool take_model_values(Lmx6Stream& stream, uint64_t values, ErrorHandler& error) {
    if (values > LMX6_MAX_MODEL_VALUES - stream.model_values) {
        stream.model_values = LMX6_MAX_MODEL_VALUES;
        error.set_error(LMX6_TOO_MANY_MODEL_VALUES);
        return false;
    }
    stream.model_values += values;
    return true;
}

// The values a model holds besides its matrix.
uint64_t held_values(const TimeDomainModel& model) {
    return model.coefficients.size() + model.port_state.size() + model.scratch_state.size() +
           model.pole_coefficients.size() + model.path_residues.size() + model.delay_buffer.size();
}

}  // namespace

std::shared_ptr<PoleResidueMatrix> read_lmx6_pole_residue_matrix(Lmx6Stream& stream, ErrorHandler& error) {
    auto matrix = std::make_shared<PoleResidueMatrix>();
    const uint64_t pole_count = stream.read_count(16);
    matrix->poles.reserve(pole_count);
    for (uint64_t i = 0; i < pole_count && stream.input_ok(); i++) matrix->poles.push_back(read_complex(stream));
    // Every residue entry takes two name lengths and one more value than there are poles (16 bytes each);
    // the count of poles is bounded by the bytes left, so the product does not overflow.
    const uint64_t value_count = pole_count + 1;
    const uint64_t entry_bytes = 2 + 16 * value_count;
    const uint64_t entry_count = stream.read_varint();
    if (stream.input_ok() && entry_count > stream.input().remaining() / entry_bytes) stream.input().fail();
    for (uint64_t e = 0; e < entry_count && stream.input_ok(); e++) {
        ElementKey key;
        key.first = stream.read_string();
        key.second = stream.read_string();
        if (!stream.input_ok() || value_count > stream.input().remaining() / 16) {
            stream.input().fail();
            return nullptr;
        }
        ComplexVector values(value_count);
        for (auto& value : values) value = read_complex(stream);
        matrix->residues[std::move(key)] = std::move(values);
    }
    if (stream.version >= DELAYS_VERSION) {
        // Two name lengths and a double each; the first entry of an element wins.
        const uint64_t delay_count = stream.read_count(10);
        for (uint64_t d = 0; d < delay_count && stream.input_ok(); d++) {
            ElementKey key;
            key.first = stream.read_string();
            key.second = stream.read_string();
            const double delay = stream.read_double();
            if (stream.input_ok()) matrix->delays.emplace(std::move(key), delay);
        }
    }
    if (!stream.input_ok()) return nullptr;
    if (!read_lmx6_port_maps(stream, matrix->ports, matrix->ports3d, error)) return nullptr;
    matrix->frequency_scaling = stream.read_double();
    read_lmx6_properties(*matrix, stream);
    return matrix;
}

std::shared_ptr<TimeDomainModel> read_lmx6_time_domain_model(Lmx6Stream& stream, ErrorHandler& error) {
    auto matrix = stream.read<PoleResidueMatrix>(Lmx6Type::PoleResidueMatrix, error);
    if (!matrix) return nullptr;
    const double time_step = stream.read_double();
    if (!stream.input_ok()) return nullptr;
    // Models over one shared matrix each copy its residues: the copies are bounded before they are made.
    if (!take_model_values(stream, matrix->residues.size() * (matrix->poles.size() + 1), error)) return nullptr;
    auto model = TimeDomainModel::create(std::move(matrix), time_step, error);
    if (!model || !take_model_values(stream, held_values(*model), error)) return nullptr;
    read_lmx6_properties(*model, stream);
    return model;
}

}  // namespace lumo
