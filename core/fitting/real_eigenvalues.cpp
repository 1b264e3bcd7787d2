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

// Reflector H = I - tau v v^T with v(0) = 1 that takes x to beta e_1 (beta = -sign(x(0)) |x|); tau = 0 when
// x is already a multiple of e_1. `x` becomes v.
void make_reflector(Eigen::Ref<Eigen::VectorXd> x, double& tau, double& beta) {
    const double alpha = x[0];
    const double tail = x.size() > 1 ? x.tail(x.size() - 1).stableNorm() : 0.0;
    if (tail == 0) {
        tau = 0;
        beta = alpha;
        x.setZero();
        x[0] = 1;
        return;
    }
    beta = std::hypot(alpha, tail);
    if (alpha >= 0) beta = -beta;
    x.tail(x.size() - 1) /= alpha - beta;
    x[0] = 1;
    tau = (beta - alpha) / beta;
}

}  // namespace

void hessenberg_reduction(Eigen::MatrixXd& a) {
    const Eigen::Index n = a.rows();
    if (n < HESSENBERG_BLOCKED_FROM) {
        if (n > 2) {
            Eigen::HessenbergDecomposition<Eigen::MatrixXd> reduction(a);
            a = reduction.matrixH();
        }
        return;
    }
    const Eigen::Index block = HESSENBERG_BLOCK;
    Eigen::MatrixXd V(n, block);
    Eigen::MatrixXd Y(n, block);
    Eigen::MatrixXd T(block, block);
    Eigen::VectorXd u(block);
    // Panels of columns k..k + width - 1 are reduced with reflectors gathered as Q = I - V T V^T and Y = A V T
    // (A as it was before the panel); the rest of the matrix then takes A <- Q^T (A - Y V^T) as matrix products.
    for (Eigen::Index k = 0; k + 2 < n; k += block) {
        const Eigen::Index width = std::min(block, n - 2 - k);
        const Eigen::Index rows = n - k - 1;  // rows k + 1 .. n - 1, where the reflectors act
        auto v = V.topLeftCorner(n, width);
        v.setZero();
        T.setZero();
        for (Eigen::Index j = 0; j < width; j++) {
            const Eigen::Index c = k + j;
            auto column = a.col(c).segment(k + 1, rows);
            if (j > 0) {
                // The right and left products with the panel's first j reflectors, on rows k + 1 .. n - 1.
                column.noalias() -= Y.block(k + 1, 0, rows, j) * V.row(c).head(j).transpose();
                u.head(j).noalias() = V.block(k + 1, 0, rows, j).transpose() * column;
                u.head(j) = T.topLeftCorner(j, j).triangularView<Eigen::Upper>().transpose() * u.head(j);
                column.noalias() -= V.block(k + 1, 0, rows, j) * u.head(j);
            }
            double tau = 0;
            double beta = 0;
            auto reflector = V.col(j).segment(c + 1, n - c - 1);
            reflector = a.col(c).segment(c + 1, n - c - 1);
            make_reflector(reflector, tau, beta);
            a(c + 1, c) = beta;
            a.col(c).segment(c + 2, n - c - 2).setZero();
            // Y(:, j) = tau (A v - Y V^T v) on rows k + 1 .. n - 1 (A's columns past c are not touched yet).
            auto y = Y.col(j).segment(k + 1, rows);
            y.noalias() = a.block(k + 1, c + 1, rows, n - c - 1) * reflector;
            if (j > 0) {
                u.head(j).noalias() = V.block(c + 1, 0, n - c - 1, j).transpose() * reflector;
                y.noalias() -= Y.block(k + 1, 0, rows, j) * u.head(j);
                T.col(j).head(j).noalias() = T.topLeftCorner(j, j).triangularView<Eigen::Upper>() * u.head(j);
                T.col(j).head(j) *= -tau;
            }
            y *= tau;
            T(j, j) = tau;
        }
        const auto vp = V.block(k + 1, 0, rows, width);
        const auto tp = T.topLeftCorner(width, width).triangularView<Eigen::Upper>();
        // Rows 0..k only see the right product: A <- A - (A V T) V^T.
        Eigen::MatrixXd top = a.block(0, k + 1, k + 1, rows) * vp;
        top = top * tp;
        a.block(0, k + 1, k + 1, rows).noalias() -= top * vp.transpose();
        const Eigen::Index rest = n - k - width;  // columns k + width .. n - 1
        if (rest > 0) {
            auto trailing = a.block(k + 1, k + width, rows, rest);
            trailing.noalias() -= Y.block(k + 1, 0, rows, width) * V.block(k + width, 0, rest, width).transpose();
            Eigen::MatrixXd w = vp.transpose() * trailing;
            w = tp.transpose() * w;
            trailing.noalias() -= vp * w;
        }
    }
}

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
    hessenberg_reduction(matrix);
    return hessenberg_eigenvalues(matrix, eigenvalues);
}

}  // namespace lumo
