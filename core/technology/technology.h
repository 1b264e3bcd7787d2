#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/base_type.h"
#include "technology/layer.h"
#include "technology/layer_spec.h"
#include "technology/medium.h"

namespace lumo {

// The layers and media of a fabrication process.
class Technology : public BaseType {
public:
    std::string pda_id;
    std::string name;
    std::string version;
    std::map<std::string, std::shared_ptr<LayerSpec>> layers;
    Media background_media;

    Technology() : BaseType(TechnologyType) {}

    std::string identifier() override { return pda_id.empty() ? id_text() : pda_id; }
    std::string str(bool repr) const override;

    // The layer named `name`, or null.
    const LayerSpec* find_layer(const std::string& layer_name) const {
        auto it = layers.find(layer_name);
        return it == layers.end() ? nullptr : it->second.get();
    }
};

}  // namespace lumo
