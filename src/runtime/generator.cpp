/*
 * Python-visible generators and coroutines wrapped around a C++ Frame, a state machine that
 * reports each step as a yield, an await or a finish. Next, send, throw and close lead to run_body
 * while there is a body left to resume; an awaited iterator that suspends is parked in the object,
 * and later resumes go to it first until it finishes or fails and the body takes over. Inside, a
 * null Object means the body has finished, its return value handed over separately, and a thrown
 * Error goes with a set error indicator. The slot and method functions turn both into the C API's
 * conventions.
 */
#include "runtime/generator.h"

#include <structmember.h>

#include <cstddef>

#include "runtime/boundary.h"

namespace rt {
namespace {

// Both kinds share this layout. A non-null `awaiting` means that the body is suspended inside an
// await, so a resume must go to that iterator before it touches the frame.
struct GenObject {
    PyObject_HEAD
    PyObject* globals;
    // Two strings cannot be part of a reference cycle, so gen_traverse leaves `name` and
    // `qualname` out and gen_dealloc releases them.
    PyObject* name;
    PyObject* qualname;
    PyObject* awaiting;  // the iterator being delegated to, while suspended in an await
    PyObject* weakreflist;
    // Owned: make() takes it out of its unique_ptr and gen_dealloc deletes it.
    Frame* frame;
    // `started` is set by the first accepted send and not by throw or close. `finished` is final:
    // no path resumes the frame after it is set. `running` holds only while a RunningGuard lives.
    bool started, finished, running, is_coroutine;
};

GenObject* as_gen(PyObject* o) { return reinterpret_cast<GenObject*>(o); }
const char* kind_name(GenObject* g) { return g->is_coroutine ? "coroutine" : "generator"; }

// The destructor resets the flag on a thrown Error too; otherwise a body that failed would be
// reported as still executing from then on.
struct RunningGuard {
    explicit RunningGuard(GenObject* g) : g_(g) { g_->running = true; }
    ~RunningGuard() { g_->running = false; }
    GenObject* g_;
};

// `yielded` leaves the delegate suspended, `done` comes with its result, and `failed` leaves the
// error indicator set for the body to receive.
enum class Delegated { yielded, done, failed };

// One step of the iterator we delegate to, as `await`/`yield from` drives it.
Delegated delegate_send(PyObject* it, const Object& value, Object& out) {
    // None goes through tp_iternext when the type has it, so plain iterators without a send()
    // method can be delegated to; another value needs send().
    PyObject* r = (value.is_none() && Py_TYPE(it)->tp_iternext) ? Py_TYPE(it)->tp_iternext(it)
                                                               : PyObject_CallMethod(it, "send", "O", value.get());
    if (r) {
        out = Object::steal(r);
        return Delegated::yielded;
    }
    // tp_iternext may end with NULL and no exception, which stands for a result of None.
    if (!PyErr_Occurred()) {
        out = none();
        return Delegated::done;
    }
    // StopIteration is the other way to end, and its value becomes the result of the await. If
    // that value cannot be fetched, the new error counts as a failure of the delegate.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* v = nullptr;
        if (_PyGen_FetchStopIterationValue(&v) < 0) return Delegated::failed;
        out = Object::steal(v);
        return Delegated::done;
    }
    return Delegated::failed;
}

// The first step sends None, since a delegate that has not started has no suspension point to
// receive a value.
Delegated delegate_first(const Object& it, Object& out) { return delegate_send(it.get(), none(), out); }

// Generators marked by types.coroutine carry this code flag and may be awaited directly, although
// they have no __await__.
bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    PyObject* code = reinterpret_cast<PyGenObject*>(o)->gi_code;
    return code && (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE);
}

// The iterator an `await` drives, with the interpreter's checks and messages.
PyObject* awaitable_iter(PyObject* o) {
    // The interpreter's own coroutines are driven as they are, through their send(), so no wrapper
    // is made for them.
    if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) return Py_NewRef(o);
    // Coroutines made by this runtime are not of the interpreter's coroutine type, so they take
    // this path: coro_await gives an AwaitObject, which passes the iterator check below.
    unaryfunc getter = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
        return nullptr;
    }
    PyObject* res = getter(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res) || is_iterable_coroutine(res)) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        Py_DECREF(res);
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

