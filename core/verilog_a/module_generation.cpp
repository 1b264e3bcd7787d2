/*
 * Turns a port list and an emitter callback into the text of one Verilog-A module, and writes such
 * text to disk. A declare step reserves terminal names and forms the input waves, the emitter
 * turns these into outputs, and a drive step imposes them on the terminals; the three share one
 * builder and one layout and run in that order. The packed optical convention first tries a loop
 * over carrier channels and starts again with an empty builder when that form does not apply.
 * validate_verilog_a_options is a separate step that also fills in defaults.
 */
#include "verilog_a/module_generation.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "base/replacing_file.h"

namespace lumo {

namespace {

// The outer guard skips the block when EFIELD is already defined, so several modules with this
// preamble can be included together. Defining EFIELD_ABSTOL beforehand replaces the default
// tolerance of 1e-6.
const std::vector<std::string> optical_discipline_lines = {
    "`ifndef EFIELD",  "`define EFIELD",        "nature Efield",        "    units = \"V/m\";",
    "    access = E;", "    sigtype = \"optical\";", "`ifdef EFIELD_ABSTOL", "    abstol = `EFIELD_ABSTOL;",
    "`else",           "    abstol = 1e-6;",    "`endif",               "endnature",
    "",                "discipline optical",    "    potential Efield;", "enddiscipline",
    "`endif",
};

// A frequency in hertz as an expression: the speed of light in m/s over the module parameter
// `wavelength` in metres. The text has no parentheses of its own, so add them when it becomes part
// of a larger expression.
const char* const CARRIER_WAVELENGTH = "299792458.0/wavelength";

// Header comments for the channel form; they must agree with the indices the channel declare and
// drive functions write. With N=4, carrier 1 and mode 1, q is 3, so the incident pair sits at 6
// and 7 and the outgoing pair at 22 and 23 of 32 entries.
const std::vector<std::string> GF_NOTES = {
    "GF transient carrier channels: Spectre $cds_get_ch_freq_size()",
    "GF transient frequencies: Spectre $cds_get_ch_freq()",
    "GF packed entries per physical optical port: 8*channels",
    "GF channel order: carrier-major incident TE/TM real/imag, then carrier-major outgoing TE/TM real/imag",
    "GF indices: q=2*carrier+mode; a_re=2*q, a_im=2*q+1, b_re=2*(q+2*N), b_im=2*(q+2*N)+1",
};

// A single statement without its semicolon, which the module writer adds. It relies on
// `check_channel` and both fitted_frequency localparams being declared. A frequency exactly on a
// limit passes, and one outside only prints a message.
const char* const TRANSIENT_CHANNEL_CHECK =
    "if (analysis(\"tran\")) for (check_channel=0; check_channel<channels; check_channel=check_channel+1) if "
    "(ch_freq[check_channel] < fitted_frequency_min || ch_freq[check_channel] > fitted_frequency_max) "
    "$strobe(\"ERROR: Lumora %m channel %0d frequency %e Hz is outside fitted range [%e, %e] Hz.\", check_channel, "
    "ch_freq[check_channel], fitted_frequency_min, fitted_frequency_max)";

// The counterpart of the channel check for every analysis other than transient, where the one
// carrier frequency follows from `wavelength` and not from `ch_freq`.
std::string frequency_check() {
    const std::string w = CARRIER_WAVELENGTH;
    return "if (!analysis(\"tran\") && ((" + w + ") < fitted_frequency_min || (" + w +
           ") > fitted_frequency_max)) $strobe(\"ERROR: Lumora %m frequency %e Hz is outside fitted range [%e, %e] "
           "Hz.\", " +
           w + ", fitted_frequency_min, fitted_frequency_max)";
}

bool all_digits(const std::string& text) {
    // An empty text is not a number, so a key that ends in a bare "#" or "@" is not taken to carry
    // an index or a mode.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

double reference_impedance(const VerilogAPort& port, double z0) { return port.has_impedance ? port.impedance : z0; }

std::string incident_wave(const std::string& node, double impedance, ErrorHandler& error) {
    return "(V(" + node + ", gnd) + (" + format_real(impedance, error) + ")*I(" + node + ", gnd))/(" +
           format_real(2 * std::sqrt(impedance), error) + ")";
}

// Imposes the outgoing wave b as I = (V - 2*sqrt(Z)*b)/Z, a source of 2*sqrt(Z)*b behind the
// resistance Z. With b=0 the terminal is a plain resistor Z, so nothing is reflected. The
// impedance must equal the one given to `incident_wave`, or the two waves no longer separate.
std::string drive_node(const std::string& node, double impedance, const std::string& wave, ErrorHandler& error) {
    return "I(" + node + ", gnd) <+ (V(" + node + ", gnd) - 2.0*(" + format_real(std::sqrt(impedance), error) +
           ")*(" + wave + "))/(" + format_real(impedance, error) + ")";
}

// The identifier of a physical optical port, added to `used`; false with the error reported.
bool check_physical_optical_port(const std::string& name, const std::vector<VerilogAMode>& modes,
                                 std::set<std::string>& used, std::string& identifier, ErrorHandler& error) {
    bool consecutive = modes.size() <= 2;
    // Expects sorted modes. {0} and {0, 1} pass; {1} fails because the first mode is not 0, and a
    // duplicate such as {0, 0} fails at the second place.
    for (std::size_t i = 0; consecutive && i < modes.size(); i++) consecutive = modes[i] == VerilogAMode(i);
    if (!consecutive) {
        error.set_error("GF optical port " + quote_text(name) +
                        " must contain consecutive modes starting at 0, with at most TE and TM.");
        return false;
    }
    identifier = sanitize_identifier(name);
    // Different names can become one identifier: "a-b" and "a.b" both give "a_b".
    if (!used.insert(identifier).second) {
        error.set_error("Physical port names collide after Verilog-A sanitization.");
        return false;
    }
    return true;
}

// The value of `values` whose name is `text`; false when none is.
template <class Value>
bool named_value(const std::string& text, std::initializer_list<Value> values, const char* (*name)(Value),
                 Value& value) {
    // Compares with the same name functions that write the module header, so what is printed can
    // be read back. The match is exact in case, and `value` keeps its old content when nothing
    // matches.
    for (const Value candidate : values)
        if (text == name(candidate)) {
            value = candidate;
            return true;
        }
    return false;
}

// Tells the drive functions whether the outgoing TM entries already get a contribution or must be
// set to zero.
bool has_tm(const PhysicalOpticalPort& port) {
    return std::find(port.modes.begin(), port.modes.end(), VerilogAMode::Tm) != port.modes.end();
}

}  // namespace

const char* verilog_a_backend_name(VerilogABackend backend) {
    switch (backend) {
        case VerilogABackend::Openvaf: return "openvaf";
        case VerilogABackend::Spectre: return "spectre";
    }
    return "";
}

const char* verilog_a_port_convention_name(VerilogAPortConvention convention) {
    switch (convention) {
        case VerilogAPortConvention::TravellingWave: return "travelling_wave";
        case VerilogAPortConvention::PackedOptical: return "gf_45spclo_npe";
    }
    return "";
}

bool verilog_a_backend_from_name(const std::string& name, VerilogABackend& backend, ErrorHandler& error) {
    if (named_value(name, {VerilogABackend::Openvaf, VerilogABackend::Spectre}, verilog_a_backend_name, backend))
        return true;
    error.set_error("backend must be one of ('openvaf', 'spectre').");
    return false;
}

bool verilog_a_port_convention_from_name(const std::string& name, VerilogAPortConvention& convention,
                                         ErrorHandler& error) {
    if (named_value(name, {VerilogAPortConvention::TravellingWave, VerilogAPortConvention::PackedOptical},
                    verilog_a_port_convention_name, convention))
        return true;
    error.set_error("port_convention must be one of ('travelling_wave', 'gf_45spclo_npe').");
    return false;
}

// Checks the options and completes them in place: `field_impedance` and `module_name` get their
// defaults here. After a failure the options may be partly completed.
bool validate_verilog_a_options(VerilogAOptions& options, ErrorHandler& error) {
    const bool gf = options.port_convention == VerilogAPortConvention::PackedOptical;
    if (gf && options.backend == VerilogABackend::Openvaf) {
        error.set_error("port_convention='gf_45spclo_npe' is not supported with backend='openvaf'.");
        return false;
    }
    // The finite test turns away NaN and infinity, which matters because the square root of z0 and
    // divisions by it end up as numbers in the module text.
    if (!std::isfinite(options.z0) || !(options.z0 > 0)) {
        error.set_error("z0 must be a finite positive scalar.");
        return false;
    }
    if (!gf && options.field_impedance) {
        error.set_error("field_impedance is only valid with gf_45spclo_npe.");
        return false;
    }
    if (gf) {
        const double value = options.field_impedance.value_or(1.0);
        if (!std::isfinite(value) || !(value > 0)) {
            error.set_error("field_impedance must be a finite positive scalar.");
            return false;
        }
        // Storing the default 1.0 makes the chosen value show up in the module's header comments,
        // which list the field impedance only when it is set.
        options.field_impedance = value;
    }
    std::string suffix = options.suffix;
    // Lower-cases a copy, so ".VA" is accepted and `options.suffix` stays as given.
    for (char& c : suffix)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (suffix != ".va") {
        error.set_error("Verilog-A output path must use the '.va' extension.");
        return false;
    }
    // A name derived from the file stem is sanitized without complaint, for example "my-mod" to
    // "my_mod". An explicit name must already equal its sanitized form: "2x" would become "m_2x"
    // and is rejected, so the caller never gets a module under another name than the one
    // requested.
    const std::string candidate = sanitize_identifier(options.module_name.value_or(options.stem));
    if (!options.module_name) {
        options.module_name = candidate;
    } else if (candidate != *options.module_name) {
        error.set_error("module_name must be a valid Verilog-A identifier.");
        return false;
    }
    return true;
}

// Keeps the key as identifier when it spells out the port's own name and mode, and otherwise
// builds one from name and mode. With name "in" and mode 1, the key "in@1#3" gives "in_1_3", while
// the key "x" gives "in_1". Declare and drive functions both call this, so the result must depend
// on the port alone.
std::string port_identifier(const VerilogAPort& port) {
    std::string s = port.key;
    // The "#" index is cut only from the working copy used for the comparison; the identifier
    // returned below still includes it.
    if (const std::size_t hash = s.find('#'); hash != std::string::npos && all_digits(s.substr(hash + 1)))
        s.resize(hash);
    if (const std::size_t at = s.find('@'); at != std::string::npos) {
        const std::string digits = s.substr(at + 1);
        int64_t mode = 0;
        if (all_digits(digits) && s.substr(0, at) == port.name) {
            const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), mode);
            // Digits too large for 64 bits make from_chars fail, which leads to the name and mode
            // form below instead of a wrong match.
            if (failure == std::errc() && end == digits.data() + digits.size() && mode == int64_t(port.mode))
                return sanitize_identifier(port.key);
        }
    }
    return sanitize_identifier(port.name + "@" + std::to_string(int64_t(port.mode)));
}

