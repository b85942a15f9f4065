// dravel-make: the snippet build command, in an embedded CPython 3.10. It runs
//     wrap_script_entry_point(lambda args: dravel_make_main(), logger,
//                             (UserError, kestrun.DuplicateJob, kestrun.DatabaseLocked))
// so what the user can mend (a bad command line, two snippets of one name, a database another run
// holds) is one line and status 1, an unexpected error a traceback and status 2.
#include <csignal>
#include <filesystem>
#include <string>

#include "runtime/module.h"

namespace {

// The directory holding this program, links resolved: an installed program's package lies beside it.
std::filesystem::path program_dir(const char* argv0) {
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) self = std::filesystem::weakly_canonical(std::filesystem::absolute(argv0, ec), ec);
    return self.parent_path();
}

// Directories put first on sys.path, ':'-separated; a relative one is taken from the program's
// directory (the build tree's extension and outside packages, or the installed site-packages).
void prepend_paths(const std::string& paths, const std::filesystem::path& base) {
    rt::Object sys_path = rt::import("sys").attr("path");
    size_t at = 0;
    for (size_t start = 0; start < paths.size();) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        if (end > start) {
            std::string dir = (base / paths.substr(start, end - start)).lexically_normal().string();
            sys_path.attr("insert")(rt::integer(static_cast<long long>(at++)), rt::str(dir));
        }
        start = end + 1;
    }
}

void run(const std::filesystem::path& base) {
    prepend_paths(DRAVEL_EXTRA_PATHS, base);
    rt::Object logger = rt::import("dravel").attr("logger");
    rt::Object wrap_script_entry_point = rt::import("dravel.utils").attr("wrap_script_entry_point");
    rt::Object dravel_make_main = rt::import("dravel.make.main").attr("dravel_make_main");
    rt::Module program(rt::dict());
    program.set("__name__", rt::str("__main__"));
    rt::Object entry = program.function("<lambda>", rt::Signature{"args"}.closes_over({dravel_make_main}),
                                        rt::body([](rt::Module&, rt::Object, rt::Object dravel_make_main) {
                                            return dravel_make_main();
                                        }));
    rt::Object kestrun = rt::import("kestrun");
    rt::Object user_errors = rt::tuple({rt::import("dravel.utils").attr("UserError"), kestrun.attr("DuplicateJob"),
                                        kestrun.attr("DatabaseLocked")});
    wrap_script_entry_point(entry, logger, user_errors);
}

[[noreturn]] void fail(const PyStatus& status) {
    if (PyStatus_IsExit(status)) std::exit(status.exitcode);
    Py_ExitStatusException(status);
}

}  // namespace

int main(int argc, char** argv) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;  // the arguments are the command's, not the interpreter's
    PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (!PyStatus_Exception(status)) status = PyConfig_SetBytesString(&config, &config.home, DRAVEL_PYTHON_HOME);
    // Snippets that start sys.executable get the interpreter, not this program.
    if (!PyStatus_Exception(status))
        status = PyConfig_SetBytesString(&config, &config.executable, DRAVEL_PYTHON_EXECUTABLE);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) fail(status);

    int rc = 0;
    try {
        run(program_dir(argv[0]));
    } catch (rt::Error&) {
        // As the interpreter's own main: SystemExit ends the process with its code (inside
        // PyErr_Print); an interrupt ends it as SIGINT would; anything else is a traceback.
        bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        PyErr_Print();
        rc = 1;
        if (interrupted) {
            Py_FinalizeEx();
            std::signal(SIGINT, SIG_DFL);
            std::raise(SIGINT);
            return 130;
        }
    }
    if (Py_FinalizeEx() < 0) rc = 120;
    return rc;
}
