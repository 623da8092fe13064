// Module function pole_residue_fit: pole-residue matrices fitted to S matrices.
#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "circuit/PassivityEnforcement.hpp"
#include "circuit/PoleResidueFit.hpp"
#include "circuit/PoleResidueMatrix.hpp"
#include "circuit/PoleResidueMatrixObject.hpp"
#include "circuit/SMatrixObject.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/Registry.hpp"
#include "object/SignalInterrupt.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

namespace {

using Complex = std::complex<double>;
// Serves as the error of "no result yet" in the search and as "no bound" in enforce. Both are
// recognised by comparing with `<`, so it must stay above any error that counts as a result.
constexpr double largest = std::numeric_limits<double>::max();
// Shared by the two ways the argument can fail as a whole: a string other than 'auto', and an
// object that is not a number.
constexpr const char* delays_type_message =
    "Argument 'delays' must be a mapping of port tuples to values, a single number, or 'auto'.";

// True means carry on. A warning filter may turn the warning into an exception, and then this is
// false with that exception set and the caller has to return null.
bool warn(bool silence, const char* text) {
    return silence || PyErr_WarnEx(PyExc_RuntimeWarning, text, 1) == 0;
}

// The delay table of the `delays` argument (null: none).
bool parse_delays(PyObject* object, const SMatrix& data, std::map<SMatrixKey, double>& delays) {
    if (!object) return true;
    // Strings are handled first, since they would otherwise fail in the number conversion at the
    // end with no chance for 'auto'.
    if (PyUnicode_Check(object)) {
        if (PyUnicode_CompareWithASCIIString(object, "auto") != 0) {
            PyErr_SetString(PyExc_TypeError, delays_type_message);
            return false;
        }
        // The estimate comes from the core and may throw, so it runs behind the guard, which turns
        // an exception into a false return.
        return guarded([&] { data.estimate_delays(true, delays); });
    }
    if (PyDict_Check(object)) {
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(object, &position, &key, &value)) {
            // Reading the key and value may run Python code that changes the dict.
            PyRef held_key = PyRef::borrow(key), held_value = PyRef::borrow(value);
            SMatrixKey label;
            if (!parse_element_key(key, label)) return false;
            // Built before the label is moved into the table, for use in both error messages
            // below.
            const std::string text = "delays['" + label.first + "', '" + label.second + "']";
            const double delay = PyFloat_AsDouble(value);
            // -1.0 marks a failed conversion but can also be the real value. Without a pending
            // error it goes on to the range test and is refused there as negative.
            if (delay == -1.0 && PyErr_Occurred()) {
                raise_conversion_error(PyExc_RuntimeError, "Error parsing item '%s'.", text.c_str());
                return false;
            }
            if (delay < 0.0) {
                PyErr_Format(PyExc_ValueError, "Delays cannot be negative (negative value in '%s').", text.c_str());
                return false;
            }
            // Keeps the first value if two dictionary keys are read as the same element.
            delays.emplace(std::move(label), delay);
        }
        return true;
    }
    const double delay = PyFloat_AsDouble(object);
    if (delay == -1.0 && PyErr_Occurred()) {
        raise_conversion_error(PyExc_TypeError, "%s", delays_type_message);
        return false;
    }
    if (delay < 0.0) {
        PyErr_SetString(PyExc_ValueError, "Delays cannot be negative.");
        return false;
    }
    // A single delay is spread over the elements the data holds. Zero leaves the table empty, the
    // same as omitting the argument.
    if (delay != 0.0)
        for (const auto& [key, values] : data.elements) delays.emplace(key, delay);
    return true;
}