// The travelling-wave convention.

bool declare_travelling_wave_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder, double z0,
                                   VerilogAPortLayout& layout, ErrorHandler& error) {
    std::set<std::string> used;
    std::vector<std::string> nodes;
    for (const VerilogAPort& port : ports) {
        const std::string id = port_identifier(port);
        // An optical port needs two electrical nodes, one each for the real and imaginary part of
        // its envelope.
        const std::vector<std::string> port_nodes =
            port.is_optical ? std::vector<std::string>{id + "_re", id + "_im"} : std::vector<std::string>{id};
        // Both nodes are checked before either is added, so a port is never compared with itself.
        for (const std::string& n : port_nodes)
            if (used.count(n)) {
                error.set_error("Time-stepper keys collide after Verilog-A sanitization.");
                return false;
            }
        const double impedance = reference_impedance(port, z0);
        std::vector<std::string> waves;
        for (const std::string& n : port_nodes) {
            used.insert(n);
            // Reserving the terminals before the emitter runs keeps `unique` from handing out the
            // same names to its internal variables.
            builder.reserve(n);
            nodes.push_back(n);
            waves.push_back(incident_wave(n, impedance, error));
        }
        const VerilogASignal wave{waves[0], port.is_optical ? waves[1] : std::string()};
        // The emitter works on the conjugate of the terminal wave, and the drive function
        // conjugates its outputs back. Both conjugations must stay together; dropping one flips
        // the sign of the imaginary parts. Real electrical waves are unaffected.
        layout.inputs.push_back(conjugate_signal(wave));
    }
    // The common reference of all terminal voltages and currents, placed last in the terminal
    // list.
    nodes.push_back("gnd");
    builder.reserve("gnd");
    layout.ports = nodes;
    layout.port_declarations = {"inout " + join_strings(nodes, ", "), "electrical " + join_strings(nodes, ", ")};
    // `format_real` reports a bad number but still returns a text, so the errors from the loop are
    // collected and looked at once here.
    return error.ok();
}

