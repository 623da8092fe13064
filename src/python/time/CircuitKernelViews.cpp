// The read-only views of _CircuitKernel: the plan, the schedule, loops,
// fused runs, silence and activation, path delays, the failure record and
// the kernel's own native step entry.
#include <algorithm>
#include <string>

#include "object/CopiedItems.hpp"
#include "object/ErrorConversion.hpp"
#include "object/NumpyApi.hpp"
#include "time/CircuitKernelObject.hpp"
#include "time/NativeContextObject.hpp"

namespace zelk::python {

namespace {

using Kernel = zelk::CircuitKernel;
// Sentinel for an absent index. The views compare against it before converting an index that may
// be absent, so Python sees None, or a differently shaped tuple, instead of a large integer.
constexpr uint64_t none = Kernel::none;

// The kernel, held for the view that reads it.
std::shared_ptr<const Kernel> kernel_of(PyObject* self) {
    // Copying the shared pointer raises the use count, so the holder survives even if the object's
    // own kernel pointer is replaced while the view is still running.
    const std::shared_ptr<CircuitKernelHolder> holder = reinterpret_cast<CircuitKernelObject*>(self)->kernel;
    // The aliasing constructor yields a pointer to the core that shares ownership of the whole
    // holder, so the buffer and the per-instance Python references stay alive with it. An object
    // without a holder gives null, which callers must test before reading.
    return holder ? std::shared_ptr<const Kernel>(holder, &holder->core) : nullptr;
}

// Returns a new reference, or null with a Python error set. It does no sentinel check, so a caller
// with an optional index must rule out none first.
PyObject* index_object(uint64_t value) { return PyLong_FromSize_t(static_cast<size_t>(value)); }

// Gives None for an empty matrix, otherwise a new 2n by 2n float64 array in row-major order. For n
// = 3 that is 6 by 6, so values must hold 36 numbers: the copy is bounded by the vector and not by
// the array. Python gets its own copy, and writing to it does not reach the kernel.
PyObject* matrix_to_array(const std::vector<double>& values, size_t n) {
    if (values.empty()) Py_RETURN_NONE;
    npy_intp dims[2] = {static_cast<npy_intp>(2 * n), static_cast<npy_intp>(2 * n)};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    if (!array) return nullptr;
    std::copy(values.begin(), values.end(), static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array))));
    return array;
}

// A tuple of one item per element, made by `make` (new reference or null).
template <typename Items, typename Make>
PyObject* tuple_of(const Items& items, Make&& make) {
    // The tuple is sized once, before any call to make. The items must therefore keep their size
    // during the loop, although make can allocate and so run arbitrary finalisers; that is why
    // callers copy sequences a step can change.
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return nullptr;
    Py_ssize_t k = 0;
    for (const auto& item : items) {
        PyObject* value = make(item);
        // The PyRef frees the partly filled tuple here. Slots not yet set are null, which tuple
        // deallocation accepts, and the error raised by make stays set for the caller.
        if (!value) return nullptr;
        // The macro takes over the reference from make, so value must not be released afterwards.
        PyTuple_SET_ITEM(tuple.get(), k++, value);
    }
    return tuple.release();
}

// Counterpart of tuple_of that grows an empty list. PyList_Append adds its own reference instead
// of taking over the one from make, so each value is held in a PyRef that drops the extra one.
template <typename Items, typename Make>
PyObject* list_of(const Items& items, Make&& make) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& item : items) {
        PyRef value = PyRef::steal(make(item));
        if (!value || PyList_Append(list.get(), value.get()) < 0) return nullptr;
    }
    return list.release();
}

// Keeps the order and any duplicates of the indices. An empty vector becomes an empty tuple;
// callers that want None for that case test for it themselves.
PyObject* indices_to_tuple(const std::vector<uint64_t>& values) {
    return tuple_of(values, [](uint64_t v) { return index_object(v); });
}

// Bytes serve as flags: zero becomes False and every other value True.
PyObject* bits_to_tuple(const std::vector<uint8_t>& flags) {
    return tuple_of(flags, [](uint8_t flag) { return PyBool_FromLong(flag); });
}