// Py_CLEAR nulls the field before it drops the reference, so code run by the iterator's
// destruction already sees this object as not awaiting.
void stop_awaiting(GenObject* g) { Py_CLEAR(g->awaiting); }

// Run the body from its suspension point until it yields (the value returned), finishes (a null
// Object returned, the return value in `returned`) or fails (Error thrown). A finish raises
// nothing: the caller says it as its protocol does.
Object run_body(GenObject* g, Object sent, bool exception_pending, Object& returned) {
    Module mod(Object::borrow(g->globals));
    // Loops for as long as awaits settle without suspending: the result, or the error, goes
    // straight back into the body, and the caller sees only a yield, a finish or a failure.
    for (;;) {
        Step step;
        try {
            step = exception_pending ? g->frame->resume_throw(mod) : g->frame->resume(mod, sent);
        } catch (Error&) {
            // An exception that leaves the body ends it for good; a later send must not resume the
            // frame.
            g->finished = true;
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                // A StopIteration escaping the body would look like a return to the caller.
                Caught c = Caught::fetch();
                Handling h(c);
                PyErr_Format(PyExc_RuntimeError, "%s raised StopIteration", kind_name(g));
                PyObject *t, *v, *tb;
                // The cause can only be set on an exception instance, so the new RuntimeError is
                // taken out and normalized first. PyException_SetCause steals its reference, hence
                // the extra one made for it.
                PyErr_Fetch(&t, &v, &tb);
                PyErr_NormalizeException(&t, &v, &tb);
                PyException_SetCause(v, Object(c.value()).release());
                PyErr_Restore(t, v, tb);
            }
            std::string qual = Object::borrow(g->name).utf8();
            add_traceback(qual.c_str(), mod.file(), 1);
            throw;
        }
        // The body has taken the exception, so the next turn is an ordinary resume unless an await
        // below fails again.
        exception_pending = false;
        switch (step.what) {
            case Step::yield:
                return step.value;
            case Step::finish:
                g->finished = true;
                returned = std::move(step.value);
                return Object();
            case Step::await: {
                PyObject* it = awaitable_iter(step.value.get());
                if (!it) {
                    exception_pending = true;  // raised at the await, inside the body
                    continue;
                }
                // Owns the iterator until the outcome is known: a suspended one moves into
                // `awaiting`, and one that is done or has failed is dropped here.
                Object iter = Object::steal(it);
                Object out;
                switch (delegate_first(iter, out)) {
                    case Delegated::yielded:
                        g->awaiting = iter.release();
                        return out;
                    case Delegated::done:
                        // The awaited result becomes the value of the await expression when the
                        // body resumes on the next turn.
                        sent = out;
                        continue;
                    case Delegated::failed:
                        exception_pending = true;
                        continue;
                }
            }
        }
    }
}

// Stops a body from being re-entered, for example by a generator that calls next() on itself. It
// comes before other checks, so a running object is refused whatever its remaining state.
void check_can_run(GenObject* g) {
    if (g->running) throw_error(PyExc_ValueError, std::string(kind_name(g)) + " already executing");
}

// A resume is a frame entry, also when it only passes on to what it awaits. One that the
// recursion limit refuses ends the generator, as the interpreter drops a frame it cannot enter
// (what it awaited is let go, not closed).
auto ended_unentered(GenObject* g) {
    return [g] {
        g->finished = true;
        stop_awaiting(g);
    };
}

