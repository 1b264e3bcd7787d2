#pragma once

// Native value writers of a stream and of a store: the objects a value refers to become records of the
// stream (referred to by offset) or records in the JSON form.

#include <memory>
#include <string>

#include "base/native_writer.h"

namespace lumo {

class LmxStream;
class Store;

// Native bytes within a stream.
class LmxNativeWriter final : public NativeBytesWriter {
public:
    LmxNativeWriter(LmxStream& stream, std::string& out, ErrorHandler& error)
        : NativeBytesWriter(out), stream_(stream), error_(error) {}

    NativeWrite properties(const std::shared_ptr<Properties>& properties) override;
    NativeWrite object(const std::shared_ptr<BaseType>& object) override;
    NativeWrite medium(const Medium& medium) override;

private:
    LmxStream& stream_;
    ErrorHandler& error_;
};

// The JSON form within a store (technologies and components are kept there and named) or outside one (null:
// their records are unsupported).
class StoreNativeWriter final : public NativeJsonWriter {
public:
    StoreNativeWriter(Store* store, ErrorHandler& error) : store_(store), error_(error) {}

    NativeWrite object(const std::shared_ptr<BaseType>& object) override;
    NativeWrite medium(const Medium& medium) override;

private:
    Store* store_;
    ErrorHandler& error_;
};

}  // namespace lumo
