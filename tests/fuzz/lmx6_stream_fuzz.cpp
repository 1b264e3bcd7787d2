// Fuzz driver for files of stream format versions 1 to 6: every input is opened as a file (contents, every
// load) and decoded as the byte image of a Python value (_lmx6_from_bytes). It runs the extension module in
// an embedded interpreter with the sister-package stand-in (main and options in fuzz_driver.h); the seeds
// are files of the kinds the tests build: technologies with layers, masks, extrusions, ports, media and
// connections, byte images of every tagged value, components holding every structure, path section,
// label, port and terminal kind with references, virtual connections and S matrices, and components and
// byte images holding solids of every kind, pole-residue matrices and time-domain models.
// fuzz-test-iterations: 20000

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../core/embedded/interpreter.h"
#include "design/component.h"
#include "fuzz_driver.h"
#include "storage/content_bytes.h"
#include "storage/lmx6_stream.h"

using namespace lumo;

namespace {

// Opens each input, its size field corrected first, as a stream file, compares the two ways of
// decoding points, then passes the same bytes to the Python decoder. The interpreter starts on the
// first run and stays up; Python errors are cleared between stages, since the last check reads the
// error state. The other half writes seed files by hand: small encoders make numbers and strings,
// File collects records and hands out their offsets, and image() adds header and tables. Records
// refer to offsets already handed out, so the builders work from the leaves up.
void start_interpreter() {
    // A function static is set once, so later runs only test the flag. The order matters:
    // PyRun_SimpleString needs the interpreter started before it.
    static const bool started =
        lumo::py::start_embedded_interpreter({LUMORA_PYTHON_DIR, LUMORA_STANDIN_DIR}, LUMORA_PYTHON_SITE) &&
        PyRun_SimpleString("import warnings; warnings.simplefilter('ignore')") == 0;
    if (!started) std::abort();
}

// Looked up on the first call and kept for the life of the process. Callers borrow the reference
// and must not release it. start_interpreter() has to run first, and a missing module or function
// aborts.
PyObject* decoder() {
    static PyObject* function = [] {
        PyObject* module = PyImport_ImportModule("lumora.extension");
        PyObject* result = module ? PyObject_GetAttrString(module, "_lmx6_from_bytes") : nullptr;
        if (!result) std::abort();
        return result;
    }();
    return function;
}

void run(const std::string& raw) {
    start_interpreter();
    // Mutations change the length: the size field follows it, so that most inputs get past the header.
    std::string input = raw;
    // Bytes 10 to 17 hold the file size, low byte first, as image() writes it: 300 bytes give 2C
    // 01 and six zeros. Shorter inputs stay as they are. Only the copy changes, so a saved crash
    // holds the raw bytes and its replay patches them the same way.
    if (input.size() >= 18)
        for (unsigned i = 0; i < 8; i++) input[10 + i] = char(uint64_t(input.size()) >> (8 * i));
    // Loaded with point lists decoded by shifts and, where the processor has it, by bit extraction: both
    // must give the same components and the same errors.
    struct Load {
        std::vector<std::shared_ptr<Component>> components;
        std::string message;
    };
    // Each call has its own stream and error handler over the same bytes. Errors do not stop it:
    // the one handler goes through all the loads, and its message after close() is part of the
    // result. The components kept are those of the last round, with only_explicit false.
    const auto load = [&](bool bit_extraction) {
        Load result;
        ErrorHandler error;
        Lmx6Stream stream(std::make_shared<MemorySource>(input), error);
        stream.bit_extraction = bit_extraction;
        if (!bit_extraction) lumo::fuzz::count_surface(error.ok() ? "file" : "refused header");
        for (bool only_explicit : {true, false}) {
            for (const std::string& name : stream.components_by_name(only_explicit, error))
                stream.load_component(name, error);
            for (const auto& [name, version] : stream.technologies_by_name(only_explicit, error))
                stream.load_technology(name, version, error);
            result.components = stream.load_components(only_explicit, error);
            if (!bit_extraction && !result.components.empty()) lumo::fuzz::count_surface("components");
            for (const auto& technology : stream.load_technologies(only_explicit, error))
                lumo::fuzz::check(technology != nullptr, "loaded technologies are objects");
        }
        lumo::fuzz::check(stream.nesting() == 0, "every nesting level is left");
        stream.close(error);
        // A Python error left by the loads would otherwise still be set at the check of the
        // decoder's result, where it would look like a value returned together with an error.
        PyErr_Clear();
        result.message = error.message;
        return result;
    };
    const Load shifted = load(false);
    if (lmx6_bit_extraction_available()) {
        const Load extracted = load(true);
        lumo::fuzz::check(extracted.message == shifted.message, "both point decodings report the same errors");
        lumo::fuzz::check(extracted.components.size() == shifted.components.size(),
                          "both point decodings load the same components");
        // Content equality. A component holding NaNs is not equal to another load of itself (comparing it
        // with itself proves nothing: the same object is equal at once): when a second load by shifts is
        // not equal to the first either, their content bytes (NaNs bit for bit) are compared instead, and
        // a difference counts when the two loads by shifts give the same bytes.
        std::unique_ptr<Load> again;
        // A failed conversion gives its message in place of the bytes, so two components that fail
        // alike compare equal.
        const auto content = [](const std::shared_ptr<Component>& component) {
            std::string bytes;
            ErrorHandler error;
            if (!to_lmx_bytes(component, bytes, error)) bytes = "error: " + error.message;
            PyErr_Clear();
            return bytes;
        };
        for (std::size_t i = 0; i < shifted.components.size() && i < extracted.components.size(); i++) {
            const Component *a = shifted.components[i].get(), *b = extracted.components[i].get();
            // Two null entries count as equal; one null against an object goes on to the check
            // below and aborts.
            if (a && b ? *a == *b : a == b) continue;
            lumo::fuzz::check(a && b, "both point decodings load the same components");
            if (!again) again = std::make_unique<Load>(load(false));
            const Component* c = i < again->components.size() ? again->components[i].get() : nullptr;
            // Here two loads by shifts agree while bit extraction differs, so the difference comes
            // from the decoding and no NaN explains it.
            lumo::fuzz::check(!(a && c && *a == *c), "both point decodings load the same components");
            if (!c) continue;
            const std::string first = content(shifted.components[i]);
            if (first == content(again->components[i]))
                lumo::fuzz::check(first == content(extracted.components[i]),
                                  "both point decodings load the same components");
        }
    }
    PyObject* bytes = PyBytes_FromStringAndSize(input.data(), Py_ssize_t(input.size()));
    PyObject* value = bytes ? PyObject_CallOneArg(decoder(), bytes) : nullptr;
    // Exactly one of the two must be there. This also holds when the bytes object could not be
    // made, since Python then sets an error and value is null.
    lumo::fuzz::check((value != nullptr) != (PyErr_Occurred() != nullptr), "a value or a Python error");
    lumo::fuzz::count_surface(value ? "value" : "refused value");
    Py_XDECREF(value);
    Py_XDECREF(bytes);
    PyErr_Clear();
}

// ---- seeds ----

std::string group(uint64_t code) {
    // Seven bits to a byte, lowest first, with the high bit set while more follow: 300 becomes AC
    // 02. The loop tests at its end, so 0 still gives one byte.
    std::string out;
    do {
        uint8_t byte = code & 0x7F;
        code >>= 7;
        if (code) byte |= 0x80;
        out.push_back(char(byte));
    } while (code);
    return out;
}
// Doubling leaves bit 0 clear: 5 is stored as 0A, 100 as C8 01.
std::string u(uint64_t value) { return group(2 * value); }
// The sign goes into bit 0, the magnitude above it: -3 becomes 7 and 5 becomes 10.
std::string sv(int64_t value) { return group(value < 0 ? 2 * uint64_t(-value) + 1 : 2 * uint64_t(value)); }
std::string str(const std::string& text) { return u(text.size()) + text; }
std::string byte(uint8_t value) { return std::string(1, char(value)); }
std::string f64(double value) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &value, 8);
    return out;
}

