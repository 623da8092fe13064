#pragma once
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "object/BaseType.hpp"
#include "object/ErrorHandler.hpp"
#include "object/JsonTree.hpp"
#include "object/Settings.hpp"
#include "object/TypeId.hpp"

namespace zelk {

class QlfStream;
class Store;

// Which type-independent dispatch a class takes part in beyond the stored
// forms every class has.
enum class ClassCategory : uint8_t {
    object,
    planar_structure,  // read, written and compared through the structure dispatch
    solid_structure,   // the same through the solid dispatch
};

// What type-independent code needs of one core class, type-erased: its stored
// forms and its value operations. Made by make_class_record<T> from the
// class's overloads, registered once from the class's codec file and found by
// type id, so that a new class adds itself without touching any dispatch.
struct ClassRecord {
    uint8_t type_id = 0;
    std::string name;
    ClassCategory category = ClassCategory::object;

    // The class's overloads of json_write, json_read, qlf_write and qlf_read.
    JsonTree (*json_write)(Store& store, const BaseType& object, ErrorHandler& error) = nullptr;
    std::shared_ptr<BaseType> (*json_read)(Store& store, const nlohmann::json& value, ErrorHandler& error) = nullptr;
    bool (*qlf_write)(QlfStream& stream, std::ostream& out, const BaseType& object, ErrorHandler& error) = nullptr;
    std::shared_ptr<BaseType> (*qlf_read)(QlfStream& stream, ErrorHandler& error) = nullptr;
    // A new, independent object (the class's copy(settings) or copy() when it
    // has one); null for a class without value copies (native values are
    // owned by Python). Only classes whose copy snaps or resamples read the
    // settings.
    std::shared_ptr<BaseType> (*copy)(const BaseType& object, const Settings& settings) = nullptr;
    // The class's operator== (an object always equals itself; an object of
    // another class never); identity alone for a class without one.
    bool (*equal)(const BaseType& a, const BaseType& b) = nullptr;
    bool (*is_instance)(const BaseType& object) = nullptr;

    // The store and stream steps with this class's forms: what
    // Store::write/read and QlfStream::store_object/load_object do for the
    // class, for callers that know the class only by its type id. Reading
    // refuses (empty, no error) an object cached under the id or offset as
    // another class.
    std::string write(Store& store, const std::shared_ptr<BaseType>& object, bool top, ErrorHandler& error) const;
    std::shared_ptr<BaseType> read(Store& store, const std::string& id, bool required, ErrorHandler& error) const;
    uint64_t store(QlfStream& stream, const std::shared_ptr<BaseType>& object, bool explicit_write,
                   ErrorHandler& error) const;
    std::shared_ptr<BaseType> load(QlfStream& stream, uint64_t offset, bool required, ErrorHandler& error) const;
};

// The record of a type id; null for an id without one (Void, Store, an id
// beyond the table).
const ClassRecord* find_class_record(uint8_t type_id);
// Every registered record, by ascending type id.
std::vector<const ClassRecord*> class_records();

// Dispatch over the classes of one category (planar structures, solids) by
// their records. `what` names the category in the messages: "Expected <what>
// type, found '<name>'." for a type outside it, "Truncated or corrupted
// <what> record in qlf stream." for a record that cannot be peeked at.
struct CategoryDispatch {
    ClassCategory category;
    const char* what;

