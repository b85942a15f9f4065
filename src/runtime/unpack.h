// Unpacking assignment: `a, b = value`, with the interpreter's checks and messages.
#pragma once

#include <vector>

#include "runtime/object.h"

namespace rt {

// The `count` items of `value`, taken one at a time from its iterator; ValueError when there
// are fewer or more, TypeError when it cannot be iterated.
std::vector<Object> unpack(const Object& value, size_t count);

}  // namespace rt
