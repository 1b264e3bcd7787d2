/*
 * Checks the reading and writing of Touchstone text: number parsing, error and warning reports,
 * and the order in which frequencies and matrix entries pass through a file. Malformed text goes
 * in from memory through a small helper that hands back the outputs together with the error state.
 * Round trips use files in the temporary directory, removed before the values read back are
 * judged. Their frequencies are stored out of order on purpose, since the file holds them
 * increasing and the matrices must move along with them.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/byte_cursor.h"
#include "circuit/s_matrix.h"
#include "circuit/touchstone.h"

using namespace lumo;

namespace {

struct Result {
    std::vector<double> frequencies;
    std::vector<std::complex<double>> data;
    std::size_t ports = 0;
    ErrorHandler error;
};

// Starts from a fresh Result on each call, so an error or warning from one text cannot leak into
// the next check. The name "mem" takes the place of a file name and reappears in the messages
// compared below.
Result read(const std::string& text) {
    Result result;
    MemorySource source(text);
    read_touchstone(source, "mem", result.frequencies, result.data, result.ports, result.error);
    return result;
}

}  // namespace

TEST(Touchstone, NumberForms) {
    // The C library's forms, whatever the process locale.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // These locales write a decimal comma, which would make a locale-dependent parser stop at the
    // point in 1.5. If none is installed the locale stays as it was and the checks still hold.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name)) break;
    // The hexadecimal form -0X1.8P1 is -(1.5 * 2) = -3. Out-of-range values are no error: 1e999
    // becomes infinity and 1e-999 becomes 0. The vertical tab before 7 counts as white space.
    const Result r = read("# Hz RI\n1.5 +2.5e-1 -0X1.8P1\n2 INF -nan(x)\n3 1e999 1e-999\n4 \v7 0x10\n");
    // Restored before the first ASSERT, because a failing ASSERT leaves the test at once and would
    // hand the changed locale to later tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
    ASSERT_TRUE(r.error.ok()) << r.error.message;
    EXPECT_EQ(r.frequencies, (std::vector<double>{1.5, 2, 3, 4}));
    EXPECT_EQ(r.data[0], std::complex<double>(0.25, -3));
    EXPECT_EQ(r.data[1].real(), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(r.data[1].imag()));
    EXPECT_EQ(r.data[2], std::complex<double>(std::numeric_limits<double>::infinity(), 0));
    EXPECT_EQ(r.data[3], std::complex<double>(7, 16));

    // In turn: two signs, a hexadecimal prefix without digits, an exponent without digits, a sign
    // after the prefix, a decimal comma, and a point without digits.
    for (const char* bad : {"1 2 +-3\n", "1 2 0x\n", "1 2 1e\n", "1 2 0x-1\n", "1 2 1,5\n", "1 2 .\n"}) {
        const Result failed = read(std::string("# Hz RI\n") + bad);
        EXPECT_EQ(failed.error.level, 2) << bad;
        EXPECT_EQ(failed.error.message.rfind("Invalid floating point value in file: ", 0), 0u) << bad;
    }
    // Integers take a leading plus but not the hexadecimal form that floating point values accept,
    // so the first line passes and the second is the one reported.
    EXPECT_EQ(read("[Number of Ports] +2\n[Number of Ports] 0x2\n").error.message,
              "Invalid unsigned integer value in file: 0x2");
}

TEST(Touchstone, WarningsBeforeAnError) {
    // There is no option line, so frequency 1 is read in GHz and stored as 1e9. One port needs one
    // pair, 0.5 0, which leaves 7 as a value too many.
    const Result r = read("[Version] 2.0\n[Number of Ports] 1\n[Network Data]\n1 0.5 0 7\n");
    EXPECT_EQ(r.error.message, "Invalid network data format in file 'mem'.");
    EXPECT_EQ(r.error.warnings,
              std::vector<std::string>{"Invalid network data format in file 'mem' detected. Loaded data might be incorrect."});
    // What was read stays (unconverted values of the interrupted data included).
    EXPECT_EQ(r.frequencies, std::vector<double>{1e9});
    EXPECT_EQ(r.data.size(), 1u);
}

TEST(Touchstone, OutputsUntouchedWhenTheFileCannotBeOpened) {
    std::vector<double> frequencies{1};
    std::vector<std::complex<double>> data{{2, 0}};
    std::size_t ports = 7;
    ErrorHandler error;
    read_touchstone("/nonexistent/dir/x.s1p", frequencies, data, ports, error);
    EXPECT_EQ(error.message, "Unable to open file '/nonexistent/dir/x.s1p' for reading.");
    EXPECT_EQ(frequencies.size(), 1u);
    EXPECT_EQ(ports, 7u);
}

TEST(Touchstone, WriterChecksSizesAndRoundTrips) {
    const std::string file = (std::filesystem::temp_directory_path() / "lumora_touchstone_test.s2p").string();
    ErrorHandler error;
    // Two frequencies with one port need 2 * 1 * 1 = 2 values, and three are given. The size check
    // has to come before the file is created, as the exists() check below shows.
    write_touchstone(file, std::vector<std::complex<double>>(3), {1, 2}, 1, error);
    EXPECT_EQ(error.message, "S matrix size (3) does not match expected size (2 * 1 * 1).");
    EXPECT_FALSE(std::filesystem::exists(file));

    SMatrix s;
    s.frequencies = {2e9, 1e9, 3e9};
    s.ports["B"] = nullptr;
    s.ports["A"] = nullptr;
    // Values chosen for the text format: 1/3 has no finite decimal form, -1e-310 is subnormal, and
    // the double just above 1 differs from it only in the seventeenth digit, so it reads back as
    // exactly 1.
    s.elements[{"A@0", "B@0"}] = {{0.1, 1.0 / 3}, {-1e-310, 2}, {std::nextafter(1.0, 2.0), 0}};
    s.elements[{"B@0", "B@0"}] = {{1, 0}, {2, 0}, {3, 0}};
    // Clears the size error left by the refused write, which would otherwise still be there at the
    // next ok() check.
    error = {};
    s.write_snp(file, error);
    ASSERT_TRUE(error.ok()) << error.message;

    auto back = s_matrix_from_touchstone(file, {{"A", 1}, {"B", 1}}, error);
    std::filesystem::remove(file);
    ASSERT_TRUE(error.ok()) << error.message;
    EXPECT_EQ(back->frequencies, (std::vector<double>{1e9, 2e9, 3e9}));
    // Sixteen significant digits: close, not always the same bits.
    const auto& values = back->elements.at({"A@0", "B@0"});
    // Sorting by frequency moves the 1e9 entry, stored second, to the front.
    EXPECT_EQ(values[0], std::complex<double>(-1e-310, 2));
    EXPECT_NEAR(values[1].imag(), 1.0 / 3, 1e-16);
    EXPECT_EQ(values[2].real(), 1.0);
    // An element never set in the matrix is written as zeros and so exists after reading, with one
    // zero per frequency.
    EXPECT_EQ(back->elements.at({"B@0", "A@0"}), (ComplexVector{{0, 0}, {0, 0}, {0, 0}}));
}

TEST(Touchstone, TablesCarryAMatrixThroughAFile) {
    const std::string file = (std::filesystem::temp_directory_path() / "lumora_touchstone_table.s2p").string();
    SMatrix s;
    s.frequencies = {2e9, 1e9};
    s.ports["A"] = nullptr;
    s.ports["B"] = nullptr;
    s.elements[{"A@0", "B@0"}] = {{1, 2}, {3, 4}};
    TouchstoneTable table;
    ErrorHandler error;
    ASSERT_TRUE(touchstone_table(s, table, error)) << error.message;
    // Frequencies in stored order; the response at B (row 1) to A (column 0) at frequency k is entry
    // (k * 2 + 1) * 2 + 0.
    EXPECT_EQ(table.num_ports, 2u);
    EXPECT_EQ(table.frequencies, s.frequencies);
    ASSERT_EQ(table.data.size(), 8u);
    // Only one off-diagonal element is set, so a swap of row and column would put it at entry 1
    // instead of 2.
    EXPECT_EQ(table.data[2], std::complex<double>(1, 2));
    EXPECT_EQ(table.data[6], std::complex<double>(3, 4));

    write_touchstone(file, table, error);
    TouchstoneTable back;
    read_touchstone(file, back, error);
    std::filesystem::remove(file);
    ASSERT_TRUE(error.ok()) << error.message;
    // The file holds increasing frequencies, each with its matrix.
    EXPECT_EQ(back.num_ports, 2u);
    EXPECT_EQ(back.frequencies, (std::vector<double>{1e9, 2e9}));
    ASSERT_EQ(back.data.size(), 8u);
    // The 1e9 matrix now comes first, so the values at entries 2 and 6 have changed places
    // compared with the table that was written.
    EXPECT_EQ(back.data[2], std::complex<double>(3, 4));
    EXPECT_EQ(back.data[6], std::complex<double>(1, 2));

    // An element without one value per frequency is refused before anything is written.
    s.elements[{"B@0", "B@0"}] = {{1, 0}};
    // The new element has one value for two frequencies. Assigning {} inside the call clears the
    // error and still passes the same object, which the next line reads.
    EXPECT_FALSE(touchstone_table(s, table, error = {}));
    EXPECT_EQ(error.message, "Number of frequencies does not match the number of elements in ('B@0', 'B@0').");
}
