// The module function basic_technology: the ready-made example technology,
// parametric in every dimension, layer and medium.
#include "technology/BasicTechnologyFunction.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <utility>

#include "geometry/LayerConverters.hpp"
#include "object/Converters.hpp"
#include "object/CoreCall.hpp"
#include "object/OrthovexClasses.hpp"
#include "object/PyParametricData.hpp"
#include "object/PyRandomVariable.hpp"
#include "object/RandomVariableObject.hpp"
#include "object/Registry.hpp"
#include "object/StructureBinding.hpp"
#include "object/Units.hpp"
#include "technology/BasicTechnology.hpp"
#include "technology/ExtrusionSpec.hpp"
#include "technology/OrthovexBaseModel.hpp"
#include "technology/TechnologyObject.hpp"

namespace zelk::python {

namespace {

// Lengths beyond this many database units could overflow the heights and
// widths the builder adds up from several of them.
constexpr double basic_technology_max_length = 72057594037927936.0;  // 2^56

constexpr int basic_technology_media_count = 6;
constexpr int basic_technology_layer_count = 5;
// Covers entries 0 to 13 of the numbers, arg_core_thickness to arg_min_metal_spacing. The dilation
// and the angle come right after and stay outside because they may be negative.
constexpr int basic_technology_length_count = 14;  // checked for sign, in keyword order
constexpr int basic_technology_variable_count = 6;

// Keyword order throughout: the media, then the numbers and layers as the
// parse format reads them.
constexpr const char* basic_technology_media_names[basic_technology_media_count] = {
    "core_medium", "clad_medium", "trench_medium", "metal_medium", "top_medium", "substrate_medium"};
// The position in this list is the link between a layer's name, its default below, its slot in the
// parsed arguments and the field it fills in the builder's parameters. A change of order has to be
// made in all four.
constexpr const char* basic_technology_layer_names[basic_technology_layer_count] = {
    "core_layer", "slab_layer", "clad_layer", "trench_layer", "metal_layer"};
constexpr Layer basic_technology_default_layers[basic_technology_layer_count] = {
    {2, 0}, {3, 0}, {1, 0}, {4, 0}, {5, 0}};

// The numbers: the seven thicknesses, the seven widths, the dilation, the
// angle, then the six standard deviations.
enum BasicTechnologyNumber {
    // The values index the name, default and argument arrays, so the order here must match theirs.
    // This row is 0 to 6 and the widths below are 7 to 13; the split matters because the layers
    // stand between the two groups in the keyword order.
    arg_core_thickness, arg_slab_thickness, arg_metal_thickness, arg_metal_separation, arg_clad_thickness, arg_box_thickness, arg_port_z_gap,
    arg_strip_width, arg_rib_width, arg_clad_width, arg_cpw_width, arg_cpw_gap, arg_min_metal_width, arg_min_metal_spacing,
    arg_mask_dilation, arg_sidewall_angle,
    // Marks the start of a block of six deviations: 16 for this entry, and 16 + 6 = 22 for the
    // total that follows.
    arg_first_stdev,
    arg_number_count = arg_first_stdev + basic_technology_variable_count
};
// Used both in error messages and as keys of the stored keyword arguments, so each must be spelled
// exactly like the keyword the parser accepts.
constexpr const char* basic_technology_number_names[arg_number_count] = {
    "core_thickness", "slab_thickness", "metal_thickness", "metal_separation", "clad_thickness", "box_thickness",
    "port_z_gap", "strip_width", "rib_width", "clad_width", "cpw_width", "cpw_gap", "min_metal_width",
    "min_metal_spacing", "mask_dilation", "sidewall_angle", "core_thickness_stdev", "slab_thickness_stdev",
    "clad_thickness_stdev", "box_thickness_stdev", "mask_dilation_stdev", "sidewall_angle_stdev"};
// The signature in the doc string repeats these values as plain text, so a changed default must be
// changed there too.
constexpr double basic_technology_number_defaults[arg_number_count] = {
    0.22, 0.07, 0.5, 1.5, 1.5, 2.0, 1.0, 0.5, 0.4, 1.0, 3.6, 1.0, 2.0, 1.0, 0, 0,
    0.002, 0.005, 0.05, 0.05, 0.005, 2};
// Lengths that may be zero; the others must be positive.
constexpr bool basic_technology_may_be_zero[basic_technology_length_count] = {
    false, false, true, true, false, false, false, false, false, false, false, false, true, true};
// The parameters that have random variables, in the order of the list.
constexpr BasicTechnologyNumber basic_technology_varied[basic_technology_variable_count] = {
    arg_core_thickness, arg_slab_thickness, arg_clad_thickness, arg_box_thickness, arg_mask_dilation, arg_sidewall_angle};

// Raw results of parsing. The object pointers are borrowed from the call's arguments and are valid
// only while those live; null means the keyword was not given. The two flags are int because the
// "p" format writes an int.
struct BasicTechnologyArguments {
    PyObject* media[basic_technology_media_count] = {};
    PyObject* layers[basic_technology_layer_count] = {};
    double numbers[arg_number_count] = {};
    int core_fill = 0;
    int use_parametric_cache = 0;
};

bool basic_technology_parse(PyObject* args, PyObject* kwargs, BasicTechnologyArguments& a) {
    // This list, the format string and the address list below must agree position by position: six
    // media, seven numbers, five layers, nine numbers, the fill flag, six deviations and the cache
    // flag, 35 in all. The parser cannot detect two swapped entries of the same kind.
    static const char* keywords[] = {
        "core_medium", "clad_medium", "trench_medium", "metal_medium", "top_medium", "substrate_medium",
        "core_thickness", "slab_thickness", "metal_thickness", "metal_separation", "clad_thickness",
        "box_thickness", "port_z_gap", "core_layer", "slab_layer", "clad_layer", "trench_layer", "metal_layer",
        "strip_width", "rib_width", "clad_width", "cpw_width", "cpw_gap", "min_metal_width", "min_metal_spacing",
        "mask_dilation", "sidewall_angle", "core_fill", "core_thickness_stdev", "slab_thickness_stdev",
        "clad_thickness_stdev", "box_thickness_stdev", "mask_dilation_stdev", "sidewall_angle_stdev",
        "use_parametric_cache", nullptr};
    // The parser leaves the target of an omitted keyword untouched, so the defaults have to be in
    // place before it runs.
    std::copy(std::begin(basic_technology_number_defaults), std::end(basic_technology_number_defaults),
              a.numbers);
    double* n = a.numbers;
    PyObject** m = a.media;
    PyObject** l = a.layers;
    // "|" makes the keywords optional and "$" makes them keyword-only, so any positional argument
    // raises TypeError. The numbers are written out of one array in two runs, n[0] to n[6] before
    // the layers and n[7] to n[15] after them.
    return PyArg_ParseTupleAndKeywords(
        args, kwargs, "|$OOOOOOdddddddOOOOOdddddddddpddddddp:basic_technology", const_cast<char**>(keywords),
        &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &l[0], &l[1],
        &l[2], &l[3], &l[4], &n[7], &n[8], &n[9], &n[10], &n[11], &n[12], &n[13], &n[14], &n[15], &a.core_fill,
        &n[16], &n[17], &n[18], &n[19], &n[20], &n[21], &a.use_parametric_cache);
}

bool basic_technology_in_range(double value, const char* name) {
    // The absolute value is taken because the dilation may be negative. At 1e5 units per user unit
    // the limit is about 7.2e11 user units. Since 2^63 / 2^56 = 128, sums of up to 127 such
    // lengths still fit a signed 64-bit integer.
    if (std::isfinite(value) && std::fabs(value * user_to_database) <= basic_technology_max_length) return true;
    PyErr_Format(PyExc_ValueError, "Argument '%s' must be finite and within the coordinate range.", name);
    return false;
}

// Runs before layers and media are resolved and before any number becomes an integer. The
// conversion to database units relies on it: the cast to int64_t is defined only for values in
// range, and adding 0.5 rounds correctly only for values that are not negative.
bool basic_technology_check(const BasicTechnologyArguments& a) {
    for (int i = 0; i < basic_technology_length_count; ++i) {
        const double value = a.numbers[i];
        const char* name = basic_technology_number_names[i];
        // Written so that NaN fails both.
        if (basic_technology_may_be_zero[i] ? !(value >= 0) : !(value > 0)) {
            PyErr_Format(PyExc_ValueError, basic_technology_may_be_zero[i] ? "'%s' may not be negative."
                                                                           : "'%s' must be positive.",
                         name);
            return false;
        }
        // Positive infinity passes the sign test above and is stopped here.
        if (!basic_technology_in_range(value, name)) return false;
    }
    // Only the size is limited, as a negative dilation is valid.
    if (!basic_technology_in_range(a.numbers[arg_mask_dilation], "mask_dilation")) return false;
    // Extrusion specifications refuse other angles (also when read back).
    if (!ExtrusionSpec::valid_sidewall_angle(a.numbers[arg_sidewall_angle])) {
        PyErr_SetString(PyExc_ValueError,
                        "Argument 'sidewall_angle' must be a finite angle strictly between -90 and 90 degrees.");
        return false;
    }
    for (int i = arg_first_stdev; i < arg_number_count; ++i) {
        // Zero is allowed and makes the variable fixed. No length limit applies, because these
        // values are never converted to database units.
        if (!(std::isfinite(a.numbers[i]) && a.numbers[i] >= 0)) {
            PyErr_Format(PyExc_ValueError, "Argument '%s' must be a finite, non-negative number.",
                         basic_technology_number_names[i]);
            return false;
        }
    }
    return true;
}

// A medium of the package's library or a constant permittivity, wrapped.
std::shared_ptr<zelk::Medium> basic_technology_wrap(PyObject* model) {
    // Null means that the call which made the model failed, and its error is left pending. This
    // lets callers pass the result of a constructor straight in.
    if (!model) return nullptr;
    // The reference is taken over whether or not wrapping succeeds, so a caller with a borrowed
    // model must pass a new reference to it.
    PyRef owned = PyRef::steal(model);
    std::shared_ptr<zelk::Medium> medium;
    if (!guarded([&] { medium = make_orthovex_base_model(owned.get()); })) return nullptr;
    return medium;
}

// Pairs a library material for the optical side with either a given electrical model or, when
// `electrical` is null, a constant permittivity. `electrical` stays owned by the caller.
bool basic_technology_library_media(const char* material, const char* variant, PyObject* electrical,
                                    double permittivity, zelk::Media& out) {
    zelk::Media media;
    media.optical = basic_technology_wrap(orthovex_material(material, variant));
    if (!media.optical) return false;
    media.electrical = basic_technology_wrap(electrical ? Py_NewRef(electrical)
                                                        : orthovex_medium_from_permittivity(permittivity));
    if (!media.electrical) return false;
    // Assigned once both halves exist, so a failure never leaves `out` with one of them.
    out = std::move(media);
    return true;
}

// The media of the keyword at `index` when it is None.
bool basic_technology_default_media(int index, zelk::Media& out) {
    const OrthovexClasses& classes = orthovex_classes();
    // The index follows the order of the media names. Cases 2 and 4 have no label of their own and
    // fall to the default branch.
    switch (index) {
        case 0:  // core
        case 5:  // substrate
            return basic_technology_library_media("cSi", "Li1993_293K", nullptr, 12.3, out);
        case 1: return basic_technology_library_media("SiO2", "Palik_LowLoss", nullptr, 4.2, out);
        // The 0 is a placeholder: with an electrical model given, the permittivity is not used.
        case 3: return basic_technology_library_media("Cu", "JohnsonChristy1972", classes.pec.get(), 0, out);
        default: {
            // Trench and top: the package's default medium for both.
            auto medium = basic_technology_wrap(Py_NewRef(classes.default_medium.get()));
            if (!medium) return false;
            // One medium object serves as both the optical and the electrical half.
            out = {medium, medium};
            return true;
        }
    }
}

// The keyword arguments as the call gave them, media and layers resolved, in
// keyword order (without use_parametric_cache).
PyObject* basic_technology_kwargs(const BasicTechnologyArguments& a, const zelk::Media (&media)[6],
                                  const Layer (&layers)[5]) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    // Adds one number under its keyword name and reports failure as false, so each loop below can
    // stop at the first error.
    auto number = [&](int i) {
        return set_owned_item(d, basic_technology_number_names[i], PyFloat_FromDouble(a.numbers[i]));
    };
    for (int i = 0; i < basic_technology_media_count; ++i)
        if (!set_owned_item(d, basic_technology_media_names[i], media_to_object(media[i]))) return nullptr;
    // The enumerators bound the loop, so a number added between these two is stored without a
    // change here. The sequence of loops follows the keyword order, which the dict keeps as
    // insertion order.
    for (int i = arg_core_thickness; i <= arg_port_z_gap; ++i)
        if (!number(i)) return nullptr;
    for (int i = 0; i < basic_technology_layer_count; ++i)
        if (!set_owned_item(d, basic_technology_layer_names[i], layer_to_tuple(layers[i]))) return nullptr;
    for (int i = arg_strip_width; i <= arg_sidewall_angle; ++i)
        if (!number(i)) return nullptr;
    if (!set_owned_item(d, "core_fill", PyBool_FromLong(a.core_fill))) return nullptr;
    for (int i = arg_first_stdev; i < arg_number_count; ++i)
        if (!number(i)) return nullptr;
    // Gives the reference to the caller; on the earlier returns the dict is freed together with
    // what it holds.
    return dict.release();
}

// One normal variable per varied parameter (fixed where its deviation is 0).
PyObject* basic_technology_random_variables(const BasicTechnologyArguments& a) {
    // The slots start as null, and a list may be freed in that state, so the early returns below
    // can drop it half filled.
    PyRef list = PyRef::steal(PyList_New(basic_technology_variable_count));
    if (!list) return nullptr;
    for (int i = 0; i < basic_technology_variable_count; ++i) {
        // The deviations are stored in the same order as this list, which is what ties the two
        // together. For i = 4 the parameter is arg_mask_dilation, entry 14, and its deviation is
        // entry 16 + 4 = 20, mask_dilation_stdev.
        const BasicTechnologyNumber parameter = basic_technology_varied[i];
        std::shared_ptr<PyRandomVariable> variable;
        if (!guarded([&] { variable = std::make_shared<PyRandomVariable>(); })) return nullptr;
        // The variable carries the keyword's name, which matches it to an entry of the stored
        // arguments.
        variable->name = PyRef::steal(PyUnicode_FromString(basic_technology_number_names[parameter]));
        if (!variable->name || variable->set_value(a.numbers[parameter], a.numbers[arg_first_stdev + i]) < 0)
            return nullptr;
        PyObject* object = get_random_variable_object(variable);
        if (!object) return nullptr;
        // The list takes over the reference to `object`, so it is not released here.
        PyList_SET_ITEM(list.get(), i, object);
    }
    return list.release();
}

// value × 1e5 + 0.5, cut toward zero (the value is checked and not negative).
int64_t basic_technology_length(double value) { return static_cast<int64_t>(value * user_to_database + 0.5); }

// Works in stages that each return null with a Python error pending: parse, check the numbers,
// resolve layers and media, record the arguments, build the core technology, wrap it and attach
// the parametric data. The record is made from resolved values, so a keyword left out is stored
// with the default used for it.
PyObject* basic_technology(PyObject*, PyObject* args, PyObject* kwargs) {
    BasicTechnologyArguments a;
    if (!basic_technology_parse(args, kwargs, a)) return nullptr;
    // The warning becomes an exception when Python's filters turn warnings into errors.
    // PyErr_WarnEx then returns -1 and the call has to stop.
    if (a.use_parametric_cache &&
        PyErr_WarnEx(PyExc_RuntimeWarning, "Basic technology never uses parametric cache.", 1) < 0)
        return nullptr;
    if (!basic_technology_check(a)) return nullptr;

    Layer layers[basic_technology_layer_count];
    for (int i = 0; i < basic_technology_layer_count; ++i) {
        // The default is written first and replaced only if the keyword was given. A layer passed
        // as None counts as given and goes to the converter, unlike a medium passed as None.
        layers[i] = basic_technology_default_layers[i];
        if (a.layers[i] &&
            !layer_from_object_with_technology(a.layers[i], nullptr, basic_technology_layer_names[i], true, layers[i]))
            return nullptr;
    }
    zelk::Media media[basic_technology_media_count];
    for (int i = 0; i < basic_technology_media_count; ++i) {
        PyObject* value = a.media[i];
        // An omitted medium and an explicit None take the same branch, so both get the default for
        // this position.
        if (!(value && value != Py_None ? media_from_object(value, basic_technology_media_names[i], false, media[i])
                                        : basic_technology_default_media(i, media[i])))
            return nullptr;
    }
    // Built while the resolved media and layers are at hand and kept until the technology exists.
    // A failure in between releases it.
    PyRef kwargs_dict = PyRef::steal(basic_technology_kwargs(a, media, layers));
    if (!kwargs_dict) return nullptr;

    BasicTechnologyParameters p;
    // The fixed indices here and for the layers below repeat the order of the name tables.
    p.core_medium = media[0];
    p.clad_medium = media[1];
    p.trench_medium = media[2];
    p.metal_medium = media[3];
    p.top_medium = media[4];
    p.substrate_medium = media[5];
    const double* n = a.numbers;
    // From here the lengths are integers in database units, so 0.22 becomes 22000. The range check
    // has already ensured that the results fit.
    p.core_thickness = basic_technology_length(n[arg_core_thickness]);
    p.slab_thickness = basic_technology_length(n[arg_slab_thickness]);
    p.metal_thickness = basic_technology_length(n[arg_metal_thickness]);
    p.metal_separation = basic_technology_length(n[arg_metal_separation]);
    p.clad_thickness = basic_technology_length(n[arg_clad_thickness]);
    p.box_thickness = basic_technology_length(n[arg_box_thickness]);
    p.port_z_gap = basic_technology_length(n[arg_port_z_gap]);
    p.core_layer = layers[0];
    p.slab_layer = layers[1];
    p.clad_layer = layers[2];
    p.trench_layer = layers[3];
    p.metal_layer = layers[4];
    p.strip_width = basic_technology_length(n[arg_strip_width]);
    p.rib_width = basic_technology_length(n[arg_rib_width]);
    p.clad_width = basic_technology_length(n[arg_clad_width]);
    p.cpw_width = basic_technology_length(n[arg_cpw_width]);
    p.cpw_gap = basic_technology_length(n[arg_cpw_gap]);
    p.min_metal_width = basic_technology_length(n[arg_min_metal_width]);
    p.min_metal_spacing = basic_technology_length(n[arg_min_metal_spacing]);
    // Negative dilations round symmetrically.
    p.mask_dilation = std::llround(n[arg_mask_dilation] * user_to_database);
    // An angle, so it is passed on in degrees without the scaling applied to the lengths.
    p.sidewall_angle = n[arg_sidewall_angle];
    p.core_fill = a.core_fill != 0;

    // A copy of the settings is taken before the builder starts, so the whole build uses one set
    // of values.
    const Settings settings = current_settings();
    std::shared_ptr<zelk::Technology> technology;
    // The builder reports through the error handler that run_core supplies, and a false result
    // here means that a Python error is already set.
    if (!run_core([&](ErrorHandler& error) { technology = make_basic_technology(p, settings, error); }))
        return nullptr;
    // Held by a PyRef so that the failures below release the new object. The local `technology`
    // pointer stays in use, because the parametric data is attached through it.
    PyRef result = PyRef::steal(technology_to_python(technology));
    if (!result) return nullptr;

    PyRef variables = PyRef::steal(basic_technology_random_variables(a));
    // The function is recorded by its dotted name, not as an object, so this text has to change if
    // the function is renamed or moved.
    PyRef function = PyRef::steal(PyUnicode_FromString("zelphane.basic_technology"));
    if (!variables || !function) return nullptr;
    if (!guarded([&] {
            // The three references move into the data object, which owns them from then on.
            // Creating it may throw, hence guarded; if the allocation fails, the local references
            // still own the objects and free them.
            technology->parametric_data =
                std::make_shared<PyParametricData>(std::move(function), std::move(kwargs_dict), std::move(variables));
        }))
        return nullptr;
    return result.release();
}

// CPython takes the part up to the "--" line as the function's text signature, so that marker and
// the blank line after it must keep their exact form. The leading "*" states what "$" enforces in
// the parser.
constexpr const char* basic_technology_doc =
    "basic_technology(*, core_medium=None, clad_medium=None, trench_medium=None, metal_medium=None, "
    "top_medium=None, substrate_medium=None, core_thickness=0.22, slab_thickness=0.07, metal_thickness=0.5, "
    "metal_separation=1.5, clad_thickness=1.5, box_thickness=2.0, port_z_gap=1.0, core_layer=(2, 0), "
    "slab_layer=(3, 0), clad_layer=(1, 0), trench_layer=(4, 0), metal_layer=(5, 0), strip_width=0.5, "
    "rib_width=0.4, clad_width=1.0, cpw_width=3.6, cpw_gap=1.0, min_metal_width=2.0, min_metal_spacing=1.0, "
    "mask_dilation=0, sidewall_angle=0, core_fill=False, core_thickness_stdev=0.002, "
    "slab_thickness_stdev=0.005, clad_thickness_stdev=0.05, box_thickness_stdev=0.05, "
    "mask_dilation_stdev=0.005, sidewall_angle_stdev=2, use_parametric_cache=False)\n--\n\n"
    "Example silicon-photonics technology: substrate, buried oxide, a core\n"
    "with a partially etched slab, top cladding, one metal layer and a deep\n"
    "trench, with the port specifications 'Strip', 'Rib' and 'CPW'.\n\n"
    "Args:\n"
    "    core_medium, clad_medium, trench_medium, metal_medium, top_medium,\n"
    "      substrate_medium: Media of the regions (a model of the simulation\n"
    "      package, or a dict with the keys 'optical' and 'electrical'); None\n"
    "      takes the package's default materials. The top medium is the\n"
    "      background.\n"
    "    core_thickness, slab_thickness, clad_thickness, box_thickness (float):\n"
    "      Positive thicknesses of the stack (µm); the cladding above and the\n"
    "      buried oxide below the core.\n"
    "    metal_thickness, metal_separation (float): Metal thickness and its\n"
    "      distance from the top of the core, not negative.\n"
    "    port_z_gap (float): Space added below and above the core in the\n"
    "      limits of the optical port specifications.\n"
    "    core_layer, slab_layer, clad_layer, trench_layer, metal_layer: Layers\n"
    "      of the regions, as (layer, datatype) or a name in the default\n"
    "      technology.\n"
    "    strip_width, rib_width, clad_width (float): Core widths of the strip\n"
    "      and rib waveguides and the cladding width on each side.\n"
    "    cpw_width, cpw_gap (float): Central conductor width and gap of the\n"
    "      coplanar waveguide.\n"
    "    min_metal_width, min_metal_spacing (float): Minimums of the metal\n"
    "      layer (0: none).\n"
    "    mask_dilation (float): Dilation of the core masks (any sign).\n"
    "    sidewall_angle (float): Etching angle of the core, in degrees.\n"
    "    core_fill (bool): Fill the bounds with core and etch the cladding and\n"
    "      slab regions out of it.\n"
    "    *_stdev (float): Standard deviations of the random variables of\n"
    "      core_thickness, slab_thickness, clad_thickness, box_thickness,\n"
    "      mask_dilation and sidewall_angle.\n"
    "    use_parametric_cache (bool): Accepted for Technology.update; this\n"
    "      technology never uses the cache.\n\n"
    "Returns:\n    Technology, parametric: update() rebuilds it with changed keywords.";

PyMethodDef basic_technology_methods[] = {
    {"basic_technology", method_cast(basic_technology), METH_VARARGS | METH_KEYWORDS, basic_technology_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Registration happens when this static object is constructed, as the module is loaded, so no
// other code has to name the function. The table it refers to is defined above it and has static
// lifetime.
RegisterFunctions basic_technology_registration(basic_technology_methods);

}  // namespace

PyObject* basic_technology_with_defaults() {
    // The parser requires a real tuple for the positional arguments, while null is accepted for
    // the keywords. Going through the ordinary entry point means the defaults come from the same
    // tables as in a call from Python.
    PyRef args = PyRef::steal(PyTuple_New(0));
    return args ? basic_technology(nullptr, args.get(), nullptr) : nullptr;
}

}  // namespace zelk::python
