#pragma once

// Raw pieces of content keys: values appended in the machine's byte order.

#include <string>
#include <type_traits>

namespace lumo {

template <class T>
void append_raw(std::string& key, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    key.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

}  // namespace lumo
