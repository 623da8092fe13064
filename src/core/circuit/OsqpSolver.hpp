#pragma once
#include <memory>
#include <span>
#include <string>
#include <vector>

// Quadratic programming through OSQP, exposed with the names and conventions of
// the OSQP 1.x C API while the library underneath is the 0.6 series. Callers
// never see OSQP headers, so moving to 1.x later only touches OsqpSolver.cpp.
//
//   minimise 0.5 x'Px + q'x   subject to   l <= Ax <= u
namespace zelk::osqp {

using Int = long long;  // the library is built with 64-bit indices
using Float = double;

inline constexpr Float infinity = 1e30;  // bounds at or beyond this are treated as absent

// Exit flags of setup() and the update calls (1.x numbering).
enum Error : Int {
    no_error = 0,
    data_validation_error = 1,
    settings_validation_error = 2,
    linsys_solver_init_error = 3,
    nonconvex_error = 4,
    mem_alloc_error = 5,
    workspace_not_init_error = 6,
};

// Solution status values (1.x numbering; 0.6 numbers them differently).
enum Status : Int {
    solved = 1,
    solved_inaccurate = 2,
    primal_infeasible = 3,
    primal_infeasible_inaccurate = 4,
    dual_infeasible = 5,
    dual_infeasible_inaccurate = 6,
    max_iter_reached = 7,
    time_limit_reached = 8,
    non_cvx = 9,
    sigint = 10,
    unsolved = 11,
};

// Compressed sparse column matrix with m rows and n columns: column j holds
// the entries p[j] .. p[j+1]-1 of i (row, strictly increasing within a column)
// and x (value). P is passed as its upper triangle.
struct CscMatrix {
    Int m = 0;
    Int n = 0;
    std::vector<Int> p;
    std::vector<Int> i;
    std::vector<Float> x;

    Int nnz() const { return p.empty() ? 0 : p.back(); }
};

// Zero-initialised so that a forgotten set_default_settings() is reported as a
// settings validation error instead of solving with garbage.
struct Settings {
    Float rho = 0;
    Float sigma = 0;
    Float alpha = 0;
    Int scaling = 0;
    Int adaptive_rho = 0;  // 0 disables; any other mode adapts on an iteration interval
    Int adaptive_rho_interval = 0;
    Float adaptive_rho_tolerance = 0;
    Int max_iter = 0;
    Float eps_abs = 0;
    Float eps_rel = 0;
    Float eps_prim_inf = 0;
    Float eps_dual_inf = 0;
    Int scaled_termination = 0;
    Int check_termination = 0;
    Float time_limit = 0;  // seconds; only honoured by a library built with timing support
    Float delta = 0;
    Int polishing = 0;
    Int polish_refine_iter = 0;
    Int verbose = 0;  // the library is built without printing
    Int warm_starting = 0;
};

void set_default_settings(Settings& settings);

// Result of the last solve(). x and y are NaN when the status carries no
// solution (infeasible or non-convex problems).
struct Solution {
    std::vector<Float> x;
    std::vector<Float> y;
    Int status_val = unsolved;
    std::string status = "unsolved";
    Int status_polish = 0;
    Int iter = 0;
    Float obj_val = 0;
    Float prim_res = 0;
    Float dual_res = 0;
};

// Owns one OSQP workspace. Failures come back as Error codes; nothing throws or
// prints. Inputs are validated before they reach the library, whose own checks
// do not guard against out-of-range indices or mismatched sizes.
class Solver {
public:
    Solver();
    ~Solver();
    Solver(Solver&&) noexcept;
    Solver& operator=(Solver&&) noexcept;
    Solver(const Solver&) = delete;
    Solver& operator=(const Solver&) = delete;

    // Replaces any previous problem. l and u may hold +-infinity (or +-inf).
    Int setup(const CscMatrix& P, std::span<const Float> q, const CscMatrix& A, std::span<const Float> l,
              std::span<const Float> u, Int m, Int n, const Settings& settings);
    bool is_setup() const;

    // Returns no_error once the iteration ran; the outcome is in solution().status_val.
    Int solve();
    const Solution& solution() const;

    // An empty span leaves that vector unchanged.
    Int update_data_vec(std::span<const Float> q_new, std::span<const Float> l_new, std::span<const Float> u_new);
    // New values for the stored nonzeros (sparsity is fixed at setup). An empty
    // index list means the values cover every nonzero in storage order; empty
    // values leave that matrix unchanged.
    Int update_data_mat(std::span<const Float> Px_new, std::span<const Int> Px_new_idx,
                        std::span<const Float> Ax_new, std::span<const Int> Ax_new_idx);
    // An empty span leaves that iterate unchanged.
    Int warm_start(std::span<const Float> x, std::span<const Float> y);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::osqp
