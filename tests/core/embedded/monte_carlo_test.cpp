// The Monte Carlo driver end to end. Components get their models through the core (attach below), so the
// scenarios are Python code run in the embedded interpreter.

#include <gtest/gtest.h>

#include "bindings/circuit/model.h"
#include "bindings/design/component.h"
#include "design/component.h"
#include "python_helpers.h"

namespace {

// attach(component, model, name="m"): adds the model and makes it active for both classifications.
PyObject* attach(PyObject*, PyObject* args) {
    // The "O" format hands out borrowed references: the argument tuple keeps both objects alive
    // during the call, so neither may be released here.
    PyObject *component = nullptr, *model = nullptr;
    // The default stays in place when the third argument is omitted, because parsing leaves
    // variables after the "|" untouched. When it is given, the pointer refers to memory of the
    // Python string.
    const char* name = "m";
    // A failed parse has already set the Python exception, so returning null is enough to raise
    // it.
    if (!PyArg_ParseTuple(args, "OO|s", &component, &model, &name)) return nullptr;
    auto core = component_from_python(component);
    auto model_core = model_from_python(model);
    // Both conversions are checked before the component is touched, so a bad second argument
    // leaves it without a half-finished change.
    if (!core || !model_core) {
        PyErr_SetString(PyExc_TypeError, "attach(component, model)");
        return nullptr;
    }
    core->add_model(model_core, name, true, true);
    Py_RETURN_NONE;
}

// A function object keeps a pointer to its method definition instead of a copy, so the definition
// needs static storage. METH_VARARGS matches the (self, args) signature of attach.
PyMethodDef attach_method = {"attach", attach, METH_VARARGS, nullptr};

// Prelude shared by the scripts. Const finishes at once and records its keyword arguments for each
// start; the deep copy keeps later changes out of the record. MT recomputes the expected samples
// independently. Its index draw takes the high word of m * draw and rejects biased low words: for
// m = 3 the threshold is 1, so only a low word of 0 is redrawn. Its real uses the second draw for
// the upper 32 of 53 bits and the first for the lower 21. The last row of lhs draws no index,
// since one stratum is left.
const char* const SETUP = R"(
import copy, statistics, warnings
import numpy
import lumora
from lumora import monte_carlo
from lumora.monte_carlo import RandomVariable

class Const(lumora.Model):
    def __init__(self, v=0.5, d="a", **kwargs):
        super().__init__(v=v, d=d, **kwargs)
        # Updates run __init__ again: the record of starts is kept.
        self.__dict__.setdefault("starts", [])

    def start(self, component, frequencies, **kwargs):
        self.starts.append((dict(self.parametric_kwargs), copy.deepcopy(kwargs)))
        return lumora.SMatrix(frequencies, {("A@0", "B@0"): numpy.full(len(frequencies), 1.0)})

# A technology without random variables of its own.
plain = lumora.basic_technology()
plain.random_variables = []

def component_with(model, name="C"):
    c = lumora.Component(name, plain)
    attach(c, model)
    return c

class MT:
    """The 32-bit Mersenne Twister with the standard seeding, and the sampler's draws."""

    def __init__(self, seed):
        self.bits = numpy.random.MT19937()
        self.bits._legacy_seeding(seed % 2**32)

    def draw(self):
        return int(self.bits.random_raw())

    def index(self, m):
        p = m * self.draw()
        if p % 2**32 < m:
            t = (2**32 - m) % m
            while p % 2**32 < t:
                p = m * self.draw()
        return p >> 32

    def real(self):
        a, b = self.draw(), self.draw()
        return (b * 2**21 + a // 2**11) * 2.0**-53

    def lhs(self, d, s):
        perms = [list(range(s)) for _ in range(d)]
        rows = []
        for left in range(s, 0, -1):
            r = left - 1
            row = []
            for k in range(d):
                i = self.index(r + 1) if r > 0 else 0
                stratum = perms[k][i]
                perms[k][i] = perms[k][r]
                row.append(((self.real() * 1.0 + 0.0) + stratum) * (1 / s))
            rows.append(row)
        return rows
)";

// Runs one scenario and turns a Python exception, failed asserts included, into false, with the
// traceback on stderr. The interpreter must be running.
bool run_script(const char* code) {
    // Initialized on the first call, not at program start, when there may be no interpreter yet.
    // Later calls reuse the dictionary, so SETUP runs once.
    static PyObject* globals = [] {
        PyObject* dict = PyDict_New();
        // Built-in names and the import statement are resolved through this entry, so it goes in
        // before SETUP is executed.
        PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins());
        // The dictionary takes its own reference to the function, so the one created here is
        // released when the lambda ends.
        PyRef function(PyCFunction_New(&attach_method, nullptr));
        PyDict_SetItemString(dict, "attach", function.get());
        // One dictionary serves as globals and locals, as in a module. With two, functions such as
        // component_with would not find the names defined beside them.
        PyRef done(PyRun_String(SETUP, Py_file_input, dict, dict));
        if (!done) PyErr_Print();
        return dict;
    }();
    // The copy is shallow. Names a script binds, such as m or c, vanish with it, but objects from
    // SETUP are shared: a change to plain would reach later scripts. Functions of SETUP also keep
    // looking names up in the original dictionary, so rebinding attach in a script does not affect
    // component_with.
    PyRef scope(PyDict_Copy(globals));
    PyRef done(PyRun_String(code, Py_file_input, scope.get(), scope.get()));
    // Printing also clears the error, so the next script starts without a pending exception.
    if (!done) PyErr_Print();
    return bool(done);
}

}  // namespace