// Accepts any record type that unpacks into exactly three values, which lets both std::tuple and
// the kernel's path records pass through. The casts matter because Py_BuildValue is variadic: the
// "n" format reads a Py_ssize_t and nothing converts the argument to it.
template <typename Records>
PyObject* triples_to_tuple(const Records& records) {
    return tuple_of(records, [](const auto& r) {
        const auto& [a, b, c] = r;
        return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(a), static_cast<Py_ssize_t>(b),
                             static_cast<Py_ssize_t>(c));
    });
}

// Flattens an edge to (source, source_port, target, target_port). An edge from port 1 of 4 to port
// 0 of 7 becomes (4, 1, 7, 0).
PyObject* quads_to_tuple(const std::vector<Kernel::Edge>& records) {
    return tuple_of(records, [](const Kernel::Edge& e) {
        return Py_BuildValue("(nnnn)", static_cast<Py_ssize_t>(e.source), static_cast<Py_ssize_t>(e.source_port),
                             static_cast<Py_ssize_t>(e.target), static_cast<Py_ssize_t>(e.target_port));
    });
}

// Gives None unless every instance is native, as the entry runs the whole kernel without calling
// back through Python step objects. The context receives the aliasing pointer as its owner and a
// mutable pointer to the same kernel, since stepping changes it. "N" hands over the two new
// references, while "O" adds one to the borrowed None.
PyObject* kernel_get_native_step(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    if (!kernel || !kernel->all_native) Py_RETURN_NONE;
    // The context owns the kernel, with the Python objects it steps: the
    // entry outlives a new __init__ of this object.
    return Py_BuildValue("(NNOO)", PyLong_FromVoidPtr(reinterpret_cast<void*>(&Kernel::native_step)),
                         native_context_new(kernel, const_cast<Kernel*>(kernel.get()), NativeContextKind::address),
                         Py_None, Py_None);
}

// The views below copy what a step or reset changes (a finaliser run by
// their allocations may call either) before making Python objects.

PyObject* get_unconverged(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    if (!kernel) Py_RETURN_NONE;
    auto unconverged = copied_items(kernel->unconverged);
    // A null result means the copy failed with an error set, whereas an empty copy means that no
    // loop has failed to converge, which Python sees as None.
    if (!unconverged) return nullptr;
    if (unconverged->empty()) Py_RETURN_NONE;
    return indices_to_tuple(*unconverged);
}

// An object without a kernel reports 0 here and not None, so the attribute is an integer in either
// case.
PyObject* get_evaluations(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    return PyLong_FromUnsignedLongLong(kernel ? kernel->evaluations : 0);
}

// Code 0 stands for no failure and gives None. Otherwise the result is a pair: code 5 in instance
// 2 gives (2, 5), and the same code without an instance gives (None, 5).
PyObject* get_failure(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    if (!kernel || kernel->failure_code == 0) Py_RETURN_NONE;
    if (kernel->failure_instance == none)
        return Py_BuildValue("(OL)", Py_None, static_cast<long long>(kernel->failure_code));
    return Py_BuildValue("(nL)", static_cast<Py_ssize_t>(kernel->failure_instance),
                         static_cast<long long>(kernel->failure_code));
}

PyObject* get_failure_message(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    if (!kernel) Py_RETURN_NONE;
    std::string message;
    // The string copy can throw, and a C++ exception must not cross into the interpreter, so the
    // copy runs under guarded and a failure returns null. Using a local copy also keeps the bytes
    // stable while the Python string is made.
    if (!guarded([&] { message = kernel->failure_message; })) return nullptr;
    if (message.empty()) Py_RETURN_NONE;
    // The bytes are decoded as UTF-8, so a message in another encoding would raise a decoding
    // error instead of returning text.
    return PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
}

PyObject* get_inconsistent(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    if (!kernel || kernel->inconsistent == none) Py_RETURN_NONE;
    return index_object(kernel->inconsistent);
}

// Looks up each external port in its instance's silent flags and reports the external key, not the
// instance or port. Keys are gathered before the first Python allocation and follow the order of
// externals. Without a kernel the list is empty.
PyObject* get_silent_outputs(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    std::vector<uint64_t> keys;
    if (kernel)
        for (const Kernel::External& e : kernel->externals)
            if (kernel->instances[e.instance].silent[e.port]) keys.push_back(e.key);
    return list_of(keys, [](uint64_t key) { return index_object(key); });
}

