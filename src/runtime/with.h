// The with statement: a context manager entered and left as the interpreter does it.
#pragma once

#include "runtime/exceptions.h"

namespace rt {

// A special method as the interpreter finds it for a statement: on the type, bound to `obj`;
// AttributeError carrying the name when the type has none.
Object special_method(const Object& obj, const char* name);

// One entered context manager: __enter__ and then __exit__ looked up on its type, then
// __enter__ called; value() is what `as` would bind.
class With {
public:
    explicit With(const Object& manager);
    const Object& value() const { return value_; }
    // The block ended normally: __exit__(None, None, None).
    void exit() const;
    // The block ended by `caught`: __exit__(type, value, traceback) while `caught` is being
    // handled; true when __exit__ suppresses it.
    bool exit(const Caught& caught) const;

private:
    Object exit_, value_;
};

// with manager as value: block(value)
template <class F> void with(const Object& manager, F&& block) {
    With w(manager);
    try {
        block(w.value());
    } catch (Error&) {
        Caught caught = Caught::fetch();
        if (!w.exit(caught)) caught.reraise();
        return;
    }
    w.exit();
}

}  // namespace rt
