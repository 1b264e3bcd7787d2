/*
 * Maps an engine's name to its enum value by exact, case-sensitive comparison; an unknown name
 * reports an error and leaves `engine` unchanged.
 */
#include "verification/engine.h"

namespace lumo {

bool parse_verification_engine(const std::string& name, VerificationEngine& engine, ErrorHandler& error) {
    if (name == "klayout") {
        engine = VerificationEngine::KLayout;
        return true;
    }
    if (name == "calibre") {
        engine = VerificationEngine::Calibre;
        return true;
    }
    error.set_error("Unknown verification engine '" + name + "'. Expected 'klayout' or 'calibre'.");
    return false;
}

}  // namespace lumo