// A file under construction: records are appended to body, and their places are counted from the
// start of the finished file. The version is fixed at the start because it decides which fields
// the records carry.
struct File {
    uint16_t version;
    std::string body;
    // These two numbers take four bytes, C8 01 and E8 07, so the first record lands at offset 30.
    explicit File(uint16_t v) : version(v), body(u(100) + u(500)) {}
    // One byte in version 1, two in versions 2 to 5 and longer from 6, so the same record has
    // another offset in another version; offsets must come from add().
    std::string props() const {
        return (version >= 2 ? str("") : "") + str("") +
               (version >= 6 ? u(1) + str("k") + u(2) + byte(1) + sv(-3) + byte(4) + u(1) + byte(3) + str("x") : "");
    }
    // Returns the place of the type byte, taken before the append; 26 is the length of the header
    // image() writes. Other records store this offset, so what they refer to has to be added
    // first.
    uint64_t add(uint8_t type, const std::string& record) {
        const uint64_t offset = 26 + body.size();
        body += byte(type) + record;
        return offset;
    }
    uint64_t medium() {
        const std::string json = "{\"permittivity\": 2.0, \"type\": \"Medium\"}";
        // CBOR before version 4: {"type": "Medium"}.
        const std::string cbor = "\xA1\x64type\x66Medium";
        // In the CBOR bytes A1 opens a map of one pair, and 64 and 66 start texts of four and six
        // bytes. Both forms go in behind a length.
        return add(2, version >= 4 ? str(json) : str(cbor));
    }
    std::string media(uint64_t optical, uint64_t electrical) const {
        return version >= 3 ? byte(3) + u(optical) + u(electrical) : u(optical);
    }
    // Joins header, body and tables. The header is 8 + 1 + 1 + 8 + 8 = 26 bytes, the figure add()
    // counts from, so a change to its size has to be made in both places.
    std::string image(uint64_t technology, const std::string& name,
                      const std::vector<uint64_t>& components = {26}) const {
        std::string tables = u(components.size());
        for (uint64_t component : components) tables += u(component) + byte(1) + str("C");
        tables += u(1) + u(technology) + byte(1) + str(name) + str("1") + props();
        const uint64_t trailer = 26 + body.size();
        std::string data = std::string("KADOLMX\0", 8) + byte(uint8_t(version)) + byte(0);
        // First the total size, which run() rewrites, then the place where the tables start. In an
        // intact file the size is already right, so run() leaves the seeds unchanged.
        for (uint64_t value : {trailer + tables.size(), trailer})
            for (unsigned i = 0; i < 8; i++) data += byte(uint8_t(value >> (8 * i)));
        return data + body + tables;
    }
};

