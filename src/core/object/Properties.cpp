#include "object/Properties.hpp"

#include <ostream>

#include "object/TextStream.hpp"
#include "object/Utilities.hpp"

namespace zelk {

PropertyValue::PropertyValue(const PropertyScalar& s) {
    std::visit([this](const auto& v) { value_ = v; }, s);
}

std::ostream& operator<<(std::ostream& out, const PropertyScalar& value) {
    switch (value.index()) {
        case 0: out << std::get<0>(value); break;
        case 1: out << std::get<1>(value); break;
        default:
            out << "b\"";
            write_c_escaped(std::get<2>(value), out);
            out << '"';
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const PropertyValue& value) {
    const auto& v = value.value();
    switch (v.index()) {
        case 0: out << std::get<0>(v); break;
        case 1: out << std::get<1>(v); break;
        case 2:
            out << "b\"";
            write_c_escaped(std::get<2>(v), out);
            out << '"';
            break;
        default: {
            out << '[';
            bool first = true;
            for (const auto& s : std::get<3>(v)) {
                if (!first) out << ", ";
                first = false;
                out << s;
            }
            out << ']';
        }
    }
    return out;
}

Properties::~Properties() = default;

std::shared_ptr<Properties> Properties::clone(const Properties& source) {
    auto copy = std::make_shared<Properties>();
    copy->entries = source.entries;
    return copy;
}

std::string Properties::str(bool repr) const {
    TextStream out;
    if (!repr) {
        out << "Properties with " << entries.size() << (entries.size() == 1 ? " value" : " values");
        return out.str();
    }
    out << "Properties(";
    if (!entries.empty()) {
        out << "**{";
        bool first = true;
        for (const auto& [name, values] : entries) {
            if (!first) out << ", ";
            first = false;
            out << '"';
            write_c_escaped(name, out);
            out << "\": ";
            if (values.size() == 1) {
                out << values[0];
            } else {
                out << '[';
                for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
                out << ']';
            }
        }
        out << '}';
    }
    out << ')';
    return out.str();
}

void add_gds_property(BaseType& object, int64_t attribute, std::string value) {
    auto& props = object.properties();
    if (!props) props = std::make_shared<Properties>();
    props->entries[gds_property_name].emplace_back(
        PropertyValue::List{PropertyScalar{attribute}, PropertyScalar{std::move(value)}});
}

}  // namespace zelk
