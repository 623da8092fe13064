#pragma once
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"

namespace zelk {

class InterruptCheck;

// Input label, output label ("P0@0"): the element (a, b) is the parameter
// from a to b, the entry in the row of b and the column of a.
using SMatrixKey = std::pair<std::string, std::string>;
using ComplexVector = std::vector<std::complex<double>>;

// A port-mode label split into its port name and mode index. Only the last
// "@" that is neither first nor last splits, and only before a run of decimal
// digits that fits in 64 bits; anything else is a bare port name.
struct PortModeLabel {
    std::string_view name;
    std::optional<uint64_t> mode;
};
PortModeLabel split_port_mode(std::string_view label);

// Scattering parameters between the modes of a set of ports, sampled at a
// list of frequencies (type id 27). A plain value filled directly by its
// producers, which keep one value per frequency in every element; the class
// checks none of it.
class SMatrix : public BaseType {
public:
    SMatrix() noexcept : BaseType(TypeId::SMatrix) {}
    // A Touchstone file, its ports named by `ports` (name, number of modes);
    // P0, P1, ... with one mode each when `ports` is empty; `interrupt` as
    // parse_touchstone takes it.
    SMatrix(const char* filename, const std::vector<std::pair<std::string, uint64_t>>& ports, ErrorHandler& error,
            InterruptCheck* interrupt = nullptr);
    // Shares the port objects; a fresh identifier, no Python object.
    SMatrix(const SMatrix& other) = default;
    SMatrix& operator=(SMatrix&& other) noexcept;

    std::shared_ptr<SMatrix> copy() const { return std::make_shared<SMatrix>(*this); }

    std::string str(bool repr) const override;
    // Every port's modes as labels, sorted byte-wise (P@10 before P@2).
    std::vector<std::string> port_modes() const;

    // Averages every element with its transposed one; fills a missing one.
    void force_symmetric();

    // Replaces every phase by the minimum phase of its amplitude, keeping the
    // true phase at the frequency nearest zero on each side.
    void estimate_phase();
    // One delay (seconds, never negative) per element from the slope of its
    // unwrapped phase; lossless: less the minimum-phase part.
    void estimate_delays(bool lossless, std::map<SMatrixKey, double>& result) const;
    void estimate_actual_delays(std::map<SMatrixKey, double>& result) const;
    void estimate_lossless_delays(std::map<SMatrixKey, double>& result) const;

    // Touchstone 2.0, RI, Hz, rows and columns in the natural order of the
    // port_modes() labels (P2@0 before P10@0), the order in which the reader
    // names the file's ports. `interrupt` as write_touchstone takes it.
    void write_snp(const char* filename, ErrorHandler& error, InterruptCheck* interrupt = nullptr) const;

    // Equal frequencies and elements (exact), equal port objects; entries
    // without a port object count as one name table whichever map holds
    // them. Properties and identity take no part.
    bool operator==(const SMatrix& other) const;

    std::map<SMatrixKey, ComplexVector> elements;
    std::map<std::string, std::shared_ptr<Port>> ports;
    std::map<std::string, std::shared_ptr<Port3D>> ports_3d;
    std::vector<double> frequencies;
};

// Minimum phase of one side (frequencies in side order, away from zero) from
// its amplitudes, by the discrete gain-phase relation.
void minimum_phase(const std::vector<double>& frequencies, const std::vector<double>& amplitudes,
                   std::vector<double>& phases);
// Change of that phase across the side; 0 with fewer than 2 points or a zero
// amplitude.
double minimum_phase_change(const std::vector<double>& frequencies, const std::vector<double>& amplitudes);

}  // namespace zelk
