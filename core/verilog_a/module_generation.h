#pragma once

// One Verilog-A module for a configured time stepper: the export options, the stepper's ports, the port
// conventions that declare the terminals and turn waves into contributions, and the module text around what
// the stepper's emitter writes into the builder.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "verilog_a/builder.h"

namespace lumo {

// The simulator the module is written for.
enum class VerilogABackend { Openvaf, Spectre };
// How the ports become terminals: a travelling-wave pair per key, or the packed optical convention.
enum class VerilogAPortConvention { TravellingWave, PackedOptical };

// The names the options spell and the module's header prints.
const char* verilog_a_backend_name(VerilogABackend backend);
const char* verilog_a_port_convention_name(VerilogAPortConvention convention);
// The back end or port convention of that name; false with "backend must be one of ('openvaf', 'spectre')."
// (or the convention's message) reported when none has it.
bool verilog_a_backend_from_name(const std::string& name, VerilogABackend& backend, ErrorHandler& error);
bool verilog_a_port_convention_from_name(const std::string& name, VerilogAPortConvention& convention,
                                         ErrorHandler& error);

// The mode index of an optical port: 0 TE, 1 TM; a higher index is held as its number.
enum class VerilogAMode : int64_t { Te = 0, Tm = 1 };

struct VerilogAOptions {
    VerilogABackend backend = VerilogABackend::Openvaf;
    VerilogAPortConvention port_convention = VerilogAPortConvention::TravellingWave;
    std::optional<std::string> module_name;
    // Stem and last suffix (with its dot) of the destination file name.
    std::string stem;
    std::string suffix;
    // Reference impedance (ohm) of travelling-wave ports without an impedance of their own.
    double z0 = 50.0;
    // Electric-field scaling (ohm) of the packed optical convention.
    std::optional<double> field_impedance;
};

// One port (key) of the time stepper.
struct VerilogAPort {
    std::string key;
    std::string name;
    VerilogAMode mode = VerilogAMode::Te;  // of optical ports
    bool is_optical = false;
    double impedance = 0.0;
    bool has_impedance = false;
};

enum class VerilogAEmit { Emitted = 0, UnsupportedCarrier = 1, Failed = 2 };

// The stepper's emitter: writes into the builder from one input signal per port (the carrier-offset variable's
// reference when the module loops over carrier channels) and fills one output per port. A failure of its own
// is reported to the error handler before it returns Failed.
using VerilogAEmitCallback =
    std::function<VerilogAEmit(const std::shared_ptr<VerilogABuilder>& builder, const std::vector<VerilogASignal>& inputs,
                               const std::string* carrier, std::vector<VerilogASignal>& outputs, ErrorHandler& error)>;

// A physical optical port of the packed convention with the modes of its ports, sorted.
struct PhysicalOpticalPort {
    std::string name;
    std::vector<VerilogAMode> modes;
};

struct VerilogAPortLayout {
    std::vector<std::string> ports;
    std::vector<std::string> port_declarations;
    std::vector<VerilogASignal> inputs;
    std::vector<PhysicalOpticalPort> physical_ports;
    std::map<std::string, std::string> physical_identifiers;
};

// Checks and completes the options (field impedance 1.0 by default with the packed convention, the module
// name from the stem); false with the first problem reported.
bool validate_verilog_a_options(VerilogAOptions& options, ErrorHandler& error);

std::string port_identifier(const VerilogAPort& port);

bool declare_travelling_wave_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder, double z0,
                                   VerilogAPortLayout& layout, ErrorHandler& error);
bool drive_travelling_wave_outputs(const std::vector<VerilogASignal>& outputs, VerilogABuilder& builder,
                                   const std::vector<VerilogAPort>& ports, double z0, ErrorHandler& error);

std::vector<PhysicalOpticalPort> group_physical_optical_ports(const std::vector<VerilogAPort>& ports);
// Whether the packed ports took the multi-carrier form.
enum class VerilogAChannelForm {
    Declared,
    NotApplicable,  // nothing reported: the single-carrier form follows
    Failed,         // error reported
};

VerilogAChannelForm declare_gf_channel_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder,
                                             double field_impedance, VerilogAPortLayout& layout, ErrorHandler& error);
bool drive_gf_channel_outputs(const std::vector<VerilogASignal>& outputs, const std::vector<VerilogAPort>& ports,
                              VerilogABuilder& builder, double field_impedance, const VerilogAPortLayout& layout,
                              ErrorHandler& error);
bool declare_gf_ports(const std::vector<VerilogAPort>& ports, VerilogABuilder& builder, double field_impedance,
                      VerilogAPortLayout& layout, ErrorHandler& error);
bool drive_gf_outputs(const std::vector<VerilogASignal>& outputs, const std::vector<VerilogAPort>& ports,
                      VerilogABuilder& builder, double field_impedance, const VerilogAPortLayout& layout,
                      ErrorHandler& error);

// The module text for validated options; empty with the error reported on failure.
std::string generate_verilog_a_module(const VerilogAOptions& options, const std::vector<VerilogAPort>& ports,
                                      double carrier_frequency, const std::string& class_name,
                                      const VerilogAEmitCallback& emit, ErrorHandler& error);
std::string assemble_verilog_a_module(const std::string& module_name, const VerilogAPortLayout& layout,
                                      const VerilogABuilder& builder, const VerilogAOptions& options,
                                      const std::vector<std::string>& preamble,
                                      const std::vector<std::string>& comments, ErrorHandler& error);

// Writes `text` to the file `native_path` through a new temporary file beside it (created exclusively under a
// unique name, readable by its owner only until it takes the final mode), creating missing parent
// directories; the old file is replaced only once the text is complete. False (nothing left behind) on failure.
bool write_verilog_a_file(const std::string& native_path, const std::string& text);

}  // namespace lumo
