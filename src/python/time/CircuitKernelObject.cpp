// _CircuitKernel: construction with every argument check, stepping, reset
// and the object's life.
#include "time/CircuitKernelObject.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/NumpyApi.hpp"
#include "object/Registry.hpp"
#include "time/CheckedSize.hpp"

namespace zelk::python {

namespace {

using Value = zelk::CircuitKernel::Value;

// What one port costs: committed input, flags, activation list and four
// buffer values.
constexpr size_t per_port_bytes = sizeof(Value) + 2 + sizeof(std::vector<uint64_t>) + 4 * sizeof(Value);

// Used for a wrong container, a wrong element, and a parse callback that fails without setting an
// error of its own.
constexpr const char* tuples_message = "Expected a sequence of tuples.";
constexpr const char* kernel_running_message =
    "A _CircuitKernel cannot be initialised or stepped while it is being stepped.";

// Every element of `object` as a tuple parsed by `parse`; TypeError for a
// non-sequence or an element that is not a tuple.
template <typename Parse>
bool each_tuple(PyObject* object, Parse&& parse) {
    // Lets lists and tuples be read through the fast accessors. The PyRef holds the sequence for
    // the whole loop, and the items taken from it are borrowed.
    PyRef sequence = fast_sequence(object, tuples_message);
    if (!sequence) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
    for (Py_ssize_t k = 0; k < count; ++k) {
        PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), k);
        if (!PyTuple_Check(item)) {
            PyErr_SetString(PyExc_TypeError, tuples_message);
            return false;
        }
        // The error set by PyArg_ParseTuple is more precise than the shared message, so the shared
        // one is used only when the callback left none. Returning false without an exception would
        // break the Python calling convention.
        if (!parse(item)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, tuples_message);
            return false;
        }
    }
    return true;
}

// Three signed integers with a meaning given by the caller: (input, output, delay) for paths,
// (external, instance, index) for externals. They stay signed so that a negative value arrives as
// such and can be refused by a range check before any cast to unsigned.
struct Triple {
    Py_ssize_t a = 0, b = 0, c = 0;
};
// Either a connection (instance, index, instance, index) or a delay row (instance, index, input
// steps, output steps).
struct Quad {
    Py_ssize_t a = 0, b = 0, c = 0, d = 0;
};

// Checks only the shape: exactly three integers per tuple. Ranges are checked later, when the
// number of instances and ports is known. After a failure, out may hold the rows read so far and
// should not be used.
bool parse_index_triples(PyObject* object, std::vector<Triple>& out) {
    out.clear();
    return each_tuple(object, [&](PyObject* item) {
        Triple t;
        if (!PyArg_ParseTuple(item, "nnn", &t.a, &t.b, &t.c)) return false;
        out.push_back(t);
        return true;
    });
}

bool parse_index_quads(PyObject* object, std::vector<Quad>& out) {
    out.clear();
    return each_tuple(object, [&](PyObject* item) {
        Quad q;
        if (!PyArg_ParseTuple(item, "nnnn", &q.a, &q.b, &q.c, &q.d)) return false;
        out.push_back(q);
        return true;
    });
}

// The tests are ordered so that the instance index is proven valid before it is used to look up
// the port count. With two instances of three ports each, (1, 2) passes, while (2, 0) and (1, 3)
// raise ValueError. An instance without ports fails for every port, including 0.
bool check_instance_port(const zelk::CircuitKernel& kernel, Py_ssize_t instance, Py_ssize_t port) {
    if (instance >= 0 && static_cast<size_t>(instance) < kernel.instances.size() && port >= 0 &&
        static_cast<size_t>(port) < kernel.instances[instance].size())
        return true;
    PyErr_Format(PyExc_ValueError, "Instance port (%zd, %zd) out of range.", instance, port);
    return false;
}

// Keys run from 0 to num_keys - 1, so with three keys 2 passes and 3 is refused. With num_keys
// zero any external or monitor row is an error.
bool check_external(const zelk::CircuitKernel& kernel, Py_ssize_t external) {
    if (external >= 0 && static_cast<uint64_t>(external) < kernel.num_keys) return true;
    PyErr_Format(PyExc_ValueError, "External index %zd out of range.", external);
    return false;
}

