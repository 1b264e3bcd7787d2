// The refusals of the network functions' arguments: kinds, composed subjects and one message each.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "circuit/network_arguments.h"

using namespace lumo;

namespace {

using A = NetworkArgument;

struct RefusalCase {
    A argument;
    std::string subject;
    ErrorKind kind;
    const char* message;
};

class NetworkArgumentRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(NetworkArgumentRefusal, ComposesTheMessageOfItsKind) {
    const RefusalCase& c = GetParam();
    ErrorHandler error;
    EXPECT_FALSE(refuse_network_argument(c.argument, error, c.subject));
    EXPECT_EQ(error.level, 2);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(network_argument_message(c.argument, c.subject), c.message);
    // A refusal after the first keeps the first.
    refuse_network_argument(A::PortMapDict, error);
    EXPECT_EQ(error.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkArgumentRefusal,
    testing::Values(
        // The first and last rows, and the two runtime errors among type errors.
        RefusalCase{A::JoinArgumentCount, "", ErrorKind::runtime, "Expected 3 arguments."},
        RefusalCase{A::JoinElements, "", ErrorKind::type, "Argument 's_dict' must be a dictionary."},
        RefusalCase{A::TouchstonePortCount, "", ErrorKind::runtime, "Unable to get lenght of 'ports'."},
        RefusalCase{A::TouchstonePort, "12", ErrorKind::type, "'ports[12]' is not a string or tuple[string, int]."},
        // Subjects are names as they are, empty ones and separators included; other rows ignore them.
        RefusalCase{A::PortValue, "P1@0", ErrorKind::type, "'ports[P1@0]' must be a port instance or None."},
        RefusalCase{A::TerminalValue, "", ErrorKind::type, "'terminals[]' must be a Terminal instance or None."},
        RefusalCase{A::TerminalValue, "a]b", ErrorKind::type, "'terminals[a]b]' must be a Terminal instance or None."},
        RefusalCase{A::PortMapDict, "ignored", ErrorKind::type, "'port_map' must be a dict."},
        RefusalCase{A::Connections, "", ErrorKind::type, "Argument 'connections' must be a sequence."},
        RefusalCase{A::PortMapValue, "", ErrorKind::type,
                    "'port_map' values must be tuples of (signal_terminal, impedance) or (signal_terminal, "
                    "reference_terminal, impedance)."}));

TEST(NetworkArgumentRefusal, EveryArgumentHasItsOwnSentence) {
    // A row out of place would give an argument the message of its neighbour: every message is distinct,
    // a sentence, and names its subject exactly where the argument has one.
    std::set<std::string> seen;
    const std::set<A> with_subject = {A::PortValue, A::TerminalValue, A::TouchstonePort};
    for (int i = 0; i <= int(A::TouchstonePort); i++) {
        const auto argument = A(i);
        const std::string message = network_argument_message(argument, "<subject>");
        EXPECT_TRUE(seen.insert(message).second) << message;
        EXPECT_EQ(message.back(), '.') << message;
        EXPECT_EQ(message.find("<subject>") != std::string::npos, with_subject.count(argument) == 1) << message;
    }
    EXPECT_EQ(seen.size(), std::size_t(A::TouchstonePort) + 1);
}

}  // namespace