std::string mask_layer(uint32_t layer) { return byte(1) + byte(1) + sv(-2) + u(layer) + u(0); }

// A technology with every part, its keyword arguments holding `value` under "" (a byte image).
std::string technology_file(uint16_t version, const std::string& value) {
    File f(version);
    const uint64_t optical = f.medium(), electrical = f.medium();
    const uint64_t layer = f.add(4, byte(0) + u(1) + u(0) + str("core") + "\xff\x00\x00\x80" + byte(2) + f.props());
    // A lone byte 1 where layer has 0 and its fields: an entry without content, listed as "gone"
    // below.
    const uint64_t absent = f.add(4, byte(1));
    const uint64_t mask = f.add(6, byte(3) + byte(0) + sv(5) + sv(1) + sv(-1) + byte(2) + u(2) + mask_layer(1) +
                                       mask_layer(2) + u(1) + mask_layer(3) + f.props());
    const uint64_t extrusion =
        f.add(5, byte(3) + f.media(optical, electrical) + sv(0) + sv(220) + f64(80.0) + sv(110) + u(mask) + f.props());
    const uint64_t path = f.add(17, u(2) + sv(1) + sv(1) + sv(2) + sv(0) + u(1) + sv(-4) + sv(4));
    std::string port = byte(7) + str("strip") + sv(500) + sv(-100) + sv(200) + sv(1000) + u(2) + u(1) + byte(1) +
                       f64(2.4) + u(2);
    for (const char* name : {"a", "b"}) port += (version >= 3 ? str(name) : "") + sv(500) + sv(0) + u(2) + u(0);
    const uint64_t port_spec = f.add(7, port + u(path) + f.props());
    const uint64_t model = f.add(1, byte(0) + str("Unregistered") + str("{}") + byte(0) + byte(0) + byte(0) + f.props());
    (void)model;
    std::string record = str("T") + str("1") + u(2) + str("core") + u(layer) + str("gone") + u(absent) + u(1) +
                         u(extrusion) + u(1) + str("strip") + u(port_spec);
    // A list that exists from version 3: the count 2, then four numbers for each entry. The other
    // builders write the count 0.
    if (version >= 3) record += u(2) + u(1) + u(0) + u(1) + u(0) + u(2) + u(0) + u(1) + u(5);
    // value is spliced in after the empty key, so it has to be one complete tagged value;
    // otherwise the fields after it would be read out of step.
    record += f.media(optical, electrical) + byte(5) + str("make") + byte(7) + u(1) + byte(5) + str("") + value +
              byte(0) + f.props();
    const uint64_t technology = f.add(3, record);
    return f.image(technology, "T");
}

