// The module functions of design-rule checks and layout-versus-schematic
// comparisons: engine choice, the process runner, the runs and result loads.
#include "object/CoreCall.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "component/CallWithComponent.hpp"
#include "component/ComponentObject.hpp"
#include "component/ComponentExport.hpp"
#include "layout/GdsFileWriter.hpp"
#include "object/Converters.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "verification/SpiceSchematicWriter.hpp"
#include "verification/ToolDiscovery.hpp"
#include "verification/Verification.hpp"
#include "object/SequenceCopies.hpp"

namespace zelk::python {

namespace {

// Turns Python arguments into a VerificationRequest, lets KLayout or Calibre work on it, and
// builds a Python results object from what comes back. Checks and loads share the same tail:
// resolve_engine picks the tool, run_engine does the work and prints progress, report_run decides
// whether the call failed, and results_to_python makes the result. Outside programs are started
// through a Python helper, so a failure can arrive as a pending Python exception, as an error in
// the ErrorHandler, or as both. The Python exception has priority wherever the two meet.
bool utf8_of(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    // Encoding fails for a str with lone surrogates, which UTF-8 cannot express, and the exception
    // is left pending. Otherwise the explicit size keeps embedded NULs.
    if (!data) return false;
    return guarded([&] { out.assign(data, static_cast<size_t>(size)); });
}

// Uses the file-system encoding and its error handler instead of strict UTF-8, so that a path read
// by path_to_string comes back as the same path.
PyObject* fs_decode(const std::string& text) {
    return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// str, bytes or path-like through the file-system path converter.
bool path_to_string(PyObject* object, std::string& out) {
    PyObject* converted = nullptr;
    // The converter hands out a new bytes reference, which the PyRef below takes over at once. It
    // also rejects paths with an embedded NUL, so the text can be passed on as a C path.
    if (!PyUnicode_FSConverter(object, &converted)) return false;
    PyRef bytes = PyRef::steal(converted);
    return guarded([&] {
        out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    });
}

// Runs an outside program through zelphane.verification._run_process.
bool run_python_process(const std::vector<std::string>& args, const std::string& label, const std::string& cwd,
                        double timeout, bool show_progress, ProcessOutput& output, ErrorHandler& error) {
    // Records a general error in the handler and leaves the Python exception pending. The core
    // code sees the failure through false and the handler, while report_run later prefers the more
    // exact Python exception.
    auto fail = [&] {
        error.error("'" + (args.empty() ? std::string() : args.front()) + "' could not be run.");
        return false;
    };
    PyRef module = PyRef::steal(PyImport_ImportModule("zelphane.verification"));
    if (!module) return fail();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(args.size())));
    if (!list) return fail();
    // Arguments are decoded as file-system text because they may be paths. PyList_SET_ITEM takes
    // over the reference to item, and on an early return the list is released with the items it
    // has so far.
    for (size_t i = 0; i < args.size(); ++i) {
        PyObject* item = fs_decode(args[i]);
        if (!item) return fail();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    // The C++ side marks "no limit" by a timeout that is not positive and "no directory" by an
    // empty string; Python receives None for both. A timeout of 2.5 is passed as the float 2.5,
    // and one of 0 as None.
    PyRef timeout_object = timeout > 0 ? PyRef::steal(PyFloat_FromDouble(timeout)) : PyRef::borrow(Py_None);
    PyRef cwd_object = cwd.empty() ? PyRef::borrow(Py_None) : PyRef::steal(fs_decode(cwd));
    if (!timeout_object || !cwd_object) return fail();
    PyRef reply = PyRef::steal(PyObject_CallMethod(module.get(), "_run_process", "OsOOO", list.get(), label.c_str(),
                                                   cwd_object.get(), timeout_object.get(),
                                                   show_progress ? Py_True : Py_False));
    if (!reply) return fail();
    // The shape of the reply is checked in full because PyTuple_GET_ITEM does no checking itself.
    // The || chain tests the size before it looks at the items.
    if (!PyTuple_Check(reply.get()) || PyTuple_GET_SIZE(reply.get()) != 2 ||
        !PyLong_Check(PyTuple_GET_ITEM(reply.get(), 0)) || !PyUnicode_Check(PyTuple_GET_ITEM(reply.get(), 1))) {
        PyErr_SetString(PyExc_TypeError, "_run_process must return a tuple (int exit code, str output).");
        return fail();
    }
    int overflow = 0;
    const long code = PyLong_AsLongAndOverflow(PyTuple_GET_ITEM(reply.get(), 0), &overflow);
    // A value too large for long sets overflow without raising, and where long has 64 bits the
    // range test catches the rest. An exit code of 4294967295 is refused either way, since it is
    // above INT32_MAX, and the cast to int below stays exact.
    if (overflow || code < INT32_MIN || code > INT32_MAX) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_OverflowError, "_run_process returned an exit code out of range.");
        return fail();
    }
    if (PyErr_Occurred()) return fail();
    if (!utf8_of(PyTuple_GET_ITEM(reply.get(), 1), output.output)) return fail();
    output.exit_code = static_cast<int>(code);
    return true;
}

