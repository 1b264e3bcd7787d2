#pragma once

// A model of a component's response. The concrete models (Python-backed ones among them) live with the
// circuit code; components hold them by name and copy and compare them through this interface.

#include <memory>
#include <string>

#include "base/base_type.h"
#include "base/error_handler.h"

namespace lumo {

class DeepCopyMap;
class LmxStream;

class Model : public BaseType {
public:
    Model() : BaseType(ModelType) {}
    Model(const Model& other) = default;
    ~Model() override = default;

    // The class name, base of automatic model names.
    virtual std::string class_name() const = 0;
    // A new model; empty on failure (the embedding language's error stays pending).
    virtual std::shared_ptr<Model> copy(bool deep, DeepCopyMap& map) const = 0;
    // Content equality.
    virtual bool equals(const Model& other, ErrorHandler& error) const = 0;

    // Records of the registered model classes, by type id; a model of a class without records reports
    // "Model type '<name>' is not supported.".
    static void write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Model>& model,
                          ErrorHandler& error);
    static std::shared_ptr<Model> read_lmx(LmxStream& stream, ErrorHandler& error);
};

}  // namespace lumo
