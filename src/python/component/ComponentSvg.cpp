// The SVG pictures of components and references for notebooks.
#include "component/Component.hpp"
#include "component/ComponentObject.hpp"
#include "component/ReferenceObject.hpp"
#include "component/SvgPicture.hpp"
#include "object/Config.hpp"
#include "object/CoreCall.hpp"

namespace zelk::python {

using zelk::Component;

namespace {

// Both options may be absent, as when a notebook calls the hook without arguments; the variables
// then keep their zero defaults. The "p" format accepts any object and stores its truth value as 0
// or 1.
PyObject* component_repr_svg(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"partial", "light_page", nullptr};
    int partial = 0;
    int light_page = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pp:_repr_svg_", const_cast<char**>(keywords), &partial,
                                     &light_page))
        return nullptr;
    const auto component = core_of<Component>(self);
    if (!component) return nullptr;
    const Settings settings = current_settings();
    std::string svg;
    // The drawing is written to a string outside the lambda, and the Python str is made only after
    // run_core has succeeded.
    if (!run_core([&](ErrorHandler& error) {
            SvgPicture picture;
            // The callback works out the nets of whichever component it is handed, not just the
            // outermost one. It captures the settings by reference, which holds because the
            // picture is destroyed at the end of the lambda, before the settings.
            picture.nets = [&](const Component& drawn) { return svg_physical_nets(drawn, settings); };
            svg = component->to_svg(picture, partial != 0, false, true, true, zelk::config.svg_reference_depth,
                                    light_page != 0, settings, error);
        }))
        return nullptr;
    return utf8_to_python(svg);
}

// METH_NOARGS still passes a second parameter, always null, hence the unnamed argument. There are
// no options to parse, so the flag given to write_svg is fixed.
PyObject* reference_repr_svg(PyObject* self, PyObject*) {
    const auto reference = core_of<Reference>(self);
    if (!reference) return nullptr;
    const Settings settings = current_settings();
    std::string svg;
    if (!run_core([&](ErrorHandler& error) {
            SvgPicture picture;
            picture.nets = [&](const Component& drawn) { return svg_physical_nets(drawn, settings); };
            // The depth limit is read from the configuration at each call, so a change applies to
            // the next picture drawn.
            svg = reference->write_svg(picture, false, zelk::config.svg_reference_depth, settings, error);
        }))
        return nullptr;
    return utf8_to_python(svg);
}

}  // namespace

// The function takes three parameters, so it needs both METH_KEYWORDS and method_cast; flags that
// disagree with the signature would make Python call it with the wrong arguments.
std::vector<PyMethodDef> component_svg_methods() {
    return {
        {"_repr_svg_", method_cast(component_repr_svg), METH_VARARGS | METH_KEYWORDS,
         "_repr_svg_(self, partial=False, light_page=False)\n--\n\n"
         "SVG picture of this component, references drawn down to\n"
         "zelk::config.svg_reference_depth levels.\n\n"
         "Args:\n"
         "    partial (bool): Leave the placed components' drawings out and\n"
         "      name them by their stored identifiers.\n"
         "    light_page (bool): Darken pale outlines, hatches and labels.\n\n"
         "Returns:\n"
         "    str"},
    };
}

std::vector<PyMethodDef> reference_svg_methods() {
    return {
        {"_repr_svg_", reference_repr_svg, METH_NOARGS,
         "_repr_svg_(self)\n--\n\n"
         "SVG picture of this reference, drawn down to zelk::config.svg_reference_depth\n"
         "levels.\n\n"
         "Returns:\n"
         "    str"},
    };
}

}  // namespace zelk::python
