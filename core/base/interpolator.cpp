#include "base/interpolator.h"

#include <cmath>
#include <locale>
#include <sstream>

#include "base/deep_copy.h"

namespace lumo {

namespace {

const char* const METHOD_NAMES[6] = {"linear", "barycentric", "cubicspline", "pchip", "akima", "makima"};
const char* const COORDS_NAMES[2] = {"real_imag", "mag_phase"};
const char* const EXTRAPOLATION_NAMES[2] = {"extrapolate", "constant"};

void write_complex(std::ostream& out, const std::complex<double>& z) {
    if (z.real() == 0.0) {
        out << z.imag() << 'j';
        return;
    }
    out << z.real() << (std::signbit(z.imag()) ? '-' : '+') << std::fabs(z.imag()) << 'j';
}

void write_value(std::ostream& out, const InterpolatorValue& value) {
    out << '[';
    for (std::size_t i = 0; i < value.samples.size(); i++) {
        if (i > 0) out << ", ";
        if (value.real) out << value.samples[i].real();
        else write_complex(out, value.samples[i]);
    }
    out << ']';
}

}  // namespace

std::string interpolator_method_name(InterpolatorMethod method) {
    const auto i = static_cast<uint32_t>(method);
    return i < 6 ? METHOD_NAMES[i] : "";
}

std::string interpolator_coords_name(InterpolatorCoords coords) {
    const auto i = static_cast<uint32_t>(coords);
    return i < 2 ? COORDS_NAMES[i] : "";
}

std::string interpolator_extrapolation_name(InterpolatorExtrapolation extrapolation) {
    const auto i = static_cast<uint32_t>(extrapolation);
    return i < 2 ? EXTRAPOLATION_NAMES[i] : "";
}

bool complex_vectors_equal(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (a[i].real() != b[i].real() || a[i].imag() != b[i].imag()) return false;
    return true;
}

bool string_vectors_equal(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }

std::shared_ptr<Interpolator> Interpolator::copy(DeepCopyMap& map) const {
    if (auto existing = map.find<Interpolator>(this)) return existing;
    auto result = std::make_shared<Interpolator>(*this);
    map.record(this, result);
    return result;
}

bool Interpolator::operator==(const Interpolator& other) const {
    if (this == &other) return true;
    if (scalar_value != other.scalar_value || method != other.method || coords != other.coords ||
        extrapolation != other.extrapolation || x.rows() != other.x.rows() || x.cols() != other.x.cols())
        return false;
    const double* a = x.data();
    const double* b = other.x.data();
    for (Eigen::Index i = 0; i < x.size(); i++)
        if (a[i] != b[i]) return false;
    if (y.size() != other.y.size()) return false;
    for (std::size_t i = 0; i < y.size(); i++)
        if (y[i].real != other.y[i].real || !complex_vectors_equal(y[i].samples, other.y[i].samples)) return false;
    return string_vectors_equal(parameter_names, other.parameter_names);
}

std::string Interpolator::str(bool repr) const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    const std::size_t d = dimension();
    const std::size_t n = sample_count();
    if (!repr) {
        out << "Interpolator for " << y.size() << (y.size() == 1 ? " value" : " values") << " with " << n
            << (n == 1 ? " sample" : " samples");
        if (d > 1) out << " and " << d << " parameters";
        return out.str();
    }
    out << "Interpolator(x=[";
    for (std::size_t j = 0; j < n; j++) {
        if (j > 0) out << ", ";
        if (d == 1) {
            out << x(0, Eigen::Index(j));
            continue;
        }
        out << '[';
        for (std::size_t i = 0; i < d; i++) {
            if (i > 0) out << ", ";
            out << x(Eigen::Index(i), Eigen::Index(j));
        }
        out << ']';
    }
    out << "], y=";
    if (scalar_value && !y.empty()) {
        write_value(out, y[0]);
    } else {
        out << '[';
        for (std::size_t i = 0; i < y.size(); i++) {
            if (i > 0) out << ", ";
            write_value(out, y[i]);
        }
        out << ']';
    }
    out << ", method=\"" << interpolator_method_name(method) << "\", coords=\"" << interpolator_coords_name(coords)
        << "\", extrapolation=\"" << interpolator_extrapolation_name(extrapolation) << "\", parameter_names=(";
    for (std::size_t i = 0; i < parameter_names.size(); i++) {
        if (i > 0) out << ", ";
        out << '"' << parameter_names[i] << '"';
    }
    out << "))";
    return out.str();
}

}  // namespace lumo
