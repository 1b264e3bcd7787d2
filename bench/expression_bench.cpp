// Evaluation speed of compiled expressions: the engine's tree walk and a full Expression pass,
// against the same formula compiled natively. Prints the time per evaluation and the ratios.
//
//   build/dev/expression_bench [evaluations]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/expression.h"

namespace {

// 20 nodes after folding; the native peer below is the same formula.
const char* const TEXT = "a * sin(u)^2 + b * cos(2 * u) - sqrt(u * u + 1)";

// This has to stay the same formula as TEXT. If only one of them is edited, the agreement check in
// main stops the run before a time is printed.
double native(double u, double a, double b) {
    return a * std::pow(std::sin(u), 2) + b * std::cos(2 * u) - std::sqrt(u * u + 1);
}

// Runs the work five times and returns the shortest time, since interruptions can only lengthen a
// run. The work therefore has to be repeatable: each lambda below starts its own sum from zero.
template <class F>
double best_seconds(F&& run) {
    double best = 1e300;
    for (int repeat = 0; repeat < 5; repeat++) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    const double a = 1.5, b = -0.25;

    double u = 0;
    // The table binds names to the addresses of these locals. The compiled tree reads `u` through
    // its pointer, so assigning `u` is what changes the sample, and the three variables must
    // outlive the tree.
    const lumo::ExprVariable table[] = {{"u", &u}, {"a", &a}, {"b", &b}};
    int64_t position = 0;
    lumo::ExprTree tree(lumo::compile_expr(TEXT, table, 3, &position));
    if (!tree) {
        std::fprintf(stderr, "compile error at %lld\n", static_cast<long long>(position));
        return 1;
    }

    // The second way to evaluate the same text: `u` is passed to evaluate() on each call, while
    // `a` and `b` are fixed values of the expression. Both routes take the constants from the same
    // locals, so their results are comparable.
    lumo::Expression expression({"u"});
    expression.add_value("a", a);
    expression.add_value("b", b);
    expression.add_expression("y", TEXT);
    lumo::ErrorHandler error;
    if (!expression.compile(error)) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 1;
    }

    // The three must agree on every sample before a time counts.
    const double step = 4.0 / double(n);
    // Takes every 997th sample, which for 1 000 000 evaluations is 1004 points spread over [-2,
    // 2).
    for (long i = 0; i < n; i += 997) {
        u = -2 + step * double(i);
        expression.evaluate(u);
        const double expected = native(u, a, b);
        // The tolerance is relative above 1 and absolute below it: an expected 2 allows 2e-14, an
        // expected 0.01 still allows 1e-14. Near a zero of the formula a purely relative limit
        // would refuse ordinary rounding.
        const double tolerance = 1e-14 * std::max(1.0, std::fabs(expected));
        // The tree sees the `u` assigned at the top of the loop, and value(-1) reads what
        // evaluate() has just computed, so both calls must come after their input is set.
        if (std::fabs(lumo::eval_expr(tree.get()) - expected) > tolerance ||
            std::fabs(*expression.value(-1) - expected) > tolerance) {
            std::fprintf(stderr, "results differ at u = %.17g\n", u);
            return 1;
        }
    }

    // Each timed loop stores its sum here. The volatile store makes the sum an observable result,
    // so the loops cannot be removed as dead code.
    volatile double sink = 0;
    const double t_native = best_seconds([&] {
        double sum = 0;
        for (long i = 0; i < n; i++) {
            volatile double v = -2 + step * double(i);  // keeps the loop from being folded
            sum += native(v, a, b);
        }
        sink = sum;
    });
    const double t_tree = best_seconds([&] {
        double sum = 0;
        for (long i = 0; i < n; i++) {
            // Writes the variable that the table points to, which is how the sample reaches the
            // tree.
            u = -2 + step * double(i);
            sum += lumo::eval_expr(tree.get());
        }
        sink = sum;
    });
    const double t_expression = best_seconds([&] {
        double sum = 0;
        for (long i = 0; i < n; i++) {
            // The time of this loop covers the full pass and the lookup of the result, not the
            // formula alone.
            expression.evaluate(-2 + step * double(i));
            sum += *expression.value(-1);
        }
        sink = sum;
    });
    (void)sink;

    // One run compiles 1000 times, and the division turns it into seconds per text: a best run of
    // 0.002 s prints as 2.00 us. Each tree is destroyed at the end of its iteration, so that cost
    // is included.
    const double t_compile = best_seconds([&] {
        for (int i = 0; i < 1000; i++) lumo::ExprTree t(lumo::compile_expr(TEXT, table, 3, nullptr));
    }) / 1000;

    std::printf("formula: %s (%zu nodes), %ld evaluations, best of 5\n", TEXT, lumo::expr_node_count(tree.get()), n);
    std::printf("| evaluation | ns each | ratio to native |\n|---|---:|---:|\n");
    std::printf("| native C++ | %.1f | 1.00 |\n", t_native / double(n) * 1e9);
    std::printf("| eval_expr (tree) | %.1f | %.2f |\n", t_tree / double(n) * 1e9, t_tree / t_native);
    std::printf("| Expression::evaluate + value | %.1f | %.2f |\n", t_expression / double(n) * 1e9,
                t_expression / t_native);
    std::printf("compile: %.2f us per text\n", t_compile * 1e6);
    return 0;
}
