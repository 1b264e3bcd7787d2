// Stream records of models, dispatched to the registered model classes.

#include "design/model.h"
#include "storage/lmx_stream.h"
#include "storage/records.h"

namespace lumo {

namespace {

const RecordFunctions* model_functions(unsigned type_id, ErrorHandler& error) {
    const RecordFunctions* functions = in_family<Model>(type_id) ? find_record_functions(type_id) : nullptr;
    if (!functions) error.set_error("Model type '" + type_name(type_id) + "' is not supported.");
    return functions;
}

}  // namespace

void Model::write_lmx(LmxStream& stream, std::string& buffer, const std::shared_ptr<Model>& model,
                      ErrorHandler& error) {
    if (const RecordFunctions* functions = model_functions(model->type_id, error))
        functions->write_lmx(stream, buffer, model, error);
}

std::shared_ptr<Model> Model::read_lmx(LmxStream& stream, ErrorHandler& error) {
    const RecordFunctions* functions = model_functions(stream.peek_type_tag(), error);
    if (!functions) return nullptr;
    return std::static_pointer_cast<Model>(functions->read_lmx(stream, error));
}

}  // namespace lumo
