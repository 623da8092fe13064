/*
 * Draws the console progress line of a batch routing run and turns the finished run's result into
 * a Python dict. The batch router calls a copy of the state object with progress snapshots, and
 * that copy carries the timing, column widths and spinner position from call to call. The report
 * side is separate: it builds a list with one dict per net, then an outer dict of totals that
 * holds the list. Both sides use the Python API, so they must run on a thread that holds the GIL.
 */
#include "routing/RouteProgress.hpp"
#include "object/Converters.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

namespace zelk::python {

namespace {

using Clock = std::chrono::steady_clock;

// Counts decimal digits by repeated division and ignores the sign: 0 gives 1, and 1234 passes
// through 123, 12 and 1 to give 4.
int digits(int64_t v) {
    int n = 1;
    for (v = v < 0 ? -v : v; v >= 10; v /= 10) ++n;
    return n;
}

struct RouteProgressState {
    int64_t interval_ms = 500;
    // The one second of silence counts from the construction of this object, not from the first
    // progress call.
    Clock::time_point next_output = Clock::now() + std::chrono::seconds(1);
    int32_t count_width = 1;
    int32_t spinner = 0;
    int32_t round_width = 1;
    bool printed = false;

    // Decides whether a line is due, updates the widths and spinner, then prints with the GIL
    // released.
    void operator()(const BatchRouterProgress& p) {
        const Clock::time_point now = Clock::now();
        if (now < next_output) {
            // Before the due time only a finishing call gets through, and only if a line is
            // already on screen that needs its closing newline. A run that ends within the first
            // second therefore prints nothing.
            if (!(p.finished && printed)) return;
        } else if (!p.finished) {
            // The next due time counts from this output, not from the previous due time, so a late
            // call is not followed by a burst of catch-up lines.
            next_output = now + std::chrono::milliseconds(interval_ms);
        }
        spinner = (spinner + 1) % 4;
        const int32_t total = std::max(p.total, 0);
        // Keeps the shown count within 0 and the total: 12 done of 10 prints as 10, and a negative
        // total counts as 0.
        const int32_t done = std::min(std::max(p.done, 0), total);
        const int32_t remaining = std::max(p.remaining, 0);
        // The widths only grow. With a total of 120 the count 9 is padded to three columns, so a
        // later, shorter number still covers the characters of the line it overwrites.
        count_width = std::max(count_width, digits(total));
        round_width = std::max(round_width, digits(p.round));
        printed = true;
        // An array of single characters without a terminating zero, so it may be indexed but not
        // printed as a string. The index has already advanced here, which makes the backslash the
        // first one drawn.
        static const char spinners[4] = {'-', '\\', '|', '/'};
        const char tail = spinners[spinner];
        const int round = p.round;
        const int cw = count_width, rw = round_width;
        // Output and the pause below can block, so other Python threads may run meanwhile. No
        // Python API call is allowed until the matching macro, and a return in between would leave
        // the GIL released.
        Py_BEGIN_ALLOW_THREADS
        std::printf("\rRouting: round %*d, %*d/%*d nets (%*d remaining) ", rw, round, cw, done, cw, total, cw,
                    remaining);
        // The last line writes a blank over the spinner character before its newline. Otherwise
        // the spinner goes out without a newline, so the next carriage return can overwrite the
        // line.
        if (p.finished)
            std::fputs(" \n", stdout);
        else
            std::fputc(tail, stdout);
        // Without a newline the text could stay in the stdio buffer, so it is flushed explicitly.
        std::fflush(stdout);
        timespec pause{0, 10'000'000};
        // When a signal interrupts the sleep, nanosleep stores the time left in the same struct,
        // so the loop sleeps only the rest of the 10 ms.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        Py_END_ALLOW_THREADS
    }
};

// Returns a new list, or null with a Python exception. An early return releases the partly filled
// list, which is fine because list slots not yet set are null.
PyObject* uint64_list_to_python(const std::vector<uint64_t>& values) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* item = PyLong_FromUnsignedLongLong(values[i]);
        if (!item) return nullptr;
        // Takes over the reference to the item, so the item must not be released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// Builds the dict of one net. Apart from the two summed candidate counts, the entries come
// straight from fields of the result.
PyObject* net_report(const OpticalRouterResult& r) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    PyObject* dict = d.get();
    const auto ll = [](int64_t v) { return PyLong_FromLongLong(v); };
    // Sums the six move kinds that are also reported one by one below. Dominated and
    // crossing-limit candidates are separate entries and not part of either sum, so a new move
    // kind has to be added to both sums and to the entries.
    const int64_t generated = r.candidate_straight + r.candidate_long_straight + r.candidate_bend90 +
                              r.candidate_bend45 + r.candidate_crossing + r.candidate_s_bend;
    const int64_t accepted = r.accepted_straight + r.accepted_long_straight + r.accepted_bend90 + r.accepted_bend45 +
                             r.accepted_crossing + r.accepted_s_bend;
    // The chain stops at the first entry that fails, so no further Python object is created while
    // an exception is pending. The text entry is decoded as UTF-8 and fails on invalid bytes.
    const bool ok =
        set_owned_item(dict, "net_key", PyLong_FromUnsignedLongLong(r.net_key)) &&
        set_owned_item(dict, "success", PyBool_FromLong(r.success)) &&
        set_owned_item(dict, "failure_message",
                  PyUnicode_FromStringAndSize(r.failure_message.data(),
                                              static_cast<Py_ssize_t>(r.failure_message.size()))) &&
        set_owned_item(dict, "iterations", ll(r.iterations)) &&
        set_owned_item(dict, "num_crossings", ll(r.num_crossings)) &&
        set_owned_item(dict, "num_bends_90", ll(r.num_bends_90)) &&
        set_owned_item(dict, "num_bends_45", ll(r.num_bends_45)) &&
        set_owned_item(dict, "total_cost", PyFloat_FromDouble(r.total_cost)) &&
        set_owned_item(dict, "route_time_us", ll(r.route_time_us)) &&
        set_owned_item(dict, "setup_time_us", ll(r.setup_time_us)) &&
        set_owned_item(dict, "search_time_us", ll(r.search_time_us)) &&
        set_owned_item(dict, "reconstruct_time_us", ll(r.reconstruct_time_us)) &&
        set_owned_item(dict, "graph_nodes", ll(r.graph_nodes)) &&
        set_owned_item(dict, "queue_pushes", ll(r.queue_pushes)) &&
        set_owned_item(dict, "max_queue_size", ll(r.max_queue_size)) &&
        set_owned_item(dict, "stale_queue_pops", ll(r.stale_queue_pops)) &&
        set_owned_item(dict, "dominated_candidates", ll(r.dominated_candidates)) &&
        set_owned_item(dict, "crossing_limit_candidates", ll(r.crossing_limit_candidates)) &&
        set_owned_item(dict, "candidates_generated", ll(generated)) &&
        set_owned_item(dict, "candidates_accepted", ll(accepted)) &&
        set_owned_item(dict, "candidate_straight", ll(r.candidate_straight)) &&
        set_owned_item(dict, "candidate_long_straight", ll(r.candidate_long_straight)) &&
        set_owned_item(dict, "candidate_bend90", ll(r.candidate_bend90)) &&
        set_owned_item(dict, "candidate_bend45", ll(r.candidate_bend45)) &&
        set_owned_item(dict, "candidate_crossing", ll(r.candidate_crossing)) &&
        set_owned_item(dict, "candidate_s_bend", ll(r.candidate_s_bend)) &&
        set_owned_item(dict, "accepted_straight", ll(r.accepted_straight)) &&
        set_owned_item(dict, "accepted_long_straight", ll(r.accepted_long_straight)) &&
        set_owned_item(dict, "accepted_bend90", ll(r.accepted_bend90)) &&
        set_owned_item(dict, "accepted_bend45", ll(r.accepted_bend45)) &&
        set_owned_item(dict, "accepted_crossing", ll(r.accepted_crossing)) &&
        set_owned_item(dict, "accepted_s_bend", ll(r.accepted_s_bend)) &&
        set_owned_item(dict, "blocking_nets", uint64_list_to_python(r.blocking_nets)) &&
        set_owned_item(dict, "violating_nets", uint64_list_to_python(r.violating_nets));
    return ok ? d.release() : nullptr;
}

}  // namespace