std::string interpolator(uint16_t version, unsigned kind) {
    // Kind 4 wraps a kind 1 and so recurses once. Kind 3 gives 500 + 300 * t with its derivative
    // 300, thus 500 at t = 0 and 800 at t = 1, and has one more number from version 5.
    switch (kind) {
        case 0: return byte(0) + f64(500.0);
        case 1: return byte(1) + f64(500.0) + f64(800.0);
        case 2: return byte(2) + f64(800.0) + f64(500.0);
        case 3:
            return byte(3) + u(1) + str("t") + u(2) + str("w") + str("500 + 300 * t") + f64(0) + str("dw") + str("300") +
                   f64(0) + f64(1.0) + (version >= 5 ? f64(0.0) : "");
        default: return byte(4) + interpolator(version, 1) + f64(0.25) + f64(0.75);
    }
}

// A path with a section of every kind, each with other width and offset profiles.
std::string path_record(const File& f) {
    const uint16_t version = f.version;
    const std::string bodies[] = {
        u(3) + sv(0) + sv(0) + sv(1000) + sv(0) + sv(0) + sv(1000) + f64(-1.0) + byte(1),
        f64(0) + f64(0) + f64(1000) + f64(1000) + f64(0) + f64(-1000) + f64(90) + f64(180) + f64(0),
        f64(0) + f64(0) + f64(0) + f64(0) + f64(2000.0) + f64(0) + f64(90) + f64(0.5),
        u(3) + sv(0) + sv(0) + sv(500) + sv(500) + sv(500) + sv(0),
        u(1) + str("t") + u(4) + str("x") + str("1000 * t") + f64(0) + str("y") + str("0") + f64(0) + str("dx") +
            str("1000") + f64(0) + str("dy") + str("0") + f64(0) + f64(0) + f64(0) + f64(0) + f64(1) + byte(1),
    };
    std::string out = byte(3) + byte(0x0F) + sv(0) + sv(0) + sv(500) + sv(0) + f64(0.5) + f64(0.5) + u(5);
    // Each section has two profiles, of kinds kind and 4 - kind: section 0 gets 0 and 4, section 1
    // gets 1 and 3. Each interpolator kind thus appears once in either place. The five sections
    // match the u(5) above.
    for (unsigned kind = 0; kind < 5; kind++)
        out += byte(uint8_t(kind)) + (version >= 6 ? u(4) + u(100) : "") + interpolator(version, kind) +
               interpolator(version, 4 - kind) + bodies[kind];
    return out + f.props();
}

