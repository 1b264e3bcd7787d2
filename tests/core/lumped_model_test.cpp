/*
 * Turns a lumped model's terminal matrix into scattering parameters and checks the result and the
 * errors on the way. ShuntModel supplies a one-terminal matrix, and s_matrix joins it to the ports
 * listed in port_map. One model is changed step by step, so the order of the checks matters: the
 * empty map has to be tried before entries are added.
 */
#include <gtest/gtest.h>

#include "circuit/lumped_model.h"
#include "circuit/s_matrix.h"
#include "circuit/terminal_matrix.h"
#include "design/component.h"
#include "design/port.h"

using namespace lumo;

namespace {

// A shunt conductance on terminal "n", or no matrix at all.
class ShuntModel : public LumpedModel {
public:
    double conductance = 0.01;
    bool give_matrix = true;

    std::shared_ptr<Model> copy(bool, DeepCopyMap&) const override { return std::make_shared<ShuntModel>(*this); }
    bool equals(const Model& other, ErrorHandler&) const override { return &other == this; }
    std::shared_ptr<MNAMatrix> mna_matrix(const std::shared_ptr<Component>&, const std::vector<double>& frequencies,
                                          bool, ScriptObject*, ErrorHandler&) override {
        // Drives the last check, where s_matrix has to report a null matrix instead of using it.
        if (!give_matrix) return nullptr;
        auto m = make_mna_matrix();
        m->frequencies = frequencies;
        m->terminals["n"] = nullptr;
        m->elements[{"n", "n"}] = std::vector<std::complex<double>>(frequencies.size(), conductance);
        return m;
    }
};

}  // namespace

TEST(LumpedModel, SMatrixThroughThePortMap) {
    auto model = std::make_shared<ShuntModel>();
    auto component = std::make_shared<Component>("lumped", nullptr);
    auto port = std::make_shared<Port>(IntPoint{0, 0}, 0.0, 0, nullptr, true, false, GeometryContext{});
    component->ports["P"] = port;
    ErrorHandler error;
    EXPECT_FALSE(model->s_matrix(component, {1e9}, false, nullptr, error));
    EXPECT_EQ(error.message, "LumpedModel port_map is empty. Must specify terminal-to-port mapping.");
    model->port_map["P"] = {"n", ground_terminal_name(), 50.0};
    model->port_map["Q"] = {"n", ground_terminal_name(), 50.0};
    error = {};
    EXPECT_FALSE(model->s_matrix(nullptr, {1e9}, false, nullptr, error));
    EXPECT_EQ(error.message, "LumpedModel::s_matrix called with null component.");

    error = {};
    auto s = model->s_matrix(component, {1e9, 2e9}, false, nullptr, error);
    ASSERT_TRUE(s) << error.message;
    EXPECT_EQ(s->ports.at("P"), port);
    // The component has no port "Q", yet the result still lists the name, with a null port.
    EXPECT_EQ(s->ports.at("Q"), nullptr);
    // Two 50-ohm ports on one node with 0.01 S to ground: the node sees 0.01 + 0.02 S.
    const std::complex<double> reflection = s->elements.at({"P@0", "P@0"})[1];
    // That gives (1 - 1.5) / (1 + 1.5) = -0.2, read at the second frequency because the shunt does
    // not vary with frequency.
    EXPECT_NEAR(reflection.real(), (1 - 50 * 0.03) / (1 + 50 * 0.03), 1e-12);

    model->give_matrix = false;
    error = {};
    EXPECT_FALSE(model->s_matrix(component, {1e9}, false, nullptr, error));
    EXPECT_EQ(error.message, "LumpedModel::mna_matrix returned a null MNA matrix.");
}
