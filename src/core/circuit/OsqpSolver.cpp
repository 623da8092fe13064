/*
 * Checks, translates and forwards quadratic programs to the OSQP 0.6 library, so that callers deal
 * only in the types and numbering of the header. Setup validates the matrices, vectors and
 * settings, then builds the one workspace that the solve, update and warm-start calls share, and
 * those calls report an uninitialised workspace until it has succeeded. Sizes, nonzero counts and
 * clamped bounds are remembered beside the workspace so that later updates can be checked against
 * them first. A solve copies its result out of the library's memory into a stored solution. A
 * failed matrix update blocks solving until the next setup.
 */
#include "circuit/OsqpSolver.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

// The 0.6 headers include their siblings with quotes, so they resolve next to osqp.h.
#include <osqp/osqp.h>

// Arrays cross into the library as bare pointers with no element conversion, so both sides must
// agree on the exact integer and floating-point types.
static_assert(std::is_same_v<c_int, zelk::osqp::Int>, "OSQP must be built with 64-bit integers (DLONG)");
static_assert(std::is_same_v<c_float, zelk::osqp::Float>, "OSQP must be built with double precision");

namespace zelk::osqp {

namespace {

constexpr Float nan = std::numeric_limits<Float>::quiet_NaN();

// The two numberings differ, so a raw library value must pass through here before it is compared
// with a Status. The time limit case exists only with PROFILING, and an unlisted value reads as
// unsolved.
Int status_from_legacy(c_int value) {
    switch (value) {
        case OSQP_SOLVED: return solved;
        case OSQP_SOLVED_INACCURATE: return solved_inaccurate;
        case OSQP_PRIMAL_INFEASIBLE: return primal_infeasible;
        case OSQP_PRIMAL_INFEASIBLE_INACCURATE: return primal_infeasible_inaccurate;
        case OSQP_DUAL_INFEASIBLE: return dual_infeasible;
        case OSQP_DUAL_INFEASIBLE_INACCURATE: return dual_infeasible_inaccurate;
        case OSQP_MAX_ITER_REACHED: return max_iter_reached;
#ifdef PROFILING
        case OSQP_TIME_LIMIT_REACHED: return time_limit_reached;
#endif
        case OSQP_NON_CVX: return non_cvx;
        case OSQP_SIGINT: return sigint;
        default: return unsolved;
    }
}

// Both linear solver failures, loading and initialising, merge into one code. An unlisted nonzero
// flag still comes back as an error, so it cannot pass for success.
Int error_from_legacy(c_int value) {
    switch (value) {
        case 0: return no_error;
        case OSQP_DATA_VALIDATION_ERROR: return data_validation_error;
        case OSQP_SETTINGS_VALIDATION_ERROR: return settings_validation_error;
        case OSQP_LINSYS_SOLVER_LOAD_ERROR:
        case OSQP_LINSYS_SOLVER_INIT_ERROR: return linsys_solver_init_error;
        case OSQP_NONCVX_ERROR: return nonconvex_error;
        case OSQP_MEM_ALLOC_ERROR: return mem_alloc_error;
        case OSQP_WORKSPACE_NOT_INIT_ERROR: return workspace_not_init_error;
        default: return data_validation_error;
    }
}

// Stopping on iterations, time or a signal still leaves the last iterate to report, whereas a
// certificate of infeasibility or non-convexity leaves no x and y.
bool has_solution(Int status) {
    return status == solved || status == solved_inaccurate || status == max_iter_reached ||
           status == time_limit_reached || status == sigint;
}

bool all_finite(std::span<const Float> values) {
    for (Float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// The library trusts the structure of its matrices completely; a bad pointer or
// row index would make it read or write out of bounds.
bool valid_csc(const CscMatrix& M, Int rows, Int cols, bool upper_triangular) {
    if (M.m != rows || M.n != cols || rows < 0 || cols < 0) return false;
    // One pointer per column plus an end pointer: 3 columns need 4 entries. This test also
    // guarantees that p is not empty before its last entry is read.
    if (M.p.size() != size_t(cols) + 1 || M.p[0] != 0) return false;
    const Int nnz = M.p.back();
    if (nnz < 0 || M.i.size() != size_t(nnz) || M.x.size() != size_t(nnz)) return false;
    for (Int j = 0; j < cols; ++j) {
        if (M.p[j + 1] < M.p[j]) return false;
        for (Int k = M.p[j]; k < M.p[j + 1]; ++k) {
            const Int row = M.i[k];
            // With the triangle flag, column 1 may hold rows 0 and 1 but not row 2.
            if (row < 0 || row >= rows || (upper_triangular && row > j)) return false;
            // Strict increase rules out duplicate entries as well as unsorted ones. The first
            // entry of a column has no predecessor in that column and skips the test.
            if (k > M.p[j] && row <= M.i[k - 1]) return false;
        }
    }
    return all_finite(M.x);
}

// Infinite bounds become the library's own infinity; NaN has no meaning as a bound.
bool clamp_bounds(std::span<const Float> in, std::vector<Float>& out) {
    // On a NaN the output is left partly written, so callers pass a scratch vector and drop it on
    // failure.
    out.resize(in.size());
    for (size_t k = 0; k < in.size(); ++k) {
        if (std::isnan(in[k])) return false;
        // For example 5e30 and +inf both become 1e30, and -inf becomes -1e30.
        out[k] = std::fmax(std::fmin(in[k], infinity), -infinity);
    }
    return true;
}

// Equal bounds pass, which is how an equality constraint is expressed. Both vectors must have the
// same length, and NaN has to be excluded beforehand because it would compare as ordered.
bool ordered(const std::vector<Float>& l, const std::vector<Float>& u) {
    for (size_t k = 0; k < l.size(); ++k)
        if (l[k] > u[k]) return false;
    return true;
}

// With 5 nonzeros, 5 values without indices pass, as do 2 values with indices 0 and 4; index 5 or
// 2 values without indices are refused. Indices without values are refused too, while both lists
// empty means no change.
bool valid_update(std::span<const Float> values, std::span<const Int> idx, Int nnz) {
    if (values.empty()) return idx.empty();
    if (!all_finite(values)) return false;
    if (idx.empty()) return Int(values.size()) == nnz;
    if (idx.size() != values.size()) return false;
    for (Int k : idx)
        if (k < 0 || k >= nnz) return false;
    return true;
}

// The result borrows the arrays of M and owns nothing, so M must outlive it and it must not be
// given to the library's freeing functions.
csc as_csc(const CscMatrix& M) {
    csc c{};
    c.nzmax = M.nnz();
    c.m = M.m;
    c.n = M.n;
    // 0.6 copies the matrices during setup and never writes through these.
    c.p = const_cast<c_int*>(M.p.data());
    c.i = const_cast<c_int*>(M.i.data());
    c.x = const_cast<c_float*>(M.x.data());
    // In this struct -1 marks compressed-column storage; a count of zero or more would mean
    // triplet form.
    c.nz = -1;
    return c;
}

}  // namespace

struct Solver::Impl {
    OSQPWorkspace* work = nullptr;
    Int n = 0;
    Int m = 0;
    Int nnz_P = 0;
    Int nnz_A = 0;
    // Unscaled bounds, kept so that a one-sided update can be checked against
    // the other side before the library sees it (0.6 checks only after
    // overwriting its copy).
    std::vector<Float> l;
    // Both vectors hold clamped values and change only after the library has accepted them, so
    // they stay in step with the workspace.
    std::vector<Float> u;
    // A failed refactorisation leaves the workspace without a usable factor.
    bool broken = false;
    Solution solution;

    void release() {
        if (work) osqp_cleanup(work);
        work = nullptr;
    }
    ~Impl() { release(); }
};

void set_default_settings(Settings& settings) {
    OSQPSettings s{};
    osqp_set_default_settings(&s);
    settings.rho = s.rho;
    settings.sigma = s.sigma;
    settings.alpha = s.alpha;
    settings.scaling = s.scaling;
    settings.adaptive_rho = s.adaptive_rho;
    settings.adaptive_rho_interval = s.adaptive_rho_interval;
    settings.adaptive_rho_tolerance = s.adaptive_rho_tolerance;
    settings.max_iter = s.max_iter;
    settings.eps_abs = s.eps_abs;
    settings.eps_rel = s.eps_rel;
    settings.eps_prim_inf = s.eps_prim_inf;
    settings.eps_dual_inf = s.eps_dual_inf;
    settings.scaled_termination = s.scaled_termination;
    settings.check_termination = s.check_termination;
#ifdef PROFILING
    // The library writes "no limit" as 0, while this interface uses 1e10; setup() applies the
    // reverse mapping.
    settings.time_limit = s.time_limit > 0 ? s.time_limit : 1e10;
#else
    settings.time_limit = 1e10;
#endif
    settings.delta = s.delta;
    settings.polishing = s.polish;
    settings.polish_refine_iter = s.polish_refine_iter;
    settings.verbose = s.verbose;
    settings.warm_starting = s.warm_start;
}

Solver::Solver() : impl_(std::make_unique<Impl>()) {}
// The destructor and moves are defined here because unique_ptr needs the complete Impl to delete
// it.
Solver::~Solver() = default;
Solver::Solver(Solver&&) noexcept = default;
Solver& Solver::operator=(Solver&&) noexcept = default;

// A moved-from solver has a null impl_, so the pointer is tested before the workspace.
bool Solver::is_setup() const { return impl_ && impl_->work; }

Int Solver::setup(const CscMatrix& P, std::span<const Float> q, const CscMatrix& A, std::span<const Float> l,
                  std::span<const Float> u, Int m, Int n, const Settings& settings) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    Impl& d = *impl_;
    // The old problem goes before the new input is checked, so a refused setup leaves the solver
    // without a workspace rather than with the previous problem.
    d.release();
    d.broken = false;
    d.solution = Solution{};

    if (n <= 0 || m < 0) return data_validation_error;
    if (!valid_csc(P, n, n, true) || !valid_csc(A, m, n, false)) return data_validation_error;
    if (q.size() != size_t(n) || l.size() != size_t(m) || u.size() != size_t(m)) return data_validation_error;
    if (!all_finite(q)) return data_validation_error;
    std::vector<Float> lc, uc;
    if (!clamp_bounds(l, lc) || !clamp_bounds(u, uc) || !ordered(lc, uc)) return data_validation_error;

    // A negative count would wrap around when the library multiplies it into a size.
    if (settings.scaling < 0 || settings.max_iter <= 0 || settings.check_termination < 0 ||
        settings.adaptive_rho_interval < 0 || settings.polish_refine_iter < 0 || settings.time_limit < 0)
        return settings_validation_error;

    OSQPSettings s{};
    osqp_set_default_settings(&s);
    s.rho = settings.rho;
    s.sigma = settings.sigma;
    s.alpha = settings.alpha;
    s.scaling = settings.scaling;
    // Modes other than 0 and 1 are legal in this interface, but the library accepts only 0 or 1
    // here.
    s.adaptive_rho = settings.adaptive_rho != 0;
    s.adaptive_rho_interval = settings.adaptive_rho_interval;
    s.adaptive_rho_tolerance = settings.adaptive_rho_tolerance;
    s.max_iter = settings.max_iter;
    s.eps_abs = settings.eps_abs;
    s.eps_rel = settings.eps_rel;
    s.eps_prim_inf = settings.eps_prim_inf;
    s.eps_dual_inf = settings.eps_dual_inf;
    s.scaled_termination = settings.scaled_termination != 0;
    s.check_termination = settings.check_termination;
#ifdef PROFILING
    s.time_limit = settings.time_limit >= 1e10 ? 0 : settings.time_limit;
#endif
    s.delta = settings.delta;
    s.polish = settings.polishing != 0;
    s.polish_refine_iter = settings.polish_refine_iter;
    s.verbose = settings.verbose != 0;
    s.warm_start = settings.warm_starting != 0;

    // These views, and the local bound vectors below, need to live only until osqp_setup returns,
    // since it makes its own copies.
    csc Pc = as_csc(P);
    csc Ac = as_csc(A);
    OSQPData data{};
    data.n = n;
    data.m = m;
    data.P = &Pc;
    data.A = &Ac;
    data.q = const_cast<c_float*>(q.data());
    data.l = lc.data();
    data.u = uc.data();

    OSQPWorkspace* work = nullptr;
    const c_int flag = osqp_setup(&work, &data, &s);
    if (flag != 0) {
        // 0.6 hands out a half-built workspace on failure.
        if (work) osqp_cleanup(work);
        return error_from_legacy(flag);
    }
    // State is recorded only after success, and the sizes stored here are what later calls
    // validate against.
    d.work = work;
    d.n = n;
    d.m = m;
    d.nnz_P = P.nnz();
    d.nnz_A = A.nnz();
    d.l = std::move(lc);
    d.u = std::move(uc);
    return no_error;
}

Int Solver::solve() {
    if (!is_setup()) return workspace_not_init_error;
    Impl& d = *impl_;
    // The workspace still exists after a failed refactorisation, so is_setup() alone would let the
    // solve run on an unusable factor. Only setup() clears this flag.
    if (d.broken) return nonconvex_error;
    const c_int flag = osqp_solve(d.work);
    if (flag != 0) return error_from_legacy(flag);

    const OSQPInfo& info = *d.work->info;
    Solution& sol = d.solution;
    sol.status_val = status_from_legacy(info.status_val);
    sol.status = info.status;
    sol.status_polish = info.status_polish;
    sol.iter = info.iter;
    sol.prim_res = info.pri_res;
    sol.dual_res = info.dua_res;
    // 0.6 marks missing solutions with a "NaN" constant that is really 2^31 - 2^22.
    if (has_solution(sol.status_val)) {
        // Copying keeps the solution valid after the workspace is released or solved again.
        sol.x.assign(d.work->solution->x, d.work->solution->x + d.n);
        sol.y.assign(d.work->solution->y, d.work->solution->y + d.m);
        sol.obj_val = info.obj_val;
    } else {
        sol.x.assign(size_t(d.n), nan);
        sol.y.assign(size_t(d.m), nan);
        // For a minimisation, no feasible point means an optimum of +infinity, and dual
        // infeasibility corresponds to an objective falling towards -infinity.
        sol.obj_val = sol.status_val == primal_infeasible || sol.status_val == primal_infeasible_inaccurate
                          ? std::numeric_limits<Float>::infinity()
                      : sol.status_val == non_cvx ? nan
                                                  : -std::numeric_limits<Float>::infinity();
    }
    return no_error;
}

const Solution& Solver::solution() const {
    // Gives a moved-from solver a default, unsolved result to refer to.
    static const Solution none;
    return impl_ ? impl_->solution : none;
}

Int Solver::update_data_vec(std::span<const Float> q_new, std::span<const Float> l_new,
                            std::span<const Float> u_new) {
    if (!is_setup()) return workspace_not_init_error;
    Impl& d = *impl_;
    if (!q_new.empty() && (q_new.size() != size_t(d.n) || !all_finite(q_new))) return data_validation_error;
    if (!l_new.empty() && l_new.size() != size_t(d.m)) return data_validation_error;
    if (!u_new.empty() && u_new.size() != size_t(d.m)) return data_validation_error;

    // Starting from the stored bounds makes the order test cover the side not supplied. With
    // stored bounds 0 and 1, a new upper bound of -1 alone is refused, but -2 and -1 together
    // pass.
    std::vector<Float> l = d.l, u = d.u;
    if (!l_new.empty() && !clamp_bounds(l_new, l)) return data_validation_error;
    if (!u_new.empty() && !clamp_bounds(u_new, u)) return data_validation_error;
    if (!ordered(l, u)) return data_validation_error;

    if (!q_new.empty()) {
        // Reached only once the cost and both bounds have passed validation, so refused input
        // leaves the workspace untouched.
        const c_int flag = osqp_update_lin_cost(d.work, q_new.data());
        if (flag != 0) return error_from_legacy(flag);
    }
    if ((!l_new.empty() || !u_new.empty()) && d.m > 0) {
        const c_int flag = osqp_update_bounds(d.work, l.data(), u.data());
        if (flag != 0) return error_from_legacy(flag);
        d.l = std::move(l);
        d.u = std::move(u);
    }
    return no_error;
}

Int Solver::update_data_mat(std::span<const Float> Px_new, std::span<const Int> Px_new_idx,
                            std::span<const Float> Ax_new, std::span<const Int> Ax_new_idx) {
    if (!is_setup()) return workspace_not_init_error;
    Impl& d = *impl_;
    if (!valid_update(Px_new, Px_new_idx, d.nnz_P) || !valid_update(Ax_new, Ax_new_idx, d.nnz_A))
        return data_validation_error;
    const bool p = !Px_new.empty(), a = !Ax_new.empty();
    if (!p && !a) return no_error;

    // A null index pointer tells the library to replace all stored values in order.
    const c_int* pi = Px_new_idx.empty() ? nullptr : Px_new_idx.data();
    const c_int* ai = Ax_new_idx.empty() ? nullptr : Ax_new_idx.data();
    // When both matrices change they go in one call, so the system is refactorised once and never
    // with one matrix new and the other old.
    c_int flag = 0;
    if (p && a)
        flag = osqp_update_P_A(d.work, Px_new.data(), pi, c_int(Px_new.size()), Ax_new.data(), ai,
                               c_int(Ax_new.size()));
    else if (p)
        flag = osqp_update_P(d.work, Px_new.data(), pi, c_int(Px_new.size()));
    else
        flag = osqp_update_A(d.work, Ax_new.data(), ai, c_int(Ax_new.size()));
    if (flag != 0) {
        // Sizes were checked above, so the only remaining failure is the
        // refactorisation of a KKT matrix that is no longer quasi-definite.
        d.broken = true;
        return nonconvex_error;
    }
    return no_error;
}

Int Solver::warm_start(std::span<const Float> x, std::span<const Float> y) {
    if (!is_setup()) return workspace_not_init_error;
    Impl& d = *impl_;
    if (!x.empty() && (x.size() != size_t(d.n) || !all_finite(x))) return data_validation_error;
    if (!y.empty() && (y.size() != size_t(d.m) || !all_finite(y))) return data_validation_error;
    // Stays 0 when both spans are empty, so that call succeeds without touching the workspace.
    c_int flag = 0;
    if (!x.empty() && !y.empty())
        flag = osqp_warm_start(d.work, x.data(), y.data());
    else if (!x.empty())
        flag = osqp_warm_start_x(d.work, x.data());
    else if (!y.empty() && d.m > 0)
        flag = osqp_warm_start_y(d.work, y.data());
    return error_from_legacy(flag);
}

}  // namespace zelk::osqp