// Calls the step callable of a Python instance on its views.
bool call_python_step(void* caller, uint64_t i, int64_t time_index, void* time_object, bool update_state,
                      bool shutdown) {
    CircuitKernelInstanceRefs& refs = static_cast<CircuitKernelHolder*>(caller)->refs[i];
    // circuit_kernel_step hands over the time object it was given, so the callable receives that
    // very object. The integer is converted only when there is none.
    PyRef time = time_object ? PyRef::borrow(static_cast<PyObject*>(time_object))
                             : PyRef::steal(PyLong_FromLongLong(time_index));
    if (!time) return false;
    // The entries are borrowed: refs and the local time own them for the length of the call, and
    // Py_True and Py_False need no count here.
    PyObject* args[] = {refs.input_array.get(), refs.output_array.get(), time.get(),
                        update_state ? Py_True : Py_False, shutdown ? Py_True : Py_False};
    PyRef result = PyRef::steal(PyObject_Vectorcall(refs.step.get(), args, 5, nullptr));
    // The callable delivers its result by writing into the output array. Its return value serves
    // only to tell success from an exception and is then released.
    return static_cast<bool>(result);
}

// Wraps a stretch of the shared buffer in a one-dimensional array without copying, so what the
// kernel writes is what the callable sees and the reverse.
PyRef view_of(const PyRef& buffer, Value* data, npy_intp length) {
    PyArray_Descr* descr = PyArray_DescrFromType(NPY_COMPLEX128);
    if (!descr) return {};
    // PyArray_NewFromDescr takes over the reference to descr, also when it fails, so there is
    // nothing to release. The array does not own the memory it is given, which is why a base
    // object must be attached next.
    PyRef view = PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, &length, nullptr, data,
                                                   NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE,
                                                   nullptr));
    if (!view) return {};
    // The view keeps the buffer alive, so a callable may store its array beyond the life of the
    // kernel. PyArray_SetBaseObject takes over the new reference even on failure.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.get()), buffer.new_ref()) < 0) return {};
    return view;
}