// Reflects unstable poles (stable) and completes conjugate pairs (real),
// walking the given poles from the last; returns the two warnings' marks.
void prepare_poles(const std::vector<Complex>& given, bool real, bool stable, std::vector<Complex>& poles,
                   bool& reflected, bool& conjugated) {
    // A working copy, because poles are removed from it as they are used or matched. Only the
    // first `end` entries are still waiting.
    std::vector<Complex> pending = given;
    size_t end = pending.size();
    poles.reserve(real ? 2 * end : end);
    // Applies to a waiting pole the reflection it has not had yet, so that it can be compared with
    // one that has.
    const auto reflect = [stable](double x) { return stable && x > 0.0 ? -x : x; };
    while (end > 0) {
        Complex p = pending[--end];
        if (stable && p.real() > 0.0) {
            p.real(-p.real());
            reflected = true;
        }
        poles.push_back(p);
        // A pole on the real axis is its own conjugate and needs no partner.
        if (!real || p.imag() == 0.0) continue;
        bool found = false;
        for (size_t i = 0; i < end; ++i) {
            // The match is exact, so a conjugate that differs by rounding is not recognised. With
            // stable set, 1+2i and 1-2i work out like this: the last becomes -1-2i, the real part
            // of the first reflects to -1 and its imaginary part 2 is the opposite of -2, so they
            // pair.
            if (reflect(pending[i].real()) == p.real() && pending[i].imag() == -p.imag()) {
                // Removes the partner by moving the last waiting pole into its place. Without this
                // it would be visited later and produce a second pair.
                pending[i] = pending[--end];
                found = true;
                break;
            }
        }
        if (!found) conjugated = true;
        // Written whether the partner was found or not, so the two members of a pair stand next to
        // each other. Given -1+2i alone, the result is -1+2i, -1-2i with `conjugated` set.
        poles.emplace_back(p.real(), -p.imag());
    }
}

// Filled by position in pole_residue_fit_function. The first four are all bool and stand in a
// different order from the Python arguments, so a reordering here would compile and silently
// exchange them.
struct FitSettings {
    bool real, feedthrough, stable, passive;
    uint64_t max_iterations, max_stale_iterations;
    double tolerance;
};

// One fit into `target`; its RMS error, or NaN with a Python error set.
double fit_once(const FitSettings& settings, const SMatrix& data, const std::vector<Complex>& poles,
                const std::map<SMatrixKey, double>& delays, PoleResidueMatrix& target, InterruptCheck& interrupt) {
    ErrorHandler error;
    double rms = 0.0;
    // Failures come by two routes: C++ exceptions, caught by the guard, and errors noted in the
    // handler, checked afterwards. Callers test for the Python error rather than for NaN.
    if (!guarded([&] {
            rms = pole_residue_fit(settings.real, settings.feedthrough, settings.stable, data, poles,
                                   settings.max_iterations, settings.tolerance, settings.max_stale_iterations,
                                   delays, target, error, &interrupt);
        }))
        return std::nan("");
    if (error_handler_to_python(error)) return std::nan("");
    return rms;
}

// Enforces passivity on `target` with 20 corrections, measures it anew
// against the data and gives the verdict of the enforcement's last test (a
// model it left untested is tested here); false with the exception of an
// interruption too. A candidate that cannot be kept unless its error ends
// below `keep_below` is given up (not passive) when, after its first
// `trial` corrections, it is still active and its error is no lower: the
// error of a correction grows with its size, and the candidates that need
// the rest of their corrections then seldom end passive, each twenty
// iterations of sampling and programs.
bool enforce(const FitSettings& settings, const SMatrix& data, PoleResidueMatrix& target, double& rms,
             bool& passive, InterruptCheck& interrupt, double keep_below = largest) {
    constexpr uint64_t corrections = 20, trial = 3;
    return guarded([&] {
               PassivityVerdict verdict = PassivityVerdict::untested;
               // Without a bound there is nothing to compare against, so the candidate gets all
               // its corrections in one go.
               const bool staged = keep_below < largest;
               target.enforce_passivity(settings.real, settings.feedthrough, data.frequencies,
                                        staged ? trial : corrections, 1e-6, 1e-4, &interrupt, &verdict);
               // Leaving the lambda is not yet a failure for the guard; the test of the interrupt
               // after it makes the function return false.
               if (interrupt.stopped()) return;
               if (staged && verdict == PassivityVerdict::not_passive) {
                   // The error from before the corrections no longer applies, as they changed the
                   // model.
                   rms = target.get_rms_error(data);
                   // Written as a negated `<` so that a NaN error is given up as well.
                   if (!(rms < keep_below)) {
                       passive = false;
                       return;
                   }
                   // Continues on the already corrected matrix with the remaining 17, so both
                   // stages together make 20.
                   target.enforce_passivity(settings.real, settings.feedthrough, data.frequencies,
                                            corrections - trial, 1e-6, 1e-4, &interrupt, &verdict);
                   if (interrupt.stopped()) return;
               }
               // is_passive may itself be interrupted, which is why the stop is tested once more
               // before the final error is measured.
               passive = verdict == PassivityVerdict::untested ? target.is_passive(&interrupt)
                                                               : verdict == PassivityVerdict::passive;
               if (!interrupt.stopped()) rms = target.get_rms_error(data);
           }) &&
           !interrupt.stopped();
}

