#include "fitting/real_eigenvalues.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

namespace lumo {

namespace {

double with_sign(double magnitude, double sign) { return sign >= 0 ? std::abs(magnitude) : -std::abs(magnitude); }

// One implicit double-shift sweep over rows and columns first..last (shifts from the trailing 2 x 2 block,
// given as x, y, w: trace parts and the off-diagonal product), starting at the row where the bulge can be
// introduced without disturbing the subdiagonal above it.
void francis_sweep(Eigen::MatrixXd& a, int first, int last, double x, double y, double w) {
    const double eps = std::numeric_limits<double>::epsilon();
    double p = 0, q = 0, r = 0;
    int m = last - 2;
    for (; m >= first; m--) {
        const double z = a(m, m);
        const double rr = x - z;
        const double ss = y - z;
        p = (rr * ss - w) / a(m + 1, m) + a(m, m + 1);
        q = a(m + 1, m + 1) - z - rr - ss;
        r = a(m + 2, m + 1);
        const double s = std::abs(p) + std::abs(q) + std::abs(r);
        p /= s;
        q /= s;
        r /= s;
        if (m == first) break;
        const double u = std::abs(a(m, m - 1)) * (std::abs(q) + std::abs(r));
        const double v = std::abs(p) * (std::abs(a(m - 1, m - 1)) + std::abs(z) + std::abs(a(m + 1, m + 1)));
        if (u <= eps * v) break;
    }
    for (int i = m + 2; i <= last; i++) {
        a(i, i - 2) = 0;
        if (i != m + 2) a(i, i - 3) = 0;
    }
    double scale = 0;
    for (int k = m; k <= last - 1; k++) {
        if (k != m) {
            p = a(k, k - 1);
            q = a(k + 1, k - 1);
            r = k != last - 1 ? a(k + 2, k - 1) : 0.0;
            scale = std::abs(p) + std::abs(q) + std::abs(r);
            if (scale != 0) {
                p /= scale;
                q /= scale;
                r /= scale;
            }
        }
        const double s = with_sign(std::sqrt(p * p + q * q + r * r), p);
        if (s == 0) continue;
        if (k == m) {
            if (first != m) a(k, k - 1) = -a(k, k - 1);
        } else {
            a(k, k - 1) = -s * scale;
        }
        p += s;
        const double hx = p / s;
        const double hy = q / s;
        const double hz = r / s;
        q /= p;
        r /= p;
        const int bottom = std::min(last, k + 3);
        if (k != last - 1) {
            for (int j = k; j <= last; j++) {
                const double t = a(k, j) + q * a(k + 1, j) + r * a(k + 2, j);
                a(k, j) -= t * hx;
                a(k + 1, j) -= t * hy;
                a(k + 2, j) -= t * hz;
            }
            for (int i = first; i <= bottom; i++) {
                const double t = hx * a(i, k) + hy * a(i, k + 1) + hz * a(i, k + 2);
                a(i, k) -= t;
                a(i, k + 1) -= t * q;
                a(i, k + 2) -= t * r;
            }
        } else {
            for (int j = k; j <= last; j++) {
                const double t = a(k, j) + q * a(k + 1, j);
                a(k, j) -= t * hx;
                a(k + 1, j) -= t * hy;
            }
            for (int i = first; i <= bottom; i++) {
                const double t = hx * a(i, k) + hy * a(i, k + 1);
                a(i, k) -= t;
                a(i, k + 1) -= t * q;
            }
        }
    }
}

}  // namespace

bool hessenberg_eigenvalues(Eigen::MatrixXd& a, std::vector<std::complex<double>>& eigenvalues) {
    eigenvalues.clear();
    const int n = int(a.rows());
    std::vector<std::complex<double>> values(std::size_t(n), 0.0);
    if (!a.allFinite()) return false;
    double norm = 0;
    for (int i = 0; i < n; i++)
        for (int j = std::max(i - 1, 0); j < n; j++) norm += std::abs(a(i, j));
    const double eps = std::numeric_limits<double>::epsilon();
    // Exceptional shifts move the diagonal; `shift` is what has been taken off.
    double shift = 0;
    int last = n - 1;
    while (last >= 0) {
        int iterations = 0;
        int first = 0;
        do {
            // Smallest first such that rows first..last form an unreduced block.
            for (first = last; first >= 1; first--) {
                double s = std::abs(a(first - 1, first - 1)) + std::abs(a(first, first));
                if (s == 0) s = norm;
                if (std::abs(a(first, first - 1)) <= eps * s) {
                    a(first, first - 1) = 0;
                    break;
                }
            }
            double x = a(last, last);
            if (first == last) {
                values[std::size_t(last)] = x + shift;
                last--;
                continue;
            }
            double y = a(last - 1, last - 1);
            double w = a(last, last - 1) * a(last - 1, last);
            if (first == last - 1) {
                const double p = 0.5 * (y - x);
                const double q = p * p + w;
                double z = std::sqrt(std::abs(q));
                x += shift;
                if (q >= 0) {
                    z = p + with_sign(z, p);
                    values[std::size_t(last - 1)] = x + z;
                    values[std::size_t(last)] = z != 0 ? x - w / z : x + z;
                } else {
                    values[std::size_t(last - 1)] = {x + p, z};
                    values[std::size_t(last)] = {x + p, -z};
                }
                last -= 2;
                continue;
            }
            if (iterations == MAX_QR_ITERATIONS_PER_EIGENVALUE) return false;
            if (iterations > 0 && iterations % 10 == 0) {
                shift += x;
                for (int i = 0; i <= last; i++) a(i, i) -= x;
                const double s = std::abs(a(last, last - 1)) + std::abs(a(last - 1, last - 2));
                x = y = 0.75 * s;
                w = -0.4375 * s * s;
            }
            iterations++;
            francis_sweep(a, first, last, x, y, w);
        } while (first < last - 1);
    }
    for (const auto& value : values)
        if (!std::isfinite(value.real()) || !std::isfinite(value.imag())) return false;
    eigenvalues = std::move(values);
    return true;
}

bool real_eigenvalues(Eigen::MatrixXd matrix, std::vector<std::complex<double>>& eigenvalues) {
    eigenvalues.clear();
    if (matrix.rows() != matrix.cols() || !matrix.allFinite()) return false;
    if (matrix.rows() > 2) {
        Eigen::HessenbergDecomposition<Eigen::MatrixXd> reduction(matrix);
        matrix = reduction.matrixH();
    }
    return hessenberg_eigenvalues(matrix, eigenvalues);
}

}  // namespace lumo
