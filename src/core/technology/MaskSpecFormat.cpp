// Text forms of zelk::MaskSpec: the constructor-like repr and the expression
// of the mask language.
#include <locale>

#include "object/TextStream.hpp"
#include "technology/MaskSpec.hpp"
#include "object/Units.hpp"

namespace zelk {

namespace {

// Builds the text of one mask in a private stream by walking the tree recursively. One path prints
// the node's fields as they are held, the other prints an expression and adds parentheses only
// where the grouping would otherwise be lost. Both share the helpers for layers, lengths and
// offsets. A printer serves one text, since its output only accumulates.
class Printer {
public:
    // The classic locale keeps the text independent of the global one, which could add digit
    // grouping or a decimal comma.
    explicit Printer(const LayerNames& names) : names_(names) { out_.imbue(std::locale::classic()); }

    std::string text() const { return out_.str(); }

    // Empty lists are printed too: the default mask gives MaskSpec(operand1=[], operand2=[],
    // operation='+').
    void repr(const MaskSpec& m) {
        out_ << "MaskSpec(";
        if (m.is_layer()) {
            layer(m.layer);
        } else {
            int number = 1;
            for (const auto* list : {&m.operand1, &m.operand2}) {
                out_ << "operand" << number++ << "=[";
                for (size_t i = 0; i < list->size(); ++i) {
                    if (i > 0) out_ << ", ";
                    repr((*list)[i]);
                }
                out_ << "], ";
            }
            out_ << "operation='" << mask_operation_symbol(m.operation) << '\'';
        }
        if (m.dilation != 0) {
            out_ << ", dilation=";
            length(m.dilation);
        }
        if (m.translation != Point{0, 0}) {
            out_ << ", translation=";
            offset(m.translation);
        }
        out_ << ')';
    }

    void expression(const MaskSpec& m, bool parenthesize) {
        if (m.is_layer()) {
            layer(m.layer);
            suffixes(m);
            return;
        }
        if (m.is_bounds()) {
            out_ << "()";
            // A dilation on a bounds node is left out, in line with equality, which compares such
            // nodes by translation alone.
            translation_suffix(m);
            return;
        }
        // Offsets are dropped as well, since growing or shifting an empty mask leaves it empty.
        if (m.is_void()) {
            // Empty whatever its operands: written as the bounds minus
            // themselves, which the language reads back as empty too.
            out_ << (parenthesize ? "(() - ())" : "() - ()");
            return;
        }
        const bool both = !m.operand1.empty() && !m.operand2.empty();
        if (!both) {
            // With void nodes gone, one empty side means the result is just the union of the
            // other, so no operator is printed.
            const std::vector<MaskSpec>& list = m.operand1.empty() ? m.operand2 : m.operand1;
            // An offset applies to the whole node. Without parentheses the suffix would attach to
            // the last term, or run into the suffix of a single operand.
            const bool enclose = (list.size() > 1 && parenthesize) || m.has_offset();
            if (enclose) out_ << '(';
            sum(list);
            if (enclose) out_ << ')';
        } else {
            // For layers named a, b and c, the intersection of {a, b} with {c} prints as (a + b) *
            // c, and gains outer parentheses when it is an operand or has an offset.
            const bool enclose = parenthesize || m.has_offset();
            if (enclose) out_ << '(';
            side(m.operand1);
            out_ << ' ' << mask_operation_symbol(m.operation) << ' ';
            side(m.operand2);
            if (enclose) out_ << ')';
        }
        suffixes(m);
    }

private:
    void layer(const Layer& l) {
        if (auto found = names_.find(l); found != names_.end())
            out_ << found->second;
        else
            out_ << l;
    }

    void length(int64_t value) { out_ << to_user_units(value); }

    void offset(const Point& p) {
        out_ << '(' << to_user_units(p[0]) << ", " << to_user_units(p[1]) << ')';
    }

    void sum(const std::vector<MaskSpec>& list) {
        for (size_t i = 0; i < list.size(); ++i) {
            if (i > 0) out_ << " + ";
            expression(list[i], true);
        }
    }

    // A single element encloses itself if it is compound; a longer list needs parentheses here so
    // that its sum stays one operand.
    void side(const std::vector<MaskSpec>& list) {
        if (list.size() == 1) {
            expression(list.front(), true);
            return;
        }
        out_ << '(';
        sum(list);
        out_ << ')';
    }

    // Dilation comes before translation, the order in which the node applies them. A negative
    // length is parenthesized to keep its sign apart from the operator.
    void suffixes(const MaskSpec& m) {
        if (m.dilation > 0) {
            out_ << "**";
            length(m.dilation);
        } else if (m.dilation < 0) {
            out_ << "**(";
            length(m.dilation);
            out_ << ')';
        }
        translation_suffix(m);
    }

    void translation_suffix(const MaskSpec& m) {
        if (m.translation == Point{0, 0}) return;
        out_ << '@';
        offset(m.translation);
    }

    // Held by reference, so the names must outlive the printer.
    const LayerNames& names_;
    TextStream out_;
};

}  // namespace

std::string MaskSpec::format(const LayerNames& names, bool repr, bool parenthesize) const {
    Printer printer(names);
    if (repr)
        printer.repr(*this);
    else
        printer.expression(*this, parenthesize);
    return printer.text();
}

// The temporary name table lives until the full expression ends, which covers the whole format()
// call. Being empty, it makes each layer print in its numeric form.
std::string MaskSpec::str(bool repr) const { return format(LayerNames{}, repr, false); }

}  // namespace zelk
