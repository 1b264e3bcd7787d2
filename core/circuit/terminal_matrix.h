#pragma once

// Terminal matrices: the response of an electrical circuit between its nodes over a list of frequencies,
// one complex value per frequency for every ordered pair of terminal names. Three kinds share the
// fields, texts, records and checks: nodal admittance (Y), nodal impedance (Z) and modified nodal
// analysis (MNA) matrices; Y and Z invert into each other.

#include <complex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"
#include "base/geometry_context.h"

namespace lumo {

class LmxStream;
class Terminal;

using TerminalKey = std::pair<std::string, std::string>;

class TerminalMatrix : public BaseType {
public:
    // (first terminal, second terminal) to one value per frequency; a missing pair stands for 0.
    std::map<TerminalKey, std::vector<std::complex<double>>> elements;
    // The nodes of the matrix; an empty pointer for a node without geometry.
    std::map<std::string, std::shared_ptr<Terminal>> terminals;
    std::vector<double> frequencies;

    TerminalMatrix(const TerminalMatrix& other) = default;
    ~TerminalMatrix() override;

    // "YMatrix", "ZMatrix" or "MNAMatrix"; "Y matrix", "Z matrix" or "MNA matrix".
    const char* record_name() const;
    const char* words() const;

    // Byte-wise sorted names: the row and column order of every dense form.
    std::vector<std::string> terminal_names() const;

    // Content equality (the kind and the properties take no part).
    bool operator==(const TerminalMatrix& other) const;
    bool operator!=(const TerminalMatrix& other) const { return !(*this == other); }

    std::string str(bool repr) const override;

    // Reciprocity in place: transposed pairs averaged, a missing transpose copied.
    void force_symmetric();

    // The stored values of a pair, or null when there are none: the pair is then zero if both terminals
    // exist (`unknown` empty), else `unknown` names the first one (of the pair's order) that does not.
    const std::vector<std::complex<double>>* find_element(const TerminalKey& key,
                                                          std::optional<std::string>& unknown) const;
    // Stores the values of a pair given by a caller (`name` names it in the refusal of check_value_count,
    // circuit/s_matrix.h); both terminals join the terminals and a pair stored before keeps its values.
    bool add_element(TerminalKey key, const std::string& name, std::vector<std::complex<double>> values,
                     ErrorHandler& error);

protected:
    explicit TerminalMatrix(ObjectTypeId type) : BaseType(type) {}
};

// The three kinds. Copies share the Terminal objects.
#define LUMORA_TERMINAL_MATRIX_KIND(Kind)                                                                    \
    class Kind final : public TerminalMatrix {                                                                \
    public:                                                                                                   \
        Kind() : TerminalMatrix(Kind##Type) {}                                                                \
        Kind(const Kind& other) = default;                                                                    \
        std::shared_ptr<Kind> copy() const { return std::make_shared<Kind>(*this); }                          \
        static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Kind>& object,    \
                              ErrorHandler& error);                                                           \
        static std::shared_ptr<Kind> read_lmx(LmxStream& stream, ErrorHandler& error);                        \
        static nlohmann::json to_json(const std::shared_ptr<Kind>& object, ErrorHandler& error);              \
        /* Refuses elements whose value count differs from the frequency count. */                            \
        static std::shared_ptr<Kind> from_json(const nlohmann::json& json, const GeometryContext& context,    \
                                               ErrorHandler& error);                                          \
    };
LUMORA_TERMINAL_MATRIX_KIND(YMatrix)
LUMORA_TERMINAL_MATRIX_KIND(ZMatrix)
LUMORA_TERMINAL_MATRIX_KIND(MNAMatrix)
#undef LUMORA_TERMINAL_MATRIX_KIND

inline std::shared_ptr<YMatrix> make_y_matrix() { return std::make_shared<YMatrix>(); }
inline std::shared_ptr<ZMatrix> make_z_matrix() { return std::make_shared<ZMatrix>(); }
inline std::shared_ptr<MNAMatrix> make_mna_matrix() { return std::make_shared<MNAMatrix>(); }

// The inverse at every frequency (all pairs present, zeros included), or an empty pointer after
// reporting a matrix without terminals or the first frequency whose inverse is not finite.
std::shared_ptr<ZMatrix> invert_y_matrix(const YMatrix& matrix, ErrorHandler& error);
std::shared_ptr<YMatrix> invert_z_matrix(const ZMatrix& matrix, ErrorHandler& error);
// The inversion of the kind.
inline std::shared_ptr<ZMatrix> invert_terminal_matrix(const YMatrix& matrix, ErrorHandler& error) {
    return invert_y_matrix(matrix, error);
}
inline std::shared_ptr<YMatrix> invert_terminal_matrix(const ZMatrix& matrix, ErrorHandler& error) {
    return invert_z_matrix(matrix, error);
}

}  // namespace lumo