// Maps an external output to the inputs with a recorded path to it. With path delays for (0, 1)
// and (2, 1), an output 1 that is flagged in the computed silence gives {1: [0, 2]}. An output
// flagged there but reached by no path keeps an entry with an empty list, which differs from being
// left out.
PyObject* get_activated_by(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    PyRef dict = PyRef::steal(PyDict_New());
    // Covers two cases with one return: a failed allocation releases null with the error set, and
    // a missing kernel releases the empty dict.
    if (!dict || !kernel) return dict.release();
    std::vector<std::vector<uint8_t>> silence;
    // Computed afresh into a local table indexed by instance and then port. It is separate from
    // the stored silent flags that silent_outputs reads, and the loop below can allocate without
    // the table changing.
    if (!guarded([&] { silence = kernel->compute_silence(true); })) return nullptr;
    for (const Kernel::External& e : kernel->externals) {
        if (!silence[e.instance][e.port]) continue;
        std::vector<uint64_t> inputs;
        // Scans all path delays for each reported output, so the inputs come in the order of
        // path_delays.
        for (const Kernel::PathDelay& d : kernel->path_delays)
            if (d.output == e.key) inputs.push_back(d.input);
        PyRef list = PyRef::steal(list_of(inputs, [](uint64_t key) { return index_object(key); }));
        PyRef key = PyRef::steal(index_object(e.key));
        if (!list || !key || PyDict_SetItem(dict.get(), key.get(), list.get()) < 0) return nullptr;
    }
    return dict.release();
}

// A loop is scheduled by units, and several units can belong to one instance, so the members are
// reduced to distinct instances in order of first appearance. Units of instances 3, 5, 3 give (3,
// 5).
PyObject* get_loops(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list || !kernel) return list.release();
    // One flag per instance, shared by all loops to avoid a new allocation for each.
    std::vector<uint8_t> listed(kernel->instances.size(), 0);
    for (const Kernel::ScheduleEntry& entry : kernel->schedule) {
        if (!entry.in_loop) continue;
        std::vector<uint64_t> members;
        for (uint64_t u : entry.units) {
            const uint64_t i = kernel->units[u].instance;
            if (!listed[i]) members.push_back(i);
            listed[i] = 1;
        }
        // Clears only the flags this loop set, so the next entry starts from a clean table at a
        // cost proportional to the loop and not to the circuit.
        for (uint64_t i : members) listed[i] = 0;
        // The order of the tests matters: a limit of one iteration makes a loop "lagged" even when
        // it is affine. With a higher limit, affine loops are "linear" and the rest "newton".
        const char* solver = kernel->max_iterations == 1 ? "lagged" : entry.affine ? "linear" : "newton";
        PyRef item = PyRef::steal(Py_BuildValue("(Ns)", indices_to_tuple(members), solver));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

// Keys are (input, output) pairs of external keys and values are delays in samples, so an entry
// (0, 1): 3 means output 1 responds to input 0 three samples later at the earliest.
PyObject* kernel_get_path_delays(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !kernel) return dict.release();
    for (const Kernel::PathDelay& d : kernel->path_delays) {
        PyRef key = PyRef::steal(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(d.input), static_cast<Py_ssize_t>(d.output)));
        PyRef value = PyRef::steal(index_object(d.delay));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Expands the schedule to one tuple per unit in flow order, followed by the commit pass. An
// instance can appear more than once: with a non-committing unit and a place in the commit pass,
// instance 2 gives (2, False, False) and later (2, True, False).
PyObject* get_schedule(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    if (!kernel) Py_RETURN_NONE;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    // Returns false with the Python error set when building or appending fails. True and False are
    // borrowed here, hence "O" and not "N".
    auto append = [&](uint64_t instance, bool commits, bool in_loop) {
        PyRef item = PyRef::steal(Py_BuildValue("(nOO)", static_cast<Py_ssize_t>(instance),
                                                commits ? Py_True : Py_False, in_loop ? Py_True : Py_False));
        return item && PyList_Append(list.get(), item.get()) == 0;
    };
    for (const Kernel::ScheduleEntry& entry : kernel->schedule)
        for (uint64_t u : entry.units)
            if (!append(kernel->units[u].instance, kernel->units[u].commits, entry.in_loop)) return nullptr;
    // These calls come after all schedule entries, and the kernel stores only their instances, so
    // the two flags are fixed: they commit and lie outside the loops.
    for (uint64_t i : kernel->commit_pass)
        if (!append(i, true, false)) return nullptr;
    return list.release();
}

// Joins neighbouring schedule entries that refer to a member. Entries with members 0, 1, none, 2
// give two runs, the instances of members 0 and 1 and then the instance of member 2. A run of one
// is reported too.
PyObject* get_runs(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list || !kernel) return list.release();
    std::vector<uint64_t> run;
    auto close = [&] {
        // An empty run counts as success, so consecutive entries without a member add no empty
        // tuples.
        if (run.empty()) return true;
        PyRef item = PyRef::steal(indices_to_tuple(run));
        // Clearing comes after the conversion, which reads the run, and leaves it ready for the
        // next group.
        run.clear();
        return item && PyList_Append(list.get(), item.get()) == 0;
    };
    for (const Kernel::ScheduleEntry& entry : kernel->schedule) {
        if (entry.member != none) {
            run.push_back(kernel->members[entry.member].instance);
        } else if (!close()) {
            return nullptr;
        }
    }
    // Needed for a run that reaches the end of the schedule, where no later entry would close it.
    if (!close()) return nullptr;
    return list.release();
}

