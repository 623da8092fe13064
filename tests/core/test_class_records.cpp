// The class-record table: which classes registered, and the type-erased
// operations of each against the class's own.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/ClassRecord.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "geometry/Circle.hpp"
#include "geometry/Label.hpp"
#include "geometry/Polygon.hpp"
#include "geometry/Rectangle.hpp"
#include "geometry_support.hpp"
#include "matching/PathLengthMatching.hpp"
#include "medium_support.hpp"
#include "object/Expression.hpp"
#include "object/Interpolator.hpp"
#include "object/Native.hpp"
#include "object/Properties.hpp"
#include "object/RandomVariable.hpp"
#include "path/Path.hpp"
#include "port/Port.hpp"
#include "port/Terminal.hpp"
#include "port/Port3D.hpp"
#include "solid/ConstructiveSolid.hpp"
#include "solid/Extruded.hpp"
#include "solid/Polyhedron.hpp"
#include "technology/ExtrusionSpec.hpp"
#include "technology/LayerSpec.hpp"
#include "technology/MaskSpec.hpp"
#include "technology/PortSpec.hpp"
#include "technology/Technology.hpp"

using namespace zelk;
using json = nlohmann::json;

namespace {

// A unit grid keeps every sample's coordinates as they are.
constexpr Settings settings{1, 500};

// The key stays the same for every value, so two results differ only in the stored number, and a
// comparison that looked at keys alone would call them equal.
std::shared_ptr<Properties> properties_of(int64_t value) {
    auto p = std::make_shared<Properties>();
    p->entries["n"] = {PropertyValue(value)};
    return p;
}

// Builds a formula in the one parameter u and compiles it before handing it out. The expectation
// does not stop the helper: a formula that fails to compile is reported with its message and the
// object is still returned.
std::shared_ptr<Expression> expression_of(const char* text) {
    auto e = std::make_shared<Expression>(std::vector<std::string>{"u"});
    e->add_expression("y", text);
    ErrorHandler error;
    EXPECT_TRUE(e->compile(error)) << error.message;
    return e;
}

// Two points, x = 0 and x = 1, of which only the second value depends on the argument.
// interpolator_of(2) and interpolator_of(3) therefore agree in everything but the last stored
// value.
std::shared_ptr<Interpolator> interpolator_of(double last) {
    auto f = std::make_shared<Interpolator>();
    // The size has to be set first: the comma initializer below fills coefficients that already
    // exist and does not grow the array.
    f->x.resize(1, 2);
    f->x << 0, 1;
    f->y = {InterpolatorValues{{{1, 0}, {last, 0}}, true}};
    return f;
}

// The width goes into both the spec and its "core" profile, so specs of 1000 and 2000 differ in
// two places. The impedance hangs two shared pointers down, which makes copies and stored forms of
// a spec carry nested objects too.
std::shared_ptr<PortSpec> port_spec_of(int64_t width) {
    auto spec = std::make_shared<PortSpec>();
    spec->width = width;
    spec->path_profiles.emplace("core", PathProfile{width, 0, {1, 0}});
    spec->electrical_spec = std::make_shared<ElectricalSpec>();
    spec->electrical_spec->impedance = interpolator_of(50);
    return spec;
}

// Two technologies from here differ in their name alone. The layer, port, layer connection and
// background medium are filled in so that a round trip has one entry of each kind to bring back.
std::shared_ptr<Technology> technology_named(const char* name) {
    auto t = std::make_shared<Technology>();
    t->name = name;
    t->layers["core"] = std::make_shared<LayerSpec>(Layer{1, 0}, "c", LayerColor{1, 2, 3, 4}, 5, false, false, 0, 0);
    t->ports["strip"] = port_spec_of(1000);
    t->connected_layers.insert({Layer{1, 0}, Layer{2, 0}});
    t->background_media.optical = fake_medium("air");
    return t;
}

// Starts at the origin with width 1000 and adds one segment that ends at (x, 0), so the argument
// is the only thing that tells two paths apart.
std::shared_ptr<Path> path_to(int64_t x) {
    auto path = std::make_shared<Path>(Point{0, 0}, 1000, 0, Vec2{0, 0}, std::array<bool, 2>{false, false}, false,
                                       settings.grid);
    ErrorHandler error;
    path->segment({{x, 0}}, false, true, 0, 10000, 0.5, nullptr, nullptr, error);
    EXPECT_TRUE(error.ok()) << error.message;
    return path;
}

// The corners are the origin and one point at `size` on each axis. Every edge occurs in two
// triangles, once in each direction, for example 2 to 1 in the first and 1 to 2 in the third. This
// closes the surface with all faces turned outward, and an edit to the index lists has to keep
// that.
std::shared_ptr<Polyhedron> tetrahedron_of(std::shared_ptr<Medium> medium, int64_t size) {
    return std::make_shared<Polyhedron>(
        std::move(medium), std::vector<Point3>{{0, 0, 0}, {size, 0, 0}, {0, size, 0}, {0, 0, size}},
        std::vector<Triangle>{{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}});
}

// One object of each class and one of the same class that differs from it.
struct Sample {
    // Selects the record under test. It is kept apart from the object because one C++ class can
    // serve two ids: Port3D appears both as FiberPort and as GaussianPort.
    TypeId type;
    std::shared_ptr<BaseType> object;
    // Has to be of the same class as `object`; otherwise an unequal result would only show that
    // the classes differ, not that the contents were compared.
    std::shared_ptr<BaseType> different;
};

// The fiber mode is what makes this Port3D a FiberPort. The medium sits in the cross section of
// that mode, so ports made from media "a" and "b" are told apart only if the comparison goes
// through the mode down to the medium.
std::shared_ptr<Port3D> fiber_port_of(std::shared_ptr<Medium> medium) {
    auto mode = std::make_shared<FiberMode>();
    mode->size = {1000, 2000};
    mode->extrusion_limits = {-100, 100};
    mode->cross_section.emplace_back(std::make_shared<Rectangle>(Point{0, 0}, Point{10, 20}, 0.0), std::move(medium));
    return std::make_shared<Port3D>(std::array<int64_t, 3>{1, 2, 3}, std::array<double, 3>{0, 0, 1}, mode, settings);
}

// Same C++ class as the fiber port, but with a Gaussian mode and so another type id. The
// tolerances used, 0.5 and 0.25, are exact in binary and come back from a stored form without
// rounding.
std::shared_ptr<Port3D> gaussian_port_of(double tolerance) {
    return std::make_shared<Port3D>(std::array<int64_t, 3>{1, 2, 3}, std::array<double, 3>{1, 0, 0},
                                    std::make_shared<GaussianMode>(250000, 10, 5, tolerance), settings);
}

// Only the second net varies. The index is a nested interpolator, so this class too is stored and
// copied with an object inside it.
std::shared_ptr<PathLengthMatching> matching_of(int64_t net) {
    auto spec = std::make_shared<PathLengthMatching>();
    spec->nets = {0, net};
    spec->objective = PathLengthMatching::phase;
    spec->index = interpolator_of(2);
    spec->min_gap = 0.5;
    return spec;
}

// Order matters here. The test below pairs each sample with the next one, and the last with the
// first, and expects the two to be of different classes, so a new sample must not be placed beside
// one of its own type. Native and RandomVariable are missing because their records have no copy
// operation; they have a test of their own.
std::vector<Sample> samples() {
    const Contour triangle{{0, 0}, {1000, 0}, {0, 1000}};
    return {
        {TypeId::Properties, properties_of(1), properties_of(2)},
        {TypeId::Expression, expression_of("2 * u"), expression_of("3 * u")},
        {TypeId::Medium, fake_medium("a"), fake_medium("b")},
        {TypeId::LayerSpec, std::make_shared<LayerSpec>(Layer{1, 0}, "a", LayerColor{1, 2, 3, 4}, 5, true, false, 7, 0),
         std::make_shared<LayerSpec>(Layer{1, 0}, "a", LayerColor{1, 2, 3, 4}, 5, true, false, 8, 0)},
        {TypeId::MaskSpec,
         std::make_shared<MaskSpec>(MaskOperation::Difference, std::vector<MaskSpec>{MaskSpec(Layer{1, 0})},
                                    std::vector<MaskSpec>{MaskSpec(Layer{2, 0})}, 10),
         std::make_shared<MaskSpec>(MaskOperation::Difference, std::vector<MaskSpec>{MaskSpec(Layer{2, 0})},
                                    std::vector<MaskSpec>{MaskSpec(Layer{1, 0})}, 10)},
        {TypeId::ExtrusionSpec,
         std::make_shared<ExtrusionSpec>(Media{fake_medium("a"), fake_medium("b")}, std::array<int64_t, 2>{0, 100},
                                         5.0, 20, std::make_shared<MaskSpec>(Layer{1, 0})),
         std::make_shared<ExtrusionSpec>(Media{fake_medium("a"), fake_medium("c")}, std::array<int64_t, 2>{0, 100},
                                         5.0, 20, std::make_shared<MaskSpec>(Layer{1, 0}))},
        {TypeId::Rectangle, std::make_shared<Rectangle>(Point{0, 0}, Point{10, 20}, 30.0),
         std::make_shared<Rectangle>(Point{0, 0}, Point{10, 20}, 40.0)},
        {TypeId::Circle,
         std::make_shared<Circle>(Point{0, 0}, Point{100, 100}, Point{0, 0}, Vec2{0, 90}, 0.0, 0),
         std::make_shared<Circle>(Point{0, 0}, Point{100, 100}, Point{0, 0}, Vec2{0, 90}, 45.0, 0)},
        {TypeId::Polygon, std::make_shared<Polygon>(triangle, std::vector<Contour>{}, settings.grid),
         std::make_shared<Polygon>(Contour{{0, 0}, {2000, 0}, {0, 1000}}, std::vector<Contour>{}, settings.grid)},
        // An end off the default half grid: the record's copy must use the
        // settings it is given.
        {TypeId::Path, path_to(10001), path_to(20000)},
        {TypeId::Polyhedron, tetrahedron_of(fake_medium("a"), 1000), tetrahedron_of(fake_medium("a"), 2000)},
        // Without members: members compare by identity, and stored forms
        // read back new ones.
        {TypeId::ConstructiveSolid,
         std::make_shared<ConstructiveSolid>(ConstructiveSolid::OperandSet{}, ConstructiveSolid::OperandSet{},
                                             ConstructiveSolid::Operation::Difference, fake_medium("a")),
         std::make_shared<ConstructiveSolid>(ConstructiveSolid::OperandSet{}, ConstructiveSolid::OperandSet{},
                                             ConstructiveSolid::Operation::Intersection, fake_medium("a"))},
        {TypeId::Extruded,
         std::make_shared<Extruded>(fake_medium("a"), std::make_shared<Rectangle>(Point{0, 0}, Point{10, 20}, 0.0),
                                    std::array<int64_t, 2>{0, 100}, std::array<int64_t, 2>{0, 5}, 2),
         std::make_shared<Extruded>(fake_medium("a"), std::make_shared<Rectangle>(Point{0, 0}, Point{10, 20}, 0.0),
                                    std::array<int64_t, 2>{0, 100}, std::array<int64_t, 2>{0, 5}, 1)},
        {TypeId::Label, std::make_shared<Label>("a", Point{1, 2}), std::make_shared<Label>("b", Point{1, 2})},
        {TypeId::PortSpec, port_spec_of(1000), port_spec_of(2000)},
        {TypeId::Port, std::make_shared<Port>(Point{100, 50}, 0.0, 0, port_spec_of(1000), true, false, settings.grid),
         std::make_shared<Port>(Point{100, 50}, 90.0, 0, port_spec_of(1000), true, false, settings.grid)},
        {TypeId::FiberPort, fiber_port_of(fake_medium("a")), fiber_port_of(fake_medium("b"))},
        {TypeId::GaussianPort, gaussian_port_of(0.5), gaussian_port_of(0.25)},
        {TypeId::Technology, technology_named("a"), technology_named("b")},
        {TypeId::Interpolator, interpolator_of(2), interpolator_of(3)},
        {TypeId::PathLengthMatching, matching_of(1), matching_of(2)},
        {TypeId::Terminal,
         std::make_shared<Terminal>(Layer{1, 0}, std::make_shared<Rectangle>(Point{0, 0}, Point{10, 20}, 0.0)),
         std::make_shared<Terminal>(Layer{1, 1}, std::make_shared<Rectangle>(Point{0, 0}, Point{10, 20}, 0.0))},
    };
}

}  // namespace

