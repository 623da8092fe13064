#pragma once
#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "geometry/Structure.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "technology/Medium.hpp"

namespace zelk {

class DeepCopyMap;

// What travels through a 3D port: a free-space Gaussian beam or the guided
// modes of a fiber cross-section. A mode belongs to one port and is stored
// only inside its port's records.
class PortMode {
public:
    enum class Kind : int32_t { gaussian = 0, fiber = 1 };

    explicit PortMode(Kind kind) noexcept : kind_(kind) {}
    virtual ~PortMode() = default;

    Kind kind() const noexcept { return kind_; }

    // A new mode with the same values; structures shared.
    virtual std::shared_ptr<PortMode> copy() const = 0;
    // A new mode for a deep copy: structures copied once per memo, media shared.
    virtual std::shared_ptr<PortMode> clone(DeepCopyMap& memo) const = 0;
    // The mode of the port pointing the other way; mirroring errors go to
    // `error` and the mode is returned all the same.
    virtual std::shared_ptr<PortMode> reflected(const Settings& settings, ErrorHandler& error) const = 0;
    virtual uint32_t num_modes() const = 0;
    virtual uint32_t added_solver_modes() const = 0;
    // The parameter text inside the port's text form.
    virtual std::string str() const = 0;

    // Compatible modes: as equality, without a Gaussian field tolerance or
    // fiber extrusion limits.
    static bool matches(const PortMode& a, const PortMode& b);
    friend bool operator==(const PortMode& a, const PortMode& b);

protected:
    PortMode(const PortMode&) = default;
    PortMode& operator=(const PortMode&) = default;

private:
    Kind kind_;
};

// Gaussian beam; lengths in database units, angles in degrees.
class GaussianMode : public PortMode {
public:
    // Speed of light in database units per second, free-space impedance in ohms.
    static constexpr double c0 = 2.99792458e19;
    static constexpr double z0 = 376.73031366685353;

    GaussianMode(double waist_radius, double waist_position = 0, double polarization_angle = 0,
                 double field_tolerance = 1e-3) noexcept
        : PortMode(Kind::gaussian),
          waist_radius(waist_radius),
          waist_position(waist_position),
          polarization_angle(polarization_angle),
          field_tolerance(field_tolerance) {}

    std::shared_ptr<PortMode> copy() const override { return std::make_shared<GaussianMode>(*this); }
    std::shared_ptr<PortMode> clone(DeepCopyMap&) const override { return copy(); }
    std::shared_ptr<PortMode> reflected(const Settings& settings, ErrorHandler& error) const override;
    uint32_t num_modes() const override { return 1; }
    uint32_t added_solver_modes() const override { return 0; }
    std::string str() const override;

    // Complex amplitude at beam coordinates (radial, axial) for a frequency
    // (Hz) in a medium of relative permittivity `permittivity`.
    std::complex<double> field(double radial, double axial, double frequency, double permittivity) const;
    // (electric, magnetic) coefficients of a beam of unit power.
    std::pair<double, double> normalization(double permittivity) const;
    // Extent of the footprint on the axis-aligned plane: along the axis from
    // which `phi` is measured, then along the other one. Angles in degrees;
    // one permittivity per frequency.
    std::pair<double, double> transverse_extents(std::span<const double> frequencies,
                                                 std::span<const double> permittivities, double theta,
                                                 double phi) const;

    double waist_radius;
    double waist_position;
    double polarization_angle;
    double field_tolerance;
};

// Guided modes of a 2D cross-section, solved on a plane of the given size.
class FiberMode : public PortMode {
public:
    using Entry = std::pair<std::shared_ptr<Structure>, std::shared_ptr<Medium>>;

    FiberMode() noexcept : PortMode(Kind::fiber) {}

    std::shared_ptr<PortMode> copy() const override { return std::make_shared<FiberMode>(*this); }
    std::shared_ptr<PortMode> clone(DeepCopyMap& memo) const override;
    // Each distinct structure is copied and mirrored (x to -x) once, however
    // many entries hold it.
    std::shared_ptr<PortMode> reflected(const Settings& settings, ErrorHandler& error) const override;
    uint32_t num_modes() const override { return modes; }
    uint32_t added_solver_modes() const override { return added_modes; }
    std::string str() const override;

    // Extent of the tilted mode-solving plane projected along the unit input
    // vector on the plane across `axis`, and the extrusion length the
    // cross-section needs to fill it.
    std::pair<std::array<double, 3>, int64_t> axis_aligned_size(const std::array<double, 3>& input,
                                                                 int axis) const;

    std::vector<Entry> cross_section;
    std::array<int64_t, 2> size{0, 0};
    std::array<int64_t, 2> extrusion_limits{0, 0};
    double target_neff = 0;  // 0: not set
    uint32_t modes = 1;
    uint32_t added_modes = 0;
    int32_t polarization = 0;

    FiberMode(const FiberMode&) = default;
};

}  // namespace zelk
