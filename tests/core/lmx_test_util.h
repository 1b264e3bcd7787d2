#pragma once

// In-memory lmx streams for the record tests.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "storage/lmx_stream.h"

namespace lumo {

// Writes the objects into an in-memory stream; returns its bytes, with each object's offset in `offsets`.
template <class T>
std::string write_stream(const std::vector<std::shared_ptr<T>>& objects, std::vector<uint64_t>& offsets,
                         ErrorHandler& error) {
    auto bytes = std::make_shared<std::stringstream>();
    LmxStream stream(bytes, LmxStream::Write, error);
    for (const auto& object : objects) offsets.push_back(stream.write_object(object, true, error));
    stream.close(error);
    return bytes->str();
}

// A reader over stream bytes.
inline std::unique_ptr<LmxStream> open_stream(const std::string& data, ErrorHandler& error) {
    return std::make_unique<LmxStream>(std::make_shared<std::stringstream>(data), LmxStream::Read, error);
}

// The record of one object without properties, as its writer lays it out.
template <class T>
std::string record_bytes(const std::shared_ptr<T>& object, ErrorHandler& error) {
    LmxStream writer(std::make_shared<std::stringstream>(), LmxStream::Write, error);
    std::string buffer;
    T::write_lmx(writer, buffer, object, error);
    return buffer;
}

// Runs a record reader on bytes that hold one record and nothing else.
template <class Reader>
auto read_record_bytes(const std::string& record, Reader reader, ErrorHandler& error) {
    LmxStream stream(std::make_shared<std::stringstream>(), LmxStream::Write, error);
    std::istringstream in(record);
    stream.input = &in;
    auto result = reader(stream, error);
    stream.input = nullptr;
    return result;
}

}  // namespace lumo