// A null result: the body has finished, now (its return value in `returned`) or before
// (`returned` stays null).
Object gen_send(GenObject* g, const Object& value, Object& returned) {
    check_can_run(g);
    if (g->finished) {
        // Only coroutines complain here. A finished generator returns null with `returned` still
        // null, which the callers turn into a plain StopIteration or an ended iteration.
        if (g->is_coroutine) throw_error(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return Object();
    }
    if (!g->started && !value.is_none())
        throw_error(PyExc_TypeError, std::string("can't send non-None value to a just-started ") + kind_name(g));
    // Set after the check above, so a refused first value leaves the object unstarted and a
    // following send(None) still works.
    g->started = true;
    // Comes before the guard, so a refused entry never marks the object as running.
    RecursionLevel level(ended_unentered(g));
    RunningGuard running(g);
    if (g->awaiting) {
        Object out;
        switch (delegate_send(g->awaiting, value, out)) {
            case Delegated::yielded:
                // The delegate is still suspended: its value goes to the caller unchanged and
                // `awaiting` stays, so the body does not run at all.
                return out;
            case Delegated::done:
                stop_awaiting(g);
                return run_body(g, out, false, returned);
            case Delegated::failed:
                // The delegate's error is still set and is raised in the body at its await, where
                // the body may catch it.
                stop_awaiting(g);
                return run_body(g, none(), true, returned);
        }
    }
    return run_body(g, value, false, returned);
}

// close() of the iterator we delegate to; false with the error set when it raised.
bool close_iter(PyObject* it) {
    PyObject* close = nullptr;
    // Plain iterators often have no close(), which is no error: there is then nothing to close.
    if (_PyObject_LookupAttr(it, name_object("close"), &close) < 0) return false;
    if (!close) return true;
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return false;
    Py_DECREF(r);
    return true;
}

// With the exception to throw set as the error indicator. A null result as gen_send's.
Object gen_throw_pending(GenObject* g, Object& returned) {
    check_can_run(g);
    if (!g->started || g->finished) {
        // For an unstarted coroutine this also keeps gen_finalize from warning later that it was
        // never awaited.
        g->finished = true;  // an unstarted body ends at once; a finished one has nothing to run
        raise();
    }
    RecursionLevel level(ended_unentered(g));
    RunningGuard running(g);
    if (g->awaiting) {
        // Keeps the iterator alive after stop_awaiting drops the object's own reference to it.
        Object it = Object::borrow(g->awaiting);
        // GeneratorExit is not thrown into the delegate: it is closed instead. The exception is
        // put aside meanwhile because close() must not run with an error set, and if close()
        // itself raises, the body gets that error in place of GeneratorExit.
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
            Caught c = Caught::fetch();
            stop_awaiting(g);
            if (!close_iter(it.get())) return run_body(g, none(), true, returned);
            c.restore();
            return run_body(g, none(), true, returned);
        }
        PyObject* meth = nullptr;
        // The lookup and the call below must run without a pending error, so the exception is held
        // here and restored if the delegate has no throw() to take it.
        Caught c = Caught::fetch();
        if (_PyObject_LookupAttr(it.get(), name_object("throw"), &meth) < 0) {
            stop_awaiting(g);
            return run_body(g, none(), true, returned);
        }
        if (!meth) {
            stop_awaiting(g);
            c.restore();
            return run_body(g, none(), true, returned);
        }
        Object m = Object::steal(meth);
        PyObject* r = PyObject_CallFunctionObjArgs(m.get(), c.type().get(), c.value().get(), c.traceback().get(), nullptr);
        // The delegate caught the exception and yielded again, so it stays in `awaiting` and the
        // body remains suspended.
        if (r) return Object::steal(r);
        stop_awaiting(g);
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyObject* v = nullptr;
            // StopIteration means that the delegate handled the exception and returned: the body
            // goes on normally with that value. Other errors, or a value that cannot be fetched,
            // are raised in the body below.
            if (_PyGen_FetchStopIterationValue(&v) == 0) return run_body(g, Object::steal(v), false, returned);
        }
        return run_body(g, none(), true, returned);
    }
    return run_body(g, none(), true, returned);
}

// The arguments of throw(type[, value[, traceback]]) made into the pending exception.
void set_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) throw_error(PyExc_TypeError, "throw() third argument must be a traceback object");
    if (val == Py_None) val = nullptr;
    // PyErr_Restore and PyErr_NormalizeException take over owned references, while the arguments
    // are borrowed. Each failing branch from here on must therefore release all three.
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(typ)) {
        // Turns a class and a value into an instance: throw(ValueError, "x") makes ValueError("x")
        // pending. If the constructor raises, its exception is the one thrown.
        PyErr_NormalizeException(&typ, &val, &tb);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val) {
            Py_DECREF(typ);
            Py_DECREF(val);
            Py_XDECREF(tb);
            throw_error(PyExc_TypeError, "instance exception may not have a separate value");
        }
        // The reference held by `typ` moves to `val`, and `typ` gets a new one for the class.
        val = typ;
        typ = reinterpret_cast<PyObject*>(Py_TYPE(val));
        Py_INCREF(typ);
        // Without an explicit traceback the instance keeps the one it already carries, so its
        // earlier frames still show.
        if (!tb) tb = PyException_GetTraceback(val);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        Py_DECREF(typ);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        raise();
    }
    PyErr_Restore(typ, val, tb);
}

