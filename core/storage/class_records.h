#pragma once

// The class record of a core implemented in the embedding language (a model or time stepper written as a
// script class): the name of its class and the parametric data the class is called with again.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error_handler.h"

namespace lumo {

class LmxStream;
class ParametricData;
class Store;

// Stream: the class name, a byte telling whether data follows, then the data's record. JSON: "name" and
// "parametric_data" (null without data). Writers return false on failure; the JSON writer reports
// `failure` for data it cannot write.
bool write_class_record(const std::string& name, const ParametricData* data, std::string& buffer,
                        LmxStream& stream, ErrorHandler& error);
bool class_record_to_json(const std::string& name, const ParametricData* data, nlohmann::json& out, Store* store,
                          ErrorHandler& error, const char* failure);

// The class name and the data (empty when the record has none) through the installed parametric data
// prototype; false when the record cannot be read (the JSON reader reports `failure` for data it cannot
// read; its missing members throw the JSON library's error).
bool read_class_record(LmxStream& stream, ErrorHandler& error, std::string& name,
                       std::shared_ptr<ParametricData>& data);
bool class_record_from_json(const nlohmann::json& json, Store* store, ErrorHandler& error, const char* failure,
                            std::string& name, std::shared_ptr<ParametricData>& data);

}  // namespace lumo