bool drive_travelling_wave_outputs(const std::vector<VerilogASignal>& outputs, VerilogABuilder& builder,
                                   const std::vector<VerilogAPort>& ports, double z0, ErrorHandler& error) {
    // Outputs are matched to ports by index; the caller has already compared the two sizes.
    for (std::size_t i = 0; i < ports.size(); i++) {
        const VerilogAPort& port = ports[i];
        const VerilogASignal b = conjugate_signal(outputs[i]);
        const std::string id = port_identifier(port);
        // The same choice as in the declare step, so the incident and outgoing wave share one
        // reference impedance.
        const double impedance = reference_impedance(port, z0);
        builder.equation(drive_node(port.is_optical ? id + "_re" : id, impedance, b.real, error));
        if (port.is_optical) {
            if (!b.is_complex()) {
                error.set_error("Optical output " + quote_text(port.key) + " must be complex.");
                return false;
            }
            builder.equation(drive_node(id + "_im", impedance, b.imag, error));
        } else if (b.is_complex()) {
            error.set_error("Electrical output " + quote_text(port.key) + " must be real.");
            return false;
        }
    }
    return error.ok();
}

// The packed optical convention.

std::vector<PhysicalOpticalPort> group_physical_optical_ports(const std::vector<VerilogAPort>& ports) {
    // A plain vector with a linear search keeps the order in which the ports first appear, which
    // becomes the terminal order of the module.
    std::vector<PhysicalOpticalPort> physical;
    for (const VerilogAPort& port : ports) {
        if (!port.is_optical) continue;
        auto found = std::find_if(physical.begin(), physical.end(),
                                  [&](const PhysicalOpticalPort& p) { return p.name == port.name; });
        if (found == physical.end()) found = physical.insert(physical.end(), PhysicalOpticalPort{port.name, {}});
        found->modes.push_back(port.mode);
    }
    // Sorting lets the later check compare each mode with its index. Duplicates are kept, so that
    // check can reject them.
    for (PhysicalOpticalPort& p : physical) std::sort(p.modes.begin(), p.modes.end());
    return physical;
}