// Ends the body by raising GeneratorExit at its suspension point. A body that returns, or lets
// GeneratorExit or StopIteration out, has closed properly; other errors pass to the caller.
Object gen_close(GenObject* g) {
    check_can_run(g);
    // Close what we delegate to first; an error from that is thrown into the body instead.
    bool pending = false;
    if (g->awaiting) {
        Object it = Object::borrow(g->awaiting);
        // Cleared before gen_throw_pending runs, so that function goes straight to the body and
        // does not close the iterator a second time.
        stop_awaiting(g);
        pending = !close_iter(it.get());
    }
    // No body is left to unwind. An unstarted one is just marked finished, without running any of
    // its code.
    if (!g->started || g->finished) {
        g->finished = true;
        if (pending) raise();
        return none();
    }
    if (!pending) PyErr_SetNone(PyExc_GeneratorExit);
    try {
        Object returned;
        if (gen_throw_pending(g, returned).null()) return none();  // the body returned
    } catch (Error&) {
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            return none();
        }
        throw;
    }
    // Reached only when the body answered GeneratorExit with another yield, directly or through a
    // new await.
    throw_error(PyExc_RuntimeError, std::string(kind_name(g)) + " ignored GeneratorExit");
}

// send() and throw() say a finish as the interpreter's do: StopIteration carrying the value.
Object finished(const Object& returned) {
    // Null means that the body had ended before this call, so there is no value to carry.
    // Otherwise the helper is needed because a tuple or exception set directly would be unpacked
    // or taken as the StopIteration itself.
    if (returned.null()) PyErr_SetNone(PyExc_StopIteration);
    else if (_PyGen_SetStopIterationValue(returned.get()) < 0) raise();
    raise();
}

PyObject* m_send(PyObject* self, PyObject* v) {
    return boundary([&] {
        Object returned;
        Object r = gen_send(as_gen(self), Object::borrow(v), returned);
        return r.null() ? finished(returned) : r;
    });
}

PyObject* m_throw(PyObject* self, PyObject* args) {
    PyObject *typ, *val = nullptr, *tb = nullptr;
    // A wrong argument count has already set its error and nothing has been thrown, so this
    // returns without entering the boundary.
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
    return boundary([&] {
        set_thrown(typ, val, tb);
        Object returned;
        Object r = gen_throw_pending(as_gen(self), returned);
        return r.null() ? finished(returned) : r;
    });
}

PyObject* m_close(PyObject* self, PyObject*) { return boundary([&] { return gen_close(as_gen(self)); }); }

// __next__: a finish with None ends as the interpreter's generators end, NULL with no exception
// set; a coroutine, or another return value, gives StopIteration carrying it.
PyObject* gen_iternext(PyObject* self) {
    GenObject* g = as_gen(self);
    Object returned;
    PyObject* r = boundary([&] { return gen_send(g, none(), returned); });
    // NULL without an error is the finish case: gen_send gave a null Object, and `returned` tells
    // whether the body ended in this call.
    if (r || PyErr_Occurred()) return r;
    if (returned.null()) return nullptr;
    if (returned.is_none() && !g->is_coroutine) return nullptr;
    _PyGen_SetStopIterationValue(returned.get());
    return nullptr;
}

