// The studio's page, built into the program: it needs no file beside it.
#pragma once

#include <string_view>

namespace upflow::tools {

std::string_view StudioPage();

}  // namespace upflow::tools