// Reports instance indices, not positions in members, and follows the order of members.
PyObject* get_applied(PyObject* self, void*) {
    const auto kernel = kernel_of(self);
    std::vector<uint64_t> applied;
    if (kernel)
        for (const Kernel::Member& member : kernel->members)
            if (member.applied) applied.push_back(member.instance);
    return list_of(applied, [](uint64_t i) { return index_object(i); });
}

// Gives None for an instance without a native entry. The context is a new reference in both
// branches, as "N" consumes it; state and cstate remain owned by refs and go through "O", with
// None in place of an absent one.
PyObject* native_tuple(const CircuitKernelInstanceRefs& refs) {
    if (!refs.native) Py_RETURN_NONE;
    // The context as given: its owner when it came with one.
    PyObject* context = refs.native.context_owner ? refs.native.context_owner.new_ref()
                                                  : PyLong_FromVoidPtr(refs.native.context);
    return Py_BuildValue("(NNOO)", PyLong_FromVoidPtr(reinterpret_cast<void*>(refs.native.step)), context,
                         refs.native.state ? refs.native.state.get() : Py_None,
                         refs.native.cstate ? refs.native.cstate.get() : Py_None);
}

// Builds one instance's table for the plan. All helpers run as arguments before Py_BuildValue
// starts, and each "N" value must be a new reference. The format string and the argument list have
// to stay in step, because the compiler does not check one against the other.
PyObject* instance_dict(const Kernel::Instance& instance, const CircuitKernelInstanceRefs& refs) {
    const size_t n = instance.size();
    // Both directions give None when the instance has no delay lines, which keeps that case apart
    // from a tuple of zero delays.
    auto delays = [&](const zelk::DelayLines& lines) -> PyObject* {
        if (!instance.has_lines()) Py_RETURN_NONE;
        return indices_to_tuple(lines.steps);
    };
    return Py_BuildValue(
        "{s:n,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N}", "size", static_cast<Py_ssize_t>(n), "native",
        native_tuple(refs), "mode_factors",
        tuple_of(instance.mode_factors,
                 [](const Kernel::ModeFactor& m) {
                     // "D" takes a pointer to a Py_complex, so the value needs a named local that
                     // lives until Py_BuildValue returns.
                     Py_complex value{m.factor.real(), m.factor.imag()};
                     return Py_BuildValue("(nD)", static_cast<Py_ssize_t>(m.port), &value);
                 }),
        "input_delays", delays(instance.input_lines), "output_delays", delays(instance.output_lines), "connections",
        tuple_of(instance.connections,
                 [](const Kernel::Connection& c) {
                     return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(c.output), static_cast<Py_ssize_t>(c.target),
                                          static_cast<Py_ssize_t>(c.target_port));
                 }),
        "paths", instance.all_paths ? Py_NewRef(Py_None) : triples_to_tuple(instance.paths), "silent",
        bits_to_tuple(instance.silent), "direct", matrix_to_array(instance.direct, n), "stateless",
        PyBool_FromLong(instance.stateless), "body_direct", matrix_to_array(instance.body_direct, n), "commit_pass",
        PyBool_FromLong(instance.commit_pass));
}

