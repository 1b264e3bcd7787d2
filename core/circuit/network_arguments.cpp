/*
 * Turns the identifier of a refused argument into an error kind and a message. Both come from one
 * constant table indexed directly by the numeric value of the enumerator, so a lookup involves no
 * search. A compile-time check ties the table to the enumeration, which is what makes the
 * unchecked indexing valid for the named enumerators. A refusal reads the kind from the row,
 * composes the text from the same row and hands both to the caller's error handler; nothing is
 * kept between calls.
 */
#include "circuit/network_arguments.h"

#include <cstddef>
#include <iterator>

namespace lumo {

namespace {

// A message is `before`, the subject and `after`; the rows follow the order of NetworkArgument.
struct Refusal {
    // Not read by the lookups: it records which argument the row is meant for, so that the
    // compile-time check can compare it with the row's position.
    NetworkArgument argument;
    ErrorKind kind;
    const char* before;
    const char* after;
};

using A = NetworkArgument;
constexpr ErrorKind TYPE = ErrorKind::type;

// A new row goes at the same position as its enumerator. The array size is deduced from the rows,
// so a forgotten row shortens the table instead of leaving a blank entry.
constexpr Refusal REFUSALS[] = {
    {A::JoinArgumentCount, ErrorKind::runtime, "Expected 3 arguments.", ""},
    {A::JoinElements, TYPE, "Argument 's_dict' must be a dictionary.", ""},
    {A::JoinElementKey, TYPE, "'s_dict' key must be 2-tuples.", ""},
    {A::JoinElementKeyEnd, TYPE, "'s_dict' key elements must be 2-tuples.", ""},
    {A::JoinElementValues, TYPE, "'s_dict' value must be a sequence.", ""},
    {A::Connections, TYPE, "Argument 'connections' must be a sequence.", ""},
    {A::JoinConnection, TYPE, "'connections' items must be 2-tuples.", ""},
    {A::JoinConnectionEnd, TYPE, "'connections' must be tuples of 3-tuples.", ""},
    {A::JoinInstanceCount, TYPE, "Argument 'num_instances' must be a non-negative integer.", ""},
    {A::AssemblyMatrices, TYPE, "Argument 'matrices' must be a sequence.", ""},
    {A::AssemblyMatrix, TYPE, "Argument 'matrices' must contain 'MNAMatrix' items.", ""},
    {A::AssemblyNet, TYPE, "Each connection must be a sequence.", ""},
    {A::AssemblyNetMember, TYPE, "Each connection member must be a '(index, terminal_name)' sequence.", ""},
    {A::AssemblyTerminalName, TYPE, "Terminal names must be strings.", ""},
    {A::MnaMatrix, TYPE, "Argument 'mna' must be an 'MNAMatrix' instance.", ""},
    {A::SMatrixArgument, TYPE, "'s_matrix' must be an SMatrix instance.", ""},
    {A::SMatrixValues, TYPE, "Argument 's_matrix' must be an SMatrix instance.", ""},
    {A::YMatrixArgument, TYPE, "'y_matrix' must be a YMatrix instance.", ""},
    {A::ZMatrixArgument, TYPE, "'z_matrix' must be a ZMatrix instance.", ""},
    {A::ImpedanceName, TYPE, "'impedances' dict keys must be strings (terminal names).", ""},
    {A::ImpedanceValue, TYPE, "'impedances' dict values must be numbers (float or complex).", ""},
    {A::Impedances, TYPE,
     "'impedances' must be a number (float or complex) or a dict mapping terminal names to numbers.", ""},
    {A::PortMapDict, TYPE, "'port_map' must be a dict.", ""},
    {A::PortMapName, TYPE, "'port_map' keys must be strings (port names).", ""},
    {A::PortMapValue, TYPE,
     "'port_map' values must be tuples of (signal_terminal, impedance) or (signal_terminal, reference_terminal, "
     "impedance).",
     ""},
    {A::PortMapSignal, TYPE, "'port_map' signal terminal must be a string.", ""},
    {A::PortMapNoReference, TYPE, "Differential port_map entries must use a non-empty reference terminal string.",
     ""},
    {A::PortMapReference, TYPE, "'port_map' reference terminal must be a string or None.", ""},
    {A::PortMapImpedance, TYPE, "'port_map' impedance must be a number (float or complex).", ""},
    {A::PortElementKey, TYPE, "Keys in 'elements' must be sequences of 2 strings: input, output.", ""},
    {A::PortElements, TYPE, "Argument 'elements' must be a mapping of port tuples to value arrays.", ""},
    {A::Ports, TYPE, "Argument 'ports' must be a mapping of port names to port instances.", ""},
    {A::PortName, TYPE, "Keys in 'ports' must be strings.", ""},
    {A::PortValue, TYPE, "'ports[", "]' must be a port instance or None."},
    {A::TerminalElementKey, TYPE, "Keys in 'elements' must be sequences of 2 strings: terminal1, terminal2.", ""},
    {A::TerminalElements, TYPE, "Argument 'elements' must be a mapping of terminal tuples to value arrays.", ""},
    {A::Terminals, TYPE, "Argument 'terminals' must be a mapping of terminal names to terminal instances.", ""},
    {A::TerminalName, TYPE, "Keys in 'terminals' must be strings.", ""},
    {A::TerminalValue, TYPE, "'terminals[", "]' must be a Terminal instance or None."},
    {A::TouchstonePortList, TYPE, "'ports' must be a sequence of strings.", ""},
    // The spelling is the one callers have always seen.
    {A::TouchstonePortCount, ErrorKind::runtime, "Unable to get lenght of 'ports'.", ""},
    {A::TouchstonePort, TYPE, "'ports[", "]' is not a string or tuple[string, int]."},
};

// Compares the argument of each row with its index. Without the row of JoinElementKey (2),
// JoinElementKeyEnd (3) would stand at index 2 and the build would stop.
constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < std::size(REFUSALS); i++)
        if (std::size_t(REFUSALS[i].argument) != i) return false;
    // Rows missing at the end pass the loop, so the count is compared as well. TouchstonePort
    // stands for the last enumerator; one appended after it has to take its place here.
    return std::size(REFUSALS) == std::size_t(A::TouchstonePort) + 1;
}
static_assert(rows_in_order(), "one row per argument, in the order of NetworkArgument");

}  // namespace

// The argument must be a named enumerator, since its value indexes the table without a range test.
std::string network_argument_message(NetworkArgument argument, const std::string& subject) {
    const Refusal& row = REFUSALS[std::size_t(argument)];
    // Only a row with text behind the subject uses it: TerminalValue with T1 gives
    // "'terminals[T1]' must be a Terminal instance or None.", while PortMapDict drops any subject.
    // A message that ends with its subject does not fit this scheme.
    if (*row.after == '\0') return row.before;
    return row.before + subject + row.after;
}

// Passes on the false of the handler's refuse, so a caller can report and fail in one return
// statement.
bool refuse_network_argument(NetworkArgument argument, ErrorHandler& error, const std::string& subject) {
    return error.refuse(REFUSALS[std::size_t(argument)].kind, network_argument_message(argument, subject));
}

}  // namespace lumo
