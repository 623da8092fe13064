#pragma once
// Design files of format versions 1 to 6, built byte by byte for the tests of
// their reader: the encodings of those versions, a file builder that lays out
// header, records and tables, encoders that turn core objects into their
// older records, and prototypes that read the values those files keep for the
// Python side (a small part of the tagged value encoding: none, integers,
// texts, lists and core objects).
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "circuit/PoleResidueMatrix.hpp"
#include "circuit/SMatrix.hpp"
#include "component/Component.hpp"
#include "component/Model.hpp"
#include "component/Reference.hpp"
#include "files/Qlf6Stream.hpp"
#include "geometry/Circle.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Qlf6Geometry.hpp"
#include "geometry/Rectangle.hpp"
#include "medium_support.hpp"
#include "object/Config.hpp"
#include "object/ParametricData.hpp"
#include "object/Properties.hpp"
#include "object/UpdateKwargs.hpp"
#include "path/ArcSection.hpp"
#include "path/BezierSection.hpp"
#include "path/EulerSection.hpp"
#include "path/ParametricSection.hpp"
#include "path/Path.hpp"
#include "path/PathInterpolator.hpp"
#include "path/SegmentSection.hpp"
#include "port/Port.hpp"
#include "port/Port3D.hpp"
#include "port/Terminal.hpp"
#include "solid/ConstructiveSolid.hpp"
#include "solid/Extruded.hpp"
#include "solid/Polyhedron.hpp"
#include "technology/ElectricalSpec.hpp"
#include "technology/ExtrusionSpec.hpp"
#include "technology/LayerSpec.hpp"
#include "technology/MaskSpec.hpp"
#include "technology/PortSpec.hpp"
#include "technology/Technology.hpp"

namespace zelk {

// ---------------------------------------------------------------------------
// Encodings

class Qlf6Bytes {
public:
    std::string data;