// A component with every kind of content, and a reference to it with virtual connections, in a top component.
std::string component_file(uint16_t version) {
    File f(version);
    const uint64_t optical = f.medium();
    std::string technology_record = str("T") + str("1") + u(0) + u(0) + u(0);
    if (version >= 3) technology_record += u(0);
    const uint64_t technology = f.add(3, technology_record + f.media(optical, optical) + std::string(3, '\0') +
                                             f.props());
    const uint64_t spec = f.add(7, byte(0) + str("") + sv(500) + sv(0) + sv(0) + u(1) + byte(0) + f64(0) + u(0) +
                                       f.props());
    const uint64_t rectangle = f.add(8, byte(0) + byte(1) + sv(10) + sv(-5) + sv(-6) + sv(4) + f64(90) + f.props());
    const uint64_t circle = f.add(8, byte(1) + byte(15) + sv(500) + sv(400) + sv(100) + sv(100) + sv(0) + sv(0) +
                                         f64(90) + f64(30) + f64(10) + u(8) + f.props());
    const uint64_t polygon = f.add(8, byte(2) + byte(0) + u(3) + sv(0) + sv(0) + sv(1000) + sv(0) + sv(0) + sv(1000) +
                                          u(1) + u(3) + sv(100) + sv(100) + sv(100) + sv(0) + sv(0) + sv(100) + f.props());
    const uint64_t absent = f.add(8, byte(2) + byte(1));
    const uint64_t path = f.add(8, path_record(f));
    const uint64_t label = f.add(12, byte(15) + str("A") + sv(0) + sv(-1) + f64(45) + f64(2) + byte(5) + f.props());
    const uint64_t port = f.add(10, byte(7) + sv(100) + sv(200) + f64(90) + sv(5000) + u(spec) + f.props());
    const uint64_t gaussian = f.add(11, byte(0) + sv(7) + sv(0) + sv(-7) + f64(0) + f64(3) + f64(4) + byte(0) +
                                            f64(2) + f64(0) + f64(0) + f64(1e-3) + f.props());
    const uint64_t fiber = f.add(11, byte(0) + sv(0) + sv(0) + sv(0) + f64(0) + f64(0) + f64(1) + byte(1) + sv(1000) +
                                         sv(1000) + sv(-500) + sv(500) + f64(1.5) + u(2) + u(1) + byte(1) + u(1) +
                                         u(rectangle) + u(optical) + f.props());
    const uint64_t terminal = f.add(18, byte(9) + u(2) + u(0) + u(circle) + f.props());
    const uint64_t model = f.add(1, byte(1));
    // Two frequencies, so the element from a to b has two number pairs, (1, 0) and (0, 1). P is
    // marked 1 and followed by a port offset; G is marked 0 and has none.
    const uint64_t matrix = f.add(15, u(2) + f64(1e14) + f64(2e14) + u(1) + str("a") + str("b") + f64(1) + f64(0) +
                                          f64(0) + f64(1) + u(1) + str("P") + byte(1) + u(port) + u(1) + str("G") +
                                          byte(0) + f.props());
    const std::string nones = std::string(3, '\0');
    std::string contents = str("D") + u(technology) + u(1) + str("P") + u(port) + u(2) + str("G") + u(gaussian) +
                           str("F") + u(fiber) + u(1) + str("T") + u(terminal) + u(7) + u(1) + str("M") + u(model) +
                           str("M") + (version >= 3 ? str("") : "");
    // Layer (1, 0) comes twice, first with four structures and then with the path, so the reader
    // meets a key it already has.
    contents += u(2) + u(1) + u(0) + u(4) + u(rectangle) + u(circle) + u(polygon) + u(absent) + u(1) + u(0) + u(1) +
                u(path);
    contents += u(1) + u(2) + u(0) + u(1) + u(label) + u(0);
    // Keyword arguments hold the S matrix as a stored object.
    contents += byte(0) + byte(7) + u(1) + byte(5) + str("s") + byte(10) + byte(15) + u(matrix) + byte(0) + f.props();
    const uint64_t child = f.add(13, contents);
    const std::string kwargs = byte(7) + u(1) + byte(5) + str("w") + byte(3) + f64(1.0) + byte(0) + byte(0) + byte(0);
    // The leading byte 15 goes with the optional fields 90, 2, the 2 by 3 repetition and its steps
    // of 500, which second, with 0, leaves out.
    const uint64_t first = f.add(14, byte(15) + u(child) + sv(100) + sv(-100) + f64(90) + f64(2) + u(2) + u(3) +
                                         sv(500) + sv(500) + byte(2) + str("P") + u(0) + str("P") + u(5) + byte(0) +
                                         kwargs + f.props());
    // The virtual connection names the first reference by its offset, so first must be in the file
    // already.
    const uint64_t second = f.add(14, byte(0) + u(child) + sv(0) + sv(0) + byte(1) + u(first) + str("P") + u(0) +
                                          str("P") + u(1) + byte(0) + std::string(4, '\0') + f.props());
    const uint64_t top = f.add(13, str("C") + u(technology) + u(0) + u(0) + u(0) + u(0) + u(0) + str("") +
                                       (version >= 3 ? str("") : "") + u(0) + u(0) + u(3) + u(first) + u(second) +
                                       u(first) + nones + f.props());
    return f.image(technology, "T", {top, child});
}