// The interpreter's RuntimeWarning for a coroutine dropped before it ever ran, through the
// warnings module's own hook when it can be had.
void warn_never_awaited(GenObject* g) {
    PyObject* self = reinterpret_cast<PyObject*>(g);
    bool warned = false;
    // As the interpreter finds the warnings module for this: imported, except while shutting
    // down, when only one already imported serves; an import that fails is no error.
    PyObject* warnings = _Py_IsFinalizing() ? PyImport_GetModule(name_object("warnings"))
                                            : PyImport_ImportModule("warnings");
    if (!warnings && PyErr_ExceptionMatches(PyExc_ImportError)) PyErr_Clear();
    PyObject* hook = nullptr;
    if (warnings && _PyObject_LookupAttr(warnings, name_object("_warn_unawaited_coroutine"), &hook) < 0) hook = nullptr;
    Py_XDECREF(warnings);
    if (hook) {
        PyObject* r = PyObject_CallOneArg(hook, self);
        // When a warning filter turns the warning into an error, the hook fails with
        // RuntimeWarning. That still counts as warned, so the fallback below does not repeat it.
        warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
        Py_XDECREF(r);
        Py_DECREF(hook);
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    // The fallback when the hook is absent or failed otherwise. A finalizer has no caller to raise
    // to, so an error is only reported.
    if (!warned && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", g->qualname) < 0)
        PyErr_WriteUnraisable(self);
}

void gen_finalize(PyObject* self) {
    GenObject* g = as_gen(self);
    // A finished body has nothing to unwind, and gen_clear marks the object finished too, so its
    // locals are not needed after that.
    if (g->finished || !g->frame) return;
    PyObject *t, *v, *tb;
    // Deallocation can happen while an exception is in flight; it is kept aside so the code run
    // here neither sees it nor replaces it.
    PyErr_Fetch(&t, &v, &tb);
    if (!g->started) {
        if (g->is_coroutine) warn_never_awaited(g);
    } else {
        // Closing a suspended body lets its finally blocks and context managers run. An unstarted
        // generator has entered none, so it is dropped silently.
        PyObject* r = m_close(self, nullptr);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(t, v, tb);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    GenObject* g = as_gen(self);
    Py_VISIT(g->globals);
    Py_VISIT(g->awaiting);
    // The locals live in C++ members of the frame, so the collector knows only those registered
    // with keep_locals.
    if (g->frame)
        for (Object* local : g->frame->locals()) Py_VISIT(local->get());
    return 0;
}

int gen_clear(PyObject* self) {
    GenObject* g = as_gen(self);
    Py_CLEAR(g->globals);
    Py_CLEAR(g->awaiting);
    if (g->frame) {
        // Assigning a null Object drops the reference but leaves the member valid for the frame's
        // destructor.
        for (Object* local : g->frame->locals()) *local = Object();
        g->finished = true;  // a body without its locals must never run again
    }
    return 0;
}

void gen_dealloc(PyObject* self) {
    // Runs first, while the frame and its locals are intact, because finalizing may resume the
    // body and may store a new reference to the object.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    GenObject* g = as_gen(self);
    // Untracked before the fields are torn down, so a collection set off by a release below does
    // not visit a half-cleared object.
    PyObject_GC_UnTrack(self);
    if (g->weakreflist) PyObject_ClearWeakRefs(self);
    gen_clear(self);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    delete g->frame;
    Py_TYPE(self)->tp_free(self);
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s object %U at %p>", kind_name(as_gen(self)), as_gen(self)->qualname, self);
}

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->running); }
// Serves the frame and origin attributes: the body's frame is a C++ object, with no Python frame
// object to hand out.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_awaiting(PyObject* self, void*) {
    PyObject* a = as_gen(self)->awaiting;
    return Py_NewRef(a ? a : Py_None);
}