ProcessRunner make_runner(bool show_progress) {
    // show_progress is captured by value, so the runner does not depend on this function's frame.
    // The runner calls Python and must therefore be used with the interpreter lock held.
    return [show_progress](const std::vector<std::string>& args, const std::string& label, const std::string& cwd,
                           double timeout, ProcessOutput& output, ErrorHandler& error) {
        return run_python_process(args, label, cwd, timeout, show_progress, output, error);
    };
}

// Callers deal with None before they come here, so None would be refused like any other object
// that is not a str. An unknown name becomes ValueError with the parser's own message.
bool engine_from_python(PyObject* object, VerificationEngine& engine) {
    if (!PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "'engine' must be a str or None.");
        return false;
    }
    std::string name;
    if (!utf8_of(object, name)) return false;
    ErrorHandler error;
    if (parse_verification_engine(name, engine, error)) return true;
    PyErr_SetString(PyExc_ValueError, error.message.c_str());
    return false;
}

// The configured executable setting as text; empty when unset.
bool setting_text(const char* name, std::string& out) {
    PyRef value = PyRef::steal(config_get_setting(name));
    if (!value) return false;
    // The output is cleared before the None test, so an unset setting yields empty text whatever
    // the string held before.
    out.clear();
    if (value.get() == Py_None) return true;
    // str() is applied to the value, so a path object stored in the configuration works as well as
    // a str.
    PyRef text = PyRef::steal(PyObject_Str(value.get()));
    return text && utf8_of(text.get(), out);
}

// Looks for one named tool and reports a failed search at once. Unlike resolve_engine it does not
// go on to another engine.
bool find_tool(bool calibre, std::string& path) {
    std::string setting;
    if (!setting_text(calibre ? "calibre_executable" : "klayout_executable", setting)) return false;
    ErrorHandler error;
    if (!guarded([&] { path = calibre ? find_calibre(setting, error) : find_klayout(setting, error); })) return false;
    return !error_handler_to_python(error);
}

// The engine argument comes first, then the configured default, then a search through the
// candidates. explicit_search records that one engine was asked for by name, in which case failing
// to find it ends the search with that engine's own error.
bool resolve_engine(PyObject* argument, VerificationCheck check, bool calibre_without_executable,
                    VerificationEngine& engine, std::string& executable) {
    const bool lvs = check == VerificationCheck::lvs;
    std::vector<VerificationEngine> candidates;
    bool explicit_search = false;
    if (argument != Py_None) {
        if (!engine_from_python(argument, engine)) return false;
        if (lvs && engine == VerificationEngine::calibre) {
            PyErr_SetString(PyExc_ValueError, "Calibre runs DRC only; use engine='klayout' for lvs_check.");
            return false;
        }
        // Reading Calibre results needs no Calibre program, because run_engine parses the database
        // itself. The executable is therefore left empty and no search is made. Callers that start
        // a run pass false here.
        if (calibre_without_executable && engine == VerificationEngine::calibre) {
            executable.clear();
            return true;
        }
        candidates = {engine};
        explicit_search = true;
    } else {
        PyRef setting = PyRef::steal(config_get_setting("default_drc_lvs_engine"));
        if (!setting) return false;
        if (setting.get() == Py_None) {
            // The order of the list is the order of preference: for a design-rule check KLayout is
            // tried before Calibre, and for a layout-versus-schematic check KLayout is the one
            // candidate.
            candidates = lvs ? std::vector<VerificationEngine>{VerificationEngine::klayout}
                             : std::vector<VerificationEngine>{VerificationEngine::klayout,
                                                               VerificationEngine::calibre};
        } else {
            if (!engine_from_python(setting.get(), engine)) return false;
            if (lvs && engine == VerificationEngine::calibre) {
                // A default of Calibre is a general preference, so for a layout-versus-schematic
                // check it gives way to KLayout without an error, whereas the same engine passed
                // as an argument is refused above. explicit_search stays false here.
                candidates = {VerificationEngine::klayout};
            } else if (calibre_without_executable && engine == VerificationEngine::calibre) {
                executable.clear();
                return true;
            } else {
                candidates = {engine};
                explicit_search = true;
            }
        }
    }
    for (VerificationEngine candidate : candidates) {
        const bool calibre = candidate == VerificationEngine::calibre;
        std::string setting;
        if (!setting_text(calibre ? "calibre_executable" : "klayout_executable", setting)) return false;
        ErrorHandler error;
        std::string path;
        if (!guarded([&] { path = calibre ? find_calibre(setting, error) : find_klayout(setting, error); }))
            return false;
        // Engine and executable are set together on a hit, so the caller gets a matching pair even
        // when the search moved on to a later candidate.
        if (!path.empty()) {
            engine = candidate;
            executable = std::move(path);
            return true;
        }
        // A configured path that leads nowhere is reported and not skipped. With no default engine
        // and KLayout missing, an unset klayout_executable lets the loop go on to Calibre, but a
        // wrong klayout_executable stops here, so the user's setting is not silently ignored.
        if (explicit_search || !setting.empty()) {
            error_handler_to_python(error);
            return false;
        }
    }
    // Reached when no candidate was found and none of them had been named or configured. The
    // errors of the single searches are dropped in favour of one message that covers the choices.
    PyErr_SetString(PyExc_RuntimeError,
                    lvs ? "No LVS engine found. Install KLayout and add it to PATH, or set 'klayout_executable' or "
                          "'default_drc_lvs_engine' in zelphane's configuration."
                        : "No DRC engine found. Install KLayout or Calibre and add it to PATH, or set "
                          "'klayout_executable', 'calibre_executable' or 'default_drc_lvs_engine' in zelphane's "
                          "configuration.");
    return false;
}