// Construction after the arguments are parsed (steps 2 to 27).
bool build_kernel(CircuitKernelHolder& holder, PyObject* instances, PyObject* mode_factors, PyObject* connections,
                  PyObject* externals, PyObject* monitors, Py_ssize_t num_keys, double abs_tolerance,
                  double rel_tolerance, long max_iterations, PyObject* delays, PyObject* directs,
                  PyObject* activations, PyObject* stateless, int fuse) {
    // The objects read from the arguments are held: a later conversion may
    // run Python code that empties the lists they came from.
    struct InstanceArgs {
        PyRef step;
        PyRef native;
        Py_ssize_t size;
        PyRef paths;
    };
    std::vector<InstanceArgs> instance_args;
    if (!each_tuple(instances, [&](PyObject* item) {
            PyObject *step, *native, *paths;
            Py_ssize_t size = 0;
            if (!PyArg_ParseTuple(item, "OOnO", &step, &native, &size, &paths)) return false;
            // The "O" format gives borrowed pointers, so each object is given a reference of its
            // own here.
            instance_args.push_back({PyRef::borrow(step), PyRef::borrow(native), size, PyRef::borrow(paths)});
            return true;
        }))
        return false;
    struct FactorArgs {
        Py_ssize_t instance, port;
        Py_complex factor;
    };
    std::vector<FactorArgs> factor_args;
    if (!each_tuple(mode_factors, [&](PyObject* item) {
            FactorArgs a{};
            // "D" reads a complex number and also accepts real ones, so a factor may be given as a
            // plain float.
            if (!PyArg_ParseTuple(item, "nnD", &a.instance, &a.port, &a.factor)) return false;
            factor_args.push_back(a);
            return true;
        }))
        return false;
    std::vector<Quad> connection_args;
    if (!parse_index_quads(connections, connection_args)) return false;
    std::vector<Triple> external_args;
    if (!parse_index_triples(externals, external_args)) return false;
    struct MonitorArgs {
        Py_ssize_t key, instance, port;
        // An int rather than a bool because the "p" format writes through an int pointer.
        int outgoing;
    };
    std::vector<MonitorArgs> monitor_args;
    if (!each_tuple(monitors, [&](PyObject* item) {
            MonitorArgs a{};
            if (!PyArg_ParseTuple(item, "nnnp", &a.key, &a.instance, &a.port, &a.outgoing)) return false;
            monitor_args.push_back(a);
            return true;
        }))
        return false;
    std::vector<Quad> delay_args;
    // A null pointer means the argument was omitted and leaves the list empty. An explicit None is
    // not null and goes through the conversion like any other object.
    if (delays && !parse_index_quads(delays, delay_args)) return false;
    std::vector<std::pair<Py_ssize_t, PyRef>> direct_args;
    if (directs && !each_tuple(directs, [&](PyObject* item) {
            Py_ssize_t instance;
            PyObject* matrix;
            if (!PyArg_ParseTuple(item, "nO", &instance, &matrix)) return false;
            // The matrix is only held here. Its valid shapes depend on the port count of the
            // instance, so it is converted after the instances exist.
            direct_args.emplace_back(instance, PyRef::borrow(matrix));
            return true;
        }))
        return false;
    struct ActivationArgs {
        Py_ssize_t instance, output;
        PyRef inputs;
    };
    std::vector<ActivationArgs> activation_args;
    if (activations && !each_tuple(activations, [&](PyObject* item) {
            ActivationArgs a{};
            PyObject* inputs;
            if (!PyArg_ParseTuple(item, "nnO", &a.instance, &a.output, &inputs)) return false;
            // The input list is also read later, since its entries are checked against the ports
            // of this instance.
            a.inputs = PyRef::borrow(inputs);
            activation_args.push_back(std::move(a));
            return true;
        }))
        return false;
    std::vector<Py_ssize_t> stateless_args;
    if (stateless) {
        PyRef sequence = fast_sequence(stateless, "Expected a sequence of instance indices.");
        if (!sequence) return false;
        // The size is read again in each round because converting an element may run its __index__
        // method, which can change the list.
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(sequence.get()); ++k) {
            // With an exception type given, a number too large for Py_ssize_t raises instead of
            // being clamped. As -1 is also a valid result, the line after it needs PyErr_Occurred
            // to tell the two apart; a real -1 is refused later by the range check.
            const Py_ssize_t index =
                PyNumber_AsSsize_t(PySequence_Fast_GET_ITEM(sequence.get(), k), PyExc_OverflowError);
            if (index == -1 && PyErr_Occurred()) return false;
            stateless_args.push_back(index);
        }
    }
    // Must come before the cast below, which would turn -1 into a huge unsigned count that lets
    // nearly every external index pass.
    if (num_keys < 0) {
        PyErr_SetString(PyExc_ValueError, "Argument 'num_keys' cannot be negative.");
        return false;
    }

    zelk::CircuitKernel& kernel = holder.core;
    kernel.num_keys = static_cast<uint64_t>(num_keys);
    kernel.abs_tolerance = abs_tolerance;
    kernel.rel_tolerance = rel_tolerance;
    kernel.fuse = fuse != 0;
    // At least one iteration: 0 and -5 both become 1, the setting under which every instance is
    // stepped once and loop edges carry the previous sample.
    kernel.max_iterations = max_iterations < 1 ? 1 : max_iterations;
    // Both vectors get their final size at once. They share one index, and no later step grows
    // them, so references to their elements stay valid during construction.
    kernel.instances.resize(instance_args.size());
    holder.refs.resize(instance_args.size());
    for (size_t i = 0; i < instance_args.size(); ++i) {
        const InstanceArgs& a = instance_args[i];
        zelk::CircuitKernel::Instance& instance = kernel.instances[i];
        // The callable is required even when a native step is given. The size is tested here
        // because the cast to unsigned below would hide a negative value.
        if (!PyCallable_Check(a.step.get()) || a.size < 0) {
            PyErr_SetString(PyExc_TypeError, "Argument 'instances' must hold (callable, native, size, paths) tuples.");
            return false;
        }
        holder.refs[i].step = a.step;
        if (a.native.get() != Py_None) {
            // The parsed parts are stored in refs, so the holder owns the Python objects behind
            // the native step for as long as the kernel can call it.
            if (!parse_native_step(a.native.get(), holder.refs[i].native)) return false;
            instance.native = holder.refs[i].native.call();
        }
        // The per-port records are filled as they are made: refuse up front
        // what the machine cannot hold rather than run out while filling.
        const size_t n = checked_count(static_cast<uint64_t>(a.size), 4 * sizeof(Value));
        // With 16-byte values and a 24-byte vector object, a port costs 16 + 2 + 24 + 64 = 106
        // bytes. The exception is dealt with by the guarded call in circuit_kernel_init.
        if (!fits_in_memory(n, per_port_bytes)) throw std::bad_alloc();
        // These four vectors have one entry per port. Activation rows read later fill some
        // entries; ports without a row keep the flag 0 and an empty list.
        instance.committed_inputs.assign(n, Value());
        instance.silent.assign(n, 0);
        instance.activated.assign(n, 0);
        instance.activation_inputs.assign(n, {});
        // None and an empty sequence differ: None keeps the default, where every input reaches
        // every output within the sample, while an empty sequence clears all_paths and declares no
        // path at all.
        if (a.paths.get() != Py_None) {
            std::vector<Triple> paths;
            if (!parse_index_triples(a.paths.get(), paths)) return false;
            instance.all_paths = false;
            for (const Triple& t : paths) {
                // For an instance of two ports, (0, 1, 0) is a path from input 0 to output 1
                // within the sample, and (0, 2, 0) is refused since the ports are 0 and 1. The
                // delay has no upper limit here.
                if (t.a < 0 || t.a >= a.size || t.b < 0 || t.b >= a.size || t.c < 0) {
                    PyErr_Format(PyExc_ValueError, "Invalid path (%zd, %zd, %zd) for instance %zu.", t.a, t.b, t.c, i);
                    return false;
                }
                instance.paths.push_back({static_cast<uint64_t>(t.a), static_cast<uint64_t>(t.b),
                                          static_cast<uint64_t>(t.c)});
            }
        }
    }
    for (const Quad& d : delay_args) {
        if (!check_instance_port(kernel, d.a, d.b)) return false;
        if (d.c < 0 || d.d < 0) {
            PyErr_SetString(PyExc_ValueError, "Delays cannot be negative.");
            return false;
        }
        zelk::CircuitKernel::Instance& instance = kernel.instances[d.a];
        // The step counts are created with the first delay row of an instance, with zero for the
        // ports not named. Input and output counts are made together, so testing one of them is
        // enough. A row (0, 1, 3, 0) gives input 1 of instance 0 a delay of three samples and its
        // output none; a later row for the same port replaces both numbers.
        if (instance.input_lines.steps.empty()) {
            instance.input_lines.steps.assign(instance.size(), 0);
            instance.output_lines.steps.assign(instance.size(), 0);
        }
        instance.input_lines.steps[d.b] = static_cast<uint64_t>(d.c);
        instance.output_lines.steps[d.b] = static_cast<uint64_t>(d.d);
    }
    // Counts the complex values needed by all instances: two per port, or four where delay lines
    // separate the outer values from those of the instance body. Two ports without lines and three
    // ports with lines need 2 * 2 + 3 * 4 = 16. The lines are laid out here because every delay
    // row has been applied by now.
    uint64_t length = 0;
    for (zelk::CircuitKernel::Instance& instance : kernel.instances) {
        instance.input_lines.lay_out();
        instance.output_lines.lay_out();
        length = checked_sum(length, checked_product(instance.size(), instance.has_lines() ? 4 : 2));
    }
    // Dividing the limit instead of multiplying the length keeps the test itself from overflowing.
    // The byte size has to fit npy_intp, not only the element count.
    if (length > static_cast<uint64_t>(std::numeric_limits<npy_intp>::max()) / sizeof(Value) ||
        !fits_in_memory(length, sizeof(Value)))
        throw std::bad_alloc();
    npy_intp buffer_length = static_cast<npy_intp>(length);
    // One zeroed array serves all instances, so the first step starts from zero inputs and
    // outputs. NumPy owns the memory, which lets the views handed to Python keep it alive by
    // reference.
    holder.buffer = PyRef::steal(PyArray_ZEROS(1, &buffer_length, NPY_COMPLEX128, 0));
    if (!holder.buffer) return false;
    Value* data = static_cast<Value*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(holder.buffer.get())));
    // Must hand out exactly the amounts counted above. In the example of 16 values, the instance
    // with two ports gets inputs at 0 and outputs at 2; the one with three ports gets inputs at 4,
    // outputs at 7, body inputs at 10 and body outputs at 13, which ends at 16.
    for (size_t i = 0; i < kernel.instances.size(); ++i) {
        zelk::CircuitKernel::Instance& instance = kernel.instances[i];
        const size_t n = instance.size();
        instance.inputs = data;
        instance.outputs = data + n;
        data += 2 * n;
        if (instance.has_lines()) {
            instance.body_inputs = data;
            instance.body_outputs = data + n;
            data += 2 * n;
        }
        const bool lines = instance.has_lines();
        // The callable works on the values at the body. With delay lines those are the separate
        // body buffers; without them the outer buffers serve directly.
        holder.refs[i].input_array = view_of(holder.buffer, lines ? instance.body_inputs : instance.inputs,
                                             static_cast<npy_intp>(n));
        if (!holder.refs[i].input_array) return false;
        holder.refs[i].output_array = view_of(holder.buffer, lines ? instance.body_outputs : instance.outputs,
                                              static_cast<npy_intp>(n));
        if (!holder.refs[i].output_array) return false;
    }
    for (const FactorArgs& f : factor_args) {
        if (!check_instance_port(kernel, f.instance, f.port)) return false;
        // Rows are appended, so two factors for the same port are both kept in the order given.
        kernel.instances[f.instance].mode_factors.push_back(
            {static_cast<uint64_t>(f.port), Value(f.factor.real, f.factor.imag)});
    }
    // A row with an empty input list is meaningful: the output is then zero at every step. The
    // activated flag is what tells this case from an output with no row at all. A second row for
    // the same output replaces the first list.
    for (const ActivationArgs& a : activation_args) {
        if (!check_instance_port(kernel, a.instance, a.output)) return false;
        PyRef sequence = fast_sequence(a.inputs.get(), "Activation inputs must be a sequence.");
        if (!sequence) return false;
        std::vector<uint64_t> inputs;
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(sequence.get()); ++k) {
            const Py_ssize_t input =
                PyNumber_AsSsize_t(PySequence_Fast_GET_ITEM(sequence.get(), k), PyExc_OverflowError);
            if (input == -1 && PyErr_Occurred()) return false;
            // The listed inputs are ports of the same instance as the output, so the instance
            // index is reused for the check.
            if (!check_instance_port(kernel, a.instance, input)) return false;
            inputs.push_back(static_cast<uint64_t>(input));
        }
        zelk::CircuitKernel::Instance& instance = kernel.instances[a.instance];
        instance.activated[a.output] = 1;
        instance.activation_inputs[a.output] = std::move(inputs);
    }
    for (Py_ssize_t s : stateless_args) {
        // Port 0 stands in for the instance here, so the index is checked with the same function.
        // As a consequence an instance without ports cannot be listed.
        if (!check_instance_port(kernel, s, 0)) return false;
        kernel.instances[s].stateless = true;
    }
    // Brings both accepted forms of a direct matrix to one: a real matrix with w = 2n rows and
    // columns, where port k takes row and column 2k for the real part and 2k + 1 for the imaginary
    // part. The check of port 0 ensures n is at least 1, so the shapes (n, n) and (2n, 2n) cannot
    // coincide.
    for (const auto& [index, matrix] : direct_args) {
        if (!check_instance_port(kernel, index, 0)) return false;
        zelk::CircuitKernel::Instance& instance = kernel.instances[index];
        const size_t n = instance.size(), w = 2 * n;
        // The depth limits of zero accept any number of dimensions; the shape is tested below,
        // where the message can name the instance. The flags ensure contiguous row order, on which
        // the index r * n + c relies. The descriptor reference is taken over by the call.
        PyRef array = PyRef::steal(PyArray_FromAny(matrix.get(), PyArray_DescrFromType(NPY_COMPLEX128), 0, 0,
                                                   NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
        if (!array) return false;
        auto a = reinterpret_cast<PyArrayObject*>(array.get());
        const Value* values = static_cast<const Value*>(PyArray_DATA(a));
        std::vector<double> direct(checked_count(checked_product(w, w), sizeof(double)), 0.0);
        const bool two = PyArray_NDIM(a) == 2;
        if (two && static_cast<size_t>(PyArray_DIM(a, 0)) == w && static_cast<size_t>(PyArray_DIM(a, 1)) == w) {
            // Already in real coordinates, so only the real parts are taken from the complex
            // conversion. NaN entries pass through unchanged.
            for (size_t k = 0; k < w * w; ++k) direct[k] = values[k].real();
        } else if (two && static_cast<size_t>(PyArray_DIM(a, 0)) == n && static_cast<size_t>(PyArray_DIM(a, 1)) == n) {
            // A complex entry a + bi becomes the block (a, -b) over (b, a), which is
            // multiplication by it in real coordinates. For n = 1 and 2 + 3i the matrix is 2, -3,
            // 3, 2, and the input 1 gives (2, 3).
            constexpr double largest = std::numeric_limits<double>::max();
            for (size_t r = 0; r < n; ++r)
                for (size_t c = 0; c < n; ++c) {
                    const Value v = values[r * n + c];
                    // Points at row 2r, column 2c, and bottom at the same column one row below.
                    // For n = 2, r = 1, c = 0 the width is 4 and the offset is 2 * 1 * 4 + 0 = 8,
                    // the start of the third row.
                    double* top = direct.data() + 2 * r * w + 2 * c;
                    double* bottom = top + w;
                    // Comparisons with NaN are false, so this one test catches both NaN and
                    // infinity. The whole block is then marked NaN, as a pair that is not affine
                    // cannot be so in only one of its parts.
                    if (std::fabs(v.real()) <= largest && std::fabs(v.imag()) <= largest) {
                        top[0] = v.real();
                        top[1] = -v.imag();
                        bottom[0] = v.imag();
                        bottom[1] = v.real();
                    } else {
                        top[0] = top[1] = bottom[0] = bottom[1] = std::nan("");
                    }
                }
        } else {
            PyErr_Format(PyExc_TypeError, "Direct matrix of instance %zd must have shape (%zu, %zu) or (%zu, %zu).",
                         index, n, n, w, w);
            return false;
        }
        // A later row for the same instance replaces the matrix of an earlier one.
        instance.direct = std::move(direct);
    }
    for (const Quad& c : connection_args) {
        if (!check_instance_port(kernel, c.a, c.b) || !check_instance_port(kernel, c.c, c.d)) return false;
        // Stored with the instance whose output is the source: its own port, then the target
        // instance and port. The row (0, 1, 2, 0) adds {1, 2, 0} to instance 0.
        kernel.instances[c.a].connections.push_back(
            {static_cast<uint64_t>(c.b), static_cast<uint64_t>(c.c), static_cast<uint64_t>(c.d)});
    }
    for (const Triple& e : external_args) {
        // The external key is checked first, then the port; both are needed because the row is
        // stored as plain indices.
        if (!check_external(kernel, e.a) || !check_instance_port(kernel, e.b, e.c)) return false;
        kernel.externals.push_back({static_cast<uint64_t>(e.a), static_cast<uint64_t>(e.b), static_cast<uint64_t>(e.c)});
    }
    for (const MonitorArgs& m : monitor_args) {
        if (!check_external(kernel, m.key) || !check_instance_port(kernel, m.instance, m.port)) return false;
        kernel.monitors.push_back({static_cast<uint64_t>(m.key), static_cast<uint64_t>(m.instance),
                                   static_cast<uint64_t>(m.port), m.outgoing != 0});
    }
    // Stays true when there are no instances, and becomes false with the first one that has only
    // its Python callable.
    kernel.all_native = true;
    for (const zelk::CircuitKernel::Instance& instance : kernel.instances)
        kernel.all_native = kernel.all_native && static_cast<bool>(instance.native);
    // A raw pointer to the holder. It stays valid because the holder is created in shared memory
    // by circuit_kernel_init and installed by swapping the shared pointer, which does not move the
    // object. Copying the holder would leave the copy pointing at the original.
    kernel.caller = &holder;
    kernel.foreign_call = call_python_step;

    ErrorHandler error;
    // Runs last because it works on the finished description of the circuit. Its error carries a
    // flag that separates lack of memory from an invalid circuit, and the two raise different
    // exceptions.
    if (!kernel.plan(error)) {
        PyErr_SetString(error.out_of_memory ? PyExc_MemoryError : PyExc_ValueError, error.message.c_str());
        return false;
    }
    return true;
}

// Builds a new holder beside the current one and exchanges them only on success. Calling __init__
// again with bad arguments therefore raises and leaves the existing kernel usable.
int circuit_kernel_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"instances",     "mode_factors",  "connections",    "externals", "monitors",
                                     "num_keys",      "abs_tolerance", "rel_tolerance",  "max_iterations",
                                     "delays",        "directs",       "activations",    "stateless", "fuse",
                                     nullptr};
    PyObject *instances, *mode_factors, *connections, *externals, *monitors;
    PyObject *delays = nullptr, *directs = nullptr, *activations = nullptr, *stateless = nullptr;
    Py_ssize_t num_keys = 0;
    double abs_tolerance = 0, rel_tolerance = 0;
    long max_iterations = 1;
    int fuse = 1;
    // Nine arguments are required, from instances to max_iterations. The remaining five keep the
    // defaults set above when omitted: null for the sequences and 1 for fuse.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOnddl|OOOOp:_CircuitKernel", const_cast<char**>(keywords),
                                     &instances, &mode_factors, &connections, &externals, &monitors, &num_keys,
                                     &abs_tolerance, &rel_tolerance, &max_iterations, &delays, &directs,
                                     &activations, &stateless, &fuse))
        return -1;
    auto* object = reinterpret_cast<CircuitKernelObject*>(self);
    // Refuses early, before any conversion work; the test is repeated after building because the
    // conversions can run Python code.
    if (object->active_runs > 0) {
        PyErr_SetString(PyExc_RuntimeError, kernel_running_message);
        return -1;
    }
    std::shared_ptr<CircuitKernelHolder> holder;
    if (!guarded([&] {
            holder = std::make_shared<CircuitKernelHolder>();
            return build_kernel(*holder, instances, mode_factors, connections, externals, monitors, num_keys,
                                abs_tolerance, rel_tolerance, max_iterations, delays, directs, activations,
                                stateless, fuse);
        }))
        return -1;
    // A step callable run by the checks may have started a step meanwhile.
    if (object->active_runs > 0) {
        PyErr_SetString(PyExc_RuntimeError, kernel_running_message);
        return -1;
    }
    // The previous kernel ends up in the local holder and is released on return. Python code run
    // by that release already finds the new kernel in place.
    std::swap(object->kernel, holder);
    return 0;
}

