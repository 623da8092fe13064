#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component/Repetition.hpp"
#include "geometry/Vector.hpp"
#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
class Terminal;
class UpdateKwargs;

// Placement of a component inside another (type id 25): instance i of the
// placed component appears through p -> origin + offset(i) + R(rotation) ·
// M(x_reflection) · scaling · p. Lengths in database units, angles in degrees.
class Reference : public BaseType {
public:
    Reference() noexcept : BaseType(TypeId::Reference) {}
    explicit Reference(std::shared_ptr<Component> component, const Point& origin = {0, 0}, double rotation = 0,
                       double scaling = 1, bool x_reflection = false, const Repetition& repetition = {}) noexcept
        : BaseType(TypeId::Reference),
          component(std::move(component)),
          origin(origin),
          rotation(rotation),
          scaling(scaling),
          x_reflection(x_reflection),
          repetition(repetition) {}
    // Shares the component and the update kwargs; fresh identifier.
    Reference(const Reference&) = default;
    Reference(Reference&&) noexcept = default;
    Reference& operator=(const Reference&) = delete;
    // Releases deep placement chains without recursing once per level.
    ~Reference() override;

    // translate(rotate(mirror(scale(self)))). A non-finite rotation or
    // scaling, or an origin leaving the 64-bit range, is refused with an
    // error and leaves the reference as it was.
    void transform(const Point& translation, bool reflect, double angle, double magnification, ErrorHandler& error);
    void translate(const Point& translation, ErrorHandler& error);
    void rotate(double angle, const Point& center, ErrorHandler& error);
    void scale(double magnification, const Point& center, ErrorHandler& error);
    // Mirrors across the line through both points; nothing for equal points.
    void mirror(const Point& axis_end, const Point& axis_origin, ErrorHandler& error);

    // Same placement, repetition and update kwargs, rotations modulo 360;
    // placed components compared by identity.
    bool operator==(const Reference& other) const;

    std::string str(bool repr) const override;
    // Empty without a component.
    std::string component_name() const;
    // No component, or a placed component without geometry at any depth.
    bool is_empty() const;
    uint64_t instance_count() const noexcept { return repetition.size(); }

    // A single-instance reference for instance `index`, with the update
    // kwargs specialised to it; built at offset (0, 0) after an index error.
    std::shared_ptr<Reference> get_repetition(uint64_t index, ErrorHandler& error) const;
    // Every instance in instance order. Throws std::bad_alloc when the array
    // is too large to list.
    std::vector<Reference> get_repetitions() const;
    void append_repetitions(std::vector<Reference>& out) const;

    // The placed component's terminal `name` in the parent's frame for
    // instance `index`; null when there is none.
    std::shared_ptr<Terminal> instance_terminal(const std::string& name, uint64_t index, const Settings& settings,
                                                ErrorHandler& error) const;

    std::shared_ptr<Component> component;
    Point origin{0, 0};
    double rotation = 0;
    double scaling = 1;
    bool x_reflection = false;
    Repetition repetition;
    std::shared_ptr<UpdateKwargs> update_kwargs;

private:
    Reference single_instance(uint64_t index, const Point& offset) const;
};

}  // namespace zelk