BatchProgressCallback route_progress_callback() {
    // The batch router keeps its own copy; the state lives in it.
    return RouteProgressState{};
}

// Fails as a whole: if one net's dict or one entry cannot be made, the objects built so far are
// released and null is returned.
PyObject* build_route_report(const BatchRouterResult& report) {
    PyRef outer = PyRef::steal(PyDict_New());
    if (!outer) return nullptr;
    PyRef routes = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(report.routes.size())));
    if (!routes) return nullptr;
    // Keeps the order of the result, so list index i is the net at report.routes[i].
    for (size_t i = 0; i < report.routes.size(); ++i) {
        PyObject* item = net_report(report.routes[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(routes.get(), static_cast<Py_ssize_t>(i), item);
    }
    PyObject* dict = outer.get();
    const auto ll = [](int64_t v) { return PyLong_FromLongLong(v); };
    // The last entry differs from the others: PyDict_SetItemString adds its own reference, so the
    // list handle still releases its own on return.
    const bool ok = set_owned_item(dict, "total_nets", ll(report.total_nets)) &&
                    set_owned_item(dict, "successful_nets", ll(report.successful_nets)) &&
                    set_owned_item(dict, "failed_nets", ll(report.failed_nets)) &&
                    set_owned_item(dict, "total_crossings", ll(report.total_crossings)) &&
                    set_owned_item(dict, "total_cost", PyFloat_FromDouble(report.total_cost)) &&
                    set_owned_item(dict, "worst_net_cost", PyFloat_FromDouble(report.worst_net_cost)) &&
                    set_owned_item(dict, "route_all_time_us", ll(report.route_all_time_us)) &&
                    set_owned_item(dict, "prepare_time_us", ll(report.prepare_time_us)) &&
                    set_owned_item(dict, "initial_route_time_us", ll(report.initial_route_time_us)) &&
                    set_owned_item(dict, "reroute_time_us", ll(report.reroute_time_us)) &&
                    set_owned_item(dict, "cleanup_time_us", ll(report.cleanup_time_us)) &&
                    PyDict_SetItemString(dict, "routes", routes.get()) == 0;
    return ok ? outer.release() : nullptr;
}

}  // namespace zelk::python