// Compares ordered lists, so a missing class, a surplus one, a duplicate and a changed order all
// fail. A newly registered class has to be entered in `expected` at the position where
// class_records() yields it.
TEST(ClassRecords, TableHoldsExactlyTheBuiltClasses) {
    const std::vector<TypeId> expected = {
        TypeId::Properties, TypeId::RandomVariable, TypeId::Expression, TypeId::Native,
        TypeId::Medium,     TypeId::LayerSpec,      TypeId::MaskSpec,   TypeId::ExtrusionSpec,
        TypeId::PortSpec,   TypeId::Technology,     TypeId::Rectangle,  TypeId::Circle,
        TypeId::Polygon,    TypeId::Path,           TypeId::Polyhedron, TypeId::Extruded,
        TypeId::ConstructiveSolid,
        TypeId::Label,      TypeId::Port,           TypeId::FiberPort,  TypeId::GaussianPort,
        TypeId::Terminal,   TypeId::Model,    TypeId::Reference,      TypeId::Component,  TypeId::SMatrix,
        TypeId::PoleResidueMatrix, TypeId::TimeDomainModel, TypeId::TimeSeries, TypeId::TimeStepper,
        TypeId::Interpolator, TypeId::ZMatrix, TypeId::YMatrix, TypeId::MNAMatrix, TypeId::PathLengthMatching};
    std::vector<TypeId> registered;
    for (const ClassRecord* record : class_records()) {
        registered.push_back(static_cast<TypeId>(record->type_id));
        EXPECT_EQ(record->name, type_name(record->type_id));
        // Compares addresses: the lookup must lead to the very record the table lists, not to an
        // equal one.
        EXPECT_EQ(find_class_record(record->type_id), record);
        const TypeId type = static_cast<TypeId>(record->type_id);
        const bool planar =
            type == TypeId::Rectangle || type == TypeId::Circle || type == TypeId::Polygon || type == TypeId::Path;
        // Checked in both directions: the four planar classes must carry this category, and no
        // other class may. The solid classes are held to the same rule next.
        EXPECT_EQ(record->category == ClassCategory::planar_structure, planar) << record->name;
        EXPECT_EQ(record->category == ClassCategory::solid_structure, type == TypeId::Polyhedron || type == TypeId::Extruded || type == TypeId::ConstructiveSolid)
            << record->name;
        // These operations are mandatory for every class. `copy` is not among them because it may
        // be empty, as it is for Native and RandomVariable.
        EXPECT_TRUE(record->json_write && record->json_read && record->qlf_write && record->qlf_read &&
                    record->equal && record->is_instance)
            << record->name;
    }
    EXPECT_EQ(registered, expected);
    // Ids without a record give null instead of a neighbouring entry; 255 is the largest value the
    // id type can hold. The cast to int makes a failure print a number, since a uint8_t would be
    // streamed as a character.
    for (uint8_t id : {0, 1, 37, 255}) EXPECT_EQ(find_class_record(id), nullptr) << int(id);
}

