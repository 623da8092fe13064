#pragma once
#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <vector>

#include "object/ErrorHandler.hpp"
#include "object/Settings.hpp"

namespace zelk {

class Component;
class Port;
class Port3D;
class Reference;
class Terminal;

// One step of a query path: a whole-name expression and an instance index
// (-1: every match). The any-depth token is recognised by its index alone.
struct QueryToken {
    static constexpr int64_t any_depth = std::numeric_limits<int64_t>::min();

    std::regex expression;
    int64_t index = -1;

    bool is_any_depth() const noexcept { return index == any_depth; }
};

using QueryTokens = std::vector<QueryToken>;

// Longest query expression accepted: the expression compiler and matcher
// recurse about once per character, so longer ones could exhaust the stack.
inline constexpr size_t max_query_expression_size = 2048;

// Compiles a query expression (ECMAScript grammar) for matching in time
// polynomial in the name's length, so no expression can make a query hang.
// Back-references cannot be matched that way and are refused like any other
// invalid expression, and so are expressions longer than the limit: false.
bool compile_query_expression(const char* text, size_t size, std::regex& out);

// New copies of the selected items, in the coordinates of the queried
// component, appended to each kind's list.
struct QueryResults {
    std::vector<std::shared_ptr<Port>> ports;
    std::vector<std::shared_ptr<Port3D>> ports3d;
    std::vector<std::shared_ptr<Terminal>> terminals;

    size_t size() const noexcept { return ports.size() + ports3d.size() + terminals.size(); }
};

// The last token of the path matches the names of ports, 3D ports and
// terminals, every earlier one the names of placed components (or stands for
// any number of levels). An any-depth token on a cyclic hierarchy is refused
// with an error naming a component on the cycle. The walk keeps its own
// stack, so deep hierarchies cost no call depth.
void query_component(const Component& component, const QueryTokens& tokens, QueryResults& results,
                     const Settings& settings, ErrorHandler& error);
// The same path matched inside the placed component, every match carried to
// each instance of the reference, in the parent's coordinates.
void query_reference(const Reference& reference, const QueryTokens& tokens, QueryResults& results,
                     const Settings& settings, ErrorHandler& error);

}  // namespace zelk