// With nothing to vary, no samples requested means no run at all, while three requested samples
// collapse into one. A result row holds the variable values followed by the S matrix, which is
// therefore at index 0 here.
TEST(MonteCarlo, PlansWithoutVariables) {
    EXPECT_TRUE(run_script(R"(
m = Const()
c = component_with(m)
assert monte_carlo.s_matrix(c, [2e14], show_progress=False) == ([], [])
assert m.starts == []
variables, results = monte_carlo.s_matrix(c, [2e14], show_progress=False, random_samples=3)
assert variables == [] and len(results) == 1 and len(m.starts) == 1
assert isinstance(results[0][0], lumora.SMatrix)
)"));
}

// A coverage of 0.95 leaves 0.025 in each tail, so the two corners of a normal variable with mean
// 1.0 and deviation 0.1 lie near 0.804 and 1.196. The record is cleared for each coverage because
// the same model serves both. Values in the rows must equal exactly those the model was started
// with.
TEST(MonteCarlo, NormalCornersAndReset) {
    EXPECT_TRUE(run_script(R"(
m = Const(v=1.0)
c = component_with(m)
v = RandomVariable("v", m, value=1.0, stdev=0.1)
for coverage, low in ((0.95, 0.025), (0.9, 0.05)):
    m.starts.clear()
    variables, results = monte_carlo.s_matrix(c, [2e14], v, show_progress=False, corner_samples=-1,
                                              corner_coverage=coverage, model_kwargs={"x": 1})
    assert variables == [v]
    n = statistics.NormalDist(1.0, 0.1)
    values = [row[0] for row in results]
    assert numpy.allclose(values, [n.inv_cdf(low), n.inv_cdf(1 - low)], rtol=0, atol=1e-14), values
    assert [s[0]["v"] for s in m.starts] == values
    assert all(s[1] == {"x": 1, "updates": {}} for s in m.starts)
# The model is rebuilt with the keyword arguments it started with.
assert m.parametric_kwargs == {"v": 1.0, "d": "a"}
)"));
}

// The first variable changes fastest, giving 3 * 2 = 6 rows. Asking for all corners as well adds
// none when the variables are discrete.
TEST(MonteCarlo, DiscreteEnumerationAndProgress) {
    EXPECT_TRUE(run_script(R"(
m = Const()
c = component_with(m)
a = RandomVariable("v", m, values=[1, 2, 3])
b = RandomVariable("d", m, values=["x", "y"])
for corners in (0, -1):
    variables, results = monte_carlo.s_matrix(c, [2e14], a, b, random_samples=-1, corner_samples=corners,
                                              show_progress=False)
    assert [row[:2] for row in results] == [(1, "x"), (2, "x"), (3, "x"), (1, "y"), (2, "y"), (3, "y")]
)"));
    // Without a bound every sample starts before the first poll; one job at a time alternates.
    const std::string E = "\u2026\n";
    // Indexed by the job count of the loop below, so another count there needs an entry at its own
    // index.
    const std::string expected[] = {
        "Starting sample 1 of 2" + E + "Starting sample 2 of 2" + E + "Sample 1 done.\nSample 2 done.\nAll samples done!\n",
        "Starting sample 1 of 2" + E + "Sample 1 done.\nStarting sample 2 of 2" + E + "Sample 2 done.\nAll samples done!\n",
    };
    for (int jobs : {0, 1}) {
        ::testing::internal::CaptureStdout();
        // show_progress is left at its default here, since the printed messages are what is
        // compared.
        const std::string code = "m = Const()\nc = component_with(m)\nmonte_carlo.s_matrix(c, [2e14], "
                                 "RandomVariable('v', m, values=[1, 2]), random_samples=-1, parallel_jobs=" +
                                 std::to_string(jobs) + ")\n";
        // A failed script must not leave the loop body: the capture has to be ended below before
        // the next one can begin. The traceback goes to stderr and stays out of the comparison.
        EXPECT_TRUE(run_script(code.c_str()));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected[jobs]);
    }
}

// Corners and random rows come from one engine stream, so the order of the lhs calls matters.
// lhs(2, 2) uses 6 draws for its first row and 4 for its last, and the random rows continue from
// the eleventh. A corner below 0.5 becomes the lower bound, otherwise the upper. In the stratum
// check, 0.7 * 5 truncates to stratum 3. The seed -5 wraps to 4294967291.
TEST(MonteCarlo, LatinHypercubeRowsFollowTheEngine) {
    EXPECT_TRUE(run_script(R"(
m = Const()
c = component_with(m)
for seed in (12345, 0, -5, 2**31 - 1):
    u = RandomVariable("v", m, value_range=(0, 1))
    w = RandomVariable("d", m, value_range=(0, 1))
    variables, results = monte_carlo.s_matrix(c, [2e14], u, w, show_progress=False, random_seed=seed,
                                              corner_samples=2, random_samples=5)
    mt = MT(seed)
    corners = [[0.0 if x < 0.5 else 1.0 for x in row] for row in mt.lhs(2, 2)]
    expected = corners + mt.lhs(2, 5)
    got = [list(row[:2]) for row in results]
    assert numpy.allclose(got, expected, rtol=0, atol=1e-15), (seed, got, expected)
    # One random row per stratum in each column.
    assert sorted(int(row[0] * 5) for row in got[2:]) == [0, 1, 2, 3, 4]
)"));
}

// The variables have no parent object and reach the model through "updates", keyed by reference.
// Two specifications with the same key merge into one entry. The fixed t contributes a single
// value, so k alone decides the count: two runs, each with one callback that gets the variables as
// a tuple in argument order.
TEST(MonteCarlo, ReferenceUpdatesAndCallbacks) {
    EXPECT_TRUE(run_script(R"(
m = Const()
c = component_with(m)
t = RandomVariable("t", value=3)
k = RandomVariable("k", values=[1, 2])
seen = []
def callback(component, variables):
    seen.append((component, variables))
variables, results = monte_carlo.s_matrix(
    c, [2e14], (("a", 0), {"technology_updates": [t]}), (("a", 0), {"model_updates": [k]}),
    show_progress=False, random_samples=-1, callback_fn=callback)
assert variables == [t, k] and [row[:2] for row in results] == [(3, 1), (3, 2)]
assert [s[1]["updates"] for s in m.starts] == [
    {("a", 0): {"technology_updates": {"t": 3}, "model_updates": {"k": 1}}},
    {("a", 0): {"technology_updates": {"t": 3}, "model_updates": {"k": 2}}}]
assert len(seen) == 2 and seen[0][0] is c and seen[0][1] == (t, k)
)"));
}

// Each Runner counts itself as running until its second poll, so "most" records the peak overlap.
// It survives model updates and is not reset between calls, hence the serial call comes first:
// after a peak of 3, the check for 1 could not hold. Stubborn rejects only its initial v of 0.5,
// so samples 1 and 2 succeed and just the final reset fails, as a warning.
TEST(MonteCarlo, ParallelJobsAndFailures) {
    EXPECT_TRUE(run_script(R"(
import time

class Slow(lumora.Model):
    def __init__(self, v=0, **kwargs):
        super().__init__(v=v, **kwargs)
        self.__dict__.setdefault("running", 0)
        self.__dict__.setdefault("most", 0)

    def start(self, component, frequencies, **kwargs):
        model = self
        class Runner:
            def __init__(self):
                model.running += 1
                model.most = max(model.most, model.running)
                self.polls = 0
                self.s_matrix = lumora.SMatrix(frequencies, {})
            @property
            def status(self):
                self.polls += 1
                if self.polls < 2:
                    return {"message": "running", "progress": 50}
                model.running -= 1
                return {"message": "success", "progress": 100}
        return Runner()

m = Slow()
c = component_with(m)
v = RandomVariable("v", m, values=[1, 2, 3])
monte_carlo.s_matrix(c, [2e14], v, show_progress=False, random_samples=-1, parallel_jobs=1)
assert m.most == 1
monte_carlo.s_matrix(c, [2e14], v, show_progress=False, random_samples=-1)
assert m.most == 3

# A failing callback still rebuilds the model from its saved keyword arguments.
def fail(component, variables):
    raise ValueError("stop")
try:
    monte_carlo.s_matrix(c, [2e14], v, show_progress=False, random_samples=-1, callback_fn=fail)
except ValueError as error:
    assert str(error) == "stop"
else:
    raise AssertionError("no error")
assert m.parametric_kwargs == {"v": 0}, m.parametric_kwargs

# A model whose reset fails warns with its str and saved keyword arguments.
class Stubborn(Const):
    def rebuild(self, **kwargs):
        if kwargs["v"] == 0.5:
            raise ValueError("no")
        Const.__init__(self, **kwargs)
s = Stubborn()
s.parametric_function = "rebuild"
c2 = component_with(s)
w = RandomVariable("v", s, values=[1, 2])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    monte_carlo.s_matrix(c2, [2e14], w, show_progress=False, random_samples=-1)
assert [str(x.message) for x in caught] == [
    "Model 'Stubborn' could not be reset after run. This can be caused by using positional arguments instead of "
    "keyword arguments when creating the parametric model (used kwargs: {'v': 0.5, 'd': 'a'})."]
)"));
}

// Messages are compared through args[0] because str of a KeyError adds quotes. The limit of 62
// counts varying variables: 63 fixed ones pass. Forty variables are within it, but all their
// corners would be 2**40, about 1.1e12 rows, hence the MemoryError. No model may have started by
// then. In the mixed case the negative count is dropped with a warning, which leaves no samples.
TEST(MonteCarlo, VariableErrors) {
    EXPECT_TRUE(run_script(R"(
m = Const()
c = component_with(m)
cases = [
    ((("x", "model"),), KeyError, "Const does not have a random variable 'x'."),
    ((("x", "thing"),), TypeError, "'object' string can only be 'component', 'model', or 'technology'."),
    ((("x", 3),), TypeError, "'object' must be a string or an instance of 'Technology', 'Component', or 'Model'."),
    (((1, 2),), TypeError, "In tuple '(ref_spec, updates)', 'ref_spec' must be a tuple, and 'updates' a dictionary."),
    ((((1,), {"component_updates": 3}),), TypeError, "'updates[\"component_updates\"]' be a sequence of 'RandomVariable' instances."),
    ((((1,), {"model_updates": [RandomVariable("a", value=1), 2]}),), TypeError, "'updates[\"model_updates\"][1]' is not a 'RandomVariable' instance."),
    ((5,), TypeError, "Arguments must be RandomVariable instances or tuples of length 2 or 3 with '(parameter_name, object)', '(parameter_name, object, random_variable_kwargs)', or '(ref_spec, updates)'."),
    ((("x", "model", {"values": []}),), TypeError, "'values' must be a sequence with length greater than 0."),
]
for variables, kind, message in cases:
    try:
        monte_carlo.s_matrix(c, [2e14], *variables, show_progress=False)
    except kind as error:
        assert error.args[0] == message, (error.args[0], message)
    else:
        raise AssertionError(message)
many = [RandomVariable(f"v{i}", m, value=0, stdev=1) for i in range(63)]
try:
    monte_carlo.s_matrix(c, [2e14], *many, show_progress=False)
except OverflowError as error:
    assert str(error) == "Number of random variables is above the maximum allowed: 62."
else:
    raise AssertionError("63 variables")
fixed = [RandomVariable(f"f{i}", m, value=0) for i in range(63)]
assert len(monte_carlo.s_matrix(c, [2e14], *fixed, show_progress=False)[0]) == 63
many = [RandomVariable(f"v{i}", m, value=0, stdev=1) for i in range(40)]
try:
    monte_carlo.s_matrix(c, [2e14], *many, show_progress=False, corner_samples=-1)
except MemoryError:
    pass
else:
    raise AssertionError("all corners of 40 variables")
assert m.starts == []
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    mixed = [RandomVariable("v", m, values=[1, 2]), RandomVariable("d", m, value=0, stdev=1)]
    assert monte_carlo.s_matrix(c, [2e14], *mixed, show_progress=False, random_samples=-1)[1] == []
assert [str(x.message) for x in caught] == [
    "Argument 'random_samples' ignored: negative value is only meaningful when all variables are discrete."]
)"));
}

// No variables are passed, so they come from the component's technology. It is created here
// instead of using plain, which has none and is shared between scripts. The keyword arguments are
// copied beforehand to give the final comparison an independent snapshot.
TEST(MonteCarlo, AttachedTechnologyVariables) {
    EXPECT_TRUE(run_script(R"(
t = lumora.basic_technology()
m = Const()
c = lumora.Component("T", t)
attach(c, m)
before = dict(t.parametric_kwargs)
names = [v.name for v in t.random_variables]
variables, results = monte_carlo.s_matrix(c, [2e14], show_progress=False, random_samples=2, random_seed=3)
assert [v.name for v in variables] == names and all(v.parent is t for v in variables)
assert len(results) == 2 and len(m.starts) == 2
# Every sample rebuilt the technology; the reset gave it its keyword arguments back.
assert t.parametric_kwargs == before
)"));
}
