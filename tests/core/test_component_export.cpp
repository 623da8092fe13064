// Preparing component trees for a layout writer: default file names, the
// unique-name rule, renaming in place, and export lists made of the caller's
// components or of renamed shallow copies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "component/Component.hpp"
#include "component/ComponentExport.hpp"
#include "component/Reference.hpp"

using namespace zelk;

namespace {

// The technology is null, so naming and copying must manage with names and references alone.
std::shared_ptr<Component> make(std::string name) { return std::make_shared<Component>(std::move(name), nullptr); }

// Each call adds a new Reference, so one child can sit under several parents and still be the same
// component.
void place(const std::shared_ptr<Component>& parent, const std::shared_ptr<Component>& child) {
    parent->references.push_back(std::make_shared<Reference>(child));
}

std::vector<std::string> names(const std::vector<std::shared_ptr<Component>>& list) {
    std::vector<std::string> result;
    for (const auto& c : list) result.push_back(c->name);
    return result;
}

}  // namespace

TEST(ComponentExport, DefaultFileNameKeepsPrintableAsciiOnly) {
    // The slash, colon and backslash go too, though they print. When nothing is left, the stem
    // becomes "component". The last case gives its length of 6, since a plain literal would end at
    // the embedded zero byte and leave just "a".
    const std::pair<std::string, std::string> cases[] = {
        {"a/b:c\\d", "abcd.gds"},
        {"///", "component.gds"},
        {"\xc3\xa9\xff", "component.gds"},
        {"", "component.gds"},
        {"my cell", "my cell.gds"},
        {std::string("a\0b\tc~", 6), "abc~.gds"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(export_file_name(name), expected) << name;
}

TEST(ComponentExport, UniqueNamesFollowTheSuffixRule) {
    UsedNameMap used;
    // x3 really bears the name that x2 is given first, so it must take a suffix on top of its own:
    // x_1_1. Empty names count from C_0 instead.
    auto x1 = make("x"), x2 = make("x"), x3 = make("x_1"), e1 = make(""), e2 = make("");
    EXPECT_EQ(unique_component_name(*x1, used), "x");
    EXPECT_EQ(unique_component_name(*x2, used), "x_1");
    EXPECT_EQ(unique_component_name(*x3, used), "x_1_1");
    EXPECT_EQ(unique_component_name(*e1, used), "C_0");
    EXPECT_EQ(unique_component_name(*e2, used), "C_1");
    // A component asked again keeps what it was given when it bears that name.
    EXPECT_EQ(unique_component_name(*x1, used), "x");
    // Many equal names: every one distinct, suffixes in order.
    std::vector<std::shared_ptr<Component>> many;
    for (int i = 0; i < 1000; ++i) many.push_back(make("w"));
    // The suffix equals the index: the first keeps w, the second gets w_1 and the last w_999.
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(unique_component_name(*many[i], used), i == 0 ? std::string("w") : "w_" + std::to_string(i));
}

TEST(ComponentExport, SetUniqueNamesRenamesInPlaceAndOnlyOnce) {
    auto a = make("cell"), b = make("cell");
    // The order of the list decides: a comes first and keeps the name. The result holds just the
    // components whose name changed.
    auto renamed = set_unique_names({a, b});
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0], b);
    EXPECT_EQ(b->name, "cell_1");
    EXPECT_TRUE(set_unique_names({a, b}).empty());

    // Dependencies follow their top component, each once.
    auto top = make("t"), d1 = make("t"), d2 = make("");
    place(top, d1);
    place(d1, d2);
    // d2 is now reached both through d1 and straight from top, yet it must be renamed and returned
    // once, so two components come back.
    place(top, d2);
    renamed = set_unique_names({top});
    EXPECT_EQ(renamed.size(), 2u);
    EXPECT_EQ(top->name, "t");
    EXPECT_EQ(d1->name, "t_1");
    EXPECT_EQ(d2->name, "C_0");
}

