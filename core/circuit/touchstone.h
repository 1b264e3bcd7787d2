#pragma once

// Touchstone files (S parameters of versions 1.x and 2.0): reading into flat matrices or S matrices, and
// writing version 2.0 files.

#include <complex>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error_handler.h"

namespace lumo {

class ByteSource;
class SMatrix;

// Reads a Touchstone file (UTF-8 path). `data` holds, frequency after frequency, an N by N matrix in
// row-major order: entry (i, j) is the response at file port i+1 to an excitation at file port j+1.
// Frequencies are in hertz. Problems are reported through `error` (the first error stops reading; what was
// read stays in the outputs); when the file cannot be opened the outputs are left untouched.
void read_touchstone(const std::string& filename, std::vector<double>& frequencies,
                     std::vector<std::complex<double>>& data, std::size_t& num_ports, ErrorHandler& error);
// The same over any source of bytes; `filename` only names it in messages.
void read_touchstone(ByteSource& source, const std::string& filename, std::vector<double>& frequencies,
                     std::vector<std::complex<double>>& data, std::size_t& num_ports, ErrorHandler& error);

// The network data of a file as read_touchstone gives it and write_touchstone takes it, in one value.
struct TouchstoneTable {
    std::vector<double> frequencies;
    std::vector<std::complex<double>> data;
    std::size_t num_ports = 0;
};

void read_touchstone(const std::string& filename, TouchstoneTable& table, ErrorHandler& error);

// Port list of s_matrix_from_touchstone: name and mode count; the file's ports are assigned in order.
using TouchstonePorts = std::vector<std::pair<std::string, std::size_t>>;

// An S matrix from a Touchstone file; an empty port list names the ports "P0", "P1", ... with one mode
// each. On error the S matrix holds the frequencies read and no elements.
std::shared_ptr<SMatrix> s_matrix_from_touchstone(const std::string& filename, const TouchstonePorts& ports,
                                                  ErrorHandler& error);

// Writes a version 2.0 file (Hz, S, RI) with the frequencies in increasing order. The file is written
// beside the target and renamed over it once complete, so a failure leaves any earlier file unchanged.
void write_touchstone(const std::string& filename, const std::vector<std::complex<double>>& data,
                      const std::vector<double>& frequencies, std::size_t num_ports, ErrorHandler& error);
void write_touchstone(const std::string& filename, const TouchstoneTable& table, ErrorHandler& error);

// The table SMatrix::write_snp writes: the frequencies and SMatrix::touchstone_data; false after the
// latter's failure.
bool touchstone_table(const SMatrix& matrix, TouchstoneTable& table, ErrorHandler& error);

}  // namespace lumo
