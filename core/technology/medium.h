#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace lumo {

class LmxStream;

// A material; its content, equality and byte form belong to the simulation package that provides it.
// A failure of the package is reported in the ErrorHandler (a script error for a Python package); an
// implementation leaves nothing pending in the package's language.
class Medium : public BaseType {
public:
    Medium() : BaseType(MediumType) {}
    Medium(const Medium& other) = default;

    // Empty on failure.
    virtual std::shared_ptr<Medium> copy(bool deep, ErrorHandler& error) const = 0;
    // Equal content (equal byte forms); false, with the error reported, when a byte form cannot be had.
    virtual bool equals(const Medium& other, ErrorHandler& error) const = 0;
    // A hash of the byte form (of an empty one when it cannot be had, with the error reported).
    virtual uint64_t hash(ErrorHandler& error) const = 0;
    // The medium's own JSON value; false when it has none.
    virtual bool to_json(nlohmann::json& out, ErrorHandler& error) const = 0;
    // Factories: a new medium from a JSON value or a byte form; empty on failure.
    virtual std::shared_ptr<Medium> from_json(const nlohmann::json& value, ErrorHandler& error) const = 0;
    // The byte form; false when it has none.
    virtual bool to_bytes(std::vector<uint8_t>& out, ErrorHandler& error) const = 0;
    // The byte form without a copy where the medium keeps it, else made in `scratch`; empty when it has none.
    virtual std::string_view byte_form(std::string& scratch, ErrorHandler& error) const;
    virtual std::shared_ptr<Medium> from_bytes(const std::vector<uint8_t>& data, ErrorHandler& error) const = 0;
    // Factory: a new medium from the CBOR form of its JSON value (files of format versions 1 to 3).
    virtual std::shared_ptr<Medium> from_cbor(const std::vector<uint8_t>& data, ErrorHandler& error) const = 0;

    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Medium>& medium,
                          ErrorHandler& error);
    static std::shared_ptr<Medium> read_lmx(LmxStream& stream, ErrorHandler& error);
    // Full JSON record; null (with the error reported) when the medium has no JSON value.
    static nlohmann::json to_json_record(const std::shared_ptr<Medium>& medium, ErrorHandler& error);
    static std::shared_ptr<Medium> from_json_record(const nlohmann::json& json, ErrorHandler& error);
};


enum MediumClassification : unsigned { OpticalMedium = 0, ElectricalMedium = 1 };

// "optical" or "electrical".
const char* classification_name(unsigned classification);
// The classification of one of those names; false for any other text.
bool parse_classification_name(std::string_view text, unsigned& classification);

// Optical (0) and electrical (1) media; copies share the medium objects. An empty electrical
// slot falls back to the optical medium.
struct Media {
    std::array<std::shared_ptr<Medium>, 2> slots;

    std::shared_ptr<Medium>& operator[](unsigned index) { return slots[index]; }
    const std::shared_ptr<Medium>& operator[](unsigned index) const { return slots[index]; }

    // The medium for a classification index; empty for indices above 1.
    std::shared_ptr<Medium> get(unsigned classification) const;
    // New media from Medium::copy(true) of each present slot; a slot that could not be copied is left
    // empty, with the error reported.
    Media copy(ErrorHandler& error) const;
    // Slot by slot; the first failure ends the comparison (false, with the error reported).
    bool equals(const Media& other, ErrorHandler& error) const;
    // The optical medium's text alone, or {"optical": ..., "electrical": ...} of the present slots.
    std::string str() const;

    void write_lmx(LmxStream& stream, std::string& buffer, ErrorHandler& error) const;
    bool read_lmx(LmxStream& stream, ErrorHandler& error);
    nlohmann::json to_json(ErrorHandler& error) const;
    // Missing keys and values that are no objects throw the JSON library's exceptions.
    static Media from_json(const nlohmann::json& json, ErrorHandler& error);
};

// The JSON value of a package's byte form: bytes behind two zero bytes hold JSON text (read back as its
// value; text that does not parse throws the JSON library's exception), any other bytes a Base64 string.
nlohmann::json medium_bytes_to_json(const std::string& bytes);
// The byte form of such a value: a string is decoded from Base64, any other value is written as JSON text
// behind two zero bytes; refused, with the error reported, when nested deeper than a reader accepts.
bool medium_bytes_from_json(const nlohmann::json& value, std::string& bytes, ErrorHandler& error);
uint64_t medium_bytes_hash(std::string_view bytes);

// True when any frequency (Hz) is below 6e12.
bool frequencies_are_electrical(std::vector<double> frequencies);

// The band of a simulation source over frequencies (Hz): its limits, widened to 2 % of the centre when
// narrower (`count` still follows the given band), and the number of frequencies the source is sampled
// at, from 1 for a narrow band toward 6 for a wide one (1 when a frequency is infinite).
struct SourceBand {
    double fmin = 0.0;
    double fmax = 0.0;
    long count = 1;
};
// Refused: no frequencies ("Argument 'frequencies' cannot be empty.", a runtime error), one not above
// zero ("Frequencies must be positive.", a value error).
bool source_band(const std::vector<double>& frequencies, SourceBand& band, ErrorHandler& error);

enum class Polarization : int32_t { None = 0, TE = 1, TM = 2 };

// "", "None", "TE", "te", "TM", "tm"; false for any other text.
bool parse_polarization(const std::string& text, Polarization& value);
// "TE", "TM" or nothing.
void print_polarization(std::ostream& out, Polarization value);
const char* polarization_name(Polarization value);

}  // namespace lumo
