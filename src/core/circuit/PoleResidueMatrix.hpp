#pragma once
#include <complex>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "circuit/SMatrix.hpp"
#include "object/BaseType.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"

namespace zelk {

class InterruptCheck;
enum class PassivityVerdict : uint8_t;

// Writes "[v0, v1, ...]", each value in the complex text form of the S
// matrix ("2j", "1-2j", "0j").
std::ostream& write_complex_list(std::ostream& out, const ComplexVector& values);

// Rational model of an S matrix (type id 28): N poles shared by every
// element, and per element N residues, a constant term and an optional delay:
//   S_v(f) = exp(i 2 pi f d_v) (r_vN + sum_n r_vn / (s - p_n)),  s = -i h f.
// Every residue vector holds exactly N + 1 values and no delay is negative;
// whoever fills the matrix keeps that, evaluation relies on it unchecked.
class PoleResidueMatrix : public BaseType {
public:
    static constexpr double default_frequency_scaling = 6.283185307179586;

    PoleResidueMatrix() noexcept : BaseType(TypeId::PoleResidueMatrix) {}
    explicit PoleResidueMatrix(double scaling) noexcept
        : BaseType(TypeId::PoleResidueMatrix), frequency_scaling(scaling) {}
    // Shares the port objects; a fresh identifier, no Python object.
    PoleResidueMatrix(const PoleResidueMatrix& other) = default;

    std::shared_ptr<PoleResidueMatrix> copy() const { return std::make_shared<PoleResidueMatrix>(*this); }

    std::string str(bool repr) const override;

    // One element per residue key, one value per frequency (hertz, any order,
    // duplicates kept); the port maps are shared, properties are not copied.
    std::shared_ptr<SMatrix> evaluate(const std::vector<double>& frequencies) const;
    // RMS deviation from `data` over the union of both element sets, at the
    // data's frequencies; NaN with no frequency or no element.
    double get_rms_error(const SMatrix& data) const;

    // Dense residue array: rows are the input labels, columns the output
    // labels, each in order of first appearance in key order; the vector of
    // (row i, column j) stands at i + rows * j, zeros for a missing element.
    void residue_array(std::vector<ComplexVector>& array, std::vector<std::string>& rows,
                       std::vector<std::string>& columns) const;
    // Writes every (row, column) vector back into `residues`, adding keys.
    void set_residue_array(const std::vector<ComplexVector>& array, const std::vector<std::string>& rows,
                           const std::vector<std::string>& columns);

    // No singular value of the modelled matrix reaches 1 at any frequency;
    // false also when `interrupt` asks to stop.
    bool is_passive(InterruptCheck* interrupt = nullptr) const;
    // Perturbs poles and residues towards passivity in place (defined with the
    // enforcement engine). `interrupt` and `verdict` as enforce_passivity_qp
    // takes them: an untested model's verdict is learned from is_passive.
    double enforce_passivity(bool real, bool feedthrough, const std::vector<double>& frequencies,
                             uint64_t max_iterations, double margin, double target_margin,
                             InterruptCheck* interrupt = nullptr, PassivityVerdict* verdict = nullptr);

    // Equal scaling, residues and poles (exact), equal port objects; entries
    // without a port object count as one name table whichever map holds
    // them. Delays, properties and identity take no part.
    bool operator==(const PoleResidueMatrix& other) const;

    std::map<SMatrixKey, ComplexVector> residues;
    ComplexVector poles;
    std::map<std::string, std::shared_ptr<Port>> ports;
    std::map<std::string, std::shared_ptr<Port3D>> ports_3d;
    double frequency_scaling = default_frequency_scaling;
    std::map<SMatrixKey, double> delays;
};

}  // namespace zelk
