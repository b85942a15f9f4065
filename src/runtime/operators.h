// Python's operators and the small statement forms module code needs beyond calls and lookups:
// a + b, a - b, a != b, a > b, the text of an f-string, and a failing assert.
#pragma once

#include <initializer_list>

#include "runtime/object.h"

namespace rt {

Object add(const Object& a, const Object& b);       // a + b
Object subtract(const Object& a, const Object& b);  // a - b
Object multiply(const Object& a, const Object& b);  // a * b
bool not_equal(const Object& a, const Object& b);   // a != b (its own __ne__, not "not ==")
bool greater(const Object& a, const Object& b);     // a > b

// f"{v}": the value formatted with an empty format specification.
Object format_value(const Object& v);
// f"...{a}...{b}": the literal pieces and formatted values joined, as the f-string builds it.
Object join_text(std::initializer_list<Object> pieces);

// What a failing `assert` raises: AssertionError() with no arguments (kept under -O too,
// where the caller means it to be).
[[noreturn]] void assertion_error();

}  // namespace rt