bool read_timeout(PyObject* object, double& timeout) {
    // None leaves timeout untouched, so the value the request started with stays in force.
    if (object == Py_None) return true;
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, whereas a test
    // for value <= 0 would let it through.
    if (!(value > 0)) {
        PyErr_SetString(PyExc_ValueError, "'timeout' must be positive.");
        return false;
    }
    timeout = value;
    return true;
}

// The same argument position carries a marker limit for a design-rule check and a yes-or-no choice
// for a layout-versus-schematic check, so check decides how it is read. Options are stored as text
// pairs.
bool add_result_option(VerificationCheck check, PyObject* object, VerificationRequest& request) {
    if (check == VerificationCheck::drc) {
        if (object == Py_None) return true;
        // A float raises TypeError here and an integer beyond 64 bits raises OverflowError. For
        // valid input, 500 becomes the pair ("max_results", "500"), while 0 and negative numbers
        // are refused below.
        const long long value = PyLong_AsLongLong(object);
        if (value == -1 && PyErr_Occurred()) return false;
        if (value < 1) {
            PyErr_SetString(PyExc_ValueError, "'max_results' must be a positive integer.");
            return false;
        }
        return guarded([&] { request.options.emplace_back("max_results", std::to_string(value)); });
    }
    // Any object with a truth value is accepted, and unlike the limit above an entry is added in
    // either case: "1" for true, "0" for false.
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    return guarded([&] { request.options.emplace_back("load_shapes", truth ? "1" : "0"); });
}

// None means no entries and leaves the output as it is. Keys must be str, but values go through
// str(), so 3 becomes "3" and None becomes "None". After a failure the output may hold the pairs
// converted before it.
bool dict_to_string_pairs(PyObject* object, const char* name, std::vector<std::pair<std::string, std::string>>& out) {
    if (object == Py_None) return true;
    if (!PyDict_Check(object)) {
        PyErr_Format(PyExc_TypeError, "'%s' must be a dict with str keys.", name);
        return false;
    }
    // A snapshot: str() of a value may run code that changes the dict.
    PyRef items = PyRef::steal(PyDict_Items(object));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        // The pair and its members are borrowed references, kept alive by the items list even if
        // the dict itself changes meanwhile.
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "'%s' must be a dict with str keys.", name);
            return false;
        }
        PyRef value = PyRef::steal(PyObject_Str(PyTuple_GET_ITEM(pair, 1)));
        std::string key_text, value_text;
        if (!value || !utf8_of(key, key_text) || !utf8_of(value.get(), value_text)) return false;
        if (!guarded([&] { out.emplace_back(std::move(key_text), std::move(value_text)); })) return false;
    }
    return true;
}

// Writes to the current sys.stdout, so output redirected in Python is respected. A missing stream
// or None, as in programs without a console, counts as success. A failed write is returned with
// its exception, whereas a failed flush is ignored.
bool write_progress(const char* text) {
    PyObject* out = PySys_GetObject("stdout");
    if (!out || out == Py_None) return true;
    PyRef result = PyRef::steal(PyObject_CallMethod(out, "write", "s", text));
    if (!result) return false;
    PyRef flushed = PyRef::steal(PyObject_CallMethod(out, "flush", nullptr));
    if (!flushed) PyErr_Clear();
    return true;
}