TEST(ComponentExport, UniqueTreesAreListedThemselves) {
    auto top = make("top"), a = make("a"), b = make("b");
    place(top, a);
    place(top, b);
    // b has two parents, which must not list it twice or make its name clash with itself.
    place(a, b);
    std::vector<std::shared_ptr<Component>> list;
    ExportSeenMap seen;
    ErrorHandler error;
    // The empty braces pass no pre-export function. As no name clashes either, nothing needs
    // copying and the map leads each source to itself.
    ASSERT_TRUE(prepare_export_names({top.get()}, list, seen, {}, error));
    EXPECT_EQ(names(list), (std::vector<std::string>{"top", "a", "b"}));
    EXPECT_EQ(list[0].get(), top.get());
    EXPECT_EQ(seen.at(b.get()).get(), b.get());
    EXPECT_EQ(error.level, ErrorHandler::none);
}

TEST(ComponentExport, ClashingNamesAreFixedOnCopiesWithAWarning) {
    auto top = make("TOP"), w1 = make("wg"), w2 = make("wg"), e = make("");
    place(top, w1);
    place(top, w2);
    place(w2, e);
    std::vector<std::shared_ptr<Component>> list;
    ExportSeenMap seen;
    ErrorHandler error;
    ASSERT_TRUE(prepare_export_names({top.get()}, list, seen, {}, error));
    EXPECT_EQ(names(list), (std::vector<std::string>{"TOP", "wg", "wg_1", "C_0"}));
    EXPECT_EQ(seen.at(w2.get())->name, "wg_1");
    // The top component is copied as well, though its own name stays TOP. The map is how a caller
    // gets from a source to its copy.
    EXPECT_NE(seen.at(top.get()).get(), top.get());
    EXPECT_EQ(w2->name, "wg");
    EXPECT_EQ(e->name, "");
    ASSERT_EQ(error.warnings.size(), 1u);
    // The warning gives the new names, in list order, and leaves out components that keep theirs.
    EXPECT_EQ(error.warnings[0],
              "The following components have been renamed in the layout because all names must be non-empty and "
              "unique: 'wg_1', 'C_0'.");

    // No warning once an error is recorded.
    list.clear();
    seen.clear();
    ErrorHandler failed;
    failed.error("earlier");
    // The earlier error silences the warning but does not make the call fail.
    ASSERT_TRUE(prepare_export_names({top.get()}, list, seen, {}, failed));
    EXPECT_TRUE(failed.warnings.empty());
}

TEST(ComponentExport, PreExportFunctionSeesEveryCopyParentsFirst) {
    auto top = make("top"), a = make("a"), b = make("b");
    place(top, a);
    place(a, b);
    place(top, b);
    std::vector<std::string> visited;
    std::vector<const Component*> sources{top.get(), a.get(), b.get()};
    // Emptying the name inside the function shows that final names are chosen after it has run:
    // the list then holds C_0 to C_2, while the sources keep their names.
    PreExportFunction record = [&](const std::shared_ptr<Component>& copy) {
        for (const Component* source : sources) EXPECT_NE(copy.get(), source);
        visited.push_back(copy->name);
        copy->name = "";  // renamed only on the copy
        return true;
    };
    std::vector<std::shared_ptr<Component>> list;
    ExportSeenMap seen;
    ErrorHandler error;
    ASSERT_TRUE(prepare_export_names({top.get()}, list, seen, record, error));
    EXPECT_EQ(visited, (std::vector<std::string>{"top", "a", "b"}));
    EXPECT_EQ(names(list), (std::vector<std::string>{"C_0", "C_1", "C_2"}));
    EXPECT_EQ(top->name, "top");

    int calls = 0;
    // The first call returns true (1 < 2) and the second false (2 < 2), so the walk must end at
    // the second of three components and the count stays at 2.
    PreExportFunction fail = [&](const std::shared_ptr<Component>&) { return ++calls < 2; };
    list.clear();
    seen.clear();
    ErrorHandler stopped;
    EXPECT_FALSE(prepare_export_names({top.get()}, list, seen, fail, stopped));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(stopped.warnings.empty());
    EXPECT_EQ(a->name, "a");
}