// Declares the form with one loop pass per carrier channel. A single electrical port makes it
// NotApplicable before anything is changed, which is not an error: the caller then uses the
// single-carrier form.
VerilogAChannelForm declare_gf_channel_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder,
                                             double field_impedance, VerilogAPortLayout& layout, ErrorHandler& error) {
    if (std::any_of(ports.begin(), ports.end(), [](const VerilogAPort& p) { return !p.is_optical; }))
        return VerilogAChannelForm::NotApplicable;
    // These names are written literally into the module text, so they are taken before the ports
    // get theirs. A port called "channels" therefore becomes "channels_2".
    for (const char* name : {"channels", "modes", "arr_size", "ch_freq", "fitted_frequency_min",
                             "fitted_frequency_max", "check_channel"})
        builder.reserve(name);
    layout.physical_ports = group_physical_optical_ports(ports);
    std::set<std::string> used;
    std::vector<std::string> identifiers;
    for (const PhysicalOpticalPort& physical : layout.physical_ports) {
        std::string sanitized;
        if (!check_physical_optical_port(physical.name, physical.modes, used, sanitized, error))
            return VerilogAChannelForm::Failed;
        const std::string identifier = builder.unique(sanitized);
        // `unique` may have added a suffix, so later code must look the identifier up here and
        // cannot derive it from the port name again.
        layout.physical_identifiers[physical.name] = identifier;
        layout.ports.push_back(identifier);
        identifiers.push_back(identifier);
    }
    // Order matters: `arr_size` and the size of `ch_freq` build on `channels` and `modes`, and so
    // do the buses declared next. With 4 channels `arr_size` is 8 and each bus has the 32 entries
    // 0 to 31.
    layout.port_declarations = {"parameter integer channels=$cds_get_ch_freq_size() from [1:128]",
                                "localparam integer modes=2", "localparam integer arr_size=channels*modes",
                                "parameter real ch_freq[0:channels-1]=$cds_get_ch_freq()"};
    for (const std::string& id : identifiers) layout.port_declarations.push_back("inout [0:4*channels*modes-1] " + id);
    for (const std::string& id : identifiers)
        layout.port_declarations.push_back("optical [0:4*channels*modes-1] " + id);
    // Fields are divided by sqrt(Zf) on the way in and multiplied by it on the way out, so the
    // squared magnitude of a wave is |E|^2/Zf.
    const std::string s = format_real(std::sqrt(field_impedance), error);
    for (const VerilogAPort& port : ports) {
        const std::string& id = layout.physical_identifiers[port.name];
        // An index expression the simulator evaluates in each loop pass. For channel 3 and mode 1
        // it is 7, so the incident pair sits at 14 and 15. It is a sum, so it needs the
        // parentheses added around it below.
        const std::string q = std::to_string(int64_t(port.mode)) + " + modes*channel";
        layout.inputs.push_back(conjugate_signal(
            {"E(" + id + "[2*(" + q + ")])/(" + s + ")", "E(" + id + "[2*(" + q + ") + 1])/(" + s + ")"}));
    }
    return error.ok() ? VerilogAChannelForm::Declared : VerilogAChannelForm::Failed;
}