// Runs or loads with the chosen engine and returns the engine's success. False may come with a
// Python exception, with an entry in the handler, or with neither, so the caller must pass the
// outcome through report_run.
bool run_engine(VerificationEngine engine, bool load_only, const VerificationRequest& request,
                const WorkDir& work_dir, bool show_progress, const std::string& label, VerificationResult& result,
                ErrorHandler& error) {
    if (show_progress && !write_progress("Starting\xe2\x80\xa6\r")) return false;
    // A steady clock is used because the elapsed time must not jump when the system time is
    // changed during a run.
    const auto start = std::chrono::steady_clock::now();
    const ProcessRunner runner = make_runner(show_progress);
    bool success = false;
    if (engine == VerificationEngine::calibre && load_only) {
        // The database is read without the lock: it may be a pipe fed by
        // another thread of this process.
        InterruptCheck interrupt = released_signal_interrupt_check();
        // The step runs without the interpreter lock, so it must not touch Python objects. It
        // works on the request, the result and the handler, and takes the interrupt check made for
        // the released state.
        if (!without_interpreter([&] { success = request.load_calibre_results(result, error, &interrupt); }))
            return false;
    } else if (!guarded([&] {
                   // These steps need the interpreter lock, unlike the load above, because the
                   // runner calls the Python process helper. Loading a KLayout database goes
                   // through the runner as well, which is why it needs an executable.
                   if (engine == VerificationEngine::klayout)
                       success = load_only ? request.load_klayout_results(work_dir, runner, result, error)
                                           : request.run_klayout(work_dir, runner, result, error);
                   else if (engine == VerificationEngine::calibre)
                       success = request.run_calibre_drc(work_dir, runner, result, error);
               })) {
        return false;
    }
    if (show_progress) {
        // Writing progress calls Python code, which must not run with an exception pending. The
        // exception is therefore taken out here and put back after the line has been written.
        const bool pending = PyErr_Occurred() != nullptr;
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        if (pending) PyErr_Fetch(&type, &value, &traceback);
        if (success && !pending) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // PyUnicode_FromFormat has no floating-point format, so the time is rounded to whole
            // seconds by adding 0.5 and cutting: 2.6 becomes 3.1 and prints as 3. The leading
            // carriage return overwrites the progress line.
            PyRef line = PyRef::steal(PyUnicode_FromFormat("\r%s finished in %d s\n", label.c_str(),
                                                           static_cast<int>(seconds + 0.5)));
            if (!line) return false;
            // The buffer belongs to line, so line must stay alive until the write has finished.
            const char* text = PyUnicode_AsUTF8(line.get());
            if (!text || !write_progress(text)) return false;
        } else {
            write_progress("\n");
            if (PyErr_Occurred() && pending) PyErr_Clear();
        }
        // PyErr_Restore takes over the three references obtained by PyErr_Fetch, so they are not
        // released here.
        if (pending) PyErr_Restore(type, value, traceback);
    }
    return success;
}

PyObject* results_to_python(VerificationCheck check, const VerificationResult& result) {
    // A document holds no cycles; the collector would otherwise walk the
    // growing lists again and again while millions of them are made.
    const int collecting = PyGC_Disable();
    PyRef document = PyRef::steal(json_to_python(result.document));
    // The collector is switched on again before the result is tested, so a failed conversion does
    // not leave it off. It is left alone if the program had already disabled it.
    if (collecting) PyGC_Enable();
    if (!document) return nullptr;
    // Tools may print bytes in any encoding. Replacing the invalid ones keeps an odd log line from
    // making a finished run fail.
    PyRef log = PyRef::steal(
        PyUnicode_DecodeUTF8(result.log.data(), static_cast<Py_ssize_t>(result.log.size()), "replace"));
    if (!log) return nullptr;
    PyRef module = PyRef::steal(PyImport_ImportModule("zelphane.verification"));
    if (!module) return nullptr;
    // The result class is looked up in the Python module at the time of the call, and its
    // _from_dump builds the object from the document, the log and the exit code.
    PyRef cls = PyRef::steal(
        PyObject_GetAttrString(module.get(), check == VerificationCheck::lvs ? "LVSResults" : "DRCResults"));
    if (!cls) return nullptr;
    return PyObject_CallMethod(cls.get(), "_from_dump", "OOi", document.get(), log.get(), result.exit_code);
}

// After a failed or finished engine run: the pending Python exception, else
// the handler's report. True when the call must end.
bool report_run(bool success, const ErrorHandler& error) {
    // The Python exception is tested first because run_python_process leaves both kinds of error
    // behind and the handler then holds only the general text.
    if (PyErr_Occurred()) return true;
    if (error_handler_to_python(error)) return true;
    // Covers a failure that left no message, so that the caller does not return null without an
    // exception set.
    if (!success) {
        PyErr_SetString(PyExc_RuntimeError, "The verification run failed.");
        return true;
    }
    return false;
}