void take_over(PoleResidueMatrix& result, PoleResidueMatrix& candidate) {
    result.swap(candidate);
    result.poles = std::move(candidate.poles);
    result.residues = std::move(candidate.residues);
    result.delays = std::move(candidate.delays);
    result.ports = std::move(candidate.ports);
    result.ports_3d = std::move(candidate.ports_3d);
    result.frequency_scaling = candidate.frequency_scaling;
}

// Works in stages: parse and check the arguments, then either fit once from the given poles or
// search over pole counts, then warn about what was not reached and return the matrix with its
// error. A null return anywhere leaves a Python exception set, including one raised from a
// warning.
PyObject* pole_residue_fit_function(PyObject*, PyObject* args, PyObject* kwargs) {
    // The order here, the format string and the list of output pointers have to agree position by
    // position; the null entry ends the list.
    static const char* keywords[] = {"s_matrix",
                                     "initial_poles",
                                     "min_poles",
                                     "max_poles",
                                     "loss_factor",
                                     "rms_error_tolerance",
                                     "max_iterations",
                                     "max_stale_iterations",
                                     "real",
                                     "passive",
                                     "feedthrough",
                                     "delays",
                                     "stable",
                                     "silence_warnings",
                                     nullptr};
    PyObject* s_object = nullptr;
    PyObject* initial_object = nullptr;
    PyObject* delays_object = nullptr;
    // An argument left out keeps its initial value, so these are the actual defaults. The
    // signature in the docstring repeats them as text.
    long min_poles = 0, max_poles = 30, max_iterations = 100, max_stale_iterations = 3;
    double loss_factor = 1e-3, tolerance = 1e-4;
    // The 'p' format stores the truth value into an int, so these cannot be bool.
    int real = 0, passive = 1, feedthrough = 0, stable = 1, silence = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OllddllpppOpp:pole_residue_fit", const_cast<char**>(keywords),
                                     &s_object, &initial_object, &min_poles, &max_poles, &loss_factor, &tolerance,
                                     &max_iterations, &max_stale_iterations, &real, &passive, &feedthrough,
                                     &delays_object, &stable, &silence))
        return nullptr;
    if (!PyObject_TypeCheck(s_object, &s_matrix_type)) {
        PyErr_SetString(PyExc_TypeError, "Argument 's_matrix' must be an SMatrix instance.");
        return nullptr;
    }
    // Refuses an instance that was created but holds no matrix, before its core is used.
    if (!core_of<SMatrix>(s_object)) return nullptr;
    const std::shared_ptr<SMatrix> data = as_core_object<SMatrix>(s_object)->core;

    std::vector<Complex> given;
    if (initial_object) {
        given = complex_vector_from_object(initial_object, "initial_poles", true);
        // The vector alone cannot tell a failed conversion from an empty sequence, so the pending
        // error is tested. An empty sequence then means the same as leaving the argument out.
        if (PyErr_Occurred()) return nullptr;
    }
    // Has to come before the casts to unsigned below, where -1 would turn into the largest 64-bit
    // count.
    if (min_poles < 0 || max_poles < 0 || max_iterations < 0 || max_stale_iterations < 0) {
        PyErr_SetString(PyExc_ValueError,
                        "Arguments 'min_poles', 'max_poles', 'max_iterations', and 'max_stale_iterations' cannot be "
                        "negative.");
        return nullptr;
    }
    std::map<SMatrixKey, double> delays;
    if (!parse_delays(delays_object, *data, delays)) return nullptr;

    // With passivity enforced, the single fit gets a tolerance of 0, so it does not stop early at
    // the user's tolerance and instead uses its iteration limits. The search loop further down
    // still compares with the user's value.
    const FitSettings settings{real != 0,
                               feedthrough != 0,
                               stable != 0,
                               passive != 0,
                               static_cast<uint64_t>(max_iterations),
                               static_cast<uint64_t>(max_stale_iterations),
                               passive ? 0.0 : tolerance};
    auto result = std::make_shared<PoleResidueMatrix>(0.0);
    // Until a fit is kept this stands for "none yet", and the loop below reads it that way.
    double rms = largest;
    // The verdict of the result's enforcement; an empty result is passive.
    bool result_passive = true;
    // Asked between pieces of milliseconds of work each: every query asks.
    InterruptCheck interrupt = signal_interrupt_check(1);

    if (!given.empty()) {
        std::vector<Complex> poles;
        bool reflected = false, conjugated = false;
        // Reflection and completion happen before the fit so that it starts from poles that
        // satisfy the settings; the two marks only drive the warnings.
        prepare_poles(given, settings.real, settings.stable, poles, reflected, conjugated);
        if (reflected && !warn(silence,
                               "Initial poles with positive real part are anti-causal in the 's = -i h f' convention "
                               "(see 'PoleResidueMatrix') and were reflected onto the stable half-plane. If they come "
                               "from the 'exp(+i omega t)' convention, negate the poles and conjugate the S matrix "
                               "data."))
            return nullptr;
        if (conjugated && !warn(silence,
                                "If 'real=True', 'initial_poles' must come in conjugate pairs. Adding conjugates of "
                                "provided ones."))
            return nullptr;
        rms = fit_once(settings, *data, poles, delays, *result, interrupt);
        // Tested through the error state because the fit gives back a plain number.
        if (PyErr_Occurred()) return nullptr;
        // Called without a bound: there is no other candidate to prefer, so the model is kept even
        // if it does not end passive, and the warning near the end reports that.
        if (settings.passive && !enforce(settings, *data, *result, rms, result_passive, interrupt)) return nullptr;
    } else {
        if (min_poles > max_poles) {
            PyErr_SetString(PyExc_TypeError, "'min_poles' cannot be greater than 'max_poles'.");
            return nullptr;
        }
        const uint64_t count = data->frequencies.size();
        // Also keeps the unsigned `count - 2` below from wrapping around.
        if (count < 2) {
            PyErr_SetString(PyExc_ValueError, "At least 2 frequencies are required.");
            return nullptr;
        }
        uint64_t bound = count - 2;
        // Without the real setting the count is held to half of the frequencies, less one for a
        // feedthrough term. With 10 frequencies and feedthrough the bound is min(8, 9 / 2) = 4;
        // with real set it stays 8.
        if (!settings.real) bound = std::min(bound, (count - (settings.feedthrough ? 1 : 0)) / 2);
        uint64_t low = static_cast<uint64_t>(min_poles), high = static_cast<uint64_t>(max_poles);
        if (bound < high) {
            if (!silence && PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                             "'max_poles' can be at most %zu due to the number of frequencies (%zu).",
                                             static_cast<size_t>(bound), static_cast<size_t>(count)) < 0)
                return nullptr;
            high = bound;
            // Lowered together with the upper end so that at least one count is tried. For 5
            // frequencies, no feedthrough, no real setting and min_poles 4, the bound is min(3, 2)
            // = 2, and the search runs for 2 alone.
            if (bound < low) low = bound;
        }
        // With passivity enforced, once a count's fit has reached the
        // tolerance before its enforcement (where the plain search ends) and
        // a passive result is kept, two counts in a row that keep nothing
        // better end the search: what the enforcement then adds to the error
        // is the price of passivity, which more poles seldom lower, while
        // each count costs a fit and an enforcement.
        bool fitted = false;
        uint64_t stale = 0;
        // Suppose the fit with 4 poles reaches the tolerance and is kept as passive with a larger
        // error. If 5 and 6 then give nothing better, `stale` reaches 2 and 7 is not tried.
        // Without passivity `fitted` stays false, and only the tolerance or the upper bound ends
        // the loop.
        for (uint64_t n = low; n <= high && rms > tolerance && !(fitted && result_passive && stale >= 2); ++n) {
            if (interrupt.check()) return nullptr;
            std::vector<Complex> poles(n);
            // With real set, n = 5 passes 1 and n = 6 passes 0, since an odd count cannot consist
            // of conjugate pairs alone.
            initial_poles(settings.real, data->frequencies, settings.real ? n % 2 : 0, poles, loss_factor);
            // A fresh matrix for each count, so a candidate that is turned down leaves the kept
            // result untouched.
            PoleResidueMatrix candidate(0.0);
            double error = fit_once(settings, *data, poles, delays, candidate, interrupt);
            if (PyErr_Occurred()) return nullptr;
            // Stands before the update of `fitted`, so the count that first reaches the tolerance
            // does not itself count as stale.
            if (fitted) ++stale;
            // Uses the error before enforcement, which may raise it again.
            fitted |= settings.passive && error <= tolerance;
            // Skips the costly enforcement when the plain fit is already no better. The negated
            // comparison also turns down NaN.
            if (!(error < rms)) continue;
            bool passive_now = true;
            if (settings.passive) {
                // The bound is passed only when a passive result is already held. Before that, the
                // candidate gets the full number of corrections in one stage.
                if (!enforce(settings, *data, candidate, error, passive_now, interrupt,
                             rms < largest && result_passive ? rms : largest))
                    return nullptr;
                // The first candidate may be kept without being passive, so that there is
                // something to return. After that, one that is not passive does not replace it,
                // whatever its error.
                if (rms < largest && !passive_now) continue;
                // Compared again because the corrections have changed the error since the first
                // test.
                if (!(error < rms)) continue;
            }
            take_over(*result, candidate);
            rms = error;
            result_passive = passive_now;
            // Counts only runs without improvement, so a kept candidate starts the count anew.
            stale = 0;
        }
    }

    // silence has been tested already, hence the literal false. The message is skipped for results
    // that were never enforced.
    if (settings.passive && !silence && !result_passive &&
        !warn(false, "Passivity enforcement failed: result is not passive."))
        return nullptr;
    // Made before the warning because the message prints this object, and the same object is then
    // returned.
    PyRef error_value = PyRef::steal(PyFloat_FromDouble(rms));
    if (!error_value) return nullptr;
    // Looks at the final error, so a fit that met the tolerance and lost it through enforcement is
    // reported too.
    if (rms > tolerance && !silence &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "Desired RMS error tolerance not reached: %S.", error_value.get()) < 0)
        return nullptr;
    PyRef matrix = PyRef::steal(pole_residue_matrix_to_python(result));
    if (!matrix) return nullptr;
    // The tuple takes its own references, and the two holders release theirs on return.
    return PyTuple_Pack(2, matrix.get(), error_value.get());
}

