// dravel.utils.capture: Capture, the output of a block of code collected, and stream-handler
// log records turned into short lines on the standard error from before the capture.
#include <memory>

#include "dravel/modules.h"
#include "runtime/generator.h"

namespace dravel {

using rt::kw;
using rt::Module;
using rt::Object;

namespace {

// Stores the settings and does nothing more. start reads prefix and the two echo flags from the
// object, so changing one of them before start is called still has an effect.
Object init(Module&, Object self, Object prefix, Object echo_stdout, Object echo_stderr, Object capture_logging) {
    self.set_attr("prefix", prefix);
    self.set_attr("echo_stdout", echo_stdout);
    self.set_attr("echo_stderr", echo_stderr);
    self.set_attr("capture_logging", capture_logging);
    return rt::none();
}

// Builds a new OutputCapture from the stored settings, then swaps StreamHandler.emit for a version
// that writes one short line per record. The swap is made on the class, so it reaches handlers
// throughout the process and not just those of one logger. Calls to start and stop must alternate
// on one object: a second start would save my_emit as old_emit, and stop would then put the
// replacement back.
Object start(Module& mod, Object self) {
    Object output_capture = mod.global("OutputCapture");
    Object prefix = self.attr("prefix");
    Object echo_stdout = self.attr("echo_stdout");
    Object echo_stderr = self.attr("echo_stderr");
    // The publish callbacks take one argument and drop it. Both have the same qualified name,
    // parameter and kind, so they share one Definition while each keeps its own body.
    Object publish_stdout = mod.function("Capture.start.<locals>.<lambda>", {"x"},
                                         rt::body([](Module&, Object) { return rt::none(); }));
    Object publish_stderr = mod.function("Capture.start.<locals>.<lambda>", {"x"},
                                         rt::body([](Module&, Object) { return rt::none(); }));
    self.set_attr("capture", output_capture(rt::none(), kw("prefix", prefix), kw("echo_stdout", echo_stdout),
                                            kw("echo_stderr", echo_stderr), kw("publish_stdout", publish_stdout),
                                            kw("publish_stderr", publish_stderr)));
    // Must be read before the assignment below replaces it; stop restores emit from this
    // attribute.
    self.set_attr("old_emit", mod.global("logging").attr("StreamHandler").attr("emit"));
    // Takes the place of StreamHandler.emit; as a function it binds to the handler, which it ignores.
    Object my_emit = mod.function("Capture.start.<locals>.my_emit", rt::Signature{"_", "log_record"}.closes_over({self}),
                                  rt::body([](Module&, Object, Object log_record, Object self) {
                                      // self comes from the closure, which function_vectorcall
                                      // appends after the bound parameters; that is why it stands
                                      // last in the body's argument list.
                                      Object msg = log_record.attr("msg");
                                      Object name = log_record.attr("name");
                                      // Looked up for each record through self.capture, so the
                                      // line goes to the stream that the current capture object
                                      // holds as old_stderr.
                                      Object write = self.attr("capture").attr("old_stderr").attr("write");
                                      // A record with name "build" and msg "done" is written as
                                      // ">build:done" and a newline; the handler's own formatter
                                      // plays no part.
                                      write(rt::format(rt::str(">%s:%s\n"), rt::tuple({name, msg})));
                                      return rt::none();
                                  }));
    mod.global("logging").attr("StreamHandler").set_attr("emit", my_emit);
    return rt::none();
}

// The generator behind go():
//     self.start()
//     try:
//         yield
//     finally:
//         self.stop()
class GoFrame : public rt::Frame {
public:
    explicit GoFrame(Object self) : self_(std::move(self)) { keep_locals(self_); }

    rt::Step resume(Module&, Object) override {
        // start runs outside the try of the Python form: if it throws, state stays 0, the
        // exception leaves from here and stop is not called.
        if (state == 0) {
            self_.call("start");
            state = 1;
            return yield(rt::none());
        }
        // Second resume, after the with block ended normally.
        self_.call("stop");
        return finish(rt::none());
    }

    rt::Step resume_throw(Module&) override {
        // Takes the exception raised at the yield off the error indicator, so that stop can run
        // Python code with the indicator clear.
        rt::Caught thrown = rt::Caught::fetch();
        {
            // An error raised by stop gets the block's exception as its __context__. The inner
            // scope ends before the re-raise, which puts the previous handled exception back
            // first.
            rt::Handling handling(thrown);
            self_.call("stop");
        }
        // The block's exception goes on unchanged, so the with statement does not swallow it.
        thrown.reraise();
    }

private:
    Object self_;
};

// Makes the generator without running any of it; capturing begins when the with statement first
// resumes the frame.
Object go(Module& mod, Object self) { return rt::generator(mod, "Capture.go", std::make_unique<GoFrame>(self)); }

// Needs an earlier start, which sets both attributes read here. It leaves self.capture in place,
// so the logged text can still be asked for afterwards.
Object stop(Module& mod, Object self) {
    self.attr("capture").call("deactivate");
    Object old_emit = self.attr("old_emit");
    mod.global("logging").attr("StreamHandler").set_attr("emit", old_emit);
    return rt::none();
}

Object get_logged_stderr(Module&, Object self) { return self.attr("capture").call("get_logged_stderr"); }

Object get_logged_stdout(Module&, Object self) { return self.attr("capture").call("get_logged_stdout"); }

}  // namespace

void exec_capture(const Module& mod) {
    mod.import("logging");
    mod.import_from("contextlib", {"contextmanager"});
    mod.import_from("kestrun.utils.capture", {"OutputCapture"});
    mod.def_class("Capture", rt::tuple({}), [](rt::ClassBody& body) {
        body.def("__init__",
                 {"self", "prefix", rt::Param("echo_stdout", rt::boolean(true)),
                  rt::Param("echo_stderr", rt::boolean(true)), rt::Param("capture_logging", rt::boolean(false))},
                 rt::body(init));
        body.def("start", {"self"}, rt::body(start));
        Object contextmanager = body.get("contextmanager");
        // The equivalent of @contextmanager above the def: the class gets the wrapped function,
        // and the plain one is not stored. The generator kind puts CO_GENERATOR in its code
        // object.
        body.set("go", contextmanager(body.function("go", {"self"}, rt::body(go), rt::Kind::generator)));
        body.def("stop", {"self"}, rt::body(stop));
        body.def("get_logged_stderr", {"self"}, rt::body(get_logged_stderr));
        body.def("get_logged_stdout", {"self"}, rt::body(get_logged_stdout));
    });
}

}  // namespace dravel