// Works in phases: parse the arguments, choose the engine, check the options, create the work
// directory, export components into it, run, and convert. The engine is chosen early because the
// meaning of args and the validity of top_level and variable_names depend on it.
PyObject* run_check(VerificationCheck check, PyObject* args, PyObject* kwargs) {
    const bool lvs = check == VerificationCheck::lvs;
    PyObject* source = nullptr;
    PyObject* rules = nullptr;
    PyObject* schematic = Py_None;
    PyObject* engine_argument = Py_None;
    PyObject* extra = Py_None;
    PyObject* variable_names = Py_None;
    PyObject* results_file = Py_None;
    // The defaults differ because the argument does: load_shapes is on unless switched off, while
    // max_results is absent unless given.
    PyObject* option = lvs ? Py_True : Py_None;
    PyObject* timeout = Py_None;
    PyObject* pre_export = Py_None;
    PyObject* top_level = Py_None;
    int show_progress = 1;
    if (lvs) {
        // Keyword names, format letters and target pointers must keep the same order. The "$"
        // makes everything after source and rules keyword-only. This list has no top_level, so
        // that variable stays None in a layout-versus-schematic check.
        static const char* keywords[] = {"source",         "rules",   "schematic",           "engine",
                                         "args",           "variable_names", "results_file", "load_shapes",
                                         "timeout",        "pre_export_function", "show_progress", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOOOp:lvs_check", const_cast<char**>(keywords),
                                         &source, &rules, &schematic, &engine_argument, &extra, &variable_names,
                                         &results_file, &option, &timeout, &pre_export, &show_progress))
            return nullptr;
    } else {
        static const char* keywords[] = {"source",       "rules",       "engine",  "args",
                                         "variable_names", "results_file", "max_results", "timeout",
                                         "pre_export_function", "top_level", "show_progress", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOOOp:drc_check", const_cast<char**>(keywords),
                                         &source, &rules, &engine_argument, &extra, &variable_names, &results_file,
                                         &option, &timeout, &pre_export, &top_level, &show_progress))
            return nullptr;
    }
    // Tested before any export, so a value that cannot be called is refused without files being
    // written.
    if (!check_optional_callable(pre_export, "pre_export_function")) return nullptr;
    VerificationRequest request;
    request.check = check;
    VerificationEngine engine = VerificationEngine::klayout;
    // The false argument demands an executable for Calibre too, since this path starts the
    // program.
    if (!resolve_engine(engine_argument, check, false, engine, request.executable)) return nullptr;
    const bool calibre = engine == VerificationEngine::calibre;
    if (top_level != Py_None) {
        if (!PyUnicode_Check(top_level)) {
            PyErr_SetString(PyExc_TypeError, "'top_level' must be a str or None.");
            return nullptr;
        }
        if (!calibre) {
            PyErr_SetString(PyExc_ValueError,
                            "'top_level' sets Calibre's LAYOUT PRIMARY. A KLayout runset chooses its own top cell, "
                            "for example with source($gdsfile, $topcell) and the name in 'args'.");
            return nullptr;
        }
    }
    if (!path_to_string(rules, request.rules)) return nullptr;
    if (results_file != Py_None && !path_to_string(results_file, request.results_file)) return nullptr;
    if (calibre) {
        if (extra != Py_None) {
            // str and bytes are sequences as well, so without this test '-hier' would be split
            // into '-', 'h', 'i', 'e', 'r' and passed as five arguments.
            if (PyUnicode_Check(extra) || PyBytes_Check(extra) || PyDict_Check(extra) || !PySequence_Check(extra)) {
                PyErr_SetString(PyExc_TypeError,
                                "Calibre's 'args' must be a sequence of command-line arguments, one per item, such "
                                "as ('-hier', '-turbo', '4').");
                return nullptr;
            }
            PyRef items = sequence_list(extra);
            if (!items) return nullptr;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
                // Items are converted with str(), so the number 4 and the text '4' give the same
                // argument.
                PyRef text = PyRef::steal(PyObject_Str(PyList_GET_ITEM(items.get(), i)));
                std::string value;
                if (!text || !utf8_of(text.get(), value)) return nullptr;
                if (!guarded([&] { request.arguments.push_back(std::move(value)); })) return nullptr;
            }
        }
    } else if (!dict_to_string_pairs(extra, "args", request.variables)) {
        return nullptr;
    }
    std::vector<std::pair<std::string, std::string>> names;
    if (!dict_to_string_pairs(variable_names, "variable_names", names)) return nullptr;
    if (!read_timeout(timeout, request.timeout)) return nullptr;
    if (!add_result_option(check, option, request)) return nullptr;
    if (!guarded([&] {
            // try_emplace keeps a value that is already stored under a key and does not overwrite
            // it.
            for (auto& [key, value] : names) request.variable_names.try_emplace(key, value);
        }))
        return nullptr;
    // The test looks at the filled map and not at the Python argument, so an empty dict is
    // accepted with Calibre just like None.
    if (calibre && !request.variable_names.empty()) {
        PyErr_SetString(PyExc_ValueError,
                        "'variable_names' applies to KLayout runsets. Zelphane finds the statements of a Calibre "
                        "rule deck in the deck itself.");
        return nullptr;
    }

    ErrorHandler error;
    WorkDir work_dir;
    // Created after the option checks above, so a bad option ends the call before a directory is
    // made. The object stays in scope until the results have been converted.
    if (!guarded([&] { work_dir = WorkDir::create(error); })) return nullptr;
    if (error_handler_to_python(error)) return nullptr;

    const bool source_is_component = is_component(source);
    std::shared_ptr<Component> source_core;
    if (source_is_component) {
        // core_of serves as the check here; the shared pointer is then copied from the Python
        // object. Holding it keeps the component alive while the pre-export function runs
        // arbitrary Python code.
        if (!core_of<Component>(source)) return nullptr;
        source_core = as_core_object<Component>(source)->core;
    } else if (!path_to_string(source, request.layout)) {
        return nullptr;
    }
    std::shared_ptr<Component> schematic_core;
    if (lvs) {
        if (schematic == Py_None) {
            if (!source_is_component) {
                PyErr_SetString(PyExc_TypeError, "'schematic' is required when 'source' is a file.");
                return nullptr;
            }
            // Sharing the pointer has a second use: the export step below compares the two
            // pointers to see whether the prepared component list can be used again.
            schematic_core = source_core;
        } else if (is_component(schematic)) {
            if (!core_of<Component>(schematic)) return nullptr;
            schematic_core = as_core_object<Component>(schematic)->core;
        } else if (!path_to_string(schematic, request.schematic)) {
            return nullptr;
        }
    }

    const Settings settings = current_settings();
    const PreExportFunction callback = component_callback(pre_export);
    ErrorHandler export_error;
    bool prepared_ok = true;
    bool bypassed = false;
    std::vector<std::shared_ptr<Component>> list;
    ExportSeenMap seen;
    if (!guarded([&] {
            if (source_core) {
                request.layout = (work_dir.path / "layout.gds").string();
                // prepare_export_names fills list and seen, which write_gdsii then reads, so the
                // order is fixed. The && skips the writer if preparation failed.
                prepared_ok = prepare_export_names({source_core.get()}, list, seen, callback, export_error) &&
                              layout::write_gdsii(request.layout, list, seen, true, 0, "LIBRARY", settings,
                                                  export_error, nullptr, false);
                // The first component in the prepared list supplies the top cell, and its name is
                // read after preparation so that it matches the name used for the export.
                if (prepared_ok && !list.empty()) request.top_cell = list.front()->name;
            }
            // The pre-export callback may have raised while the layout was prepared. The schematic
            // step is then skipped so that no more Python code runs on top of that exception.
            if (prepared_ok && schematic_core && !PyErr_Occurred()) {
                // When one component is both layout and schematic, the list prepared for the
                // layout is used again, so both files carry the same names and preparation is not
                // repeated. For a different component both containers are emptied first, so that
                // nothing from the layout gets into the netlist.
                if (schematic_core != source_core) {
                    list.clear();
                    seen.clear();
                    prepared_ok = prepare_export_names({schematic_core.get()}, list, seen, callback, export_error);
                }
                request.schematic = (work_dir.path / "schematic.cir").string();
                prepared_ok = prepared_ok && write_spice_schematic(request.schematic, list, seen,
                                                                   request.schematic_info, &bypassed, settings,
                                                                   export_error);
                // If the writer succeeded and set bypassed, an exception still pending is dropped.
                // Otherwise the test right after this block would end the call despite the
                // finished netlist.
                if (prepared_ok && bypassed && PyErr_Occurred()) PyErr_Clear();
            }
        }))
        return nullptr;
    // Tested before the handler so that an exception from the pre-export function reaches the user
    // unchanged.
    if (PyErr_Occurred()) return nullptr;
    if (!prepared_ok && !export_error.has_error()) export_error.error("Unable to prepare the component for export.");
    if (error_handler_to_python(export_error)) return nullptr;
    // Runs after the export on purpose: the user's top_level replaces the name taken from the
    // component. By this point a top_level other than None implies Calibre.
    if (top_level != Py_None && !utf8_of(top_level, request.top_cell)) return nullptr;

    if (calibre) {
        // Refused as a bad value before anything is written into the deck.
        ErrorHandler deck_error;
        // The chain stops at the first text that is refused, so deck_error holds the message for
        // that one. Paths are made absolute before they are checked.
        if (!check_deck_text("rules", absolute_path(request.rules).string(), deck_error) ||
            !check_deck_text("source", absolute_path(request.layout).string(), deck_error) ||
            !check_deck_cell_name("top_level", request.top_cell, deck_error) ||
            !check_deck_text("working directory", work_dir.path.string(), deck_error)) {
            // Paths may hold bytes that are not UTF-8.
            PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
                deck_error.message.data(), static_cast<Py_ssize_t>(deck_error.message.size()), "replace"));
            if (text) PyErr_SetObject(PyExc_ValueError, text.get());
            return nullptr;
        }
    }
    const std::string label = calibre ? "Calibre DRC" : lvs ? "KLayout LVS" : "KLayout DRC";
    VerificationResult result;
    // The request stores a bare pointer to this object, so it must live until run_engine has
    // returned. Keeping both in this function's frame guarantees that.
    InterruptCheck interrupt = signal_interrupt_check();
    request.interrupt = &interrupt;
    const bool success = run_engine(engine, false, request, work_dir, show_progress != 0, label, result, error);
    if (report_run(success, error)) return nullptr;
    // Joins the placement data gathered while the netlist was written to the result document. It
    // comes after report_run, so only a successful run's document is extended.
    if (lvs && !guarded([&] { add_schematic_placements(result.document, request.schematic_info); })) return nullptr;
    return results_to_python(check, result);
}

