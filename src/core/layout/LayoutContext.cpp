/*
 * Collects the context strings and numbers that components carry for one layout file, and ties
 * loaded components to the library they came from. link_source_library gives components reached
 * from the named ones the same shared Properties object; gather_written_context reads each such
 * object once, merges it with the components' own entries, drops repeated scalars and fails when
 * two sources disagree on a key found by meta_information_key. Context of single cells is kept
 * apart, by component index.
 */
#include "layout/LayoutContext.hpp"

#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "component/Reference.hpp"

namespace zelk::layout {

namespace {

// The scalars of the entry `name`, lists flattened in order; none without it.
const std::vector<PropertyValue>* entry_of(const Properties* properties, const char* name) {
    // The result points into `properties` and holds only as long as that entry does; null stands
    // for both missing properties and a missing entry.
    if (!properties) return nullptr;
    auto found = properties->entries.find(name);
    return found == properties->entries.end() ? nullptr : &found->second;
}

// Calls `visit` for each scalar in order, opening lists one level deep. It has no early exit, so a
// visitor that wants to stop must ignore the remaining calls.
template <typename Visit>
void for_each_scalar(const std::vector<PropertyValue>& values, Visit&& visit) {
    for (const PropertyValue& value : values) {
        if (const auto* list = std::get_if<PropertyValue::List>(&value.value())) {
            for (const PropertyScalar& item : *list) visit(item);
        } else {
            std::visit([&](const auto& scalar) {
                // std::visit compiles this lambda for the list alternative too, which was dealt
                // with above and is no scalar; the test keeps that case from being built.
                if constexpr (!std::is_same_v<std::decay_t<decltype(scalar)>, PropertyValue::List>)
                    visit(PropertyScalar(scalar));
            }, value.value());
        }
    }
}

// The numbers met so far, equal as the scalars compare: an integer never
// equals a real, 0.0 equals -0.0, and NaN equals nothing, so that each NaN is
// kept.
class SeenNumbers {
public:
    // True when `scalar` (an integer or a real) is new.
    bool insert(const PropertyScalar& scalar) {
        if (const auto* integer = std::get_if<int64_t>(&scalar)) return integers_.insert(*integer).second;
        const double real = std::get<double>(scalar);
        // NaN never equals a stored value, so inserting it would add another element each time
        // without ever finding a repeat.
        if (std::isnan(real)) return true;
        return reals_.insert(real).second;
    }

private:
    struct RealHash {
        size_t operator()(double real) const noexcept {
            // Both zeros hash alike, as they are equal.
            return std::hash<double>{}(real == 0 ? 0.0 : real);
        }
    };
    std::unordered_set<int64_t> integers_;
    std::unordered_set<double, RealHash> reals_;
};

}  // namespace

// One string becomes a plain value, any other number a list, so no strings give an empty list.
// for_each_scalar reads both forms alike.
PropertyValue context_value(std::vector<std::string> strings) {
    if (strings.size() == 1) return PropertyValue(std::move(strings.front()));
    PropertyValue::List list;
    list.reserve(strings.size());
    for (std::string& text : strings) list.emplace_back(std::move(text));
    return PropertyValue(std::move(list));
}

// Returns the first argument of a META(...) text as a view into `text`, without quotes:
// META('a,b',1) gives a,b and META(x,1) gives x. An empty result means no key, which covers other
// texts, an unclosed quote and an empty argument.
std::string_view meta_information_key(std::string_view text) {
    constexpr std::string_view start = "META(";
    if (!text.starts_with(start)) return {};
    text.remove_prefix(start.size());
    if (text.empty()) return {};
    const char quote = text.front();
    if (quote == '\'' || quote == '"') {
        for (size_t i = 1; i < text.size(); ++i) {
            // Skips the escaped character, so that \' does not end the key. The backslash stays in
            // the result, so keys compare as they are written.
            if (text[i] == '\\')
                ++i;
            else if (text[i] == quote)
                return text.substr(1, i - 1);
        }
        return {};
    }
    const size_t end = text.find_first_of(",)");
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end);
}