bool drive_gf_channel_outputs(const std::vector<VerilogASignal>& outputs, const std::vector<VerilogAPort>& ports,
                              VerilogABuilder& builder, double field_impedance, const VerilogAPortLayout& layout,
                              ErrorHandler& error) {
    const std::string s = format_real(std::sqrt(field_impedance), error);
    for (std::size_t i = 0; i < ports.size(); i++) {
        const VerilogASignal b = conjugate_signal(outputs[i]);
        if (!b.is_complex()) {
            error.set_error("Optical output " + quote_text(ports[i].key) + " must be complex.");
            return false;
        }
        const std::string& id = layout.physical_identifiers.at(ports[i].name);
        // Adding `arr_size` moves the index to the outgoing half of the bus. With 4 channels,
        // channel 3 and mode 1 give 7 + 8 = 15, thus the entries 30 and 31.
        const std::string q = std::to_string(int64_t(ports[i].mode)) + " + modes*channel + arr_size";
        builder.equation("E(" + id + "[2*(" + q + ")]) <+ (" + s + ")*(" + b.real + ")");
        builder.equation("E(" + id + "[2*(" + q + ") + 1]) <+ (" + s + ")*(" + b.imag + ")");
    }
    for (const PhysicalOpticalPort& physical : layout.physical_ports) {
        // A port with TE alone still has TM entries on its bus; the zeros give the outgoing ones a
        // defined value.
        if (has_tm(physical)) continue;
        const std::string& id = layout.physical_identifiers.at(physical.name);
        builder.equation("E(" + id + "[2*(1 + modes*channel + arr_size)]) <+ 0.0");
        builder.equation("E(" + id + "[2*(1 + modes*channel + arr_size) + 1]) <+ 0.0");
    }
    return error.ok();
}

// Declares the single-carrier form, whose eight bus entries follow the channel layout for one
// channel: incident TE and TM at 0 to 3, outgoing TE and TM at 4 to 7. Electrical ports are
// allowed here and become ordinary terminals.
bool declare_gf_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder, double field_impedance,
                      VerilogAPortLayout& layout, ErrorHandler& error) {
    layout.physical_ports = group_physical_optical_ports(ports);
    std::set<std::string> used;
    std::vector<std::string> identifiers;
    for (const PhysicalOpticalPort& physical : layout.physical_ports) {
        std::string identifier;
        if (!check_physical_optical_port(physical.name, physical.modes, used, identifier, error)) return false;
        layout.physical_identifiers[physical.name] = identifier;
        layout.ports.push_back(identifier);
        // Reserved and not passed through `unique`, because the drive step derives the identifier
        // from the port name again and needs the same text.
        builder.reserve(identifier);
        identifiers.push_back(identifier);
    }
    for (const std::string& id : identifiers) layout.port_declarations.push_back("inout [0:7] " + id);
    for (const std::string& id : identifiers) layout.port_declarations.push_back("optical [0:7] " + id);
    std::map<std::string, std::string> electrical_ids;
    std::vector<std::string> electrical;
    for (const VerilogAPort& port : ports) {
        if (port.is_optical) continue;
        const std::string id = port_identifier(port);
        // Optical and electrical identifiers share one set, so a clash between the two kinds is
        // found as well.
        if (!used.insert(id).second) {
            error.set_error("Port names collide after Verilog-A sanitization.");
            return false;
        }
        electrical_ids[port.key] = id;
        electrical.push_back(id);
        builder.reserve(id);
    }
    // `gnd` exists only as the reference for electrical terminals, so a purely optical module does
    // not get this terminal.
    if (!electrical.empty()) {
        layout.ports.insert(layout.ports.end(), electrical.begin(), electrical.end());
        layout.ports.push_back("gnd");
        electrical.push_back("gnd");
        layout.port_declarations.push_back("inout " + join_strings(electrical, ", "));
        layout.port_declarations.push_back("electrical " + join_strings(electrical, ", "));
        builder.reserve("gnd");
    }
    const std::string s = format_real(std::sqrt(field_impedance), error);
    for (const VerilogAPort& port : ports) {
        if (port.is_optical) {
            const std::string& id = layout.physical_identifiers[port.name];
            // Already the bus index of the real part, 0 for TE and 2 for TM; in the channel form q
            // still has to be doubled.
            const int64_t q = 2 * int64_t(port.mode);
            layout.inputs.push_back(conjugate_signal({"E(" + id + "[" + std::to_string(q) + "])/(" + s + ")",
                                                      "E(" + id + "[" + std::to_string(q + 1) + "])/(" + s + ")"}));
        } else {
            // No fallback to z0 in this form: without an impedance of its own the port gets NaN,
            // which `format_real` reports as an error, and the function returns false at its end.
            const double impedance = port.has_impedance ? port.impedance : std::numeric_limits<double>::quiet_NaN();
            layout.inputs.push_back({incident_wave(electrical_ids[port.key], impedance, error), {}});
        }
    }
    return error.ok();
}

