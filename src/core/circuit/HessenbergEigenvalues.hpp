#pragma once
// Eigenvalues of dense square matrices of up to thousands of rows, where a
// solve takes seconds to minutes: balanced, reduced to Hessenberg form and
// iterated by shifted QR steps on the part not yet deflated only (no Schur
// form is kept), with the caller's interrupt check asked between steps.
#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace zelk {

class InterruptCheck;

enum class EigenvalueOutcome : uint8_t { converged, not_converged, interrupted };

// The eigenvalues of `matrix` into `values`, in no particular order;
// `matrix` is overwritten by the work. A real matrix gives its complex
// eigenvalues in exactly conjugate pairs. Unless converged, `values` is
// emptied; a matrix with a value that is not finite does not converge.
EigenvalueOutcome hessenberg_eigenvalues(Eigen::MatrixXcd& matrix, std::vector<std::complex<double>>& values,
                                         InterruptCheck* interrupt = nullptr);
EigenvalueOutcome hessenberg_eigenvalues(Eigen::MatrixXd& matrix, std::vector<std::complex<double>>& values,
                                         InterruptCheck* interrupt = nullptr);

}  // namespace zelk
