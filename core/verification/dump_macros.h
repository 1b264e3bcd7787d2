#pragma once

// The KLayout batch macros that dump results databases as JSON ("dump_drc.py" and "dump_lvs.py"), carried
// as text and written into the working directory before each use. Their sources are the files of the same
// names beside this header, each with the helpers of dump_prelude.py put in.

#include <string_view>

namespace lumo {

extern const std::string_view DUMP_DRC_MACRO;
extern const std::string_view DUMP_LVS_MACRO;

}  // namespace lumo