// The line up to "--" is read by Python as the signature and removed from the visible help, so it
// must remain a valid signature. Its defaults repeat the initial values in
// pole_residue_fit_function and have to follow them.
constexpr const char* pole_residue_fit_doc =
    "pole_residue_fit(s_matrix, initial_poles=(), min_poles=0, max_poles=30, loss_factor=1e-3, "
    "rms_error_tolerance=1e-4, max_iterations=100, max_stale_iterations=3, real=False, passive=True, "
    "feedthrough=False, delays=0, stable=True, silence_warnings=False)\n--\n\n"
    "Fit a pole-residue matrix to an S matrix by vector fitting.\n\n"
    "Every element is fitted by a sum of partial fractions over one set of\n"
    "poles shared by all elements, in the variable s = -i h f (f in Hz), so\n"
    "causal responses have poles with negative real parts. Data sampled with\n"
    "the time dependence exp(+i omega t) must be conjugated first (and known\n"
    "poles negated).\n\n"
    "Args:\n"
    "    s_matrix (SMatrix): Data to fit.\n"
    "    initial_poles (Sequence[complex]): Starting poles in rad/s (s = -i 2 pi f).\n"
    "      When empty, pole counts from 'min_poles' to 'max_poles' are tried\n"
    "      with generated starting poles until the tolerance is reached.\n"
    "    min_poles (int): Smallest pole count tried.\n"
    "    max_poles (int): Largest pole count tried.\n"
    "    loss_factor (float): Ratio of real to imaginary part of generated\n"
    "      starting poles.\n"
    "    rms_error_tolerance (float): RMS error that ends the search.\n"
    "    max_iterations (int): Iteration limit of each fit.\n"
    "    max_stale_iterations (int): Limit of consecutive iterations without\n"
    "      improvement.\n"
    "    real (bool): Poles in conjugate pairs (a real-valued system).\n"
    "    passive (bool): Enforce passivity after fitting.\n"
    "    feedthrough (bool): Fit a constant term per element.\n"
    "    delays (str | float | dict[tuple[str, str], float]): Element delays in\n"
    "      seconds removed before fitting: one for all elements, one per\n"
    "      element, or 'auto' for estimated lossless delays.\n"
    "    stable (bool): Keep poles in the left half-plane.\n"
    "    silence_warnings (bool): Suppress this function's warnings.\n\n"
    "Returns:\n"
    "    tuple[PoleResidueMatrix, float]: Fitted matrix and its RMS error.";

// The function takes keywords, so both flags are required for the cast pointer to be called with
// three arguments. The null entry marks the end of the table.
PyMethodDef pole_residue_fit_methods[] = {
    {"pole_residue_fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pole_residue_fit_function)),
     METH_VARARGS | METH_KEYWORDS, pole_residue_fit_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Defined after the table it receives, since definition order decides the order of initialisation
// within a source file.
RegisterFunctions pole_residue_fit_registration(pole_residue_fit_methods);

}  // namespace

}  // namespace zelk::python
