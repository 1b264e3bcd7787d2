/*
 * Selects, copies, compares and prints the optical and electrical media of a material, and derives
 * a simulation source's band from its frequencies. Media keeps one slot per classification, and
 * only get() applies the fallback between them; the other methods work on the slots as stored.
 * Small helpers convert classifications and polarizations to and from text.
 */
#include "technology/medium.h"

#include <algorithm>
#include <sstream>

namespace lumo {

// Medium's first virtual defined out of line: its vtable and type information belong to this library.
std::string_view Medium::byte_form(std::string& scratch, ErrorHandler& error) const {
    std::vector<uint8_t> bytes;
    if (!to_bytes(bytes, error)) return {};
    // The returned view points into scratch, so it holds only while the caller keeps that string
    // alive and unchanged.
    scratch.assign(bytes.begin(), bytes.end());
    return scratch;
}

// The fallback runs one way: a request for the optical medium does not return the electrical one.
std::shared_ptr<Medium> Media::get(unsigned classification) const {
    if (classification == OpticalMedium) return slots[OpticalMedium];
    if (classification == ElectricalMedium)
        return slots[ElectricalMedium] ? slots[ElectricalMedium] : slots[OpticalMedium];
    return nullptr;
}

// A failure in one slot does not stop the other. Check the error afterwards, because an electrical
// slot left empty would make get() answer with the optical medium.
Media Media::copy(ErrorHandler& error) const {
    Media result;
    for (unsigned i = 0; i < 2; i++)
        if (slots[i]) result.slots[i] = slots[i]->copy(true, error);
    return result;
}

// Slots are compared without the fallback, so an empty electrical slot differs from one that
// repeats the optical medium.
bool Media::equals(const Media& other, ErrorHandler& error) const {
    for (unsigned i = 0; i < 2; i++) {
        const auto& a = slots[i];
        const auto& b = other.slots[i];
        if (!a && !b) continue;
        if (!a || !b || !a->equals(*b, error)) return false;
    }
    return true;
}

std::string Media::str() const {
    if (slots[OpticalMedium] && !slots[ElectricalMedium]) return slots[OpticalMedium]->str(true);
    static const char* const keys[2] = {"optical", "electrical"};
    std::string text = "{";
    bool first = true;
    for (unsigned i = 0; i < 2; i++) {
        if (!slots[i]) continue;
        if (!first) text += ", ";
        first = false;
        text += std::string("\"") + keys[i] + "\": " + slots[i]->str(true);
    }
    return text + "}";
}

// Any value other than ElectricalMedium reads as "optical".
const char* classification_name(unsigned classification) {
    return classification == ElectricalMedium ? "electrical" : "optical";
}

bool parse_classification_name(std::string_view text, unsigned& classification) {
    if (text != "optical" && text != "electrical") return false;
    classification = text == "optical" ? OpticalMedium : ElectricalMedium;
    return true;
}

bool frequencies_are_electrical(std::vector<double> frequencies) {
    for (double f : frequencies)
        if (f < 6e12) return true;
    return false;
}

bool source_band(const std::vector<double>& frequencies, SourceBand& band, ErrorHandler& error) {
    if (frequencies.empty()) return error.refuse(ErrorKind::runtime, "Argument 'frequencies' cannot be empty.");
    double fmin = frequencies[0], fmax = frequencies[0];
    for (double f : frequencies) {
        // Written as a negation so that NaN is refused too.
        if (!(f > 0)) return error.refuse(ErrorKind::value, "Frequencies must be positive.");
        fmin = std::min(fmin, f);
        fmax = std::max(fmax, f);
    }
    // Frequencies of 1e14 and 3e14 give a centre of 2e14 and a relative width of 1, so n = 1 + 5 *
    // (1 - 1/9) = 5.44 and the count is 5. At 1e9 and 3e9 the electrical formula gives 2.875,
    // hence 2.
    const double fc = (fmin + fmax) * 0.5;
    const double bw = (fmax - fmin) / fc;
    const double n = frequencies_are_electrical(frequencies) ? 1 + 2.5 * (1 - 1 / (3 * bw * bw + 1))
                                                            : 1 + 5 * (1 - 1 / (8 * bw + 1));
    // n lies in [1, 6) unless an infinite frequency made it NaN.
    band.count = n == n ? long(n) : 1;
    // Must follow the count, which uses the unwidened limits. A single 2e14 becomes 1.98e14 to
    // 2.02e14 with a count of 1.
    if (fmax - fmin < 0.02 * fc) {
        fmin = 0.99 * fc;
        fmax = 1.01 * fc;
    }
    band.fmin = fmin;
    band.fmax = fmax;
    return true;
}

// Unknown text leaves the value unchanged.
bool parse_polarization(const std::string& text, Polarization& value) {
    if (text.empty() || text == "None") value = Polarization::None;
    else if (text == "TE" || text == "te") value = Polarization::TE;
    else if (text == "TM" || text == "tm") value = Polarization::TM;
    else return false;
    return true;
}

void print_polarization(std::ostream& out, Polarization value) { out << polarization_name(value); }

// None gives an empty string, which parse_polarization() reads back as None.
const char* polarization_name(Polarization value) {
    if (value == Polarization::TE) return "TE";
    return value == Polarization::TM ? "TM" : "";
}

}  // namespace lumo
