#pragma once

// Content bytes of an object: everything its record writes into a fresh in-memory native stream without
// properties or configuration (the object's record and the records it refers to), the header's size
// field set to the length. Equal content gives equal bytes.

#include <memory>
#include <sstream>
#include <string>

#include "base/error_handler.h"
#include "storage/lmx_stream.h"

namespace lumo {

namespace content_detail {

// Writes with `write` into a stream set up for content bytes; with `settings` the configuration record
// (and the records of its objects) ends the bytes.
template <class Write>
bool content_bytes(Write&& write, const ConfigSettings* settings, std::string& bytes, ErrorHandler& error) {
    auto output = std::make_shared<std::stringstream>();
    LmxStream stream(output, LmxStream::Write, error);
    stream.store_properties = false;
    stream.store_config = settings != nullptr;
    stream.settings = settings;
    write(stream);
    // Closed before the bytes are taken, so that the size field holds the length.
    stream.close(error);
    bytes = std::move(*output).str();
    return error.ok();
}

}  // namespace content_detail

template <class T>
bool to_lmx_bytes(const std::shared_ptr<T>& object, std::string& bytes, ErrorHandler& error) {
    return content_detail::content_bytes([&](LmxStream& stream) { stream.write_object(object, false, error); },
                                         nullptr, bytes, error);
}

// The content bytes of a native value; with `settings` they end with that configuration.
inline bool to_lmx_bytes(const std::shared_ptr<Native>& object, const ConfigSettings* settings, std::string& bytes,
                         ErrorHandler& error) {
    return content_detail::content_bytes([&](LmxStream& stream) { stream.write_object(object, false, error); },
                                         settings, bytes, error);
}

// A pointer to an object that does not own it (for the writers, which take shared pointers).
template <class T>
std::shared_ptr<T> unowned(const T& object) {
    return std::shared_ptr<T>(std::shared_ptr<T>(), const_cast<T*>(&object));
}

}  // namespace lumo