// Checks the arguments, runs one step and translates a failure into an exception. The arguments
// are positional only, as the fast calling convention used in the method table passes no keywords.
PyObject* circuit_kernel_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "step() takes exactly 5 arguments.");
        return nullptr;
    }
    auto* object = reinterpret_cast<CircuitKernelObject*>(self);
    // True for an object made by __new__ whose __init__ has not succeeded, and after the garbage
    // collector has cleared it.
    if (!object->kernel) {
        PyErr_SetString(PyExc_RuntimeError, "Uninitialized _CircuitKernel.");
        return nullptr;
    }
    // A Python step callable may call back into the same object. The step in progress uses the
    // kernel's buffers and state, so a nested one is refused.
    if (object->active_runs > 0) {
        PyErr_SetString(PyExc_RuntimeError, kernel_running_message);
        return nullptr;
    }
    // Held, so that the identity test below cannot meet a new kernel at the
    // address of a freed one.
    const std::shared_ptr<CircuitKernelHolder> holder = object->kernel;
    zelk::CircuitKernel& kernel = holder->core;
    // The pointers lead into the caller's arrays, which the argument references keep alive until
    // the call returns.
    const Value* inputs = check_key_array(args[0], kernel.num_keys, "inputs");
    if (!inputs) return nullptr;
    Value* outputs = check_key_array(args[1], kernel.num_keys, "outputs", true);
    if (!outputs) return nullptr;
    const long long time_index = PyLong_AsLongLong(args[2]);
    // -1 is a valid time index, so the error state decides.
    if (time_index == -1 && PyErr_Occurred()) return nullptr;
    const int update_state = PyObject_IsTrue(args[3]);
    if (update_state < 0) return nullptr;
    const int shutdown = PyObject_IsTrue(args[4]);
    if (shutdown < 0) return nullptr;
    // The truth tests may have run Python code that replaced the kernel.
    if (object->kernel != holder) {
        PyErr_SetString(PyExc_RuntimeError, kernel_running_message);
        return nullptr;
    }
    // While the counter is raised, a nested step or __init__ raises and circuit_kernel_clear
    // leaves the kernel alone. It must come down on success and failure alike, or the object would
    // refuse every later step; hence it is lowered before the result is examined.
    ++object->active_runs;
    const bool ok = kernel.step(inputs, outputs, time_index, args[2], update_state != 0, shutdown != 0);
    --object->active_runs;
    if (ok) Py_RETURN_NONE;
    // Failures are told apart in this order: an exception from a Python callable is passed on as
    // it is, then a failure of the kernel that belongs to no instance gives its message, and what
    // remains is a native step with its instance and code.
    if (PyErr_Occurred()) return nullptr;
    if (kernel.failure_instance == zelk::CircuitKernel::none) {
        PyErr_SetString(PyExc_RuntimeError, kernel.failure_message.c_str());
        return nullptr;
    }
    PyErr_Format(PyExc_RuntimeError, "Native step of instance %zu failed with code %lld.",
                 static_cast<size_t>(kernel.failure_instance), static_cast<long long>(kernel.failure_code));
    return nullptr;
}

