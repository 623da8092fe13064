// The hierarchy views of _ViewportScene: tree and cell_bboxes.
#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

#include "object/Converters.hpp"
#include "object/ErrorConversion.hpp"
#include "object/Units.hpp"
#include "viewport/ViewportSceneObject.hpp"
#include "viewport/ViewportTransform.hpp"

namespace zelk::python {

namespace {

constexpr size_t transform_limit = 2000;
constexpr uint64_t box_limit = 200000;

using Transforms = std::vector<AffineTransform>;

// The transforms of the placement's elements under every parent transform
// (translations in user units); empty when a repetition point fails.
Transforms compose_placement_transforms(const ViewportScene& scene, const ViewportPlacement& p,
                                        const Transforms& parents, bool* truncated) {
    const double s = p.x_reflection ? -1 : 1;
    const double angle = p.rotation * 3.141592653589793 / 180;
    const double c = std::cos(angle), n = std::sin(angle), m = p.magnification;
    const std::array<double, 4> linear = {m * c, -s * m * n, m * n, s * m * c};
    const uint64_t e = p.instance_count();
    if (truncated) *truncated = e != 0 && transform_limit / e < parents.size();
    Transforms out;
    out.reserve(std::min(parents.size(), transform_limit));
    for (const AffineTransform& t : parents)
        for (uint64_t i = 0; i < e; ++i) {
            if (out.size() >= transform_limit) return out;
            const uint32_t column = p.explicit_offsets ? 0 : static_cast<uint32_t>(i % p.columns);
            const uint32_t row = p.explicit_offsets ? 0 : static_cast<uint32_t>(i / p.columns);
            std::array<int64_t, 2> q;
            if (!scene.repetition_point(p, column, row, i, q)) return {};
            const AffineTransform parent_linear{t.m00, t.m01, t.m10, t.m11, 0, 0};
            const std::array<double, 2> offset{to_user_units(static_cast<double>(q[0])),
                                               to_user_units(static_cast<double>(q[1]))};
            AffineTransform composed = compose_transform(parent_linear, linear, offset);
            composed.tx += t.tx;
            composed.ty += t.ty;
            out.push_back(composed);
        }
    return out;
}

PyObject* cell_occurrence_bboxes(const ViewportCell& cell, const Transforms& transforms, size_t limit) {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list || !cell.bounds_valid) return list.release();
    const double x0 = cell.bounds[0] / user_to_database, y0 = cell.bounds[1] / user_to_database;
    const double x1 = cell.bounds[2] / user_to_database, y1 = cell.bounds[3] / user_to_database;
    const size_t count = std::min(limit, transforms.size());
    for (size_t k = 0; k < count; ++k) {
        const FloatBox box = transform_box_bounds({{x0, y0}, {x1, y1}}, transforms[k]);
        PyRef item = PyRef::steal(Py_BuildValue("(dddd)", box.min[0], box.min[1], box.max[0], box.max[1]));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

struct TreeState {
    const ViewportScene& scene;
    bool by_reference;
    std::unordered_set<uint64_t> visited;
    uint64_t nodes = 1;
    uint64_t boxes = 0;
    bool depth_limited;
    uint64_t max_depth;
};

bool scene_ok(const ViewportScene& scene) {
    ErrorHandler error;
    if (scene.status(error)) return true;
    error_handler_to_python(error);
    return false;
}

// The nesting is bounded (12 levels), so this walk may recurse.
PyObject* tree_node(TreeState& state, uint64_t cell_id, const Transforms& transforms, uint64_t depth,
                    uint64_t budget, uint64_t offset, bool truncated) {
    const ViewportScene& scene = state.scene;
    if (!scene_ok(scene)) return nullptr;
    const ViewportCell& cell = scene.cells[cell_id];
    const bool shared = !state.by_reference && state.visited.count(cell_id) != 0;
    state.visited.insert(cell_id);
    PyRef node = PyRef::steal(PyDict_New());
    if (!node) return nullptr;
    auto set = [&](const char* key, PyObject* value) {
        PyRef held = PyRef::steal(value);
        return held && PyDict_SetItemString(node.get(), key, held.get()) == 0;
    };
    PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(cell.name.data(), static_cast<Py_ssize_t>(cell.name.size()),
                                                   "replace"));
    if (!name || !set("cell_id", PyLong_FromUnsignedLongLong(cell_id)) || !set("name", name.release()) ||
        !set("shared", PyBool_FromLong(shared)) ||
        !set("geometry_count", PyLong_FromUnsignedLongLong(cell.geometry_range.second)) ||
        !set("effective_geometry_count", PyLong_FromUnsignedLongLong(cell.effective_geometry_count)))
        return nullptr;
    if (state.by_reference) {
        size_t k = 0;
        bool boxes_truncated = false;
        if ((!state.depth_limited || depth == state.max_depth) && cell.bounds_valid) {
            const uint64_t room = state.boxes >= box_limit ? 0 : box_limit - state.boxes;
            k = static_cast<size_t>(std::min<uint64_t>(room, transforms.size()));
            boxes_truncated = truncated || room < transforms.size();
        }
        if (!set("bboxes", cell_occurrence_bboxes(cell, transforms, k)) ||
            !set("bboxes_truncated", PyBool_FromLong(boxes_truncated)))
            return nullptr;
        state.boxes += k;
    }
    const uint64_t n = shared ? 0 : cell.placement_range.second - std::min(offset, cell.placement_range.second);
    const uint64_t room = state.nodes >= budget ? 0 : budget - state.nodes;
    uint64_t k = 0;
    bool placeholder_only = false;
    if (state.depth_limited) {
        k = depth >= state.max_depth ? 0 : std::min(n, room);
        if (depth >= state.max_depth) placeholder_only = true;
    } else if (depth >= 11) {
        k = 0;
    } else {
        k = std::min<uint64_t>({n, 6000, room});
    }
    PyRef references = PyRef::steal(PyList_New(0));
    if (!references) return nullptr;
    for (uint64_t j = 0; j < k; ++j) {
        const uint64_t p = offset + cell.placement_range.first + j;
        const ViewportPlacement placement = scene.placement_record(p);
        bool flag = false;
        const Transforms child_transforms = compose_placement_transforms(scene, placement, transforms, &flag);
        if (!scene_ok(scene)) return nullptr;
        ++state.nodes;
        PyRef child = PyRef::steal(tree_node(state, placement.child, child_transforms, depth + 1,
                                             budget + 1 - k + j, 0,
                                             (truncated && placement.instance_count() != 0) || flag));
        if (!child) return nullptr;
        PyRef entry = PyRef::steal(Py_BuildValue("{s:O,s:K,s:K,s:k,s:k}", "child", child.get(), "placement_id",
                                                 static_cast<unsigned long long>(p), "reference_index",
                                                 static_cast<unsigned long long>(offset + j), "columns",
                                                 static_cast<unsigned long>(placement.columns), "rows",
                                                 static_cast<unsigned long>(placement.rows)));
        if (!entry || PyList_Append(references.get(), entry.get()) < 0) return nullptr;
    }
    const bool more = k < n && !placeholder_only;
    if (more) {
        const std::string text = "... +" + std::to_string(n - k) + " more references (not shown)";
        PyRef child = PyRef::steal(Py_BuildValue("{s:s,s:O,s:i,s:i,s:O,s:K,s:O,s:[]}", "name", text.c_str(),
                                                 "shared", Py_False, "geometry_count", 0,
                                                 "effective_geometry_count", 0, "placeholder", Py_True, "offset",
                                                 static_cast<unsigned long long>(offset + k), "truncated", Py_True,
                                                 "references"));
        if (!child) return nullptr;
        if (state.by_reference) {
            PyRef empty = PyRef::steal(PyList_New(0));
            if (!empty || PyDict_SetItemString(child.get(), "bboxes", empty.get()) < 0) return nullptr;
        }
        PyRef entry = PyRef::steal(Py_BuildValue("{s:O}", "child", child.get()));
        if (!entry || PyList_Append(references.get(), entry.get()) < 0) return nullptr;
    }
    if (!set("references", references.release()) || !set("truncated", PyBool_FromLong(more))) return nullptr;
    return node.release();
}

constexpr const char* tree_fallback = "Unable to build viewport tree.";
constexpr const char* bboxes_fallback = "Unable to build cell bounding boxes.";

PyObject* tree(PyObject* self, PyObject* args, PyObject* kwargs) {
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    static const char* keywords[] = {"by_reference", "path", "max_nodes", "offset", "max_depth", nullptr};
    int by_reference = 0;
    PyObject *path = Py_None, *max_depth_object = Py_None;
    Py_ssize_t max_nodes = 20000, offset = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pOnnO:tree", const_cast<char**>(keywords), &by_reference, &path,
                                     &max_nodes, &offset, &max_depth_object))
        return nullptr;
    if (max_nodes < 1) {
        PyErr_SetString(PyExc_ValueError, "'max_nodes' must be greater than zero.");
        return nullptr;
    }
    if (offset < 0) {
        PyErr_SetString(PyExc_ValueError, "'offset' must not be negative.");
        return nullptr;
    }
    uint64_t max_depth = 0;
    if (max_depth_object != Py_None) {
        const size_t value = PyLong_AsSize_t(max_depth_object);
        if (value == static_cast<size_t>(-1) && PyErr_Occurred()) return nullptr;
        if (value > 12) {
            PyErr_SetString(PyExc_ValueError, "'max_depth' exceeds the tree depth limit.");
            return nullptr;
        }
        max_depth = value;
    }
    uint64_t cell = scene->top_cell;
    Transforms transforms{AffineTransform{}};
    bool truncated = false;
    if (path != Py_None) {
        PyRef sequence = fast_sequence(path, "'path' must be a sequence of placement IDs.");
        if (!sequence) return nullptr;
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(sequence.get()); ++k) {
            const unsigned long long id = PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(sequence.get(), k));
            if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
            const ViewportRange range = scene->cells[cell].placement_range;
            if (id < range.first || id - range.first >= range.second) {
                PyErr_SetString(PyExc_ValueError, "Tree path does not belong to the current cell.");
                return nullptr;
            }
            const ViewportPlacement placement = scene->placement_record(id);
            bool flag = false;
            transforms = compose_placement_transforms(*scene, placement, transforms, &flag);
            truncated = flag || (truncated && placement.instance_count() != 0);
            if (!scene_ok(*scene)) return nullptr;
            cell = placement.child;
        }
    }
    if (static_cast<uint64_t>(offset) > scene->cells[cell].placement_range.second) {
        PyErr_SetString(PyExc_ValueError, "'offset' exceeds the cell's placement count.");
        return nullptr;
    }
    TreeState state{*scene, by_reference != 0, {}, 1, 0, max_depth != 0, max_depth};
    PyObject* result = nullptr;
    if (!guarded([&] {
            result = tree_node(state, cell, transforms, 0, std::min<uint64_t>(max_nodes, 20000),
                               static_cast<uint64_t>(offset), truncated);
        }, tree_fallback))
        return nullptr;
    if (result && !scene_ok(*scene)) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