    Qlf6Bytes& u8(uint8_t value) {
        data.push_back(static_cast<char>(value));
        return *this;
    }
    Qlf6Bytes& raw(std::string_view bytes) {
        data.append(bytes);
        return *this;
    }
    // The base-128 groups of an accumulated number, least significant first.
    Qlf6Bytes& groups(uint64_t accumulated) {
        do {
            uint8_t group = accumulated & 0x7F;
            accumulated >>= 7;
            if (accumulated) group |= 0x80;
            u8(group);
        } while (accumulated);
        return *this;
    }
    // Values below 2^63.
    Qlf6Bytes& varint(uint64_t value) { return groups(value << 1); }
    Qlf6Bytes& svarint(int64_t value) {
        const uint64_t magnitude = value < 0 ? uint64_t(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        return groups((magnitude << 1) | (value < 0 ? 1 : 0));
    }
    Qlf6Bytes& str(std::string_view text) {
        varint(text.size());
        return raw(text);
    }
    Qlf6Bytes& f64(double value) {
        const auto bits = std::bit_cast<uint64_t>(value);
        for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(bits >> (8 * i)));
        return *this;
    }
    Qlf6Bytes& layer(const Layer& layer) { return varint(layer.layer).varint(layer.datatype); }
    Qlf6Bytes& points(const Contour& points) {
        varint(points.size());
        Point last{0, 0};
        for (const Point& p : points) {
            svarint(p[0] - last[0]).svarint(p[1] - last[1]);
            last = p;
        }
        return *this;
    }
    Qlf6Bytes& dpoint(const Vec2& p) { return f64(p[0]).f64(p[1]); }
    Qlf6Bytes& append(const Qlf6Bytes& other) { return raw(other.data); }
    size_t size() const { return data.size(); }
};

inline void put_property_scalar(Qlf6Bytes& out, const PropertyScalar& value) {
    switch (value.index()) {
        case 0: out.u8(1).svarint(std::get<0>(value)); break;
        case 1: out.u8(2).f64(std::get<1>(value)); break;
        default: out.u8(3).str(std::get<2>(value));
    }
}

// The object trailer of a version: one text (version 1) or two, then for
// version 6 the properties block.
inline Qlf6Bytes trailer(uint16_t version, const Properties* properties = nullptr) {
    Qlf6Bytes out;
    out.str("note");
    if (version >= 2) out.str("");
    if (version >= 6) {
        out.varint(properties ? properties->entries.size() : 0);
        if (properties) {
            for (const auto& [name, values] : properties->entries) {
                out.str(name).varint(values.size());
                for (const PropertyValue& value : values) {
                    const auto& v = value.value();
                    if (v.index() < 3) {
                        put_property_scalar(out, std::visit([](const auto& x) -> PropertyScalar {
                            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, PropertyValue::List>)
                                return int64_t{0};
                            else
                                return x;
                        }, v));
                    } else {
                        const auto& list = std::get<3>(v);
                        out.u8(4).varint(list.size());
                        for (const PropertyScalar& item : list) put_property_scalar(out, item);
                    }
                }
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Values kept for the Python side (the part the test prototypes read)

struct TestValue {
    enum Tag : uint8_t { none = 0, integer = 2, text = 5, list = 9, core_object = 10 };
    uint8_t tag = none;
    int64_t number = 0;
    std::string chars;
    std::vector<TestValue> items;
    // Tag 10: the older kind and the record offset when written; the object
    // when read.
    uint8_t kind = 0;
    uint64_t offset = 0;
    std::shared_ptr<BaseType> object;

    static TestValue of(int64_t n) {
        TestValue v;
        v.tag = integer;
        v.number = n;
        return v;
    }
    static TestValue of(std::string s) {
        TestValue v;
        v.tag = text;
        v.chars = std::move(s);
        return v;
    }
    static TestValue reference(uint8_t kind, uint64_t offset) {
        TestValue v;
        v.tag = core_object;
        v.kind = kind;
        v.offset = offset;
        return v;
    }
    // Objects compare by their kind only.
    bool operator==(const TestValue& other) const {
        return tag == other.tag && number == other.number && chars == other.chars && items == other.items &&
               (tag != core_object || kind == other.kind);
    }
};

inline void put_value(Qlf6Bytes& out, const TestValue& value) {
    out.u8(value.tag);
    switch (value.tag) {
        case TestValue::integer: out.svarint(value.number); break;
        case TestValue::text: out.str(value.chars); break;
        case TestValue::list:
            out.varint(value.items.size());
            for (const auto& item : value.items) put_value(out, item);
            break;
        case TestValue::core_object: out.u8(value.kind).varint(value.offset); break;
        default: break;
    }
}

// Reads one value as the Python side's decoder would, through the stream's
// hooks (the nesting bound, the object dispatcher). False on failure; tag 10
// of a record that stores no object gives false without a report.
inline bool read_value(Qlf6Stream& stream, ErrorHandler& error, TestValue& value) {
    Qlf6Stream::ValueDepth depth(stream, error);
    if (!depth.ok()) return false;
    value.tag = stream.read_u8();
    switch (value.tag) {
        case TestValue::none: return stream.good();
        case TestValue::integer: value.number = stream.read_signed_varint(); return stream.good();
        case TestValue::text: value.chars = stream.read_string(); return stream.good();
        case TestValue::list: {
            const uint64_t count = stream.read_varint();
            if (!stream.check_count(count, 1)) return false;
            value.items.resize(count);
            for (auto& item : value.items)
                if (!read_value(stream, error, item)) return false;
            return true;
        }
        case TestValue::core_object:
            value.kind = stream.read_u8();
            value.object = stream.load_object(value.kind, 0, error);
            return value.object != nullptr;
        default: error.error("Unrecognized parametric component data type: invalid or corrupted file."); return false;
    }
}

// Parametric data of older files: the function, keyword and random-variable
// values. A function named "unreadable" reads as nothing, without a report.
struct OlderParametricData : ParametricData {
    TestValue function, kwargs, variables;

    std::shared_ptr<ParametricData> copy(bool, DeepCopyMap&) const override {
        return std::make_shared<OlderParametricData>(*this);
    }
    bool equals(const std::shared_ptr<ParametricData>& other, ErrorHandler&) const override {
        auto data = std::dynamic_pointer_cast<OlderParametricData>(other);
        return data && data->function == function && data->kwargs == kwargs && data->variables == variables;
    }
    bool write_qlf(std::ostream&, QlfStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<ParametricData> read_qlf(QlfStream&, ErrorHandler&) const override { return nullptr; }
    bool write_json(nlohmann::json&, Store&, ErrorHandler&) const override { return false; }
    std::shared_ptr<ParametricData> read_json(const nlohmann::json&, Store&, ErrorHandler&) const override {
        return nullptr;
    }
    std::shared_ptr<ParametricData> read_qlf6(Qlf6Stream& stream, ErrorHandler& error) const override {
        auto data = std::make_shared<OlderParametricData>();
        if (!read_value(stream, error, data->function) || !read_value(stream, error, data->kwargs) ||
            !read_value(stream, error, data->variables))
            return nullptr;
        return data->function.chars == "unreadable" ? nullptr : data;
    }
};

inline Qlf6Bytes parametric_bytes(const OlderParametricData& data) {
    Qlf6Bytes out;
    put_value(out, data.function);
    put_value(out, data.kwargs);
    put_value(out, data.variables);
    return out;
}

inline std::shared_ptr<OlderParametricData> parametric(std::string function, int64_t kwargs = 0) {
    auto data = std::make_shared<OlderParametricData>();
    if (!function.empty()) data->function = TestValue::of(std::move(function));
    data->kwargs = TestValue::of(kwargs);
    return data;
}

// Update kwargs of older files: four values.
struct OlderKwargs : UpdateKwargs {
    TestValue slots[4];

    std::shared_ptr<UpdateKwargs> copy(bool, DeepCopyMap&) const override {
        return std::make_shared<OlderKwargs>(*this);
    }
    bool equals(const std::shared_ptr<UpdateKwargs>& other) const override {
        auto o = std::dynamic_pointer_cast<OlderKwargs>(other);
        if (!o) return false;
        for (int i = 0; i < 4; ++i)
            if (!(o->slots[i] == slots[i])) return false;
        return true;
    }
    std::shared_ptr<UpdateKwargs> for_instance(uint64_t) const override {
        return std::make_shared<OlderKwargs>(*this);
    }
    std::shared_ptr<UpdateKwargs> read_qlf6(Qlf6Stream& stream, ErrorHandler& error) const override {
        auto kwargs = std::make_shared<OlderKwargs>();
        for (auto& slot : kwargs->slots)
            if (!read_value(stream, error, slot)) return nullptr;
        return kwargs;
    }
};

inline Qlf6Bytes kwargs_bytes(const OlderKwargs& kwargs) {
    Qlf6Bytes out;
    for (const auto& slot : kwargs.slots) put_value(out, slot);
    return out;
}

// A model of older files: its class name and byte form. The class name
// "unregistered" is refused with a report.
struct OlderModel : Model {
    std::string name, form;
    OlderModel(std::string n = {}, std::string f = {}) : name(std::move(n)), form(std::move(f)) {}

    std::shared_ptr<SMatrix> s_matrix(const Component&, const std::vector<double>&, bool, ModelKwargs,
                                      ErrorHandler&) const override {
        return nullptr;
    }
    bool write_qlf_body(std::ostream&, QlfStream&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Model> read_qlf_body(QlfStream&, ErrorHandler&) const override { return nullptr; }
    bool write_json_body(nlohmann::json&, Store&, ErrorHandler&) const override { return false; }
    std::shared_ptr<Model> read_json_body(const nlohmann::json&, Store&, ErrorHandler&) const override {
        return nullptr;
    }
    bool equals(const std::shared_ptr<Model>& other, ErrorHandler&) const override {
        auto o = std::dynamic_pointer_cast<OlderModel>(other);
        bool same_data = !parametric_data == !(o && o->parametric_data);
        if (same_data && parametric_data) {
            ErrorHandler scratch;
            same_data = parametric_data->equals(o->parametric_data, scratch);
        }
        return o && o->name == name && o->form == form && same_data;
    }
    std::shared_ptr<Model> read_qlf6(Qlf6Stream& stream, ErrorHandler& error) const override {
        std::string class_name = stream.read_string();
        std::string bytes = stream.read_string();
        if (!stream.good()) return nullptr;
        if (class_name == "unregistered") {
            error.error("Model class 'unregistered' not found in register.");
            return nullptr;
        }
        return std::make_shared<OlderModel>(class_name, bytes);
    }
};

// A medium prototype that also reads the earlier byte form, counting both.
struct OlderMedium : FakeMedium {
    std::shared_ptr<Medium> read_legacy_bytes(std::string_view bytes) const override {
        ++legacy_reads;
        if (bytes == "corrupt") return nullptr;
        return std::make_shared<FakeMedium>(std::string(bytes));
    }
    mutable int legacy_reads = 0;
};

// Installs the four prototypes for the scope and restores the previous ones.
class OlderPrototypes {
public:
    OlderPrototypes()
        : parametric_(config.parametric_data_prototype),
          kwargs_(config.update_kwargs_prototype),
          model_(config.model_prototype),
          medium_(config.medium_prototype) {
        config.parametric_data_prototype = std::make_shared<OlderParametricData>();
        config.update_kwargs_prototype = std::make_shared<OlderKwargs>();
        config.model_prototype = std::make_shared<OlderModel>();
        config.medium_prototype = medium;
    }
    ~OlderPrototypes() {
        config.parametric_data_prototype = parametric_;
        config.update_kwargs_prototype = kwargs_;
        config.model_prototype = model_;
        config.medium_prototype = medium_;
    }
    OlderPrototypes(const OlderPrototypes&) = delete;
    OlderPrototypes& operator=(const OlderPrototypes&) = delete;

    std::shared_ptr<OlderMedium> medium = std::make_shared<OlderMedium>();

private:
    std::shared_ptr<ParametricData> parametric_;
    std::shared_ptr<UpdateKwargs> kwargs_;
    std::shared_ptr<Model> model_;
    std::shared_ptr<Medium> medium_;
};

// ---------------------------------------------------------------------------
// Files

// An older design file: header with the configuration's grid and tolerance,
// records in the order added, then the component and technology tables and
// the file's own trailer.
class Qlf6File {
public:
    explicit Qlf6File(uint16_t version_ = 6, uint64_t grid = 100, uint64_t tolerance = 500) : version(version_) {
        config_bytes.varint(grid).varint(tolerance);
    }

    uint16_t version;
    Qlf6Bytes config_bytes;
    Qlf6Bytes records;
    Qlf6Bytes tables;  // written by component() and technology() in order of call
    Qlf6Bytes file_trailer_bytes;
    bool custom_trailer = false;

    uint64_t next() const { return 26 + config_bytes.size() + records.size(); }
    uint64_t add(const Qlf6Bytes& record) {
        const uint64_t offset = next();
        records.append(record);
        return offset;
    }
    // A record of the kind: the kind code then the payload.
    uint64_t add(uint8_t kind, const Qlf6Bytes& payload) {
        Qlf6Bytes record;
        record.u8(kind).append(payload);
        return add(record);
    }

    struct Entry {
        uint64_t offset;
        bool explicit_entry;
        std::string name, version;
    };
    std::vector<Entry> component_entries, technology_entries;
    void component(uint64_t offset, std::string name, bool explicit_entry = true) {
        component_entries.push_back({offset, explicit_entry, std::move(name), {}});
    }
    void technology(uint64_t offset, std::string name, std::string tech_version, bool explicit_entry = true) {
        technology_entries.push_back({offset, explicit_entry, std::move(name), std::move(tech_version)});
    }
    void set_file_trailer(const Qlf6Bytes& bytes) {
        file_trailer_bytes = bytes;
        custom_trailer = true;
    }

    Qlf6Bytes table_bytes() const {
        Qlf6Bytes table;
        table.varint(component_entries.size());
        for (const auto& e : component_entries) table.varint(e.offset).u8(e.explicit_entry ? 1 : 0).str(e.name);
        table.varint(technology_entries.size());
        for (const auto& e : technology_entries)
            table.varint(e.offset).u8(e.explicit_entry ? 1 : 0).str(e.name).str(e.version);
        table.append(custom_trailer ? file_trailer_bytes : trailer(version));
        return table;
    }

    // Bytes placed after the tables, where the file ends: a record there can
    // be cut short by the end of the data. Add the table entries first.
    Qlf6Bytes tail;
    uint64_t tail_offset() const { return next() + table_bytes().size() + tail.size(); }

    std::string bytes() const {
        const Qlf6Bytes table = table_bytes();
        std::string out("TRUVQLF\0", 8);
        out.push_back(static_cast<char>(version & 0xFF));
        out.push_back(static_cast<char>(version >> 8));
        out.append(16, '\0');
        out += config_bytes.data;
        out += records.data;
        const uint64_t table_offset = out.size();
        out += table.data;
        out += tail.data;
        patch_u64(out, 10, out.size());
        patch_u64(out, 18, table_offset);
        return out;
    }

    static void patch_u64(std::string& bytes, size_t at, uint64_t value) {
        for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
    }

    // ---- Encoders: each writes an object's record once (shared objects are
    // written once and referred to again) and returns its offset.

    Qlf6Bytes trailer_of(const BaseType& object) const { return trailer(version, object.properties().get()); }

    template <typename Make>
    uint64_t once(const void* key, Make&& make) {
        auto found = written_.find(key);
        if (found != written_.end()) return found->second;
        const uint64_t offset = make();
        written_[key] = offset;
        return offset;
    }

    uint64_t medium(const std::shared_ptr<Medium>& medium) {
        return once(medium.get(), [&] {
            const auto& fake = dynamic_cast<const FakeMedium&>(*medium);
            Qlf6Bytes p;
            p.str(fake.material);
            return add(Qlf6Stream::medium_kind, p);
        });
    }

    // A media pair of this file's version (versions 1 and 2: the optical
    // medium only).
    Qlf6Bytes media(const Media& media) {
        Qlf6Bytes out;
        if (version < 3) return out.varint(medium(media.optical));
        const uint64_t optical = media.optical ? medium(media.optical) : 0;
        const uint64_t electrical = media.electrical ? medium(media.electrical) : 0;
        out.u8((media.optical ? 1 : 0) | (media.electrical ? 2 : 0));
        if (media.optical) out.varint(optical);
        if (media.electrical) out.varint(electrical);
        return out;
    }

    uint64_t layer_spec(const std::shared_ptr<LayerSpec>& spec) {
        return once(spec.get(), [&] {
            Qlf6Bytes p;
            p.u8(0).layer(spec->layer).str(spec->description);
            for (uint8_t c : spec->color) p.u8(c);
            p.u8(static_cast<uint8_t>(spec->pattern)).append(trailer_of(*spec));
            return add(Qlf6Stream::layer_spec_kind, p);
        });
    }

    static void put_mask(Qlf6Bytes& out, const MaskSpec& mask) {
        const uint8_t flags = (mask.dilation != 0 ? 1 : 0) | (mask.translation != Point{0, 0} ? 2 : 0);
        out.u8(flags).u8(static_cast<uint8_t>(mask.mask_type));
        if (flags & 1) out.svarint(mask.dilation);
        if (flags & 2) out.svarint(mask.translation[0]).svarint(mask.translation[1]);
        if (mask.is_layer()) {
            out.layer(mask.layer);
            return;
        }
        out.u8(static_cast<uint8_t>(mask.operation));
        for (const auto* list : {&mask.operand1, &mask.operand2}) {
            out.varint(list->size());
            for (const MaskSpec& m : *list) put_mask(out, m);
        }
    }

    uint64_t mask_spec(const std::shared_ptr<MaskSpec>& mask) {
        return once(mask.get(), [&] {
            Qlf6Bytes p;
            put_mask(p, *mask);
            p.append(trailer_of(*mask));
            return add(Qlf6Stream::mask_spec_kind, p);
        });
    }

    uint64_t extrusion_spec(const std::shared_ptr<ExtrusionSpec>& spec) {
        return once(spec.get(), [&] {
            Qlf6Bytes pair = media(spec->media);
            const uint64_t mask = mask_spec(spec->mask_spec);
            const bool angle = spec->sidewall_angle != 0.0;
            const bool reference = spec->reference != spec->limits[1];
            Qlf6Bytes p;
            p.u8((angle ? 1 : 0) | (reference ? 2 : 0)).append(pair).svarint(spec->limits[0]).svarint(spec->limits[1]);
            if (angle) p.f64(spec->sidewall_angle);
            if (reference) p.svarint(spec->reference);
            p.varint(mask).append(trailer_of(*spec));
            return add(Qlf6Stream::extrusion_spec_kind, p);
        });
    }

    uint64_t electrical_spec(const std::shared_ptr<ElectricalSpec>& spec) {
        return once(spec.get(), [&] {
            Qlf6Bytes p;
            p.points(spec->voltage_path).points(spec->current_path);
            return add(Qlf6Stream::electrical_spec_kind, p);
        });
    }

    // Versions 1 and 2 store no profile names: expect "T0", "T1", ... in
    // the map's order.
    uint64_t port_spec(const std::shared_ptr<PortSpec>& spec) {
        return once(spec.get(), [&] {
            const uint64_t electrical = spec->electrical_spec ? electrical_spec(spec->electrical_spec) : 0;
            Qlf6Bytes p;
            p.u8((spec->added_solver_modes ? 1 : 0) | (spec->electrical_spec ? 2 : 0) |
                 (spec->default_radius ? 4 : 0));
            p.str(spec->description).svarint(spec->width).svarint(spec->limits[0]).svarint(spec->limits[1]);
            if (spec->default_radius) p.svarint(spec->default_radius);
            p.varint(spec->num_modes);
            if (spec->added_solver_modes) p.varint(spec->added_solver_modes);
            p.u8(static_cast<uint8_t>(spec->polarization)).f64(spec->target_neff);
            p.varint(spec->path_profiles.size());
            for (const auto& [name, profile] : spec->path_profiles) {
                if (version >= 3) p.str(name);
                p.svarint(profile.width).svarint(profile.offset).layer(profile.layer);
            }
            if (spec->electrical_spec) p.varint(electrical);
            p.append(trailer_of(*spec));
            return add(Qlf6Stream::port_spec_kind, p);
        });
    }

    uint64_t technology_record(const std::shared_ptr<Technology>& technology) {
        return once(technology.get(), [&] {
            std::vector<uint64_t> layers, extrusions, ports;
            for (const auto& [name, spec] : technology->layers) layers.push_back(layer_spec(spec));
            for (const auto& spec : technology->extrusion_specs) extrusions.push_back(extrusion_spec(spec));
            for (const auto& [name, spec] : technology->ports) ports.push_back(port_spec(spec));
            Qlf6Bytes pair = media(technology->background_media);
            Qlf6Bytes p;
            p.str(technology->name).str(technology->version);
            p.varint(layers.size());
            size_t i = 0;
            for (const auto& [name, spec] : technology->layers) p.str(name).varint(layers[i++]);
            p.varint(extrusions.size());
            for (uint64_t offset : extrusions) p.varint(offset);
            p.varint(ports.size());
            i = 0;
            for (const auto& [name, spec] : technology->ports) p.str(name).varint(ports[i++]);
            if (version >= 3) {
                p.varint(technology->connected_layers.size());
                for (const auto& [a, b] : technology->connected_layers) p.layer(a).layer(b);
            }
            p.append(pair);
            p.append(parametric_bytes(data_of(technology->parametric_data)));
            p.append(trailer_of(*technology));
            return add(Qlf6Stream::technology_kind, p);
        });
    }

    static const OlderParametricData& data_of(const std::shared_ptr<ParametricData>& data) {
        static const OlderParametricData empty;
        auto older = std::dynamic_pointer_cast<OlderParametricData>(data);
        return older ? *older : empty;
    }

    // Planar structures: the record's structure kind, then the form.
    static void put_profile(Qlf6Bytes& out, const PathInterpolator& profile, uint16_t file_version) {
        out.u8(static_cast<uint8_t>(profile.variant));
        switch (profile.variant) {
            case PathInterpolator::constant:
                out.f64(static_cast<const ConstantPathInterpolator&>(profile).value);
                break;
            case PathInterpolator::linear: {
                const auto& p = static_cast<const LinearPathInterpolator&>(profile);
                out.f64(p.values[0]).f64(p.values[1]);
                break;
            }
            case PathInterpolator::smooth: {
                const auto& p = static_cast<const SmoothPathInterpolator&>(profile);
                out.f64(p.values[0]).f64(p.values[1]);
                break;
            }
            case PathInterpolator::parametric: {
                const auto& p = static_cast<const ParametricPathInterpolator&>(profile);
                put_expression(out, p.expression);
                out.f64(p.scaling);
                if (file_version >= 5) out.f64(p.offset);
                break;
            }
            case PathInterpolator::slice: {
                const auto& p = static_cast<const SlicePathInterpolator&>(profile);
                put_profile(out, *p.base, file_version);
                out.f64(p.limits[0]).f64(p.limits[1]);
                break;
            }
            default: break;
        }
    }

    static void put_expression(Qlf6Bytes& out, const Expression& expression) {
        const size_t n = static_cast<size_t>(expression.parameter_count);
        out.varint(n);
        for (size_t i = 0; i < n; ++i) out.str(expression.entries[i].name);
        out.varint(expression.entries.size() - n);
        for (size_t i = n; i < expression.entries.size(); ++i) {
            const auto& e = expression.entries[i];
            out.str(e.name).str(e.text).f64(e.value);
        }
    }

    // The stored limits: version 6 writes min and max; earlier versions none.
    static void put_section(Qlf6Bytes& out, const PathSection& section, uint16_t file_version, uint32_t min_evals) {
        out.u8(static_cast<uint8_t>(section.variant));
        if (file_version >= 6) out.varint(min_evals).varint(section.max_evals);
        put_profile(out, *section.width, file_version);
        put_profile(out, *section.offset, file_version);
        switch (section.variant) {
            case PathSection::segment: {
                const auto& s = static_cast<const SegmentPathSection&>(section);
                out.points(s.vertices).f64(s.bevel_join_limit).u8(s.round_joins ? 1 : 0);
                break;
            }
            case PathSection::arc: {
                const auto& s = static_cast<const ArcPathSection&>(section);
                out.dpoint(s.endpoint_delta).dpoint(s.radius).dpoint(s.center);
                out.f64(s.initial_angle).f64(s.final_angle).f64(s.rotation);
                break;
            }
            case PathSection::euler: {
                const auto& s = static_cast<const EulerPathSection&>(section);
                out.dpoint(s.endpoint_delta).dpoint(s.origin).f64(static_cast<double>(s.radius_eff));
                out.f64(s.initial_angle).f64(s.final_angle).f64(s.euler_fraction);
                break;
            }
            case PathSection::bezier:
                out.points(static_cast<const BezierPathSection&>(section).controls);
                break;
            case PathSection::parametric: {
                const auto& s = static_cast<const ParametricPathSection&>(section);
                put_expression(out, s.expression);
                out.dpoint(s.origin).f64(s.rotation).f64(s.scaling).u8(s.x_reflection ? 1 : 0);
                break;
            }
            default: break;
        }
    }

    uint64_t structure(const std::shared_ptr<Structure>& structure) {
        return once(structure.get(), [&] {
            Qlf6Bytes p;
            p.u8(static_cast<uint8_t>(structure->kind()));
            switch (structure->kind()) {
                case Structure::Kind::Rectangle: {
                    const auto& r = static_cast<const Rectangle&>(*structure);
                    const bool rotated = r.rotation() != 0.0;
                    p.u8(rotated ? 1 : 0).svarint(r.center()[0]).svarint(r.center()[1]);
                    p.svarint(r.size()[0]).svarint(r.size()[1]);
                    if (rotated) p.f64(r.rotation());
                    break;
                }
                case Structure::Kind::Circle: {
                    const auto& c = static_cast<const Circle&>(*structure);
                    const bool inner = c.inner_radius() != Point{0, 0};
                    const bool sector = !c.is_full() || c.sector() != Vec2{0.0, 0.0};
                    const bool rotated = c.rotation() != 0.0;
                    const bool evals = c.min_evals() != 0;
                    p.u8((inner ? 1 : 0) | (sector ? 2 : 0) | (rotated ? 4 : 0) | (evals ? 8 : 0));
                    p.svarint(c.radius()[0]).svarint(c.radius()[1]);
                    if (inner) p.svarint(c.inner_radius()[0]).svarint(c.inner_radius()[1]);
                    p.svarint(c.center()[0]).svarint(c.center()[1]);
                    if (sector) p.dpoint(c.sector());
                    if (rotated) p.f64(c.rotation());
                    if (evals) p.varint(c.min_evals());
                    break;
                }
                case Structure::Kind::Polygon: {
                    const auto& g = static_cast<const Polygon&>(*structure);
                    p.u8(0).points(g.vertices()).varint(g.holes().size());
                    for (const Contour& hole : g.holes()) p.points(hole);
                    break;
                }
                case Structure::Kind::Path: {
                    const auto& path = static_cast<const Path&>(*structure);
                    const Vec2& caps = path.cap_extensions();
                    const bool has_caps = caps[0] != 0.0 || caps[1] != 0.0;
                    p.u8((has_caps ? 1 : 0) | (path.round_caps()[0] ? 2 : 0) | (path.round_caps()[1] ? 4 : 0) |
                         (path.scale_profile() ? 8 : 0));
                    p.svarint(path.end_position()[0]).svarint(path.end_position()[1]);
                    p.svarint(path.end_width()).svarint(path.end_offset());
                    if (has_caps) p.dpoint(caps);
                    p.varint(path.sections().size());
                    for (const auto& section : path.sections()) put_section(p, *section, version, 0);
                    break;
                }
            }
            p.append(trailer_of(*structure));
            return add(Qlf6Stream::structure_kind, p);
        });
    }

    uint64_t label(const std::shared_ptr<Label>& label) {
        return once(label.get(), [&] {
            const bool rotated = label->rotation != 0.0, scaled = label->scaling != 1.0;
            const bool anchored = label->anchor != Label::NW;
            Qlf6Bytes p;
            p.u8((label->x_reflection ? 1 : 0) | (rotated ? 2 : 0) | (scaled ? 4 : 0) | (anchored ? 8 : 0));
            p.str(label->text).svarint(label->origin[0]).svarint(label->origin[1]);
            if (rotated) p.f64(label->rotation);
            if (scaled) p.f64(label->scaling);
            if (anchored) p.u8(static_cast<uint8_t>(label->anchor));
            p.append(trailer_of(*label));
            return add(Qlf6Stream::label_kind, p);
        });
    }

    uint64_t port(const std::shared_ptr<Port>& port) {
        return once(port.get(), [&] {
            const uint64_t spec = port_spec(port->spec);
            Qlf6Bytes p;
            p.u8((port->extended ? 1 : 0) | (port->inverted ? 2 : 0) | (port->bend_radius ? 4 : 0));
            p.svarint(port->center[0]).svarint(port->center[1]).f64(port->input_direction);
            if (port->bend_radius) p.svarint(port->bend_radius);
            p.varint(spec).append(trailer_of(*port));
            return add(Qlf6Stream::port_kind, p);
        });
    }

    uint64_t port3d(const std::shared_ptr<Port3D>& port) {
        return once(port.get(), [&] {
            std::vector<std::pair<uint64_t, uint64_t>> pairs;
            if (const FiberMode* fiber = port->fiber_mode())
                for (const auto& [shape, material] : fiber->cross_section)
                    pairs.emplace_back(structure(shape), medium(material));
            Qlf6Bytes p;
            p.u8(0);
            for (int64_t c : port->center) p.svarint(c);
            for (double v : port->input_vector) p.f64(v);
            if (const GaussianMode* g = port->gaussian_mode()) {
                p.u8(0).f64(g->waist_radius).f64(g->waist_position).f64(g->polarization_angle).f64(
                    g->field_tolerance);
            } else {
                const FiberMode& f = *port->fiber_mode();
                p.u8(1).svarint(f.size[0]).svarint(f.size[1]).svarint(f.extrusion_limits[0]).svarint(
                    f.extrusion_limits[1]);
                p.f64(f.target_neff).varint(f.modes).varint(f.added_modes).u8(static_cast<uint8_t>(f.polarization));
                p.varint(pairs.size());
                for (const auto& [shape, material] : pairs) p.varint(shape).varint(material);
            }
            p.append(trailer_of(*port));
            return add(Qlf6Stream::port3d_kind, p);
        });
    }

    uint64_t terminal(const std::shared_ptr<Terminal>& terminal) {
        return once(terminal.get(), [&] {
            const uint64_t shape = structure(terminal->structure);
            Qlf6Bytes p;
            p.u8(0x5A).layer(terminal->routing_layer).varint(shape).append(trailer_of(*terminal));
            return add(Qlf6Stream::terminal_kind, p);
        });
    }

    uint64_t solid(const std::shared_ptr<Structure3D>& solid) {
        return once(solid.get(), [&] {
            std::vector<uint64_t> operands[2];
            uint64_t face = 0;
            if (auto c = std::dynamic_pointer_cast<ConstructiveSolid>(solid)) {
                for (const auto& member : c->operand1()) operands[0].push_back(this->solid(member));
                for (const auto& member : c->operand2()) operands[1].push_back(this->solid(member));
            } else if (auto e = std::dynamic_pointer_cast<Extruded>(solid)) {
                face = structure(e->face);
            }
            const uint64_t material = medium(solid->medium);
            Qlf6Bytes p;
            p.u8(static_cast<uint8_t>(solid->kind())).varint(material);
            if (auto h = std::dynamic_pointer_cast<Polyhedron>(solid)) {
                p.u8(0).varint(h->vertices.size());
                Point3 last{0, 0, 0};
                for (const Point3& v : h->vertices) {
                    for (int i = 0; i < 3; ++i) p.svarint(v[i] - last[i]);
                    last = v;
                }
                p.varint(h->triangles.size());
                Triangle previous{0, 0, 0};
                for (const Triangle& t : h->triangles) {
                    for (int i = 0; i < 3; ++i) p.varint(t[i] - previous[i]);
                    previous = t;
                }
            } else if (auto e = std::dynamic_pointer_cast<Extruded>(solid)) {
                const bool dilated = e->dilations != std::array<int64_t, 2>{0, 0};
                p.u8(dilated ? 1 : 0).varint(face).svarint(e->limits()[0]).svarint(e->limits()[1]);
                if (dilated) p.svarint(e->dilations[0]).svarint(e->dilations[1]);
                p.u8(static_cast<uint8_t>(e->axis()));
            } else {
                auto c = std::static_pointer_cast<ConstructiveSolid>(solid);
                p.u8(0);
                for (const auto& list : operands) {
                    p.varint(list.size());
                    for (uint64_t offset : list) p.varint(offset);
                }
                p.u8(static_cast<uint8_t>(c->operation));
            }
            p.append(trailer_of(*solid));
            return add(Qlf6Stream::structure3d_kind, p);
        });
    }

    uint64_t model(const std::shared_ptr<Model>& model) {
        return once(model.get(), [&] {
            const auto& m = dynamic_cast<const OlderModel&>(*model);
            Qlf6Bytes p;
            p.u8(0).str(m.name).str(m.form).append(parametric_bytes(data_of(model->parametric_data)));
            p.append(trailer_of(*model));
            return add(Qlf6Stream::model_kind, p);
        });
    }

    // A reference with the connections given (ends on `reference` itself or
    // on another reference already written).
    uint64_t reference(const std::shared_ptr<Reference>& reference, const std::vector<VirtualConnection>& connections) {
        return once(reference.get(), [&] {
            const uint64_t placed = component_record(reference->component);
            const bool rotated = reference->rotation != 0.0, scaled = reference->scaling != 1.0;
            const bool repeated = !(reference->repetition == Repetition{});
            Qlf6Bytes p;
            p.u8((reference->x_reflection ? 1 : 0) | (rotated ? 2 : 0) | (scaled ? 4 : 0) | (repeated ? 8 : 0));
            p.varint(placed).svarint(reference->origin[0]).svarint(reference->origin[1]);
            if (rotated) p.f64(reference->rotation);
            if (scaled) p.f64(reference->scaling);
            if (repeated) {
                p.varint(reference->repetition.columns).varint(reference->repetition.rows);
                p.svarint(reference->repetition.spacing[0]).svarint(reference->repetition.spacing[1]);
            }
            for (const VirtualConnection& c : connections) {
                if (c.second.reference == reference) {
                    p.u8(2);
                } else {
                    p.u8(1).varint(written_.at(c.second.reference.get()));
                }
                p.str(c.first.port_name).varint(c.first.repetition_index);
                p.str(c.second.port_name).varint(c.second.repetition_index);
            }
            p.u8(0);
            static const OlderKwargs no_kwargs;
            auto kwargs = std::dynamic_pointer_cast<OlderKwargs>(reference->update_kwargs.shared());
            p.append(kwargs_bytes(kwargs ? *kwargs : no_kwargs));
            p.append(trailer_of(*reference));
            return add(Qlf6Stream::reference_kind, p);
        });
    }

    // Writes the component's connections with the references whose first
    // end they name, in order (connections of a reference stay together).
    uint64_t component_record(const std::shared_ptr<Component>& component) {
        return once(component.get(), [&] {
            const uint64_t tech = technology_record(component->technology);
            std::vector<uint64_t> ports, ports3d, terminals, models, references;
            for (const auto& [name, p] : component->ports) ports.push_back(port(p));
            for (const auto& [name, p] : component->ports3d) ports3d.push_back(port3d(p));
            for (const auto& [name, t] : component->terminals) terminals.push_back(terminal(t));
            for (const auto& [name, m] : component->models) models.push_back(model(m));
            std::map<Layer, std::vector<uint64_t>> shapes, texts;
            for (const auto& [layer, list] : component->structures)
                for (const auto& s : list) shapes[layer].push_back(structure(s));
            for (const auto& [layer, list] : component->labels)
                for (const auto& l : list) texts[layer].push_back(label(l));
            for (const auto& r : component->references) {
                std::vector<VirtualConnection> own;
                for (const auto& c : component->virtual_connections)
                    if (c.first.reference == r) own.push_back(c);
                references.push_back(reference(r, own));
            }
            Qlf6Bytes p;
            p.str(component->name).varint(tech);
            auto named = [&](const auto& map, const std::vector<uint64_t>& offsets) {
                p.varint(offsets.size());
                size_t i = 0;
                for (const auto& [name, object] : map) p.str(name).varint(offsets[i++]);
            };
            named(component->ports, ports);
            named(component->ports3d, ports3d);
            named(component->terminals, terminals);
            p.varint(0);
            named(component->models, models);
            p.str(component->active_optical_model_name);
            if (version >= 3) p.str(component->active_electrical_model_name);
            for (const auto* groups : {&shapes, &texts}) {
                p.varint(groups->size());
                for (const auto& [layer, offsets] : *groups) {
                    p.layer(layer).varint(offsets.size());
                    for (uint64_t offset : offsets) p.varint(offset);
                }
            }
            p.varint(references.size());
            for (uint64_t offset : references) p.varint(offset);
            p.append(parametric_bytes(data_of(component->parametric_data)));
            p.append(trailer_of(*component));
            return add(Qlf6Stream::component_kind, p);
        });
    }

    template <typename Matrix>
    void put_ports(Qlf6Bytes& p, const Matrix& matrix, const std::vector<uint64_t>& planar,
                   const std::vector<uint64_t>& spatial) {
        p.varint(matrix.ports.size());
        size_t i = 0;
        for (const auto& [name, object] : matrix.ports) {
            p.str(name).u8(object ? 1 : 0);
            if (object) p.varint(planar[i]);
            ++i;
        }
        p.varint(matrix.ports_3d.size());
        i = 0;
        for (const auto& [name, object] : matrix.ports_3d) {
            p.str(name).u8(object ? 1 : 0);
            if (object) p.varint(spatial[i]);
            ++i;
        }
    }

    template <typename Matrix>
    std::pair<std::vector<uint64_t>, std::vector<uint64_t>> port_records(const Matrix& matrix) {
        std::vector<uint64_t> planar, spatial;
        for (const auto& [name, object] : matrix.ports) planar.push_back(object ? port(object) : 0);
        for (const auto& [name, object] : matrix.ports_3d) spatial.push_back(object ? port3d(object) : 0);
        return {planar, spatial};
    }

    uint64_t s_matrix(const std::shared_ptr<SMatrix>& matrix) {
        return once(matrix.get(), [&] {
            auto [planar, spatial] = port_records(*matrix);
            Qlf6Bytes p;
            p.varint(matrix->frequencies.size());
            for (double f : matrix->frequencies) p.f64(f);
            p.varint(matrix->elements.size());
            for (const auto& [key, values] : matrix->elements) {
                p.str(key.first).str(key.second);
                for (const auto& v : values) p.f64(v.real()).f64(v.imag());
            }
            put_ports(p, *matrix, planar, spatial);
            p.append(trailer_of(*matrix));
            return add(Qlf6Stream::smatrix_kind, p);
        });
    }

    uint64_t pole_residue_matrix(const std::shared_ptr<PoleResidueMatrix>& matrix) {
        return once(matrix.get(), [&] {
            auto [planar, spatial] = port_records(*matrix);
            Qlf6Bytes p;
            p.varint(matrix->poles.size());
            for (const auto& v : matrix->poles) p.f64(v.real()).f64(v.imag());
            p.varint(matrix->residues.size());
            for (const auto& [key, values] : matrix->residues) {
                p.str(key.first).str(key.second);
                for (const auto& v : values) p.f64(v.real()).f64(v.imag());
            }
            if (version >= 6) {
                p.varint(matrix->delays.size());
                for (const auto& [key, delay] : matrix->delays) p.str(key.first).str(key.second).f64(delay);
            }
            put_ports(p, *matrix, planar, spatial);
            p.f64(matrix->frequency_scaling).append(trailer_of(*matrix));
            return add(Qlf6Stream::pole_residue_matrix_kind, p);
        });
    }

private:
    std::unordered_map<const void*, uint64_t> written_;
};

// ---------------------------------------------------------------------------
// A design using every record kind the reader builds

// What a file of `version` can hold of it: the electrical medium of a pair
// from version 3 on, the connected layers and the active electrical model
// name from version 3 on, properties in version 6.
struct OlderDesign {
    std::shared_ptr<Technology> technology;
    std::shared_ptr<Component> child, top;
    std::shared_ptr<SMatrix> s_matrix;
    std::shared_ptr<PoleResidueMatrix> pole_residue;
    std::shared_ptr<Structure3D> solid;
    uint64_t s_matrix_offset = 0, pole_residue_offset = 0, solid_offset = 0;
    std::string bytes;
};

inline std::shared_ptr<Properties> test_properties(const std::string& name, PropertyValue value) {
    auto properties = std::make_shared<Properties>();
    properties->entries[name].push_back(std::move(value));
    return properties;
}

inline OlderDesign older_design(uint16_t version) {
    OlderDesign d;
    const bool v6 = version >= 6, v3 = version >= 3;
    auto props = [&](BaseType& object, const std::string& name) {
        if (v6) object.set_properties(test_properties(name, PropertyValue(std::string("value of ") + name)));
    };

    auto silicon = std::make_shared<FakeMedium>("si"), copper = std::make_shared<FakeMedium>("cu");
    auto air = std::make_shared<FakeMedium>("air");
    auto technology = std::make_shared<Technology>();
    technology->name = "Demo";
    technology->version = "1.0";
    auto core = std::make_shared<LayerSpec>(Layer{1, 0}, "Core", LayerColor{255, 0, 0, 128}, 3, false, false, 0, 0);
    auto clad = std::make_shared<LayerSpec>(Layer{2, 0}, "Clad", LayerColor{0, 255, 0, 64}, 0, false, false, 0, 0);
    auto metal = std::make_shared<LayerSpec>(Layer{10, 0}, "Metal", LayerColor{1, 2, 3, 4}, 15, false, false, 0, 0);
    props(*core, "core");
    technology->layers = {{"core", core}, {"clad", clad}, {"metal", metal}};
    auto mask = std::make_shared<MaskSpec>(MaskOperation::Difference, std::vector<MaskSpec>{MaskSpec(Layer{1, 0})},
                                           std::vector<MaskSpec>{MaskSpec(Layer{2, 0})}, 50, Point{0, 0});
    auto extrusion = std::make_shared<ExtrusionSpec>(Media{silicon, v3 ? copper : nullptr},
                                                     std::array<int64_t, 2>{0, 22000}, 10.0, 11000, mask);
    props(*extrusion, "extrusion");
    technology->extrusion_specs = {extrusion};
    auto strip = std::make_shared<PortSpec>();
    strip->description = "Strip";
    strip->width = 150000;
    strip->set_limits(-100000, 122000);
    strip->num_modes = 2;
    strip->polarization = PortSpec::polarization_te;
    strip->target_neff = 2.4;
    strip->path_profiles = {{"T0", PathProfile{45000, 0, {1, 0}}}, {"T1", PathProfile{150000, 500, {2, 0}}}};
    auto cpw = std::make_shared<PortSpec>();
    cpw->description = "CPW";
    cpw->width = 1000000;
    cpw->set_limits(0, 100000);
    cpw->default_radius = 5000;
    cpw->added_solver_modes = 3;
    cpw->path_profiles = {{"T0", PathProfile{100000, 0, {10, 0}}}};
    cpw->electrical_spec = std::make_shared<ElectricalSpec>();
    cpw->electrical_spec->voltage_path = {{0, 0}, {150000, 0}};
    cpw->electrical_spec->current_path = {{-5, -5}, {5, -5}, {5, 5}};
    technology->ports = {{"strip", strip}, {"cpw", cpw}};
    if (v3) technology->connected_layers = {{Layer{1, 0}, Layer{10, 0}}};
    technology->background_media = Media{air, nullptr};
    technology->parametric_data = parametric("make_technology", 5);
    props(*technology, "technology");
    d.technology = technology;

    auto child = std::make_shared<Component>("child", technology);
    auto rectangle = std::make_shared<Rectangle>(Point{0, 0}, Point{1000, 400}, 0.0);
    auto polygon = std::make_shared<Polygon>(Contour{{0, 0}, {2000, 0}, {1000, 1500}}, std::vector<Contour>{}, 100);
    auto path = std::make_shared<Path>(Point{0, 0}, 0, 0, Vec2{0.0, 0.0}, std::array<bool, 2>{false, false}, false,
                                       100);
    path->set_end_position({5000, 0});
    path->set_end_width(450);
    path->append_section(std::make_shared<SegmentPathSection>(Contour{{0, 0}, {5000, 0}}, 0.0, false, 0,
                                                              version >= 6 ? 500 : 10000,
                                                              std::make_shared<ConstantPathInterpolator>(450),
                                                              std::make_shared<ConstantPathInterpolator>(0)));
    props(*rectangle, "rectangle");
    child->structures[{1, 0}] = {rectangle, polygon};
    child->structures[{2, 0}] = {path};
    auto label = std::make_shared<Label>("child", Point{100, 200}, Label::O, 90.0, 2.0, false);
    child->labels[{10, 0}] = {label};
    auto p0 = std::make_shared<Port>(Point{-1000, 0}, 0.0, 0, strip, true, false, 100);
    auto p1 = std::make_shared<Port>(Point{6000, 250}, 180.0, 2000, strip, false, true, 100);
    props(*p1, "port");
    child->set_port(p0, "P0");
    child->set_port(p1, "P1");
    auto gaussian = std::make_shared<Port3D>(std::array<int64_t, 3>{0, 50, 1000}, std::array<double, 3>{0.0, 0.0, -1.0},
                                             std::make_shared<GaussianMode>(250000.0, 0.0, 10.0, 1e-3), Settings{});
    auto fiber_mode = std::make_shared<FiberMode>();
    fiber_mode->size = {300000, 200000};
    fiber_mode->extrusion_limits = {-100000, 100000};
    fiber_mode->modes = 2;
    fiber_mode->polarization = 1;
    fiber_mode->cross_section = {{rectangle, silicon}};
    auto fiber = std::make_shared<Port3D>(std::array<int64_t, 3>{100, 0, 0}, std::array<double, 3>{1.0, 0.0, 0.0},
                                          fiber_mode, Settings{});
    child->set_port3d(gaussian, "G");
    child->set_port3d(fiber, "F");
    auto terminal = std::make_shared<Terminal>(Layer{10, 0}, std::make_shared<Rectangle>(Point{0, 0}, Point{300, 300}, 0.0));
    child->add_terminal(terminal, "T", false, Layer{});
    auto model = std::make_shared<OlderModel>("CircuitModel", std::string("\x01\x02" "form"));
    model->parametric_data = parametric("model_function", 7);
    props(*model, "model");
    child->set_model(model, "circuit", false, false);
    child->active_optical_model_name = "circuit";
    if (v3) child->active_electrical_model_name = "other";
    child->parametric_data = parametric("");
    d.child = child;

    auto top = std::make_shared<Component>("top", technology);
    auto r1 = std::make_shared<Reference>(child, Point{1000, -2000}, 90.0, 2.0, false, Repetition{2, 3, {10000, 20000}});
    auto kwargs = std::make_shared<OlderKwargs>();
    kwargs->slots[1] = TestValue::of("component updates");
    kwargs->slots[3] = TestValue::of(int64_t{-4});
    r1->update_kwargs = kwargs;
    auto r2 = std::make_shared<Reference>(child, Point{0, 50000}, 0.0, 1.0, true);
    r2->update_kwargs = std::make_shared<OlderKwargs>();
    auto r3 = std::make_shared<Reference>(child);
    r3->update_kwargs = std::make_shared<OlderKwargs>();
    props(*r3, "reference");
    top->references = {r1, r2, r3};
    top->virtual_connections = {VirtualConnection{{r1, "P1", 0}, {r1, "P0", 1}},
                                VirtualConnection{{r2, "P0", 0}, {r1, "P1", 5}},
                                VirtualConnection{{r2, "P1", 0}, {r2, "P0", 0}}};
    top->parametric_data = parametric("make_top", -3);
    props(*top, "top");
    d.top = top;

    Qlf6File file(version);
    const uint64_t technology_offset = file.technology_record(technology);
    const uint64_t child_offset = file.component_record(child);
    const uint64_t top_offset = file.component_record(top);
    file.technology(technology_offset, "Demo", "1.0");
    file.component(top_offset, "top");
    file.component(child_offset, "child", false);

    // Objects that no component holds, reached by offset.
    auto s = std::make_shared<SMatrix>();
    s->frequencies = {1e14, 2e14};
    s->elements[{"P0@0", "P1@0"}] = {{0.5, 0.25}, {-0.5, 0.0}};
    s->elements[{"P1@0", "P0@0"}] = {{0.0, 1.0}, {1.0, 0.0}};
    s->ports = {{"P0", p0}, {"none", nullptr}};
    s->ports_3d = {{"G", gaussian}};
    props(*s, "s");
    d.s_matrix = s;
    d.s_matrix_offset = file.s_matrix(s);
    auto prm = std::make_shared<PoleResidueMatrix>(3.0);
    prm->poles = {{-1e13, 1e15}, {-1e13, -1e15}};
    prm->residues[{"P0@0", "P1@0"}] = {{1.0, 0.5}, {1.0, -0.5}, {0.1, 0.0}};
    if (v6) prm->delays[{"P0@0", "P1@0"}] = 1e-12;
    prm->ports = {{"P1", p1}};
    d.pole_residue = prm;
    d.pole_residue_offset = file.pole_residue_matrix(prm);
    auto cube = std::make_shared<Polyhedron>(
        silicon, std::vector<Point3>{{0, 0, 0}, {100, 0, 0}, {0, 100, 0}, {0, 0, 100}},
        // Index deltas are read without their sign: each index column rises.
        std::vector<Triangle>{{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}});
    auto slab = std::make_shared<Extruded>(air, polygon, std::array<int64_t, 2>{0, 500}, std::array<int64_t, 2>{10, -10}, 2);
    auto both = std::make_shared<ConstructiveSolid>(ConstructiveSolid::OperandSet{cube},
                                                    ConstructiveSolid::OperandSet{slab},
                                                    ConstructiveSolid::Operation::Difference, silicon);
    props(*both, "solid");
    d.solid = both;
    d.solid_offset = file.solid(both);
    d.bytes = file.bytes();
    return d;
}

// A reading stream over the bytes of an older file.
inline std::shared_ptr<Qlf6Stream> qlf6_reader(const std::string& bytes, ErrorHandler& error,
                                               const Settings& settings = {}) {
    auto stream = std::make_shared<std::stringstream>(bytes, std::ios::in | std::ios::out | std::ios::binary);
    auto reader = std::make_shared<Qlf6Stream>(stream, AbstractQlfStream::read_mode, error);
    reader->settings = settings;
    return reader;
}

// The object of the record at `offset` of an older file; null with the
// reason in `error`.
template <typename T>
std::shared_ptr<T> qlf6_load(const std::string& bytes, uint8_t kind, uint64_t offset, ErrorHandler& error,
                             const Settings& settings = {}) {
    auto reader = qlf6_reader(bytes, error, settings);
    if (error.has_error()) return nullptr;
    return reader->template load<T>(kind, offset, error);
}

}  // namespace zelk
