// Generators and coroutines the interpreter can drive: a body is a small state machine that
// resumes at its last suspension point; the object around it speaks the iterator, send/throw/
// close and await protocols, and delegates to whatever the body awaits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/module.h"

namespace rt {

// What a body does next.
struct Step {
    enum What { yield, await, finish } what;
    Object value;  // the yielded value, the awaitable, or the return value
};

class Frame {
public:
    virtual ~Frame() = default;
    // Run from the last suspension point; `sent` is the value sent in, or the awaited result
    // (None on the first run).
    virtual Step resume(Module& mod, Object sent) = 0;
    // Run from the last suspension point with an exception raised there (the error indicator
    // is set). A body without try/except/finally at that point lets it go on.
    virtual Step resume_throw(Module&) { raise(); }

    // The body's locals, as the cycle collector walks them.
    const std::vector<Object*>& locals() const { return locals_; }

protected:
    // Name the members that hold the body's locals, so that a cycle through them can be freed.
    template <class... O> void keep_locals(O&... members) { (locals_.push_back(&members), ...); }

    int state = 0;  // where the body resumes
    static Step yield(Object v) { return {Step::yield, std::move(v)}; }
    static Step await_(Object awaitable) { return {Step::await, std::move(awaitable)}; }
    static Step finish(Object v) { return {Step::finish, std::move(v)}; }

private:
    std::vector<Object*> locals_;
};

// A generator object running `frame` (what calling a generator function returns).
Object generator(const Module& mod, const std::string& qualname, std::unique_ptr<Frame> frame);
// A coroutine object running `frame` (what calling an async function returns).
Object coroutine(const Module& mod, const std::string& qualname, std::unique_ptr<Frame> frame);

}  // namespace rt
