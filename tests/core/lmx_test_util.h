#pragma once

// In-memory native streams for record tests.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error_handler.h"
#include "storage/lmx_stream.h"

namespace lumo::testing {

// Writes the objects as explicit records; returns the closed stream's bytes and their offsets.
template <class T>
std::string write_objects(const std::vector<std::shared_ptr<T>>& objects, std::vector<uint64_t>& offsets,
                          ErrorHandler& error) {
    auto bytes = std::make_shared<std::stringstream>();
    LmxStream stream(bytes, LmxStream::Write, error);
    for (const auto& object : objects) offsets.push_back(stream.write_object(object, true, error));
    stream.close(error);
    return bytes->str();
}

inline std::unique_ptr<LmxStream> open_bytes(const std::string& data, ErrorHandler& error) {
    return std::make_unique<LmxStream>(std::make_shared<std::stringstream>(data), LmxStream::Read, error);
}

// Writes one object and reads it back through a fresh stream.
template <class T>
std::shared_ptr<T> round_trip(const std::shared_ptr<T>& object, ErrorHandler& error) {
    std::vector<uint64_t> offsets;
    const std::string data = write_objects<T>({object}, offsets, error);
    if (!error.ok()) return nullptr;
    auto stream = open_bytes(data, error);
    return stream->read_object<T>(offsets[0], true, "object", error);
}

// The record of one object as its writer lays it out (properties written when the object has them).
template <class T>
std::string record_bytes(const std::shared_ptr<T>& object, ErrorHandler& error) {
    LmxStream writer(std::shared_ptr<std::iostream>(), LmxStream::Write, error);
    std::string buffer;
    T::write_lmx(writer, buffer, object, error);
    return buffer;
}

// Reads a record body directly from bytes with a stream whose version table is the given one.
class RawReader {
public:
    explicit RawReader(const std::string& bytes)
        : bytes_(bytes), input_(bytes_), stream_(std::shared_ptr<std::iostream>(), LmxStream::Write, ignored_) {
        stream_.input = &input_;
    }
    ~RawReader() { stream_.input = nullptr; }
    LmxStream& stream() { return stream_; }

private:
    ErrorHandler ignored_;
    std::string bytes_;
    ByteCursor input_;
    LmxStream stream_;
};

}  // namespace lumo::testing