PyObject* cell_bboxes(PyObject* self, PyObject* args) {
    const ViewportScene* scene = checked_scene(self);
    if (!scene) return nullptr;
    unsigned long long cell_id = 0;
    if (!PyArg_ParseTuple(args, "K:cell_bboxes", &cell_id)) return nullptr;
    if (cell_id >= scene->cell_count()) {
        PyErr_SetString(PyExc_ValueError, "'cell_id' is out of range.");
        return nullptr;
    }
    Transforms output;
    if (!guarded([&] {
            const uint64_t count = scene->cell_count();
            std::vector<std::vector<uint64_t>> parents(count);
            for (uint64_t c = 0; c < count; ++c) {
                const ViewportRange range = scene->cells[c].placement_range;
                for (uint64_t k = 0; k < range.second; ++k) {
                    const uint64_t child = scene->placement_record(range.first + k).child;
                    if (child < count) parents[child].push_back(c);
                }
            }
            std::vector<uint8_t> relevant(count, 0);
            std::vector<uint64_t> stack{cell_id};
            relevant[cell_id] = 1;
            while (!stack.empty()) {
                const uint64_t c = stack.back();
                stack.pop_back();
                for (uint64_t parent : parents[c])
                    if (!relevant[parent]) {
                        relevant[parent] = 1;
                        stack.push_back(parent);
                    }
            }
            // Depth first in placement order, with an explicit stack; a cell
            // already on the path (a cycle) is not entered again.
            struct Frame {
                uint64_t cell;
                Transforms transforms;
                uint64_t next;
            };
            std::vector<uint8_t> on_path(count, 0);
            std::vector<Frame> frames;
            output.reserve(transform_limit);
            auto enter = [&](uint64_t c, Transforms transforms) {
                if (output.size() >= transform_limit || !relevant[c]) return;
                if (c == cell_id) {
                    const size_t take = std::min(transform_limit - output.size(), transforms.size());
                    output.insert(output.end(), transforms.begin(), transforms.begin() + take);
                    return;
                }
                if (on_path[c]) return;
                on_path[c] = 1;
                frames.push_back({c, std::move(transforms), 0});
            };
            enter(scene->top_cell, Transforms{AffineTransform{}});
            while (!frames.empty()) {
                Frame& frame = frames.back();
                const ViewportRange range = scene->cells[frame.cell].placement_range;
                if (frame.next >= range.second || output.size() >= transform_limit) {
                    on_path[frame.cell] = 0;
                    frames.pop_back();
                    continue;
                }
                const ViewportPlacement placement = scene->placement_record(range.first + frame.next++);
                if (placement.child < count && relevant[placement.child])
                    enter(placement.child, compose_placement_transforms(*scene, placement, frame.transforms, nullptr));
            }
        }, bboxes_fallback))
        return nullptr;
    if (!scene_ok(*scene)) return nullptr;
    return cell_occurrence_bboxes(scene->cells[cell_id], output, output.size());
}

}  // namespace

// Nothing thrown leaves a method: the whole body runs guarded.
PyObject* viewport_scene_tree(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded_result([&] { return tree(self, args, kwargs); }, tree_fallback);
}

PyObject* viewport_scene_cell_bboxes(PyObject* self, PyObject* args) {
    return guarded_result([&] { return cell_bboxes(self, args); }, bboxes_fallback);
}

}  // namespace zelk::python