// Clears `context` first and fills it as it goes, so after a false return it holds only part of
// the data and must not be used.
bool gather_written_context(const std::vector<std::shared_ptr<Component>>& list, WrittenContext& context,
                            ErrorHandler& error) {
    context = WrittenContext();
    // Where the value of a key came from: which source (a library, or one
    // component's own entry) and the first component that brought it.
    struct KeySource {
        size_t source;
        size_t component;
    };
    std::unordered_set<std::string> seen_strings;
    SeenNumbers seen_numbers;
    std::unordered_map<std::string, KeySource> keys;
    std::unordered_set<const Properties*> libraries;
    size_t sources = 0;
    // Each call counts as a new source. Numbers are merely freed of repeats; strings are also
    // checked for keys that an earlier source has set.
    auto gather = [&](const std::vector<PropertyValue>& values, size_t index) {
        const size_t source = sources++;
        bool consistent = true;
        for_each_scalar(values, [&](const PropertyScalar& scalar) {
            // for_each_scalar cannot be stopped, so the scalars after a conflict are passed over
            // here.
            if (!consistent) return;
            const auto* text = std::get_if<std::string>(&scalar);
            if (!text) {
                if (seen_numbers.insert(scalar)) context.library.push_back(scalar);
                return;
            }
            // Equal texts are dropped before the key check, so two sources may share an entry.
            // With META(a,1) in one, META(a,1) in another is a repeat, while META(a,2) is a
            // conflict.
            if (!seen_strings.insert(*text).second) return;
            if (const std::string_view key = meta_information_key(*text); !key.empty()) {
                auto [found, first] = keys.try_emplace(std::string(key), KeySource{source, index});
                // One source may name a key twice; the file it came from did.
                if (!first && found->second.source != source) {
                    const std::string& earlier = list[found->second.component]->name;
                    const std::string& later = list[index]->name;
                    // One component can be on both sides, when its source library and its own
                    // library entry disagree.
                    error.error((found->second.component == index
                                     ? "Component '" + later + "' carries"
                                     : "Components '" + earlier + "' and '" + later + "' carry") +
                                " different library context for '" + std::string(key) +
                                "', which a layout file holds once.");
                    consistent = false;
                    return;
                }
            }
            context.library.push_back(scalar);
        });
        return consistent;
    };
    for (size_t i = 0; i < list.size(); ++i) {
        const Component& component = *list[i];
        const Properties* library = component.source_library.get();
        // Components of one load share the library object, so comparing addresses is enough to
        // gather it once.
        if (library && libraries.insert(library).second)
            if (const auto* values = entry_of(library, context_property_name))
                if (!gather(*values, i)) return false;
        const Properties* properties = component.properties().get();
        if (!properties || properties->entries.empty()) continue;
        if (const auto* values = entry_of(properties, library_context_property_name))
            if (!gather(*values, i)) return false;
        if (const auto* values = entry_of(properties, context_property_name)) {
            std::vector<PropertyScalar> own;
            for_each_scalar(*values, [&](const PropertyScalar& scalar) { own.push_back(scalar); });
            // Cell context is neither freed of repeats nor checked for keys; it belongs to
            // component i alone.
            if (!own.empty()) context.cells.emplace_back(i, std::move(own));
        }
    }
    return true;
}

// Works through an explicit stack, so deep hierarchies cannot exhaust the call stack. Without
// context in the library nothing is linked, and components keep the library they had.
void link_source_library(const std::unordered_map<std::string, std::shared_ptr<Component>>& components,
                         const std::shared_ptr<Properties>& library_properties) {
    const std::vector<PropertyValue>* values = entry_of(library_properties.get(), context_property_name);
    if (!values || values->empty()) return;
    // Cells a load makes of its own (shapes gathered into arrays) are placed
    // only: they are linked on the walk down from the named ones.
    std::vector<Component*> pending;
    auto link = [&](Component* component) {
        // Marks visited components as well: one reached again, by sharing or in a cycle, is not
        // pushed twice, so the walk ends.
        if (component->source_library == library_properties) return;
        component->source_library = library_properties;
        pending.push_back(component);
    };
    for (const auto& [name, component] : components) link(component.get());
    while (!pending.empty()) {
        const Component* component = pending.back();
        pending.pop_back();
        for (const auto& reference : component->references)
            if (reference && reference->component) link(reference->component.get());
    }
}

}  // namespace zelk::layout