    // The record of a class of the category; null for any other type id.
    const ClassRecord* record(uint8_t type_id) const;
    // Same class and equal by its record; the same object is always equal.
    bool equal(const BaseType& a, const BaseType& b) const;
    // Null for a class without a record in the category.
    JsonTree json_write(Store& store, const BaseType& object, ErrorHandler& error) const;
    // A value that is not an object or lacks a numeric "type" throws the
    // JSON library's errors.
    std::shared_ptr<BaseType> json_read(Store& store, const nlohmann::json& value, ErrorHandler& error) const;
    bool qlf_write(QlfStream& stream, std::ostream& out, const BaseType& object, ErrorHandler& error) const;
    std::shared_ptr<BaseType> qlf_read(QlfStream& stream, ErrorHandler& error) const;
};

// A static object of each codec file registers its class's record at start-up.
// A second record for the same type id is a build fault and stops the program.
struct ClassRegistrar {
    explicit ClassRegistrar(ClassRecord record);
};

// The record of class T with type id `id`, from T's overloads
//   JsonTree json_write(Store&, const T&, ErrorHandler&);
//   std::shared_ptr<T> json_read(Store&, const nlohmann::json&, ErrorHandler&, T*);
//   bool qlf_write(QlfStream&, std::ostream&, const T&, ErrorHandler&);
//   std::shared_ptr<T> qlf_read(QlfStream&, ErrorHandler&, T*);
// which must be declared before the call (they are found when the template is
// instantiated).
template <typename T>
ClassRecord make_class_record(TypeId id, ClassCategory category = ClassCategory::object) {
    static_assert(std::is_base_of_v<BaseType, T>);
    // A reader of a base class would be picked for a class without its own,
    // and the base's dispatch would come back here: insist on T's own.
    static_assert(std::is_same_v<decltype(json_read(std::declval<Store&>(), std::declval<const nlohmann::json&>(),
                                                    std::declval<ErrorHandler&>(), static_cast<T*>(nullptr))),
                                 std::shared_ptr<T>>,
                  "the class needs its own json_read overload");
    static_assert(std::is_same_v<decltype(qlf_read(std::declval<QlfStream&>(), std::declval<ErrorHandler&>(),
                                                   static_cast<T*>(nullptr))),
                                 std::shared_ptr<T>>,
                  "the class needs its own qlf_read overload");

    ClassRecord record;
    record.type_id = static_cast<uint8_t>(id);
    record.name = type_name(id);
    record.category = category;
    record.json_write = [](Store& store, const BaseType& object, ErrorHandler& error) -> JsonTree {
        return json_write(store, static_cast<const T&>(object), error);
    };
    record.json_read = [](Store& store, const nlohmann::json& value, ErrorHandler& error) -> std::shared_ptr<BaseType> {
        return json_read(store, value, error, static_cast<T*>(nullptr));
    };
    record.qlf_write = [](QlfStream& stream, std::ostream& out, const BaseType& object, ErrorHandler& error) {
        return qlf_write(stream, out, static_cast<const T&>(object), error);
    };
    record.qlf_read = [](QlfStream& stream, ErrorHandler& error) -> std::shared_ptr<BaseType> {
        return qlf_read(stream, error, static_cast<T*>(nullptr));
    };
    if constexpr (requires(const T& object, const Settings& settings) {
                      { object.copy(settings) } -> std::convertible_to<std::shared_ptr<BaseType>>;
                  }) {
        record.copy = [](const BaseType& object, const Settings& settings) -> std::shared_ptr<BaseType> {
            return static_cast<const T&>(object).copy(settings);
        };
    } else if constexpr (requires(const T& object) {
                             { object.copy() } -> std::convertible_to<std::shared_ptr<BaseType>>;
                         }) {
        record.copy = [](const BaseType& object, const Settings&) -> std::shared_ptr<BaseType> {
            return static_cast<const T&>(object).copy();
        };
    } else if constexpr (!std::is_abstract_v<T> && std::is_copy_constructible_v<T>) {
        record.copy = [](const BaseType& object, const Settings&) -> std::shared_ptr<BaseType> {
            return std::make_shared<T>(static_cast<const T&>(object));
        };
    }
    record.equal = [](const BaseType& a, const BaseType& b) {
        if (&a == &b) return true;
        if constexpr (requires(const T& object) {
                          { object == object } -> std::convertible_to<bool>;
                      }) {
            auto p = dynamic_cast<const T*>(&a);
            auto q = dynamic_cast<const T*>(&b);
            return p && q && *p == *q;
        } else {
            return false;
        }
    };
    record.is_instance = [](const BaseType& object) { return dynamic_cast<const T*>(&object) != nullptr; };
    return record;
}

}  // namespace zelk