PyObject* connections_tuple(const std::vector<Kernel::Connection>& connections) {
    return tuple_of(connections, [](const Kernel::Connection& c) {
        return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(c.output), static_cast<Py_ssize_t>(c.target),
                             static_cast<Py_ssize_t>(c.target_port));
    });
}

// Describes how one loop is solved: its edges, its members with their units, and the Jacobian as
// (row, column, value) triplets.
PyObject* loop_dict(const Kernel::ScheduleEntry& entry) {
    // Built again by a step that refactorises the loop.
    auto entries = copied_items(entry.entries);
    // Returning here, before any other object is made, leaves nothing to release.
    if (!entries) return nullptr;
    // Predictions are reported for affine loops only; a nonlinear loop gets None and not an empty
    // tuple.
    PyObject* predictable = entry.affine ? bits_to_tuple(entry.predictable) : Py_NewRef(Py_None);
    return Py_BuildValue(
        "{s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N}", "loop", quads_to_tuple(entry.loop), "members",
        indices_to_tuple(entry.loop_members), "member_units",
        tuple_of(entry.member_units, [](const std::vector<uint64_t>& units) { return indices_to_tuple(units); }),
        "commit_unit",
        tuple_of(entry.commit_unit,
                 [](uint64_t u) -> PyObject* {
                     // A member without a commit unit becomes None, which keeps the tuple aligned
                     // with the members.
                     if (u == none) Py_RETURN_NONE;
                     return index_object(u);
                 }),
        "affine", PyBool_FromLong(entry.affine), "predictable", predictable, "entries",
        tuple_of(*entries,
                 [](const Kernel::Triplet& t) {
                     return Py_BuildValue("(nnd)", static_cast<Py_ssize_t>(t.row), static_cast<Py_ssize_t>(t.column),
                                          t.value);
                 }),
        "use_sparse", PyBool_FromLong(entry.use_sparse));
}

PyObject* get_plan(PyObject* self, void*) {
    // Takes the holder itself instead of calling kernel_of, since the plan needs the Python
    // references as well as the core. The raw pointer and reference below are valid as long as
    // this local exists.
    const std::shared_ptr<const CircuitKernelHolder> holder = reinterpret_cast<CircuitKernelObject*>(self)->kernel;
    if (!holder) Py_RETURN_NONE;
    const Kernel* kernel = &holder->core;
    const auto& refs = holder->refs;
    size_t position = 0;
    PyObject* instances = tuple_of(kernel->instances, [&](const Kernel::Instance& instance) {
        // refs runs parallel to instances: entry k belongs to instance k. The counter relies on
        // tuple_of calling make once per item, in order.
        return instance_dict(instance, refs[position++]);
    });
    PyObject* units = tuple_of(kernel->units, [](const Kernel::Unit& unit) {
        return Py_BuildValue("(nNNNN)", static_cast<Py_ssize_t>(unit.instance), indices_to_tuple(unit.outputs),
                             PyBool_FromLong(unit.commits), PyBool_FromLong(unit.last_call),
                             connections_tuple(unit.propagations));
    });
    const bool lagged = kernel->max_iterations == 1;
    PyObject* schedule = tuple_of(kernel->schedule, [&](const Kernel::ScheduleEntry& entry) {
        // The member is an index into the plan's "members" and not an instance number; None marks
        // an entry outside the fused members.
        PyObject* member = entry.member == none ? Py_NewRef(Py_None) : index_object(entry.member);
        // Solver details are given only for loops that are iterated. With a limit of one iteration
        // the entry still reports in_loop as True, but its solver is None.
        PyObject* loop = entry.in_loop && !lagged ? loop_dict(entry) : Py_NewRef(Py_None);
        return Py_BuildValue("(NNNN)", indices_to_tuple(entry.units), PyBool_FromLong(entry.in_loop), member, loop);
    });
    PyObject* members = tuple_of(kernel->members, [](const Kernel::Member& member) {
        return Py_BuildValue("(nNN)", static_cast<Py_ssize_t>(member.instance), PyBool_FromLong(member.applied),
                             tuple_of(member.terms, [](const Kernel::Term& t) {
                                 return Py_BuildValue("(nndddd)", static_cast<Py_ssize_t>(t.input),
                                                      static_cast<Py_ssize_t>(t.output), t.m00, t.m01, t.m10, t.m11);
                             }));
    });
    PyObject* monitors = tuple_of(kernel->monitors, [](const Kernel::Monitor& m) {
        return Py_BuildValue("(nnnN)", static_cast<Py_ssize_t>(m.key), static_cast<Py_ssize_t>(m.instance),
                             static_cast<Py_ssize_t>(m.port), PyBool_FromLong(m.outgoing));
    });
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> externals;
    // Fixes the order (key, instance, port) so that triples_to_tuple can unpack the records.
    for (const Kernel::External& e : kernel->externals) externals.emplace_back(e.key, e.instance, e.port);
    // Py_BuildValue releases every N item when one of them is null.
    return Py_BuildValue("{s:i,s:n,s:l,s:d,s:d,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N,s:N}", "version", 1, "num_keys",
                         static_cast<Py_ssize_t>(kernel->num_keys), "max_iterations",
                         static_cast<long>(kernel->max_iterations), "abs_tolerance", kernel->abs_tolerance,
                         "rel_tolerance", kernel->rel_tolerance, "fuse", PyBool_FromLong(kernel->fuse), "instances",
                         instances, "units", units, "schedule", schedule, "commit_pass",
                         indices_to_tuple(kernel->commit_pass), "members", members, "plain",
                         indices_to_tuple(kernel->plain), "line_propagate", quads_to_tuple(kernel->line_propagate),
                         "externals", triples_to_tuple(externals), "monitors", monitors);
}

}  // namespace