// Does nothing on an object without a kernel and returns None in either case.
PyObject* circuit_kernel_reset(PyObject* self, PyObject*) {
    auto* object = reinterpret_cast<CircuitKernelObject*>(self);
    if (object->kernel) object->kernel->core.reset();
    Py_RETURN_NONE;
}

// Reports the Python objects through which a reference cycle can run, for instance a step callable
// bound to an object that holds this kernel. Without it such a cycle would not be found by the
// garbage collector. Py_VISIT skips null, so instances without a native step need no test, and it
// relies on the parameter names visit and arg.
int circuit_kernel_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* object = reinterpret_cast<CircuitKernelObject*>(self);
    if (!object->kernel) return 0;
    for (const CircuitKernelInstanceRefs& refs : object->kernel->refs) {
        Py_VISIT(refs.step.get());
        Py_VISIT(refs.native.context_owner.get());
        Py_VISIT(refs.native.state.get());
        Py_VISIT(refs.native.cstate.get());
    }
    return 0;
}

// Breaks a cycle by dropping the holder with its references. During a step the kernel stays in
// place; otherwise the object would appear uninitialised as soon as the step returned.
int circuit_kernel_clear(PyObject* self) {
    auto* object = reinterpret_cast<CircuitKernelObject*>(self);
    if (object->active_runs == 0) object->kernel.reset();
    return 0;
}

