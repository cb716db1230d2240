#pragma once
// The engine program, carried inside the launcher's own image.
#include <string_view>

namespace bm::launcher {
std::string_view engineImage();
}