// All setter slots are null, so assigning to any of these attributes raises AttributeError. The
// final all-null entry ends the table and must stay last, since Python reads up to it. The name
// has external linkage through the header's declaration, while the getters stay local to this
// unit.
PyGetSetDef circuit_kernel_getset[] = {
    {"_native_step", kernel_get_native_step, nullptr,
     "tuple | None: Native step protocol entry (address, context, state, cstate) of the whole kernel when every "
     "instance is native (read only).",
     nullptr},
    {"unconverged", get_unconverged, nullptr,
     "tuple[int, ...] | None: Instances of the first zero-delay loop that failed to converge since the last reset "
     "(read only).",
     nullptr},
    {"evaluations", get_evaluations, nullptr,
     "int: Instance evaluations since the last reset, by call or applied in place (read only).", nullptr},
    {"failure", get_failure, nullptr,
     "tuple[int | None, int] | None: Instance and code of the native failure in the last step, if any; the instance "
     "is None for a solver failure (read only).",
     nullptr},
    {"failure_message", get_failure_message, nullptr, "str | None: Description of the last solver failure (read only).",
     nullptr},
    {"inconsistent", get_inconsistent, nullptr,
     "int | None: Instance whose committing call missed the outputs its direct term predicted since the last reset "
     "(read only).",
     nullptr},
    {"silent_outputs", get_silent_outputs, nullptr, "list[int]: External outputs that are always zero (read only).",
     nullptr},
    {"activated_by", get_activated_by, nullptr,
     "dict[int, list[int]]: External outputs with the external inputs that can make them nonzero; an output left out "
     "is active on its own (read only).",
     nullptr},
    {"loops", get_loops, nullptr,
     "list[tuple[tuple[int, ...], str]]: Zero-delay loops as (instances, solver) with the solver 'lagged', 'linear' "
     "or 'newton' (read only).",
     nullptr},
    {"path_delays", kernel_get_path_delays, nullptr,
     "dict[tuple[int, int], int]: Minimum delay in samples from each external input to each external output it "
     "reaches (read only).",
     nullptr},
    {"schedule", get_schedule, nullptr,
     "list[tuple[int, bool, bool]]: Planned calls per sample as (instance, commits, in a loop) (read only).", nullptr},
    {"runs", get_runs, nullptr,
     "list[tuple[int, ...]]: Maximal runs of consecutive fused instances in schedule order (read only).", nullptr},
    {"applied", get_applied, nullptr,
     "list[int]: Fused stateless instances applied in place instead of called (read only).", nullptr},
    {"plan", get_plan, nullptr,
     "dict: Units, schedule, loop solvers, members and per-instance tables that step() follows, for code "
     "generators. Loop solver entries describe the Jacobian the kernel factorizes; its Eigen factorization is not "
     "reproducible bitwise from them (read only).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace zelk::python