void circuit_kernel_dealloc(PyObject* self) {
    // Comes first, so that a collection started while the kernel is being released does not
    // traverse an object that is partly taken down.
    PyObject_GC_UnTrack(self);
    auto* object = reinterpret_cast<CircuitKernelObject*>(self);
    // The memory is freed by tp_free without running C++ destructors, so the shared pointer has to
    // give up its holder here.
    object->kernel.reset();
    Py_TYPE(self)->tp_free(self);
}

PyObject* circuit_kernel_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* object = reinterpret_cast<CircuitKernelObject*>(self);
    // tp_alloc provides raw zeroed memory and runs no constructor, so the shared pointer is
    // constructed in place. The methods can then test it for null even if __init__ was never
    // called.
    new (&object->kernel) std::shared_ptr<CircuitKernelHolder>();
    object->active_runs = 0;
    return self;
}

// The step function has the fast-call signature, not the one PyCFunction names. The cast goes
// through a plain function pointer to avoid a compiler warning, and the METH_FASTCALL flag tells
// the interpreter how to call it.
PyMethodDef circuit_kernel_methods[] = {
    {"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(circuit_kernel_step)), METH_FASTCALL,
     "step(self, inputs, outputs, time_index, update_state, shutdown)\n--\n\n"
     "Advance the circuit by one time sample: read one complex value per external key from inputs and\n"
     "write one per key into outputs."},
    {"reset", circuit_kernel_reset, METH_NOARGS,
     "reset(self)\n--\n\nZero the committed instance inputs and delay lines and clear :attr:`unconverged`."},
    {nullptr, nullptr, 0, nullptr},
};