bool drive_gf_outputs(const std::vector<VerilogASignal>& outputs, const std::vector<VerilogAPort>& ports,
                      VerilogABuilder& builder, double field_impedance, const VerilogAPortLayout& layout,
                      ErrorHandler& error) {
    const std::string s = format_real(std::sqrt(field_impedance), error);
    for (std::size_t i = 0; i < ports.size(); i++) {
        const VerilogAPort& port = ports[i];
        const VerilogASignal b = conjugate_signal(outputs[i]);
        if (port.is_optical) {
            if (!b.is_complex()) {
                error.set_error("Optical output " + quote_text(port.key) + " must be complex.");
                return false;
            }
            const std::string id = sanitize_identifier(port.name);
            const int64_t q = 2 * int64_t(port.mode);
            // The outgoing half starts at entry 4, so TE goes to 4 and 5 and TM to 6 and 7.
            builder.equation("E(" + id + "[" + std::to_string(q + 4) + "]) <+ (" + s + ")*(" + b.real + ")");
            builder.equation("E(" + id + "[" + std::to_string(q + 5) + "]) <+ (" + s + ")*(" + b.imag + ")");
        } else {
            if (b.is_complex()) {
                error.set_error("Electrical output " + quote_text(port.key) + " must be real.");
                return false;
            }
            const double impedance = port.has_impedance ? port.impedance : std::numeric_limits<double>::quiet_NaN();
            builder.equation(drive_node(port_identifier(port), impedance, b.real, error));
        }
    }
    // Sets the unused outgoing TM pair to zero, as in the channel form.
    for (const PhysicalOpticalPort& physical : layout.physical_ports) {
        if (has_tm(physical)) continue;
        const std::string id = sanitize_identifier(physical.name);
        builder.equation("E(" + id + "[6]) <+ 0.0");
        builder.equation("E(" + id + "[7]) <+ 0.0");
    }
    return error.ok();
}

// The module.

