// Minimal bodies of the sampling members and the text forms of sections and
// profiles so that the path model links; the sampling and text work replaces
// this file.
#include <string>

#include "path/ArcSection.hpp"
#include "path/BezierSection.hpp"
#include "path/EulerSection.hpp"
#include "path/ParametricSection.hpp"
#include "path/PathInterpolator.hpp"
#include "path/SegmentSection.hpp"

namespace zelk {

void PathSection::discretise(Contour&, bool, bool, PathSamples&, ErrorHandler&, double, double, double, double) {}

void PathSection::guarantee_start_gradient(Contour&, const Vec2&, PathSamples&, ErrorHandler&, double, double) {}

void PathSection::guarantee_end_gradient(Contour&, PathSamples&, ErrorHandler&, double, double) {}

void SegmentPathSection::discretise(Contour&, bool, bool, PathSamples&, ErrorHandler&, double, double, double,
                                    double) {}

void SegmentPathSection::discretise_piece(Contour&, size_t, bool, bool, PathSamples&, double, double, double,
                                          double, ErrorHandler&) {}

void SegmentPathSection::join_segments(size_t, double&, double&, ErrorHandler&, double, double) {}

std::string SegmentPathSection::repr() const { return "SegmentPathSection"; }
std::string BezierPathSection::repr() const { return "BezierPathSection"; }
std::string ArcPathSection::repr() const { return "ArcPathSection"; }
std::string EulerPathSection::repr() const { return "EulerPathSection"; }
std::string ParametricPathSection::repr() const { return "ParametricPathSection"; }

std::string ConstantPathInterpolator::repr() const { return "ConstantPathInterpolator"; }
std::string LinearPathInterpolator::repr() const { return "LinearPathInterpolator"; }
std::string SmoothPathInterpolator::repr() const { return "SmoothPathInterpolator"; }
std::string ParametricPathInterpolator::repr() const { return "ParametricPathInterpolator"; }
std::string SlicePathInterpolator::repr() const { return "SlicePathInterpolator"; }

}  // namespace zelk
