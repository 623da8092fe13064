#pragma once
// transform, translate, rotate, scale and mirror, written once for every type
// that can be moved: the arguments are parsed and converted here, and an
// adapter applies them to the type's core object. An adapter provides
//
//   static constexpr const char* noun;               // "structure", "label": the docstrings
//   static constexpr bool axis_origin_required;      // explicit None for axis_origin raises
//   static Target target(PyObject* self);            // empty with a Python error
//   static bool transform(Target&, const Point& translation, double rotation, double scaling, bool x_reflection);
//   static bool translate(Target&, const Point& translation);
//   static bool rotate(Target&, double rotation, const Point& center);
//   static bool scale(Target&, double scaling, const Point& center);
//   static bool mirror(Target&, const Point& axis_end, const Point& axis_origin);
//
// where every operation returns false with a Python error. Arguments are
// converted before the target is looked at; each method returns `self`.
#include <array>
#include <string>
#include <vector>

#include "geometry/GeometryConverters.hpp"
#include "object/StructureBinding.hpp"

namespace zelk::python {

// Angles and factors reach trigonometry and integer rounding in the core.
bool finite_argument(double value, const char* name);

// The five docstrings for objects called `noun`, in table order.
std::array<std::string, 5> transform_docs(const char* noun);

template <typename Adapter>
PyObject* transform_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"translation", "rotation", "scaling", "x_reflection", nullptr};
    PyObject* translation_arg = nullptr;
    double rotation = 0.0, scaling = 1.0;
    int x_reflection = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Oddp:transform", const_cast<char**>(keywords),
                                     &translation_arg, &rotation, &scaling, &x_reflection))
        return nullptr;
    Point translation{0, 0};
    if (!point_from_python(translation_arg, "translation", false, translation) ||
        !finite_argument(rotation, "rotation") || !finite_argument(scaling, "scaling"))
        return nullptr;
    auto target = Adapter::target(self);
    if (!target || !Adapter::transform(target, translation, rotation, scaling, x_reflection != 0)) return nullptr;
    return Py_NewRef(self);
}

template <typename Adapter>
PyObject* translate_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"translation", nullptr};
    PyObject* translation_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:translate", const_cast<char**>(keywords), &translation_arg))
        return nullptr;
    Point translation{0, 0};
    if (!point_from_python(translation_arg, "translation", true, translation)) return nullptr;
    auto target = Adapter::target(self);
    if (!target || !Adapter::translate(target, translation)) return nullptr;
    return Py_NewRef(self);
}

template <typename Adapter>
PyObject* rotate_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"rotation", "center", nullptr};
    double rotation = 0.0;
    PyObject* center_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|O:rotate", const_cast<char**>(keywords), &rotation,
                                     &center_arg))
        return nullptr;
    Point center{0, 0};
    if (!point_from_python(center_arg, "center", false, center) || !finite_argument(rotation, "rotation"))
        return nullptr;
    auto target = Adapter::target(self);
    if (!target || !Adapter::rotate(target, rotation, center)) return nullptr;
    return Py_NewRef(self);
}

template <typename Adapter>
PyObject* scale_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"scaling", "center", nullptr};
    double scaling = 1.0;
    PyObject* center_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "d|O:scale", const_cast<char**>(keywords), &scaling,
                                     &center_arg))
        return nullptr;
    Point center{0, 0};
    if (!point_from_python(center_arg, "center", false, center) || !finite_argument(scaling, "scaling"))
        return nullptr;
    auto target = Adapter::target(self);
    if (!target || !Adapter::scale(target, scaling, center)) return nullptr;
    return Py_NewRef(self);
}

template <typename Adapter>
PyObject* mirror_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"axis_endpoint", "axis_origin", nullptr};
    PyObject* endpoint_arg = nullptr;
    PyObject* origin_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:mirror", const_cast<char**>(keywords), &endpoint_arg,
                                     &origin_arg))
        return nullptr;
    // The default axis is horizontal through the origin point: one database
    // unit along +x fixes its direction.
    Point endpoint{1, 0};
    Point origin{0, 0};
    if (endpoint_arg && !point_from_python(endpoint_arg, "axis_endpoint", true, endpoint)) return nullptr;
    if ((origin_arg || !Adapter::axis_origin_required) &&
        !point_from_python(origin_arg, "axis_origin", Adapter::axis_origin_required, origin))
        return nullptr;
    auto target = Adapter::target(self);
    if (!target || !Adapter::mirror(target, endpoint, origin)) return nullptr;
    return Py_NewRef(self);
}

// The method table entries, in the order transform, translate, rotate,
// scale, mirror.
template <typename Adapter>
std::vector<PyMethodDef> transform_methods() {
    static const std::array<std::string, 5> docs = transform_docs(Adapter::noun);
    constexpr int flags = METH_VARARGS | METH_KEYWORDS;
    return {
        {"transform", method_cast(transform_method<Adapter>), flags, docs[0].c_str()},
        {"translate", method_cast(translate_method<Adapter>), flags, docs[1].c_str()},
        {"rotate", method_cast(rotate_method<Adapter>), flags, docs[2].c_str()},
        {"scale", method_cast(scale_method<Adapter>), flags, docs[3].c_str()},
        {"mirror", method_cast(mirror_method<Adapter>), flags, docs[4].c_str()},
    };
}

}  // namespace zelk::python