// Takes each sample through its record: class check, equality, copy, JSON round trip and QLF round
// trip. Equality is tried first on pairs with a known answer because the later steps use it to
// judge their results.
TEST(ClassRecords, OperationsAgreeWithTheClass) {
    // Declared before the samples, so it is in place when their fake media are made and is
    // destroyed only after them.
    MediumPrototypeScope media;
    const auto all = samples();
    for (size_t i = 0; i < all.size(); ++i) {
        const Sample& s = all[i];
        const ClassRecord* record = find_class_record(static_cast<uint8_t>(s.type));
        ASSERT_TRUE(record) << type_name(s.type);
        // The modulo wraps the last sample, a Terminal, round to the first, a Properties. The
        // fiber port has the Gaussian port as its neighbour, so is_instance must tell those two
        // apart although both are Port3D objects.
        const Sample& neighbour = all[(i + 1) % all.size()];
        EXPECT_TRUE(record->is_instance(*s.object)) << record->name;
        EXPECT_FALSE(record->is_instance(*neighbour.object)) << record->name;

        EXPECT_TRUE(record->equal(*s.object, *s.object)) << record->name;
        EXPECT_FALSE(record->equal(*s.object, *s.different)) << record->name;
        // An object of another class must give a plain false; `equal` may not assume that its
        // second argument has the record's class.
        EXPECT_FALSE(record->equal(*s.object, *neighbour.object)) << record->name;

        // An empty operation would throw when called, so its presence is asserted before use.
        ASSERT_TRUE(record->copy) << record->name;
        auto copy = record->copy(*s.object, settings);
        ASSERT_TRUE(copy) << record->name;
        // Compares pointers: a copy that handed back the original would pass the equality check
        // below but not this one.
        EXPECT_NE(copy, s.object);
        EXPECT_EQ(copy->type_id(), record->type_id);
        EXPECT_TRUE(record->equal(*copy, *s.object)) << record->name;

        // The stored forms through the record read back equal objects.
        ErrorHandler error;
        Store collect(error);
        collect.settings = settings;
        // Dumping to text and parsing again makes the reader work from what the text really holds,
        // not from the json value the writer built in memory. The same Store serves the writing
        // and the reading.
        json form = json::parse(store_dump(record->json_write(collect, *s.object, error)));
        auto from_json = record->json_read(collect, form, error);
        ASSERT_TRUE(from_json) << record->name << ": " << error.message;
        EXPECT_TRUE(record->equal(*from_json, *s.object)) << record->name;

        auto bytes = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
        uint64_t offset = 0;
        {
            QlfStream out(bytes, AbstractQlfStream::write_mode, error);
            // The returned offset is the only handle on the stored object; load() needs it to find
            // the object again.
            offset = record->store(out, s.object, true, error);
            // Closed, and then destroyed at the end of the block, before the bytes are taken out
            // below, so that the reader starts from a finished stream.
            out.close(error);
        }
        ASSERT_TRUE(error.ok()) << record->name << ": " << error.message;
        // A fresh stream over a copy of the bytes begins reading at position zero and shares no
        // state with the one written to.
        auto input = std::make_shared<std::stringstream>(bytes->str(), std::ios::in | std::ios::binary);
        QlfStream in(input, AbstractQlfStream::read_mode, error);
        // Settings are given to the stream by hand, as they were to the Store, before anything is
        // loaded through it.
        in.settings = settings;
        auto loaded = record->load(in, offset, true, error);
        ASSERT_TRUE(loaded) << record->name << ": " << error.message;
        EXPECT_TRUE(record->equal(*loaded, *s.object)) << record->name;
        // Cached: the same object again, and refused by another class's record.
        EXPECT_EQ(record->load(in, offset, true, error), loaded);
        EXPECT_FALSE(find_class_record(static_cast<uint8_t>(neighbour.type))->load(in, offset, true, error));
        // The refusal just above returns null without reporting an error, so a class mismatch on a
        // cached object leaves the handler usable.
        EXPECT_TRUE(error.ok()) << record->name << ": " << error.message;
    }
}

