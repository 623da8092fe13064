#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"
#include "port/PortMode.hpp"

namespace zelk {

class DeepCopyMap;

// The plane from which simulation sources, monitors and mode solvers of a 3D
// port are set up. Lengths in database units, angles in degrees.
struct AxisAlignedProperties3D {
    std::array<double, 3> center{};
    std::array<double, 3> size{};  // 0 along `axis`
    uint64_t axis = 0;
    double theta = 0;  // between the input vector and its dominant axis
    double phi = 0;    // azimuth in the plane of the two other axes
    int64_t extrusion_length = 0;  // fiber ports only
    char direction = '-';
};

// Connection point in space for a fiber, an extruded cross-section or a
// Gaussian beam; its kind (type id 21 fiber, 22 Gaussian) follows its mode.
class Port3D : public BaseType {
public:
    // Centre coordinates beyond this size are refused by the readers and the
    // bindings.
    static constexpr int64_t max_coordinate = int64_t{1} << 61;

    // The centre snapped to half the grid, the input vector normalised (a
    // vector shorter than 1e-16 is kept as it is). `mode` must not be empty.
    Port3D(const std::array<int64_t, 3>& center, const std::array<double, 3>& input_vector,
           std::shared_ptr<PortMode> mode, const Settings& settings);
    // Same centre and vector unchanged; a mode of its own sharing the
    // cross-section structures.
    Port3D(const Port3D& other);
    Port3D& operator=(const Port3D&) = delete;

    const std::shared_ptr<PortMode>& mode() const noexcept { return mode_; }
    // Only a mode of the port's kind is taken.
    bool set_mode(std::shared_ptr<PortMode> mode) noexcept;
    GaussianMode* gaussian_mode() const noexcept;
    FiberMode* fiber_mode() const noexcept;

    // Each coordinate moved to the nearest multiple of half the grid.
    static std::array<int64_t, 3> snapped(const std::array<int64_t, 3>& center, const Settings& settings);
    // Divided by its length when that is at least 1e-16 and not already 1
    // within rounding, so normalising twice changes nothing.
    static std::array<double, 3> normalized(const std::array<double, 3>& vector);

    // The copy of `source` in this deep copy: its mode cloned, its centre
    // snapped on the memo's settings.
    static std::shared_ptr<Port3D> copy(const std::shared_ptr<Port3D>& source, DeepCopyMap& memo);
    // A plain copy (the class record's value copy).
    std::shared_ptr<Port3D> copy() const { return std::make_shared<Port3D>(*this); }

    // Planar placement of (x, y) of the centre and the input vector; z and the
    // mode stay.
    void transform(const std::array<int64_t, 2>& translation, bool x_reflection, double rotation, double scaling);
    static std::shared_ptr<Port3D> transformed(const Port3D& source, const std::array<int64_t, 2>& translation,
                                               bool x_reflection, double rotation, double scaling);
    // The port pointing the other way with the reflected mode; no properties.
    std::shared_ptr<Port3D> reflected(const Settings& settings, ErrorHandler& error) const;
    bool is_connected_to(const Port3D& other, const Settings& settings, ErrorHandler& error) const;

    bool matches(const Port3D& other) const;
    bool operator==(const Port3D& other) const;

    // Frequencies (Hz) and permittivities (one per frequency) size a
    // Gaussian port's plane; fiber ports ignore them.
    AxisAlignedProperties3D axis_aligned_properties(std::span<const double> frequencies,
                                                    std::span<const double> permittivities) const;
    // (radial, axial) distances of a point from the beam axis and along it.
    std::pair<double, double> beam_coordinates(double x, double y, double z) const;
    // Unit vector from which a Gaussian polarization angle is measured.
    std::array<double, 3> reference_polarization() const;
    // Electric and magnetic polarization vectors of a Gaussian port.
    std::pair<std::array<double, 3>, std::array<double, 3>> polarization_vectors() const;

    std::string str(bool repr) const override;
    // Fragment of a component picture; `own` tells a port of the component
    // from one of its references.
    std::string svg(const std::string& name, bool own, double label_scaling) const;

    std::array<int64_t, 3> center{};
    std::array<double, 3> input_vector{};

private:
    std::shared_ptr<PortMode> mode_;
};

// Unit-power beam amplitudes of a Gaussian port at points and frequencies:
// out[n * F + f] for point n and frequency f. x, y and z hold N values or one
// (shared by every point); lengths in database units. Runs without touching
// anything but its arguments.
void gaussian_amplitudes(const Port3D& port, std::span<const double> x, std::span<const double> y,
                         std::span<const double> z, size_t points, std::span<const double> frequencies,
                         std::span<const double> permittivities, std::complex<double>* out);

}  // namespace zelk
