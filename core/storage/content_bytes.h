#pragma once

// Content bytes of an object: everything its record writes into a fresh in-memory native stream without
// properties or configuration (the object's record and the records it refers to). Equal content gives
// equal bytes.

#include <memory>
#include <sstream>
#include <string>

#include "base/error_handler.h"
#include "storage/lmx_stream.h"

namespace lumo {

template <class T>
bool to_lmx_bytes(const std::shared_ptr<T>& object, std::string& bytes, ErrorHandler& error) {
    auto output = std::make_shared<std::stringstream>();
    LmxStream stream(output, LmxStream::Write, error);
    stream.store_properties = false;
    stream.store_config = false;
    stream.write_object(object, false, error);
    bytes = output->str();
    return error.ok();
}

// A pointer to an object that does not own it (for the writers, which take shared pointers).
template <class T>
std::shared_ptr<T> unowned(const T& object) {
    return std::shared_ptr<T>(std::shared_ptr<T>(), const_cast<T*>(&object));
}

}  // namespace lumo