std::string generate_verilog_a_module(const VerilogAOptions& options, const std::vector<VerilogAPort>& ports,
                                      double carrier_frequency, const std::string& class_name,
                                      const VerilogAEmitCallback& emit, ErrorHandler& error) {
    // Held by a shared pointer because the emitter receives it and because the packed convention
    // may replace it. An empty text returned from this function means that no module was produced.
    auto builder = std::make_shared<VerilogABuilder>();
    VerilogAPortLayout layout;
    std::vector<std::string> preamble, notes;
    std::vector<VerilogASignal> outputs;
    // Captures by reference, so it passes on whichever builder and layout are current when called.
    // A null `carrier` tells the emitter that there is no carrier offset to follow.
    auto emit_signals = [&](const std::string* carrier) {
        // The emitter can run twice, so outputs of a declined first attempt are dropped.
        outputs.clear();
        const VerilogAEmit result = emit(builder, layout.inputs, carrier, outputs, error);
        if (result != VerilogAEmit::Emitted) return result;
        // The drive functions index the outputs by port, so a different size has to stop here.
        if (outputs.size() != ports.size()) {
            error.set_error("Time-stepper port metadata does not match its emitted outputs.");
            return VerilogAEmit::Failed;
        }
        return VerilogAEmit::Emitted;
    };
    const double z0 = options.z0;
    bool driven = false;
    if (options.port_convention == VerilogAPortConvention::TravellingWave) {
        if (!declare_travelling_wave_ports(ports, *builder, z0, layout, error)) return {};
        if (emit_signals(nullptr) != VerilogAEmit::Emitted) return {};
        driven = drive_travelling_wave_outputs(outputs, *builder, ports, z0, error);
    } else {
        preamble = optical_discipline_lines;
        const double zf = options.field_impedance.value_or(1.0);
        VerilogAChannelForm form = VerilogAChannelForm::NotApplicable;
        // The channel form needs a positive carrier frequency, since the default wavelength is
        // computed by dividing by it.
        if (std::isfinite(carrier_frequency) && carrier_frequency > 0) {
            builder = std::make_shared<VerilogABuilder>("channel", "channels");
            builder->reserve("wavelength");
            // The default is the wavelength of the design carrier: 193.4e12 Hz gives about 1.55e-6
            // m.
            builder->declare("parameter real wavelength=" + format_real(299792458.0 / carrier_frequency, error) +
                             " from (0:inf)");
            // In transient analysis each channel runs at its own `ch_freq` entry; in every other
            // analysis all channels share the frequency set by `wavelength`.
            const std::string carrier =
                builder->select(VERILOG_A_TRANSIENT, "ch_freq[channel]", CARRIER_WAVELENGTH, "carrier_frequency");
            // The emitter gets the distance from the design carrier and not the absolute
            // frequency: a channel at 193.5e12 Hz with a design carrier of 193.4e12 Hz has an
            // offset of 1e11 Hz. The equation is added before the emitter runs, so that later
            // statements read a value already assigned in the same pass.
            const std::string offset = builder->variable("carrier_frequency_offset");
            builder->equation(offset + " = " + carrier + " - (" + format_real(carrier_frequency, error) + ")");
            form = declare_gf_channel_ports(ports, *builder, zf, layout, error);
            if (form == VerilogAChannelForm::Declared) {
                // An emitter that declines the carrier channels gets the single-carrier form.
                const VerilogAEmit emitted = emit_signals(&offset);
                if (emitted == VerilogAEmit::UnsupportedCarrier) form = VerilogAChannelForm::NotApplicable;
                if (emitted == VerilogAEmit::Failed) form = VerilogAChannelForm::Failed;
            }
            if (form == VerilogAChannelForm::Failed) return {};
            if (form == VerilogAChannelForm::Declared) {
                if (!drive_gf_channel_outputs(outputs, ports, *builder, zf, layout, error)) return {};
                const auto& ranges = builder->fitted_frequency_ranges;
                if (!ranges.empty()) {
                    // Intersects the ranges, since a frequency has to lie within every fitted
                    // model: 190 to 196 THz and 192 to 198 THz leave 192 to 196 THz.
                    double lo = ranges[0].first, hi = ranges[0].second;
                    for (const auto& [minimum, maximum] : ranges) {
                        lo = std::max(lo, minimum);
                        hi = std::min(hi, maximum);
                    }
                    const std::string lo_text = format_real(lo, error), hi_text = format_real(hi, error);
                    builder->declare("localparam real fitted_frequency_min=" + lo_text);
                    builder->declare("localparam real fitted_frequency_max=" + hi_text);
                    // Declared under its fixed name because the check text uses it literally; the
                    // declare step reserved that name.
                    builder->declare("integer check_channel");
                    builder->initial(TRANSIENT_CHANNEL_CHECK);
                    builder->initial(frequency_check());
                    notes = GF_NOTES;
                    notes.push_back("GF fitted frequency range: " + lo_text + " to " + hi_text + " Hz");
                } else {
                    notes = GF_NOTES;
                }
                driven = true;
            }
        }
        // Reached when the carrier frequency is unusable, a port is electrical or the emitter
        // declined the channels. The fresh builder and layout discard all names, declarations and
        // statements of the first attempt, which would otherwise end up in the module.
        if (form == VerilogAChannelForm::NotApplicable) {
            builder = std::make_shared<VerilogABuilder>();
            layout = VerilogAPortLayout();
            if (!declare_gf_ports(ports, *builder, zf, layout, error)) return {};
            if (emit_signals(nullptr) != VerilogAEmit::Emitted) return {};
            driven = drive_gf_outputs(outputs, ports, *builder, zf, layout, error);
        }
    }
    if (!driven) return {};

    std::vector<std::string> keys;
    for (const VerilogAPort& port : ports) keys.push_back(port.key);
    std::vector<std::string> comments = {
        "Time stepper: " + class_name,
        "Keys: " + join_strings(keys, ", "),
        "Terminals: " + join_strings(layout.ports, ", "),
        "Carrier frequency: " + format_real(carrier_frequency, error) + " Hz",
        "Optical z0: " + format_real(z0, error) + " ohm",
    };
    for (const VerilogAPort& port : ports)
        if (port.has_impedance)
            comments.push_back("Electrical " + port.key + " z0: " + format_real(port.impedance, error) + " ohm");
    if (options.field_impedance)
        comments.push_back("Field impedance: " + format_real(*options.field_impedance, error) + " ohm");
    comments.insert(comments.end(), notes.begin(), notes.end());
    // Catches numbers that failed while the header was written, for example a non-finite carrier
    // frequency, before any text is assembled.
    if (!error.ok()) return {};
    return assemble_verilog_a_module(options.module_name.value_or("model"), layout, *builder, options, preamble,
                                     comments, error);
}

