#pragma once
#include <array>
#include <cstddef>
#include <memory>

#include "object/PyRef.hpp"
#include "object/UpdateKwargs.hpp"

namespace zelk::python {

// The update dictionaries of a reference, held as Python dicts (not copied):
// technology, component and model updates, S-matrix and time-stepper keyword
// arguments, in that slot order. An empty slot reads as an empty dict.
class PyUpdateKwargs : public zelk::UpdateKwargs {
public:
    static constexpr size_t slot_count = 5;
    // Keys of the slots in the JSON form, in slot order.
    static const char* const slot_names[slot_count];

    PyUpdateKwargs() noexcept = default;
    explicit PyUpdateKwargs(std::array<PyRef, slot_count> slots) noexcept : slots(std::move(slots)) {}
    // Leaves the dicts alone once the interpreter has finished.
    ~PyUpdateKwargs() override;

    std::array<PyRef, slot_count> slots;

    // Deep: each dict through Python's deepcopy with the operation's memo;
    // empty with a Python error on failure.
    std::shared_ptr<zelk::UpdateKwargs> copy(bool deep, DeepCopyMap& memo) const override;
    // Slot by slot: both empty, or both present and equal under Python's ==.
    // A comparison that raises counts as unequal (its error is cleared).
    bool equals(const std::shared_ptr<zelk::UpdateKwargs>& other) const override;
    // str keys kept; (name, index) keys under their name for this index only;
    // any other key dropped with a UserWarning.
    std::shared_ptr<zelk::UpdateKwargs> for_instance(uint64_t index) const override;

    // Each slot empty or a dict written as a native value body, so that an
    // empty slot and an empty dict stay apart (docs/stored-forms.md).
    bool write_json(nlohmann::json& out, Store& store, ErrorHandler& error) const override;
    std::shared_ptr<zelk::UpdateKwargs> read_json(const nlohmann::json& in, Store& store,
                                                  ErrorHandler& error) const override;
    bool write_qlf(std::ostream& out, QlfStream& stream, ErrorHandler& error) const override;
    std::shared_ptr<zelk::UpdateKwargs> read_qlf(QlfStream& stream, ErrorHandler& error) const override;
};

}  // namespace zelk::python
