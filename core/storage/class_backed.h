#pragma once

// Models and time steppers whose class lives in the embedding language: the record of such an object is
// its class record (class_records.h), and its copies are made by the class and completed here. The
// implementation supplies the class name, the copy its class makes and the object of a named class built
// from recorded parametric data.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/deep_copy.h"
#include "base/error_handler.h"
#include "base/parametric_data.h"
#include "storage/class_records.h"

namespace lumo {

// `Base` is Model or TimeStepper (or a class derived from one); `Kind` gives `Core` (the kind the copies and
// readers return) and the texts `write_failure` and `read_failure` of the JSON record.
template <class Base, class Kind>
class ClassBacked : public Base {
public:
    using Core = typename Kind::Core;

    // The name of the object's class; false with the failure reported.
    virtual bool backing_class_name(std::string& name, ErrorHandler& error) const = 0;
    // The copy made by the object's class (deep through the map), without parametric data or properties yet;
    // empty on failure (reported in `map.error`).
    virtual std::shared_ptr<Core> class_copy(bool deep, DeepCopyMap& map) const = 0;
    // Takes back what class_copy left in the map beyond the recorded copy (the language's memo entry).
    virtual void forget_class_copy(DeepCopyMap& map) const = 0;
    // Whether recorded parametric data is of the kind the class is called with.
    virtual bool accepts_data(const ParametricData& data) const = 0;
    // An object of the class registered under `name`, built from `data` (null for none); empty on failure.
    virtual std::shared_ptr<Core> rebuild(const std::string& name, const ParametricData* data,
                                          ErrorHandler& error) const = 0;

    // The class's copy, recorded in the map (unless a copy of this object is recorded already), with a copy
    // of the parametric data (deep through the map) and of the properties. A failed data copy takes back the
    // record and the class copy's memo entry.
    std::shared_ptr<Core> copy(bool deep, DeepCopyMap& map) const override {
        std::shared_ptr<Core> result = class_copy(deep, map);
        if (!result) return nullptr;
        const bool recorded = !map.find<Core>(this);
        if (recorded) map.record(this, result);
        if (this->parametric_data) {
            std::shared_ptr<ParametricData> data = this->parametric_data->copy(deep, map);
            if (!data) {
                if (recorded) {
                    map.erase(this);
                    forget_class_copy(map);
                }
                return nullptr;
            }
            result->parametric_data = std::move(data);
        }
        result->copy_properties(*this);
        return result;
    }

    bool write_class_data(std::string& buffer, LmxStream& stream, ErrorHandler& error) const override {
        std::string name;
        return backing_class_name(name, error) &&
               write_class_record(name, this->parametric_data.get(), buffer, stream, error);
    }

    // Empty, with nothing reported, for data of another kind.
    std::shared_ptr<Core> read_class_data(LmxStream& stream, ErrorHandler& error) const override {
        std::string name;
        std::shared_ptr<ParametricData> data;
        if (!read_class_record(stream, error, name, data) || (data && !accepts_data(*data))) return nullptr;
        return rebuild(name, data.get(), error);
    }

    bool class_data_to_json(nlohmann::json& out, Store* store, ErrorHandler& error) const override {
        std::string name;
        return backing_class_name(name, error) &&
               class_record_to_json(name, this->parametric_data.get(), out, store, error, Kind::write_failure);
    }

    // `read_failure` for data of another kind.
    std::shared_ptr<Core> class_data_from_json(const nlohmann::json& json, Store* store,
                                               ErrorHandler& error) const override {
        std::string name;
        std::shared_ptr<ParametricData> data;
        if (!class_record_from_json(json, store, error, Kind::read_failure, name, data)) return nullptr;
        if (data && !accepts_data(*data)) return error.set_error(Kind::read_failure), nullptr;
        return rebuild(name, data.get(), error);
    }
};

}  // namespace lumo