// Follows the tail of run_check without any export. The path goes into results_file, the same
// field that names the database to keep in a run.
PyObject* load_results(VerificationCheck check, PyObject* args, PyObject* kwargs) {
    const bool lvs = check == VerificationCheck::lvs;
    PyObject* path = nullptr;
    PyObject* engine_argument = Py_None;
    PyObject* option = lvs ? Py_True : Py_None;
    PyObject* timeout = Py_None;
    int show_progress = 1;
    // The two lists differ only in the third name, so one format shape and one set of target
    // pointers serve both functions.
    static const char* drc_keywords[] = {"path", "engine", "max_results", "timeout", "show_progress", nullptr};
    static const char* lvs_keywords[] = {"path", "engine", "load_shapes", "timeout", "show_progress", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, lvs ? "O|$OOOp:load_lvs_results" : "O|$OOOp:load_drc_results",
                                     const_cast<char**>(lvs ? lvs_keywords : drc_keywords), &path, &engine_argument,
                                     &option, &timeout, &show_progress))
        return nullptr;
    VerificationRequest request;
    request.check = check;
    VerificationEngine engine = VerificationEngine::klayout;
    // True lets Calibre databases load on a machine without Calibre. KLayout databases still need
    // the KLayout program, so for them the usual search takes place.
    if (!resolve_engine(engine_argument, check, true, engine, request.executable)) return nullptr;
    if (!path_to_string(path, request.results_file)) return nullptr;
    if (!read_timeout(timeout, request.timeout)) return nullptr;
    if (!add_result_option(check, option, request)) return nullptr;
    ErrorHandler error;
    WorkDir work_dir;
    if (!guarded([&] { work_dir = WorkDir::create(error); })) return nullptr;
    if (error_handler_to_python(error)) return nullptr;
    const std::string label = engine == VerificationEngine::calibre ? "Calibre DRC results"
                              : lvs                                  ? "KLayout LVS results"
                                                                     : "KLayout DRC results";
    VerificationResult result;
    const bool success = run_engine(engine, true, request, work_dir, show_progress != 0, label, result, error);
    if (report_run(success, error)) return nullptr;
    return results_to_python(check, result);
}