// Solids of every kind (a constructive solid of the other two), a pole-residue matrix with delays (from
// version 6) and ports, and a time-domain model over it: held by the keyword arguments of component "C" and,
// under "", by those of the technology (a byte image).
std::string solids_file(uint16_t version) {
    File f(version);
    const uint64_t optical = f.medium();
    const uint64_t face = f.add(8, byte(0) + byte(0) + sv(0) + sv(0) + sv(200) + sv(100) + f.props());
    std::string mesh = byte(0) + u(optical) + byte(0) + u(4) + sv(0) + sv(0) + sv(0) + sv(100) + sv(0) + sv(0) +
                       sv(-100) + sv(100) + sv(0) + sv(0) + sv(-100) + sv(100) + u(4);
    // Triangles (0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3); steps to smaller indices wrapped to 64 bits.
    const uint64_t steps[4][3] = {{0, 2, 1}, {0, ~uint64_t(0), 2}, {0, 2, ~uint64_t(0)}, {1, ~uint64_t(0), 1}};
    // Each corner is a step from the same corner of the triangle before, starting at 0: (0, 2, 1)
    // plus (0, -1, 2) gives (0, 1, 3). The ~0 entries are -1 in 64 bits.
    for (const auto& step : steps)
        for (uint64_t d : step) mesh += u(d);
    const uint64_t polyhedron = f.add(9, mesh + f.props());
    const uint64_t extruded = f.add(9, byte(1) + u(optical) + byte(1) + u(face) + sv(-50) + sv(150) + sv(10) + sv(-5) +
                                           byte(2) + f.props());
    const uint64_t solid = f.add(9, byte(2) + u(optical) + byte(0) + u(2) + u(polyhedron) + u(polyhedron) + u(1) +
                                        u(extruded) + byte(2) + f.props());
    const uint64_t spec = f.add(7, byte(0) + str("") + sv(500) + sv(0) + sv(0) + u(1) + byte(0) + f64(0) + u(0) +
                                       f.props());
    const uint64_t port = f.add(10, byte(0) + sv(0) + sv(0) + f64(0) + u(spec) + f.props());
    // Two poles as a conjugate pair, -1e10 + 3e10i and -1e10 - 3e10i. Each element below therefore
    // has two residues, conjugate as well, before its last pair (0.1, 0).
    std::string matrix = u(2) + f64(-1e10) + f64(3e10) + f64(-1e10) + f64(-3e10) + u(2);
    for (const char* key : {"ab", "ba"}) {
        matrix += str(std::string(1, key[0])) + str(std::string(1, key[1]));
        for (double value : {1e10, -2e9, 1e10, 2e9, 0.1, 0.0}) matrix += f64(value);
    }
    if (version >= 6) matrix += u(1) + str("a") + str("b") + f64(2.5e-12);
    matrix += u(2) + str("a") + byte(1) + u(port) + str("b") + byte(0) + u(0) + f64(1e12) + f.props();
    const uint64_t pole_residue = f.add(16, matrix);
    const uint64_t model = f.add(19, u(pole_residue) + f64(1e-12) + f.props());
    std::string held = byte(7) + u(5);
    const std::pair<uint8_t, uint64_t> objects[] = {
        {9, polyhedron}, {9, extruded}, {9, solid}, {16, pole_residue}, {19, model}};
    // The offsets are distinct, so they serve as unique keys. The type byte must be the one the
    // record was added with: 9, 16 or 19. The count u(5) above has to match the list.
    for (const auto& [type, offset] : objects)
        held += byte(5) + str(std::to_string(offset)) + byte(10) + byte(type) + u(offset);
    std::string technology = str("T") + str("1") + u(0) + u(0) + u(0);
    if (version >= 3) technology += u(0);
    const uint64_t tech = f.add(3, technology + f.media(optical, optical) + byte(0) + byte(7) + u(1) + byte(5) +
                                       str("") + held + byte(0) + f.props());
    const uint64_t component = f.add(13, str("C") + u(tech) + u(0) + u(0) + u(0) + u(0) + u(0) + str("") +
                                             (version >= 3 ? str("") : "") + u(0) + u(0) + u(0) + byte(0) + held +
                                             byte(0) + f.props());
    return f.image(tech, "T", {component});
}