PyMemberDef gen_members[] = {
    {"__name__", T_OBJECT, offsetof(GenObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(GenObject, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_frame", get_none, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_awaiting, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_await", get_awaiting, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},  // where it was made is not tracked
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Shared by both types. __iter__, __next__ and __await__ are not listed because PyType_Ready
// derives them from the slots set in make_gen_type.
PyMethodDef gen_methods[] = {
    {"send", m_send, METH_O, nullptr},
    {"throw", m_throw, METH_VARARGS, nullptr},
    {"close", m_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __await__ of a coroutine: an iterator that drives it.
struct AwaitObject {
    PyObject_HEAD
    PyObject* coro;
};

// Calls the function directly, since the coroutine type itself has no tp_iternext slot. The
// wrapper keeps no progress of its own, so two wrappers of one coroutine advance the same body.
PyObject* await_iternext(PyObject* self) { return gen_iternext(reinterpret_cast<AwaitObject*>(self)->coro); }
PyObject* await_send(PyObject* self, PyObject* v) { return m_send(reinterpret_cast<AwaitObject*>(self)->coro, v); }
PyObject* await_throw(PyObject* self, PyObject* args) { return m_throw(reinterpret_cast<AwaitObject*>(self)->coro, args); }
PyObject* await_close(PyObject* self, PyObject*) { return m_close(reinterpret_cast<AwaitObject*>(self)->coro, nullptr); }
int await_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<AwaitObject*>(self)->coro);
    return 0;
}
void await_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<AwaitObject*>(self)->coro);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef await_methods[] = {
    {"send", await_send, METH_O, nullptr},
    {"throw", await_throw, METH_VARARGS, nullptr},
    {"close", await_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_await_type() {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "coroutine_wrapper";
    t.tp_basicsize = sizeof(AwaitObject);
    // With the GC flag set, objects must come from PyObject_GC_New. tp_free is left empty for
    // PyType_Ready to fill with the matching release function, which await_dealloc calls.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = await_iternext;
    t.tp_methods = await_methods;
    t.tp_traverse = await_traverse;
    t.tp_dealloc = await_dealloc;
    return t;
}
PyTypeObject await_type = make_await_type();

PyObject* coro_await(PyObject* self) {
    // The type is ready by now, because make() readies it before it creates any coroutine.
    AwaitObject* w = PyObject_GC_New(AwaitObject, &await_type);
    if (!w) return nullptr;
    w->coro = Py_NewRef(self);
    // Tracked only once `coro` is set, since the collector may call await_traverse from then on.
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, nullptr};

PyTypeObject make_gen_type(bool coroutine) {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = coroutine ? "coroutine" : "generator";
    t.tp_basicsize = sizeof(GenObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_methods = gen_methods;
    t.tp_members = gen_members;
    t.tp_getset = coroutine ? coro_getset : gen_getset;
    t.tp_traverse = gen_traverse;
    t.tp_clear = gen_clear;
    t.tp_dealloc = gen_dealloc;
    t.tp_finalize = gen_finalize;
    t.tp_repr = gen_repr;
    t.tp_weaklistoffset = offsetof(GenObject, weakreflist);
    // A coroutine gets no iterator slots, so a for loop or next() rejects it and it has to be
    // awaited or sent to.
    if (coroutine) {
        t.tp_as_async = &coro_async;
    } else {
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = gen_iternext;
    }
    return t;
}
PyTypeObject generator_type = make_gen_type(false);
PyTypeObject coroutine_type = make_gen_type(true);

// The flag check makes repeated calls cheap, so make() can ask on each creation and no separate
// initialisation step is needed.
void ready(PyTypeObject* t) {
    if (!(t->tp_flags & Py_TPFLAGS_READY) && PyType_Ready(t) < 0) raise();
}

Object make(PyTypeObject* type, const Module& mod, const std::string& qualname, std::unique_ptr<Frame> frame) {
    ready(type);
    ready(&await_type);
    // "C.run" has its last dot at 1, so the name starts at 2: "run". Without a dot, rfind gives
    // npos, which wraps to 0 when 1 is added, and the whole string is the name.
    Object name = str(qualname.substr(qualname.rfind('.') + 1));
    Object qual = str(qualname);
    // The strings come first because they may throw, and nothing half-built exists yet.
    // PyObject_GC_New does not zero the fields, so each one must be set before the object is
    // tracked.
    GenObject* g = PyObject_GC_New(GenObject, type);
    if (!g) raise();
    g->globals = Object(mod.ns()).release();
    g->name = name.release();
    g->qualname = qual.release();
    g->awaiting = nullptr;
    g->weakreflist = nullptr;
    // Ownership passes only after the allocation succeeded; on a failure above, the unique_ptr
    // still frees the frame.
    g->frame = frame.release();
    g->started = g->finished = g->running = false;
    g->is_coroutine = type == &coroutine_type;
    PyObject_GC_Track(g);
    return Object::steal(reinterpret_cast<PyObject*>(g));
}

}  // namespace

Object generator(const Module& mod, const std::string& qualname, std::unique_ptr<Frame> frame) {
    return make(&generator_type, mod, qualname, std::move(frame));
}

Object coroutine(const Module& mod, const std::string& qualname, std::unique_ptr<Frame> frame) {
    return make(&coroutine_type, mod, qualname, std::move(frame));
}

}  // namespace rt