PyObject* drc_check_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return run_check(VerificationCheck::drc, args, kwargs);
}
PyObject* lvs_check_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return run_check(VerificationCheck::lvs, args, kwargs);
}
PyObject* load_drc_results_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return load_results(VerificationCheck::drc, args, kwargs);
}
PyObject* load_lvs_results_function(PyObject*, PyObject* args, PyObject* kwargs) {
    return load_results(VerificationCheck::lvs, args, kwargs);
}

PyObject* find_klayout_function(PyObject*, PyObject*) {
    std::string path;
    if (!find_tool(false, path)) return nullptr;
    return fs_decode(path);
}
PyObject* find_calibre_function(PyObject*, PyObject*) {
    std::string path;
    if (!find_tool(true, path)) return nullptr;
    return fs_decode(path);
}

PyObject* klayout_version_function(PyObject*, PyObject* args) {
    PyObject* converted = nullptr;
    if (!PyArg_ParseTuple(args, "O&:_klayout_version", PyUnicode_FSConverter, &converted)) return nullptr;
    // "O&" has stored a new bytes reference in converted, and ownership passes to the PyRef here
    // so that the early returns below release it.
    PyRef bytes = PyRef::steal(converted);
    std::string executable;
    if (!guarded([&] {
            executable.assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
        }))
        return nullptr;
    std::string version;
    ErrorHandler error;
    const ProcessRunner runner = make_runner(false);
    bool success = false;
    if (!guarded([&] { success = check_klayout_version(executable, runner, version, error, 10.0); })) return nullptr;
    if (report_run(success, error)) return nullptr;
    return PyUnicode_FromStringAndSize(version.data(), static_cast<Py_ssize_t>(version.size()));
}

