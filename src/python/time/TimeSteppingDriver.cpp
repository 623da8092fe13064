/*
 * Runs a stepper sample by sample or block by block over an input series and collects its outputs
 * in a new series. run_time_stepper maps keys to rows, prepares the delay lines, then takes one of
 * three roads: a native block function, a native per-sample function, or the Python method
 * step_single. The roads share RunData for moving samples and Checkpoints for progress and
 * signals. The native roads release the interpreter, so NativeRunCopies must first replace the
 * state they touch and give it back afterwards. Failures travel as a pending Python error with a
 * false or null return, or as a Failure record that becomes such an error at the end.
 */
#include "time/TimeSteppingDriver.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "object/ErrorConversion.hpp"
#include "object/Expression.hpp"
#include "time/NativeStepBinding.hpp"
#include "object/NumpyApi.hpp"
#include "time/CheckedSize.hpp"
#include "time/TimeDomainModel.hpp"
#include "time/TimeDomainModelObject.hpp"
#include "time/TimeSeriesObject.hpp"
#include "time/TimeStepperObject.hpp"

namespace zelk::python {

namespace {

using Complex = std::complex<double>;
using Clock = std::chrono::steady_clock;

constexpr auto progress_interval = std::chrono::nanoseconds(500'000'000);
// Bounds each block buffer to 4096 samples per key, and is also the longest stretch the block road
// runs without looking at the clock or at signals.
constexpr int64_t block_limit = 4096;
// The per-sample native road reads the clock only at samples 0, 1024, 2048 and so on, so that
// cheap steps are not dominated by clock reads. An interrupt can wait up to that many steps.
constexpr uint64_t native_check_stride = 1024;

// The flush matters for texts that end in a carriage return: without a newline, a line-buffered
// stdout would hold them back.
void write_text(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// The progress line and the signal check share their checkpoints: the first
// at once, then at most one every half second.
struct Checkpoints {
    // Governs printing only; due() ignores it, so signals are checked in a silent run too.
    bool show;
    uint64_t total;
    // Set to the moment of construction, which makes the first due() true.
    Clock::time_point deadline = Clock::now();

    bool due() {
        const Clock::time_point now = Clock::now();
        if (now < deadline) return false;
        // Counted from now and not from the old deadline, so a step that took several seconds is
        // followed by one checkpoint, not a burst of overdue ones.
        deadline = now + progress_interval;
        return true;
    }
    void write(uint64_t done) const {
        if (!show) return;
        // The carriage return without a newline lets the next progress line overwrite this one.
        std::printf("Progress: %llu/%llu\r", static_cast<unsigned long long>(done),
                    static_cast<unsigned long long>(total));
        std::fflush(stdout);
    }
};

// The delays a stepper declares under `name`: none for a missing attribute
// or None, else a dict from its keys to non-negative sample counts.
bool read_delay_steps(PyObject* stepper, const char* name, const std::unordered_map<std::string, size_t>& index,
                      std::vector<uint64_t>& delays) {
    // Only AttributeError counts as "not declared"; an exception of another kind raised by a
    // property is passed on to the caller. Entries of `delays` that are not named keep the value
    // the caller gave them.
    PyRef value = PyRef::steal(PyObject_GetAttrString(stepper, name));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    auto refuse = [&] {
        PyErr_Format(PyExc_ValueError, "'%s' must map keys to non-negative delays in time steps.", name);
        return false;
    };
    if (value.get() == Py_None) return true;
    if (!PyDict_Check(value.get())) return refuse();
    PyObject *key, *item;
    Py_ssize_t position = 0;
    while (PyDict_Next(value.get(), &position, &key, &item)) {
        // PyDict_Next only lends its references, so both objects are held for the length of the
        // iteration.
        PyRef held_key = PyRef::borrow(key), held_item = PyRef::borrow(item);
        if (!PyUnicode_Check(key)) return refuse();
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (!text) return false;
        auto found = index.find(std::string(text, static_cast<size_t>(size)));
        // A key the stepper does not have is an error here, unlike an unknown key of the input
        // series, which only gives a warning.
        if (found == index.end()) return refuse();
        if (!PyLong_Check(item)) return refuse();
        int overflow = 0;
        const long long steps = PyLong_AsLongLongAndOverflow(item, &overflow);
        // -1 is both a legal result and the error mark, so the pending error decides. A declared
        // -1 passes this line and is refused by the next one; 2**70 sets overflow to 1 and is
        // stored as the largest count.
        if (steps == -1 && PyErr_Occurred()) return false;
        if (overflow < 0 || (overflow == 0 && steps < 0)) return refuse();
        // A delay beyond any count is refused with the size of the lines.
        delays[found->second] = overflow > 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(steps);
    }
    return true;
}

// The stepper's stored lines, built from its declarations when there are
// none or when they were laid out for another key list; left empty when
// every delay is 0.
bool prepare_delay_lines(PyObject* stepper, const std::vector<std::string>& keys,
                         const std::unordered_map<std::string, size_t>& index,
                         std::unique_ptr<StepperDelayLines>& slot) {
    // The comparison includes the order, because line k belongs to key k: going from ("a", "b") to
    // ("b", "a") rebuilds the lines and drops the samples in them. While the keys stay equal the
    // declarations are not read again, so a delay changed on the stepper has no effect on lines
    // already built.
    if (slot && slot->keys == keys) return true;
    // Emptied before anything can fail, so that an error or an all-zero declaration never leaves
    // lines of the former key list in the slot.
    slot.reset();
    const size_t count = keys.size();
    std::vector<uint64_t> input_delays(count, 0), output_delays(count, 0);
    if (!read_delay_steps(stepper, "input_delay_steps", index, input_delays)) return false;
    if (!read_delay_steps(stepper, "output_delay_steps", index, output_delays)) return false;
    bool any = false;
    for (size_t k = 0; k < count; ++k) any = any || input_delays[k] > 0 || output_delays[k] > 0;
    if (!any) return true;
    std::unique_ptr<StepperDelayLines> lines;
    // The lines grow in a local pointer and reach the slot only as the last step below, so a
    // failed allocation leaves the slot empty and the next run starts over.
    if (!guarded([&] {
            lines = std::make_unique<StepperDelayLines>();
            lines->input_lines.steps = std::move(input_delays);
            lines->output_lines.steps = std::move(output_delays);
        }))
        return false;
    // The sum saturates instead of wrapping: a delay stored as the largest count stays the largest
    // count when others are added, and so fails the memory check rather than passing as a small
    // number.
    const uint64_t slots = saturating_sum(lines->input_lines.slot_count(), lines->output_lines.slot_count());
    if (!fits_in_memory(slots, sizeof(Complex))) {
        PyErr_Format(PyExc_MemoryError,
                     "The declared delays need %llu samples of delay line, more than the memory of this machine "
                     "holds.",
                     static_cast<unsigned long long>(slots));
        return false;
    }
    return guarded([&] {
        circuit_kernel_clear_buffers(lines->input_lines);
        circuit_kernel_clear_buffers(lines->output_lines);
        // Scratch space with one value per key, reused for each sample; the samples that must
        // survive between runs are in the two sets of lines.
        lines->body_inputs.assign(count, Complex());
        lines->body_outputs.assign(count, Complex());
        lines->keys = keys;
        slot = std::move(lines);
    });
}

// Zero-filled one-dimensional complex array, or null with the Python error set.
PyObject* new_key_array(size_t keys) {
    npy_intp size = static_cast<npy_intp>(keys);
    return PyArray_ZEROS(1, &size, NPY_CDOUBLE, 0);
}

// Points into the array's own memory, so it is valid only while `array` is held.
Complex* array_data(const PyRef& array) {
    return static_cast<Complex*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// Where the samples of the run come from and go to. The time index is the
// input's as the run starts: Python may set the input's meanwhile.
struct RunData {
    const TimeSeries& inputs;
    std::vector<int64_t> rows;    // input row of each stepper key, -1 for none
    std::vector<int64_t> result_rows;  // result row of each stepper key
    TimeSeries& result;
    size_t keys;
    int64_t time_index;

    // Samples are stored one column after the other: with 3 input rows, sample 2 starts at element
    // 6. A key without an input row reads as zero.
    void gather(uint64_t t, Complex* out) const {
        const int64_t stride = inputs.rows();
        const Complex* column = inputs.values().data() + static_cast<int64_t>(t) * stride;
        for (size_t k = 0; k < keys; ++k) out[k] = rows[k] < 0 ? Complex() : column[rows[k]];
    }
    // Rows of the result need not follow the order of the keys, hence the lookup. If two keys
    // share a row, the later key's value stays.
    void scatter(uint64_t t, const Complex* values) {
        Complex* column = result.values().data() + static_cast<int64_t>(t) * result.rows();
        for (size_t k = 0; k < keys; ++k) column[result_rows[k]] = values[k];
    }
};

// The delayed read of port k's ring, then the push of the new value.
inline Complex delay(DelayLines& lines, size_t k, Complex value) {
    // The read must come first. With a delay of 2 the ring holds the values of t-2 and t-1 and
    // gives t-2; after the push it would give t-1.
    const Complex oldest = lines.oldest(k);
    lines.push(k, value);
    return oldest;
}

// Python road: step_single(inputs, outputs, time_index, True, shutdown) per
// sample, interpreter held.
bool run_python(PyObject* stepper, RunData& data, Checkpoints& checkpoints, StepperDelayLines* lines) {
    PyRef step_single = PyRef::steal(PyObject_GetAttrString(stepper, "step_single"));
    if (!step_single) return false;
    // One pair of arrays serves all samples. A step_single that keeps a reference to them sees
    // their contents change with the next sample and must copy what it wants to keep.
    PyRef input_array = PyRef::steal(new_key_array(data.keys));
    PyRef output_array = PyRef::steal(new_key_array(data.keys));
    if (!input_array || !output_array) return false;
    Complex* in = array_data(input_array);
    Complex* out = array_data(output_array);
    const uint64_t total = static_cast<uint64_t>(data.inputs.cols());
    bool warned = false;
    for (uint64_t t = 0; t < total; ++t) {
        if (checkpoints.due()) {
            checkpoints.write(t);
            if (PyErr_CheckSignals() < 0) return false;
        }
        data.gather(t, in);
        if (lines)
            for (size_t k = 0; k < data.keys; ++k)
                if (lines->input_lines.delayed(k)) {
                    // The fresh input is set aside because `in` is the memory of the array handed
                    // to Python: it now carries the delayed value, and step_single could write to
                    // it. The push after the call uses the saved value.
                    lines->body_inputs[k] = in[k];
                    in[k] = lines->input_lines.oldest(k);
                }
        // Cleared for each sample, so a key that step_single does not write gives zero and not the
        // value of the sample before.
        std::fill_n(out, data.keys, Complex());
        PyRef index = PyRef::steal(PyLong_FromLongLong(data.time_index + static_cast<int64_t>(t)));
        if (!index) return false;
        // The fourth argument is constantly True; the fifth is True for the last sample alone.
        PyObject* args[] = {input_array.get(), output_array.get(), index.get(), Py_True,
                            t + 1 == total ? Py_True : Py_False};
        PyRef returned = PyRef::steal(PyObject_Vectorcall(step_single.get(), args, 5, nullptr));
        if (!returned) return false;
        // Warned once per run. When the warning filters turn warnings into errors, PyErr_WarnEx
        // fails and the run ends with that exception.
        if (!warned && returned.get() != Py_None && PyArray_Check(returned.get())) {
            warned = true;
            if (PyErr_WarnEx(PyExc_RuntimeWarning,
                             "'step_single' returned an array, but return values are ignored. The 'step_single' "
                             "method must write results directly into the provided 'outputs' array (in-place "
                             "modification) and should not return anything. Use 'np.copyto(outputs, result)' to "
                             "copy data into the outputs array.",
                             1) < 0)
                return false;
        }
        if (lines)
            for (size_t k = 0; k < data.keys; ++k) {
                // Reached only after a successful step, so an exception in step_single leaves both
                // sets of lines as the previous sample left them.
                if (lines->output_lines.delayed(k)) out[k] = delay(lines->output_lines, k, out[k]);
                if (lines->input_lines.delayed(k)) lines->input_lines.push(k, lines->body_inputs[k]);
            }
        data.scatter(t, out);
    }
    return true;
}

// A code of 0 means no failure. The time index is absolute: it includes the index at which the
// series starts.
struct Failure {
    int64_t code = 0;
    int64_t time_index = 0;
};

// What a native run steps in place of what Python may change while the
// interpreter lock is released: copies of the state arrays, written back
// once the run ends, and a copy of an Expression context. A TimeDomainModel
// (the stepper or its context) is marked instead, so that its methods and
// the other steps of it refuse meanwhile: its state goes on from run to run.
// The context of a binding by address is the binder's own.
class NativeRunCopies {
public:
    NativeRunCopies() = default;
    // Not copyable, since the destructor of a second object would take the same model's counters
    // down twice.
    NativeRunCopies(const NativeRunCopies&) = delete;
    NativeRunCopies& operator=(const NativeRunCopies&) = delete;
    ~NativeRunCopies() {
        // Set only by a successful mark(), so a run that was refused does not lower the counters
        // of the run that is holding the model. The native roads restore the interpreter before
        // they return, so this runs with it held.
        if (!model_) return;
        --model_->active_runs;
        --model_->native_runs;
    }

    // Points `entry` at the copies; false with a Python error, when a built-in
    // kernel cannot step the copied state or the context model is in use.
    bool take(PyObject* stepper, NativeStep& entry, size_t keys) {
        // Must come before the layout check at the end, which is given the lengths of these
        // copies.
        if (!guarded([&] {
                copy(entry.state, state_);
                copy(entry.cstate, cstate_);
            }))
            return false;
        // A null pointer stays null, so an entry without state is still recognisable as such.
        if (entry.state_data) entry.state_data = state_.data();
        if (entry.cstate_data) entry.cstate_data = cstate_.data();
        if (PyObject_TypeCheck(stepper, &time_domain_model_type)) {
            auto* model = as_core_object<TimeDomainModel>(stepper)->core.get();
            // A model whose entry has some other context is not marked, as the run does not step
            // its core.
            return model != entry.context || mark(model);
        }
        // The binding's kind of context and kernel, when the entry is the
        // stepper's own binding.
        if (!is_time_stepper(stepper)) return true;
        const NativeStep& bound = as_time_stepper(stepper)->native;
        // An entry that differs from the stepper's own binding in function or context says nothing
        // about the kind of its context. It runs with the copied state alone, without the cast of
        // the context and without the layout check.
        if (bound.step != entry.step || bound.context != entry.context) return true;
        if (bound.context_kind == NativeContextKind::expression && entry.context) {
            // The copy belongs to this object, which therefore has to outlive the run that uses
            // entry.context.
            if (!guarded([&] { expression_ = std::make_unique<Expression>(*static_cast<Expression*>(entry.context)); }))
                return false;
            entry.context = expression_.get();
        } else if (bound.context_kind == NativeContextKind::time_domain_model && entry.context &&
                   !mark(static_cast<TimeDomainModel*>(entry.context))) {
            return false;
        }
        NativeStepLayout layout;
        layout.keys = keys;
        layout.state = entry.state_data;
        layout.state_length = state_.size();
        layout.cstate_length = cstate_.size();
        layout.context_kind = bound.context_kind;
        layout.context = entry.context;
        // Checked on the copies and not on the live arrays, so what was checked is what the kernel
        // steps. If it fails after a mark, the destructor undoes the mark.
        return kernel_layout_holds(bound.kernel, layout);
    }

    // Copies the stepped state into the bound arrays, as far as they still
    // reach and take writes.
    void give_back(const NativeStep& entry) const {
        // Also called when the run failed or was interrupted, so the bound arrays then hold the
        // state as far as the native code got.
        give(entry.state, state_);
        give(entry.cstate, cstate_);
    }

private:
    // One run at a time steps a model with the interpreter released.
    bool mark(TimeDomainModel* model) {
        // Both counters are read and changed with the interpreter held, which keeps this test and
        // the increments below in one piece.
        if (model->native_runs > 0) {
            PyErr_SetString(PyExc_RuntimeError, time_domain_model_running);
            return false;
        }
        model_ = model;
        ++model_->active_runs;
        ++model_->native_runs;
        return true;
    }

    // Reads the data as one unbroken run of T, so the array has to be contiguous and of the
    // matching element type.
    template <typename T>
    static void copy(const PyRef& array, std::vector<T>& out) {
        if (!array || !PyArray_Check(array.get())) return;
        auto* given = reinterpret_cast<PyArrayObject*>(array.get());
        const T* first = static_cast<const T*>(PyArray_DATA(given));
        out.assign(first, first + PyArray_SIZE(given));
    }

    // Python may have replaced the contents or flags of the array during the run. A read-only
    // array is skipped, and if 8 values were stepped and the array now has 5, the first 5 are
    // written.
    template <typename T>
    static void give(const PyRef& array, const std::vector<T>& values) {
        if (!array || !PyArray_Check(array.get())) return;
        auto* target = reinterpret_cast<PyArrayObject*>(array.get());
        if (!PyArray_ISWRITEABLE(target)) return;
        const size_t count = std::min(values.size(), static_cast<size_t>(PyArray_SIZE(target)));
        std::copy_n(values.begin(), count, static_cast<T*>(PyArray_DATA(target)));
    }

    std::vector<double> state_;
    std::vector<Complex> cstate_;
    std::unique_ptr<Expression> expression_;
    TimeDomainModel* model_ = nullptr;
};

// Native per-sample road, interpreter released between checkpoints.
bool run_native(const NativeStep& entry, RunData& data, Checkpoints& checkpoints, StepperDelayLines* lines,
                Failure& failure) {
    std::vector<Complex> in(data.keys), out(data.keys);
    // Made after NativeRunCopies::take has redirected the entry, so that the call works on the
    // copies.
    const NativeStepCall call = entry.call();
    const uint64_t total = static_cast<uint64_t>(data.inputs.cols());
    const int64_t start = data.time_index;
    PyThreadState* thread = PyEval_SaveThread();
    for (uint64_t t = 0; t < total; ++t) {
        if (t % native_check_stride == 0 && checkpoints.due()) {
            checkpoints.write(t);
            // Signal handlers are Python code and need the interpreter. On an interrupt the
            // function returns right here with it held, as the caller expects.
            PyEval_RestoreThread(thread);
            if (PyErr_CheckSignals() < 0) return false;
            thread = PyEval_SaveThread();
        }
        data.gather(t, in.data());
        const int64_t index = start + static_cast<int64_t>(t);
        const bool last = t + 1 == total;
        int64_t code = 0;
        if (!lines) {
            code = call(in.data(), out.data(), index, true, last);
        } else {
            // The body sees the oldest sample of a delayed input while `in` keeps the new one for
            // the push below.
            for (size_t k = 0; k < data.keys; ++k)
                lines->body_inputs[k] = lines->input_lines.delayed(k) ? lines->input_lines.oldest(k) : in[k];
            code = call(lines->body_inputs.data(), lines->body_outputs.data(), index, true, last);
            // A failed sample pushes nothing, so the lines end at the last sample that succeeded.
            if (code == 0)
                for (size_t k = 0; k < data.keys; ++k) {
                    const Complex body = lines->body_outputs[k];
                    out[k] = lines->output_lines.delayed(k) ? delay(lines->output_lines, k, body) : body;
                    if (lines->input_lines.delayed(k)) lines->input_lines.push(k, in[k]);
                }
        }
        if (code != 0) {
            // The loop ends but the function still returns true: false is kept for a pending
            // Python error, and the caller tests the code separately.
            failure = {code, index};
            break;
        }
        data.scatter(t, out.data());
    }
    PyEval_RestoreThread(thread);
    return true;
}

// Native block road: blocks of up to 4096 samples, sample-major.
bool run_native_series(const NativeStep& entry, RunData& data, Checkpoints& checkpoints, Failure& failure) {
    const int64_t total = data.inputs.cols();
    // The lower bound of 1 keeps the loop step positive for an empty series, whose loop then does
    // not run at all.
    const int64_t block = std::clamp<int64_t>(total, 1, block_limit);
    std::vector<Complex> in, out;
    if (!guarded([&] {
            in.assign(static_cast<size_t>(block) * data.keys, Complex());
            out.assign(static_cast<size_t>(block) * data.keys, Complex());
        }))
        return false;
    // A series record carries its block function in the same field as a per-sample function, so
    // the type must be restored before the call. Only an entry filled by native_series_record may
    // come here.
    auto function = reinterpret_cast<NativeSeriesFunction>(reinterpret_cast<void*>(entry.step));
    int64_t failed_offset = 0;
    PyThreadState* thread = PyEval_SaveThread();
    for (int64_t s = 0; s < total; s += block) {
        if (checkpoints.due()) {
            checkpoints.write(static_cast<uint64_t>(s));
            PyEval_RestoreThread(thread);
            if (PyErr_CheckSignals() < 0) return false;
            thread = PyEval_SaveThread();
        }
        // 10000 samples run as blocks of 4096, 4096 and 1808; the last-block flag is set only for
        // the third, where 8192 + 1808 reaches the total.
        const int64_t count = std::min(block, total - s);
        // Sample-major means that the values of one sample lie together: with 3 keys, sample 2 of
        // the block starts at element 6.
        for (int64_t j = 0; j < count; ++j) data.gather(static_cast<uint64_t>(s + j), in.data() + j * data.keys);
        const int64_t index = data.time_index + s;
        const int64_t code = function(in.data(), out.data(), count, index, s + count == total, entry.context,
                                      entry.state_data, entry.cstate_data, &failed_offset);
        if (code != 0) {
            // The offset counts from the start of the block. With a series starting at 100, an
            // offset of 7 in the block at 4096 gives time index 4203.
            failure = {code, index + failed_offset};
            break;
        }
        for (int64_t j = 0; j < count; ++j) data.scatter(static_cast<uint64_t>(s + j), out.data() + j * data.keys);
    }
    PyEval_RestoreThread(thread);
    return true;
}

}  // namespace

// A given series is shared, not copied, and `steps` and `time_step` are then neither used nor
// checked.
std::shared_ptr<TimeSeries> step_input_series(PyObject* inputs, long long steps, double time_step,
                                              const char* type_message) {
    if (inputs && inputs != Py_None) {
        if (!PyObject_TypeCheck(inputs, &time_series_type)) {
            PyErr_SetString(PyExc_TypeError, type_message);
            return nullptr;
        }
        const auto series = core_of<TimeSeries>(inputs);
        if (!series) return nullptr;
        return as_core_object<TimeSeries>(inputs)->core;
    }
    if (steps < 0) {
        PyErr_SetString(PyExc_ValueError, "The number of time steps cannot be negative.");
        return nullptr;
    }
    // Written as a negation so that NaN is refused as well; `time_step <= 0` would let it through.
    // Zero steps are accepted above.
    if (!(time_step > 0)) {
        PyErr_SetString(PyExc_ValueError, "The duration of the time step must be positive.");
        return nullptr;
    }
    std::shared_ptr<TimeSeries> series;
    if (!guarded([&] { series = std::make_shared<TimeSeries>(std::unordered_set<std::string>{}, steps, 0, time_step); }))
        return nullptr;
    return series;
}

PyObject* run_time_stepper(PyObject* stepper, const std::shared_ptr<const TimeSeries>& inputs, bool show_progress,
                           std::unique_ptr<StepperDelayLines>* delay_lines) {
    if (show_progress) write_text("Starting\xe2\x80\xa6\r");
    PyRef keys_value = PyRef::steal(PyObject_GetAttrString(stepper, "keys"));
    if (!keys_value) return nullptr;
    if (!PyTuple_Check(keys_value.get())) {
        PyErr_SetString(PyExc_TypeError, "'keys' must return a tuple.");
        return nullptr;
    }
    const size_t count = static_cast<size_t>(PyTuple_GET_SIZE(keys_value.get()));
    std::vector<std::string> keys;
    std::unordered_map<std::string, size_t> index;
    std::shared_ptr<TimeSeries> result;
    for (size_t k = 0; k < count; ++k) {
        PyObject* item = PyTuple_GET_ITEM(keys_value.get(), static_cast<Py_ssize_t>(k));
        if (!PyUnicode_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "Keys must be strings.");
            return nullptr;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &size);
        if (!text) return nullptr;
        if (!guarded([&] {
                keys.emplace_back(text, static_cast<size_t>(size));
                // For a repeated key the last position wins. With keys ("a", "b", "a"), input "a"
                // feeds position 2 while position 0 reads zeros; both write to the single result
                // row of "a", where position 2 is written last.
                index.insert_or_assign(keys.back(), k);
            }))
            return nullptr;
    }

    StepperDelayLines* lines = nullptr;
    if (delay_lines) {
        if (!prepare_delay_lines(stepper, keys, index, *delay_lines)) return nullptr;
        // Still null when every declared delay is 0, and the run then takes the roads without
        // delays.
        lines = delay_lines->get();
    }

    // -1 stands until an input row is found for the key and makes gather() supply zeros.
    std::vector<int64_t> rows(count, -1), result_rows(count, 0);
    std::string ignored;
    for (size_t r = 0; r < inputs->keys().size(); ++r) {
        auto found = index.find(inputs->keys()[r]);
        if (found != index.end()) {
            rows[found->second] = static_cast<int64_t>(r);
        } else if (!guarded([&] { ignored += (ignored.empty() ? "" : ", ") + inputs->keys()[r]; })) {
            return nullptr;
        }
    }
    if (!ignored.empty()) {
        const std::string message = "Input keys not in 'keys' are being ignored: [" + ignored + "]";
        // The warning filters can turn this into an exception, which ends the run before any step.
        if (!warn_core_message(message)) return nullptr;
    }

    const int64_t samples = inputs->cols();
    if (!guarded([&] {
            // An empty input still gives a result of one sample, which no step writes.
            result = std::make_shared<TimeSeries>(std::unordered_set<std::string>(keys.begin(), keys.end()),
                                                  std::max<int64_t>(samples, 1), inputs->time_index,
                                                  inputs->time_step);
        }))
        return nullptr;
    // The result is built from an unordered set, so its row order has to be asked for and cannot
    // be taken from `keys`.
    for (size_t k = 0; k < count; ++k) result_rows[k] = result->key_row(keys[k]);
    RunData data{*inputs, std::move(rows), std::move(result_rows), *result, count, inputs->time_index};
    Checkpoints checkpoints{show_progress, static_cast<uint64_t>(samples)};

    NativeStep entry;
    bool native = false, series_entry = false;
    // The block function takes no delay lines, so a stepper with a real delay goes to the
    // per-sample roads.
    if (!lines) {
        const int found = native_series_record(stepper, entry);
        // Negative is a Python error, 0 means there is no such entry, and a positive value means
        // `entry` is filled. The same holds for the lookup below.
        if (found < 0) return nullptr;
        native = series_entry = found > 0;
    }
    if (!native) {
        const int found = native_entry_record(stepper, entry);
        if (found < 0) return nullptr;
        native = found > 0;
    }
    Failure failure;
    bool finished = false;
    if (native) {
        // Taken last: nothing after it runs Python code before the run.
        NativeRunCopies copies;
        if (!copies.take(stepper, entry, count)) return nullptr;
        finished = series_entry ? run_native_series(entry, data, checkpoints, failure)
                                : run_native(entry, data, checkpoints, lines, failure);
        // Must come before the end of this scope, which frees the copies and releases the model's
        // mark.
        copies.give_back(entry);
    } else {
        finished = run_python(stepper, data, checkpoints, lines);
    }
    entry.clear();
    if (!finished) return nullptr;
    if (failure.code != 0) {
        // An error that is already pending is kept; otherwise one is raised from the code and the
        // time index.
        if (!PyErr_Occurred()) raise_native_step_failure(stepper, failure.code, failure.time_index);
        return nullptr;
    }
    // Runs after the state has been given back and the model released, so Python code in the hook
    // sees the final state. The step_single road does not call it.
    if (native && !run_after_native_hook(stepper)) return nullptr;
    PyObject* series = time_series_to_python(result);
    if (!series) return nullptr;
    if (show_progress) {
        // Ends with a newline, unlike the earlier progress lines, so the final count stays on the
        // screen. A failed run does not get here.
        std::printf("Progress: %lld/%lld\n", static_cast<long long>(samples), static_cast<long long>(samples));
        std::fflush(stdout);
    }
    return series;
}

}  // namespace zelk::python