// For these two classes the record offers no copy, and equality comes down to identity: an object
// equals itself and nothing else.
TEST(ClassRecords, PythonBackedValuesAreNeitherCopiedNorCompared) {
    // The local subclasses exist to make the abstract bases constructible. Their bodies are stubs,
    // as the checks below ask only for `copy` and `equal`.
    struct Value : Native {
        bool write_qlf_body(std::ostream&, QlfStream&, ErrorHandler&) const override { return true; }
        std::shared_ptr<Native> read_qlf_body(QlfStream&, ErrorHandler&) const override { return nullptr; }
        bool write_json_body(json&, Store&, ErrorHandler&) const override { return true; }
        std::shared_ptr<Native> read_json_body(const json&, Store&, ErrorHandler&) const override { return nullptr; }
    };
    struct Variable : RandomVariable {
        bool write_qlf_data(std::ostream&, QlfStream&, ErrorHandler&) const override { return true; }
        std::shared_ptr<RandomVariable> read_qlf_data(QlfStream&, ErrorHandler&) const override { return nullptr; }
        bool write_json_data(json&, Store&, ErrorHandler&) const override { return true; }
        std::shared_ptr<RandomVariable> read_json_data(const json&, Store&, ErrorHandler&) const override {
            return nullptr;
        }
    };
    // The lambda returns nothing, which ASSERT_TRUE requires. A failed assertion leaves the lambda
    // only, so the second class is still checked.
    auto check = [](TypeId type, const BaseType& a, const BaseType& b) {
        const ClassRecord* record = find_class_record(static_cast<uint8_t>(type));
        ASSERT_TRUE(record);
        EXPECT_FALSE(record->copy) << record->name;
        EXPECT_TRUE(record->equal(a, a)) << record->name;
        // Both objects are default-made and neither adds data of its own, so only their identity
        // can make them unequal.
        EXPECT_FALSE(record->equal(a, b)) << record->name;
    };
    // The temporaries live until the end of the full expression, so both references stay valid
    // throughout the check.
    check(TypeId::Native, Value(), Value());
    check(TypeId::RandomVariable, Variable(), Variable());
}

// Hands a Label to the Polygon record on both storing routes. Each must answer with its empty
// result, "" or 0, and a message that names the expected and the found type.
TEST(ClassRecords, WritingAnotherClassIsRefused) {
    const ClassRecord* record = find_class_record(static_cast<uint8_t>(TypeId::Polygon));
    ASSERT_TRUE(record);
    auto label = std::make_shared<Label>("x", Point{0, 0});
    ErrorHandler error;
    Store collect(error);
    EXPECT_EQ(record->write(collect, label, true, error), "");
    EXPECT_EQ(error.message, "Expected type 'Polygon', found 'Label'.");
    // The refusal comes before anything is collected, so no half-written entry is left in the
    // Store.
    EXPECT_TRUE(collect.top_content.empty());

    // A second handler, because the first already holds the message from the Store route and could
    // not show where a new one came from.
    ErrorHandler qlf_error;
    auto bytes = std::make_shared<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
    QlfStream out(bytes, AbstractQlfStream::write_mode, qlf_error);
    EXPECT_EQ(record->store(out, label, true, qlf_error), 0u);
    EXPECT_EQ(qlf_error.message, "Expected type 'Polygon', found 'Label'.");
}