std::vector<std::string> seeds() {
    // Each tag from 0 to 14 is the outer value of one entry, except 9, which sits inside the
    // dictionary of tag 7.
    const std::string values[] = {
        byte(0),
        byte(1) + byte(5),
        byte(2) + sv(-1),
        byte(3) + f64(0.5),
        byte(4) + f64(1.0) + f64(-2.0),
        byte(5) + str("abc"),
        byte(6) + str(std::string("\0\xff", 2)),
        byte(7) + u(2) + byte(5) + str("a") + byte(2) + sv(1) + byte(2) + sv(2) + byte(9) + u(1) + byte(0),
        byte(8) + u(2) + byte(0) + byte(8) + u(0),
        byte(10) + byte(4) + u(0),
        byte(11) + str("{\"permittivity\": 3.0, \"type\": \"Medium\"}"),
        byte(12) + byte(1) + byte(5) + str("w") + byte(8) + u(2) + byte(3) + f64(0.5) + byte(3) + f64(0.1) + byte(3) +
            f64(0.5),
        byte(13) + u(1) + str("x") + u(1) + str("y") + str("2 * x") + f64(0.0),
        byte(14) + u(2) + byte(5) + str("a+") + byte(2) + sv(34),
    };
    std::vector<std::string> result;
    // 14 technologies in version 6, then 5 older ones, 4 component files and 2 with solids make 25
    // seeds. The versions lie on both sides of the steps at which the builders change their
    // fields.
    for (const std::string& value : values) result.push_back(technology_file(6, value));
    for (uint16_t version : {1, 2, 3, 4, 5}) result.push_back(technology_file(version, byte(0)));
    for (uint16_t version : {2, 4, 5, 6}) result.push_back(component_file(version));
    for (uint16_t version : {5, 6}) result.push_back(solids_file(version));
    return result;
}

}  // namespace

LUMORA_FUZZ_DRIVER("lmx6_stream_fuzz", seeds, run)