// Joins the collected parts in the order the language needs: declarations before the functions and
// blocks that use them. Declarations and statements are stored without semicolons and get them
// here, while functions are complete as they are.
std::string assemble_verilog_a_module(const std::string& module_name, const VerilogAPortLayout& layout,
                                      const VerilogABuilder& builder, const VerilogAOptions& options,
                                      const std::vector<std::string>& preamble,
                                      const std::vector<std::string>& comments, ErrorHandler& error) {
    std::vector<std::string> lines = {"`include \"disciplines.vams\"", "`include \"constants.vams\"", ""};
    if (!preamble.empty()) {
        lines.insert(lines.end(), preamble.begin(), preamble.end());
        lines.emplace_back();
    }
    lines.push_back("// Generated by Lumora from a configured TimeStepper.");
    lines.push_back(std::string("// Backend: ") + verilog_a_backend_name(options.backend));
    lines.push_back(std::string("// Port convention: ") + verilog_a_port_convention_name(options.port_convention));
    // Names and keys come from the caller. A line break in one would end the comment and turn the
    // rest into code, so anything other than printable ASCII becomes a space.
    for (const std::string& comment : comments) lines.push_back("// " + printable_ascii(comment));
    lines.push_back("module " + module_name + "(" + join_strings(layout.ports, ", ") + ");");
    // Port declarations go first because they define the parameters, such as `channels`, that the
    // builder's declarations may refer to.
    for (const std::string& declaration : layout.port_declarations) lines.push_back("    " + declaration + ";");
    for (const std::string& declaration : builder.declarations) lines.push_back("    " + declaration + ";");
    if (!builder.functions.empty()) {
        lines.emplace_back();
        for (const std::string& function : builder.functions) {
            std::size_t start = 0;
            while (true) {
                const std::size_t end = function.find('\n', start);
                // On the last piece `end` is npos, which as a length takes the rest of the text.
                // Blank lines get no indentation.
                const std::string piece = function.substr(start, end == std::string::npos ? end : end - start);
                lines.push_back(piece.empty() ? piece : "    " + piece);
                if (end == std::string::npos) break;
                start = end + 1;
            }
        }
    }
    if (!builder.initial_statements.empty()) {
        lines.emplace_back();
        lines.push_back("    analog initial begin");
        for (const std::string& statement : builder.initial_statements) lines.push_back("        " + statement + ";");
        lines.push_back("    end");
    }
    lines.emplace_back();
    if (builder.in_loop()) {
        const std::string& v = builder.loop_variable;
        // In loop mode the whole analog block repeats per channel, and the statements select their
        // array elements through the loop variable.
        lines.push_back("    analog for (" + v + "=0; " + v + "<" + builder.loop_count + "; " + v + "=" + v +
                        "+1) begin");
    } else {
        lines.push_back("    analog begin");
    }
    for (const std::string& statement : builder.statements) lines.push_back("        " + statement + ";");
    lines.push_back("    end");
    lines.push_back("endmodule");
    // The empty last entry makes the joined text end with a line break.
    lines.emplace_back();
    std::string text = join_strings(lines, "\n");
    // join_strings leaves out the separator after an empty start; the text never starts empty here.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 127; })) {
        // Header comments were already reduced to ASCII, so this concerns the other parts, such as
        // declarations and statements from an emitter.
        error.set_error("Generated Verilog-A source must be ASCII.");
        return {};
    }
    return text;
}

// Returns only success or failure and leaves the reason out. The new content is committed as the
// last step, after every byte is written.
bool write_verilog_a_file(const std::string& native_path, const std::string& text) {
    std::error_code code;
    const std::filesystem::path target(native_path);
    // A bare file name has no parent directory to create. Directories that already exist are not
    // an error.
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), code);
        if (code) return false;
    }
    ReplacingFile file;
    int failure = 0;
    if (!file.open(native_path, failure)) return false;
    // A new temporary file is private while it is written; it gets its final mode (the old file's, or the one
    // the umask leaves) just before it replaces the target.
    struct stat status {};
    // `status` records the mode before it is narrowed, and the second fchmod restores it from
    // there. A descriptor that is not a regular file keeps its mode throughout.
    const bool temporary = ::fstat(file.descriptor(), &status) == 0 && S_ISREG(status.st_mode);
    if (temporary && ::fchmod(file.descriptor(), S_IRUSR | S_IWUSR) != 0) return false;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(file.descriptor(), text.data() + written, text.size() - written);
        // write may be interrupted or take only part of the data, so the loop retries and
        // continues from `written`. A count of zero is treated as a failure, because repeating it
        // might never end.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            file.discard();
            return false;
        }
        written += std::size_t(count);
    }
    if (temporary && ::fchmod(file.descriptor(), status.st_mode & 07777) != 0) return false;
    return file.commit(failure);
}

}  // namespace lumo