// Describes the row formats that build_kernel parses; a change to one of the format strings or to
// the order of the fields there needs the same change here.
constexpr const char* circuit_kernel_doc =
    "_CircuitKernel(instances, mode_factors, connections, externals, monitors, num_keys, abs_tolerance, "
    "rel_tolerance, max_iterations, delays=())\n--\n\n"
    "Flow-order stepping loop used by CircuitTimeStepper.\n\n"
    "Args:\n"
    "    instances: Per instance: the step callable, the native step tuple or None, the number of\n"
    "      ports, and the declared signal paths: None (every input reaches every output within the\n"
    "      sample) or (input, output, delay) tuples with the delay in samples.\n"
    "    mode_factors: (instance, index, factor) tuples: a complex factor of one port.\n"
    "    connections: (instance, index, instance, index) tuples routing outputs of the first port into\n"
    "      inputs of the second.\n"
    "    externals: (external, instance, index) tuples: external keys bound to instance ports.\n"
    "    monitors: (external, instance, index, outgoing) tuples: external keys that read a port's\n"
    "      outgoing or incoming value.\n"
    "    num_keys: Number of external keys.\n"
    "    abs_tolerance: Absolute convergence tolerance of zero-delay loops.\n"
    "    rel_tolerance: Relative convergence tolerance of zero-delay loops.\n"
    "    max_iterations: Maximum number of Newton updates of a zero-delay loop per time step; 1 steps\n"
    "      every instance once and lets loop edges carry the previous sample.\n"
    "    delays: (instance, index, input_steps, output_steps) tuples adding delay lines to instance\n"
    "      ports.\n"
    "    directs: (instance, direct_matrix) pairs for the instances affine in their inputs: complex\n"
    "      (n, n) indexed [output, input] or real (2n, 2n) in interleaved real and imaginary\n"
    "      coordinates, NaN marking a pair that is not affine; loops closed over affine pairs only are\n"
    "      solved with one factorised update per time step.\n"
    "    activations: (instance, output, inputs) rows: the output is zero whenever the listed inputs\n"
    "      are (always, when none are listed); silence propagates through the connections, a silent\n"
    "      output gets no evaluation of its own and the inputs it feeds count as final.\n"
    "    stateless: Instances whose body is its direct term alone: no state and no delay of its own.\n"
    "    fuse: Whether feed-forward native instances are stepped as fused members (see the runs\n"
    "      view); false keeps every instance on the general path, for testing.";

