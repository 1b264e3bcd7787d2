#pragma once

// The records of update arguments whose five dictionaries are values of the embedding language, reached
// as Native values: the implementation hands over and takes back the parts, the core lays out the records.

#include <array>
#include <cstddef>
#include <memory>

#include "base/native.h"
#include "design/update_kwargs.h"

namespace lumo {

class NativeUpdateKwargs : public UpdateKwargs {
public:
    // In record order: technology, component and model updates, S-matrix and time-stepper arguments.
    static constexpr std::size_t PART_COUNT = 5;
    using Parts = std::array<std::shared_ptr<Native>, PART_COUNT>;

    // The part's dictionary (empty when absent); empty on failure.
    virtual std::shared_ptr<Native> part(std::size_t index) const = 0;
    // Checks a part as soon as it is read; it may drop it (empty). False refuses the record (reported in
    // `error`). `from_stream` tells the stream reader from the JSON one.
    virtual bool check_part(std::size_t index, std::shared_ptr<Native>& value, bool from_stream,
                            ErrorHandler& error) const = 0;
    // New update arguments from checked parts (empty ones absent); empty on failure.
    virtual std::shared_ptr<UpdateKwargs> from_parts(const Parts& parts, ErrorHandler& error) const = 0;

    // Stream: a byte with bit i set for each present part, then their native records in order. JSON: the
    // keys "technology", "component", "model", "s_matrix" and "time_stepper", null for an absent part (a
    // record written before time-stepper arguments existed lacks the last key). Readers need the installed
    // Native prototype.
    bool write_lmx(std::string& buffer, LmxStream& stream, ErrorHandler& error) const override;
    std::shared_ptr<UpdateKwargs> read_lmx(LmxStream& stream, ErrorHandler& error) const override;
    bool to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const override;
    std::shared_ptr<UpdateKwargs> from_json(const nlohmann::json& json, Store* store,
                                            ErrorHandler& error) const override;
};

}  // namespace lumo
