/*
 * Holds the rules of random variables that do not depend on the embedding language: which argument
 * combinations are accepted, which kind they make, how kinds map to names and where a cumulative
 * probability lands. check() has to succeed before shape() is asked, because shape() relies on
 * exactly one source of values being given. A probability likewise needs check_cdf before it
 * becomes a normal quantile or an index into discrete values. The name tables are indexed by the
 * numeric value of the kind, so their order must follow the enumeration.
 */
#include "circuit/random_variable.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumo {

namespace {

const char* const VARIANT_NAMES[4] = {"Fixed", "Normal", "Uniform", "Discrete"};
const char* const TYPE_NAMES[4] = {"fixed", "normal", "uniform", "discrete"};

// Horner's rule over coefficients of increasing degree.
template <std::size_t N>
double polynomial(const double (&c)[N], double x) {
    // Starts from the highest coefficient and works down. The loop tests i before decrementing it,
    // so the unsigned index stops cleanly after 0. With c = {1, 2, 3} and x = 2 the value goes 3,
    // 8, 17.
    double value = c[N - 1];
    for (std::size_t i = N - 1; i-- > 0;) value = value * x + c[i];
    return value;
}

// Coefficients of Wichura's PPND16 (Applied Statistics 37, 1988), constant terms first.
constexpr double P1[8] = {3.3871328727963666080e0, 1.3314166789178437745e+2, 1.9715909503065514427e+3,
                          1.3731693765509461125e+4, 4.5921953931549871457e+4, 6.7265770927008700853e+4,
                          3.3430575583588128105e+4, 2.5090809287301226727e+3};
constexpr double Q1[8] = {1.0, 4.2313330701600911252e+1, 6.8718700749205790830e+2, 5.3941960214247511077e+3,
                          2.1213794301586595867e+4, 3.9307895800092710610e+4, 2.8729085735721942674e+4,
                          5.2264952788528545610e+3};
constexpr double P2[8] = {1.42343711074968357734e0, 4.63033784615654529590e0, 5.76949722146069140550e0,
                          3.64784832476320460504e0, 1.27045825245236838258e0, 2.41780725177450611770e-1,
                          2.27238449892691845833e-2, 7.74545014278341407640e-4};
constexpr double Q2[8] = {1.0, 2.05319162663775882187e0, 1.67638483018380384940e0, 6.89767334985100004550e-1,
                          1.48103976427480074590e-1, 1.51986665636164571966e-2, 5.47593808499534494600e-4,
                          1.05075007164441684324e-9};
constexpr double P3[8] = {6.65790464350110377720e0, 5.46378491116411436990e0, 1.78482653991729133580e0,
                          2.96560571828504891230e-1, 2.65321895265761230930e-2, 1.24266094738807843860e-3,
                          2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double Q3[8] = {1.0, 5.99832206555887937690e-1, 1.36929880922735805310e-1, 1.48753612908506148525e-2,
                          7.86869131145613259100e-4, 1.84631831751005468180e-5, 1.42151175831644588870e-7,
                          2.04426310338993978564e-15};

}  // namespace


// The order decides which message a doubly wrong call gets: 'stdev' alone is refused for the
// missing source, and 'stdev' with 'values' reaches the last test.
bool RandomVariableArguments::check(ErrorHandler& error) const {
    const char* const only_one = "Only one of 'value', 'values', or 'value_range' can be specified.";
    if (value && (values || value_range)) return error.refuse(ErrorKind::runtime, only_one);
    if (!value && !values && !value_range)
        return error.refuse(ErrorKind::runtime, "One of 'value', 'values', or 'value_range' must be specified.");
    if (values && value_range) return error.refuse(ErrorKind::runtime, only_one);
    if (stdev && !value) return error.refuse(ErrorKind::runtime, "Argument 'stdev' can only be specified with 'value'.");
    return true;
}

// On a refusal `kind` is left untouched. `count` matters only for the two sequence forms; its -1
// for a non-sequence fails both length tests and so needs no case of its own.
const char* RandomVariableArguments::shape(bool zero_stdev, std::ptrdiff_t count, RandomVariableKind& kind) const {
    if (value) {
        kind = stdev && !zero_stdev ? RandomVariableKind::Normal : RandomVariableKind::Fixed;
    } else if (values) {
        if (count < 1) return "'values' must be a sequence with length greater than 0.";
        kind = count == 1 ? RandomVariableKind::Fixed : RandomVariableKind::Discrete;
    } else {
        if (count != 2) return "'value_range' must be a sequence with length 2.";
        kind = RandomVariableKind::Uniform;
    }
    return nullptr;
}

const char* random_variable_variant_name(RandomVariableKind kind) {
    // The unsigned cast turns a negative kind into a large index, so one comparison covers both
    // ends of the table.
    const auto index = static_cast<uint32_t>(kind);
    return VARIANT_NAMES[index < 4 ? index : 0];
}

const char* random_variable_type_name(RandomVariableKind kind) {
    const auto index = static_cast<uint32_t>(kind);
    return index < 4 ? TYPE_NAMES[index] : nullptr;
}

std::string RandomVariable::str(bool) const {
    std::string text;
    // A description never fails: a name that cannot be read shows as empty.
    ErrorHandler ignored;
    // Clears whatever a failed read may have left in the text, so no partial name is shown.
    if (!name_text(text, ignored)) text.clear();
    return std::string(random_variable_variant_name(kind)) + " random variable '" + text + "'";
}

RandomVariableKind random_variable_kind_from_variant(const std::string& name) {
    // The comparison is exact, case included: "Normal" gives Normal, but "normal" matches nothing
    // and gives Fixed.
    for (int32_t i = 0; i < 4; i++)
        if (name == VARIANT_NAMES[i]) return static_cast<RandomVariableKind>(i);
    return RandomVariableKind::Fixed;
}

// Uses one rational approximation for the centre and two for the tails, chosen by the distance
// from 0.5. A NaN fails every comparison and comes out as NaN.
double normal_quantile(double p) {
    if (p <= 0) return -std::numeric_limits<double>::infinity();
    if (p >= 1) return std::numeric_limits<double>::infinity();
    const double q = p - 0.5;
    if (std::fabs(q) <= 0.425) {
        // 0.180625 is 0.425 squared, so r runs from 0.180625 at p = 0.5 down to 0 at p = 0.075 and
        // p = 0.925.
        const double r = 0.180625 - q * q;
        return q * polynomial(P1, r) / polynomial(Q1, r);
    }
    // Both tails are computed from the smaller tail probability, and the sign is restored at the
    // end. r reaches 5 at a probability of exp(-25), about 1.4e-11, where the second tail
    // approximation takes over.
    double r = std::sqrt(-std::log(q < 0 ? p : 1 - p));
    double value;
    if (r <= 5) {
        r -= 1.6;
        value = polynomial(P2, r) / polynomial(Q2, r);
    } else {
        r -= 5;
        value = polynomial(P3, r) / polynomial(Q3, r);
    }
    return q < 0 ? -value : value;
}

bool check_cdf(double cdf, ErrorHandler& error) {
    // Written as a test for being inside the range, so that NaN, which fails both comparisons, is
    // refused too.
    return (cdf >= 0 && cdf <= 1) || error.refuse(ErrorKind::value, "CDF value out of range 0 - 1.");
}

// A NaN passes through the clamp unchanged; check_cdf has to keep it out.
double clamped_normal_quantile(double cdf) {
    // 1 - 2^-53 is the largest double below 1.
    return normal_quantile(std::max(std::min(cdf, 0.9999999999999999), 1e-16));
}

std::size_t discrete_cdf_index(std::size_t count, double cdf) {
    // The conversion truncates, which is a floor for the non-negative products of a checked
    // probability. With 4 values, 0.3 gives 1.2 and index 1; 1.0 gives 4, which the next line
    // brings back to 3.
    const auto index = static_cast<std::size_t>(static_cast<double>(count) * cdf);
    return index < count ? index : count - 1;
}

}  // namespace lumo