template <typename F>
PyCFunction as_function(F function) {
    // The functions with keyword arguments take three parameters, whereas the method table stores
    // a two-parameter pointer type. The cast goes through void (*)() to avoid a compiler warning
    // about the mismatch, and METH_KEYWORDS makes the interpreter call them with all three.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Functions wrapped by as_function must carry METH_KEYWORDS, or they would be called with too few
// arguments. In the texts, the part before "--" becomes the signature shown by Python's help, so
// it has to follow the keyword lists above. The null entry ends the table.
PyMethodDef verification_methods[] = {
    {"drc_check", as_function(drc_check_function), METH_VARARGS | METH_KEYWORDS,
     "drc_check(source, rules, *, engine=None, args=None, variable_names=None, results_file=None, "
     "max_results=None, timeout=None, pre_export_function=None, top_level=None, show_progress=True)\n--\n\n"
     "Run a design-rule check with KLayout or Calibre.\n\n"
     "Args:\n"
     "    source (Component | str | bytes | os.PathLike): Component (exported\n"
     "      as GDSII into the run's work directory) or layout file.\n"
     "    rules (str | bytes | os.PathLike): KLayout runset ('.drc',\n"
     "      '.lydrc') or Calibre rule deck.\n"
     "    engine (str | None): 'klayout' or 'calibre'; None uses the\n"
     "      'default_drc_lvs_engine' setting or the first engine found.\n"
     "    args (dict | Sequence | None): KLayout: runset variables (dict);\n"
     "      Calibre: extra command-line arguments (sequence).\n"
     "    variable_names (dict | None): New names of the runset's file\n"
     "      variables 'gdsfile' and 'resultsfile'.\n"
     "    results_file (str | bytes | os.PathLike | None): Where to keep the\n"
     "      engine's native results database.\n"
     "    max_results (int | None): At most this many markers are returned.\n"
     "    timeout (float | None): Seconds allowed for each engine run.\n"
     "    pre_export_function (Callable[[Component], Any] | None): Called\n"
     "      with a shallow copy of each component before it is exported.\n"
     "    top_level (str | None): Calibre's top cell (LAYOUT PRIMARY).\n"
     "    show_progress (bool): Print progress lines.\n\n"
     "Returns:\n    zelphane.verification.DRCResults"},
    {"lvs_check", as_function(lvs_check_function), METH_VARARGS | METH_KEYWORDS,
     "lvs_check(source, rules, *, schematic=None, engine=None, args=None, variable_names=None, "
     "results_file=None, load_shapes=True, timeout=None, pre_export_function=None, show_progress=True)\n--\n\n"
     "Compare a layout with a schematic with a KLayout LVS runset.\n\n"
     "Args:\n"
     "    source (Component | str | bytes | os.PathLike): Component (exported\n"
     "      as GDSII) or layout file.\n"
     "    rules (str | bytes | os.PathLike): KLayout runset ('.lvs',\n"
     "      '.lylvs').\n"
     "    schematic (Component | str | bytes | os.PathLike | None): SPICE\n"
     "      netlist file, or a component written as one; None: the source\n"
     "      component.\n"
     "    engine (str | None): 'klayout'.\n"
     "    args (dict | None): Runset variables.\n"
     "    variable_names (dict | None): New names of 'gdsfile',\n"
     "      'resultsfile' and 'schematicfile'.\n"
     "    results_file (str | bytes | os.PathLike | None): Where to keep the\n"
     "      LVS database.\n"
     "    load_shapes (bool): Read net shapes into the results.\n"
     "    timeout (float | None): Seconds allowed for each engine run.\n"
     "    pre_export_function (Callable[[Component], Any] | None): Called\n"
     "      with a shallow copy of each component before it is exported.\n"
     "    show_progress (bool): Print progress lines.\n\n"
     "Returns:\n    zelphane.verification.LVSResults"},
    {"load_drc_results", as_function(load_drc_results_function), METH_VARARGS | METH_KEYWORDS,
     "load_drc_results(path, *, engine=None, max_results=None, timeout=None, show_progress=True)\n--\n\n"
     "Load a KLayout report database or a Calibre ASCII results database.\n\n"
     "Returns:\n    zelphane.verification.DRCResults"},
    {"load_lvs_results", as_function(load_lvs_results_function), METH_VARARGS | METH_KEYWORDS,
     "load_lvs_results(path, *, engine=None, load_shapes=True, timeout=None, show_progress=True)\n--\n\n"
     "Load a KLayout LVS database ('.lvsdb', also gzip-compressed).\n\n"
     "Returns:\n    zelphane.verification.LVSResults"},
    {"_find_klayout", find_klayout_function, METH_NOARGS, "_find_klayout()\n--\n\nPath of the KLayout executable."},
    {"_find_calibre", find_calibre_function, METH_NOARGS, "_find_calibre()\n--\n\nPath of the Calibre executable."},
    {"_klayout_version", klayout_version_function, METH_VARARGS,
     "_klayout_version(executable)\n--\n\nVersion of a KLayout executable; at least 0.29.12."},
    {nullptr, nullptr, 0, nullptr},
};

// A static object whose constructor runs when the library is loaded, so the table is handed over
// without a call from elsewhere in this code.
RegisterFunctions verification_registration(verification_methods);

}  // namespace

}  // namespace zelk::python