int prepare_circuit_kernel() {
    circuit_kernel_type.tp_name = "zelphane._CircuitKernel";
    circuit_kernel_type.tp_basicsize = sizeof(CircuitKernelObject);
    // The garbage collection flag goes together with the traverse, clear and untracking dealloc
    // functions set below. The type is not marked as a base type, so Python code cannot subclass
    // it.
    circuit_kernel_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    circuit_kernel_type.tp_doc = circuit_kernel_doc;
    circuit_kernel_type.tp_new = circuit_kernel_new;
    circuit_kernel_type.tp_init = circuit_kernel_init;
    circuit_kernel_type.tp_dealloc = circuit_kernel_dealloc;
    circuit_kernel_type.tp_traverse = circuit_kernel_traverse;
    circuit_kernel_type.tp_clear = circuit_kernel_clear;
    circuit_kernel_type.tp_methods = circuit_kernel_methods;
    circuit_kernel_type.tp_getset = circuit_kernel_getset;
    return 0;
}

// Only the address of the type and of the prepare function are stored when this static object is
// constructed, so the type can be defined further down and filled later.
RegisterType register_circuit_kernel({.type = &circuit_kernel_type, .name = "_CircuitKernel",
                                      .prepare = prepare_circuit_kernel});

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Defined outside the unnamed namespace because the header declares it for other code. Its slots
// are empty until prepare_circuit_kernel has run.
PyTypeObject circuit_kernel_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

}  // namespace zelk::python
