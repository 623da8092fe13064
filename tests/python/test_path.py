import copy
import math
import warnings

import numpy
import pytest
from scipy import integrate

import zelphane.extension as zx
from zelphane.extension import Expression, Path, Polygon

try:
    import klayout.db as kdb
except ImportError:
    kdb = None

config = zx.config

@pytest.fixture
def default_kwargs():
    saved = config.default_kwargs
    yield
    config.default_kwargs = saved


def same(a, b):
    """Coordinate arrays equal to far below one database unit (computed
    positions need not land on the decimal values)."""
    return numpy.allclose(a, b, rtol=0, atol=1e-9)


def arc_length_from_gradient(path, u0, u1):
    """Length of the spine between two path parameters by integrating |dP/du|."""
    speed = lambda u: numpy.hypot(*path.at(u, "gradient"))
    return integrate.quad(speed, u0, u1, limit=200)[0]


# ---------------------------------------------------------------------------
# Construction and attributes


class TestConstruction:
    def test_new_path_state(self):
        path = Path((1, 2), 1)
        assert path.size == 0
        assert same(path.origin, [1, 2])
        assert path.caps == (0.0, 0.0)
        assert path.scale_profile is True
        position, width, offset, gradient = path.at(0)
        assert same(position, [1, 2]) and width == 1.0 and offset == 0.0
        assert same(gradient, [0, 0])

    def test_zero_width_accepted(self):
        assert Path((0, 0), 0).at(0, "width") == 0.0

    @pytest.mark.parametrize("width", [-1, -1e-9])
    def test_negative_width(self, width):
        with pytest.raises(ValueError, match=r"^Path width cannot be negative\.$"):
            Path((0, 0), width)

    @pytest.mark.parametrize("width", [math.nan, math.inf])
    def test_non_finite_width(self, width):
        with pytest.raises(ValueError):
            Path((0, 0), width)

    def test_origin_snaps_to_half_grid(self):
        assert same(Path((0.0004, -0.0003), 1).origin, [0.0005, -0.0005])

    def test_width_rounds_half_up(self):
        assert Path((0, 0), 0.000005).at(0, "width") == 1e-5

    def test_origin_none(self):
        with pytest.raises(TypeError, match=r"^'origin' cannot be 'None'\.$"):
            Path(None, 1)

    @pytest.mark.parametrize(
        "caps, expected",
        [
            ("round", ("round", "round")),
            (0.5, (0.5, 0.5)),
            ((0.5, "round"), (0.5, "round")),
            ([1, 2], (1.0, 2.0)),
            (numpy.array([0.25, 0.75]), (0.25, 0.75)),
        ],
    )
    def test_caps(self, caps, expected):
        assert Path(0j, 1, caps=caps).caps == expected

    @pytest.mark.parametrize(
        "caps, message",
        [
            ("square", r"^Argument 'caps' must be a float, 'round', or a sequence with 2 values\.$"),
            ((1, 2, 3), r"^Argument 'caps' must be a float, 'round', or a sequence with 2 values\.$"),
            ((0.5, "square"), r"^Argument 'caps\[1\]' must be a float or 'round'\.$"),
            ((None, 0), r"^Argument 'caps\[0\]' must be a float or 'round'\.$"),
        ],
    )
    def test_bad_caps(self, caps, message):
        with pytest.raises(ValueError, match=message):
            Path(0j, 1, caps=caps)

    def test_caps_setter(self):
        path = Path(0j, 1)
        path.caps = ("round", 1)
        assert path.caps == ("round", 1.0)
        with pytest.raises(ValueError, match=r"^'caps' must be a tuple with 2 values\.$"):
            path.caps = 0.5
        with pytest.raises(ValueError, match=r"^'caps\[1\]' must be a float or 'round'\.$"):
            path.caps = (0, "flat")
        # A string of two characters is a sequence of two items, unlike in the constructor.
        with pytest.raises(ValueError, match=r"^'caps\[0\]' must be a float or 'round'\.$"):
            path.caps = "ab"
        with pytest.raises(ValueError, match=r"^'caps' must be a tuple with 2 values\.$"):
            path.caps = "round"
        assert path.caps == ("round", 1.0)

    def test_scale_profile_setter(self):
        path = Path(0j, 1, scale_profile=False)
        assert path.scale_profile is False
        path.scale_profile = 1
        assert path.scale_profile is True

    def test_origin_setter_moves_every_section(self):
        path = Path((0, 0), 1).segment((10, 0)).arc(-90, 0, 5)
        before = [path.at(u, "position") for u in (0, 0.5, 1, 1.5, 2)]
        path.origin = (3, -4)
        after = [path.at(u, "position") for u in (0, 0.5, 1, 1.5, 2)]
        assert same(path.origin, [3, -4])
        for a, b in zip(before, after):
            assert numpy.allclose(b - a, [3, -4], atol=1e-3)

    def test_signature_and_doc(self):
        assert Path.__doc__.startswith("Planar path object.") or "Planar path object." in Path.__doc__
        assert str(Path.__text_signature__) == "(origin, width, offset=0, caps=(0, 0), scale_profile=True)"


# ---------------------------------------------------------------------------
# Width and offset specifications


class TestProfiles:
    @pytest.mark.parametrize(
        "spec, u, expected",
        [
            (3, 0.5, 2.0),  # linear from the current 1 to 3
            ((3, "constant"), 0.5, 3.0),
            ((3, "linear"), 0.25, 1.5),
            ((2, 4, "linear"), 0.5, 3.0),
            ((3, "smooth"), 0.25, 1 + 2 * (3 * 0.25**2 - 2 * 0.25**3)),
            ((0, 2, "smooth"), 0.5, 1.0),
            (("1 + u", "1"), 0.75, 1.75),
        ],
    )
    def test_width_along_section(self, spec, u, expected):
        path = Path((0, 0), 1).segment((10, 0), width=spec)
        assert path.at(u, "width") == pytest.approx(expected, abs=1e-5)

    def test_offset_profile_and_end_value(self):
        path = Path((0, 0), 1).segment((10, 0), offset=(-1, 1, "linear"))
        assert path.at(0, "offset") == -1.0 and path.at(1, "offset") == 1.0
        # The next section continues from the end value.
        path.segment((20, 0))
        assert path.at(1.5, "offset") == 1.0

    def test_expression_profile(self):
        expression = Expression("u", [("w", "0.5 + u^2"), ("dw", "2 * u")])
        path = Path((0, 0), 1).segment((10, 0), width=expression)
        assert path.at(0.5, "width") == pytest.approx(0.75, abs=1e-5)

    @pytest.mark.parametrize(
        "spec, error, message",
        [
            ((1, 2, "constant"), ValueError, r"^Constant interpolator 'width' must have a single value\.$"),
            (("0.5", "0", "linear"), TypeError, r"^Expression tuple must have only 2 items, not 3\.$"),
            ((1, "cubic"), ValueError, r"^Last item in interpolator 'width' must be one of 'constant', 'linear', "
             r"or 'smooth'\.$"),
            ([1, "linear"], TypeError, r"^Argument 'width' is not an interpolation specification\. It must be a "
             r"number or a tuple\.$"),
            ((1,), TypeError, r"^Interpolator 'width' must have length 2 or 3\.$"),
            ((1, 2), TypeError, r"^Last item in interpolator 'width' must be a string\.$"),
            (("x", "linear", "smooth"), TypeError, r"^Expression tuple must have only 2 items, not 3\.$"),
            (("u", 1), TypeError, r"^Second item in interpolator 'width' must be a string\.$"),
            (("1", "linear"), RuntimeError, None),  # 'linear' is read as an expression over u
            ((None, "linear"), ValueError, r"^Interpolator 'width' value 0 cannot be parsed as a float\.$"),
            (("u +", "1"), RuntimeError, r"Compilation error"),
        ],
    )
    def test_bad_specifications(self, spec, error, message):
        path = Path((0, 0), 1)
        with pytest.raises(error, match=message):
            path.segment((1, 0), width=spec)
        assert path.size == 0

    def test_expression_with_two_parameters(self):
        expression = Expression(["u", "v"], [("w", "u + v"), ("dw", "1")])
        with pytest.raises(TypeError, match=r"^Expression has 2 paramteres, 1 expected\.$"):
            Path((0, 0), 1).segment((1, 0), width=expression)

    def test_expression_with_one_entry(self):
        expression = Expression("u", [("w", "u")])
        with pytest.raises(TypeError, match=r"^Expression has 1 expression, at least 2 are expected\.$"):
            Path((0, 0), 1).segment((1, 0), offset=expression)

    def test_non_finite_value(self):
        with pytest.raises(ValueError):
            Path((0, 0), 1).segment((1, 0), width=math.nan)

    def test_updated_copy(self):
        path = Path((0, 0), 1).segment((10, 0)).segment((10, 10), width=(2, "smooth"))
        relative = path.updated_copy(2, relative=True)
        assert relative.at(0, "width") == 3.0 and relative.at(1, "width") == 3.0
        assert relative.at(2, "width") == pytest.approx(4.0)
        absolute = path.updated_copy(2)
        assert absolute.at(0, "width") == 2.0 and absolute.at(2, "width") == pytest.approx(3.0)
        constant = path.updated_copy(0.5, 0.25, constant_width=True, constant_offset=True)
        assert constant.at(2, "width") == 0.5 and constant.at(1.5, "offset") == 0.25
        assert path.at(0, "width") == 1.0  # the source is unchanged
        assert isinstance(relative, Path) and relative is not path


# ---------------------------------------------------------------------------
# Builders


class TestSegment:
    @pytest.mark.parametrize(
        "endpoint, size, end",
        [
            ((3, 0), 1, (3, 0)),
            (3 + 0j, 1, (3, 0)),
            (numpy.array([3.0, 1.0]), 1, (3, 1)),
            ([(1, 0), (1, 1)], 2, (1, 1)),
            (numpy.array([[1, 0], [1, 1]]), 2, (1, 1)),
            ([1 + 0j, 1 + 1j], 2, (1, 1)),
        ],
    )
    def test_endpoint_forms(self, endpoint, size, end):
        path = Path((0, 0), 0.5).segment(endpoint)
        assert path.size == size
        assert same(path.at(size, "position"), end)

    def test_returns_self_for_chaining(self):
        path = Path((0, 0), 0.5)
        assert path.segment((3, 0)).arc(0, 90, 10) is path

    def test_relative_points_share_one_offset(self):
        path = Path((1, 1), 1).segment([(1, 0), (1, 1)], relative=True)
        assert same(path.at(1, "position"), [2, 1])
        assert same(path.at(2, "position"), [2, 2])

    def test_at_on_two_piece_segment(self):
        path = Path((0, 0), 0.5).segment([(10, 0), (10, 6)], 1)
        assert path.size == 2
        position, width, offset, gradient = path.at(0.5)
        assert same(position, [5, 0]) and width == 0.625 and offset == 0.0
        assert same(gradient, [10, 0])
        position, width, offset, gradient = path.at(path.size)
        assert same(position, [10, 6]) and width == 1.0 and same(gradient, [0, 6])

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            (dict(endpoint=[]), ValueError, r"^Argument 'endpoint' must have at least 2 point\.$"),
            (dict(endpoint=None), TypeError, r"^'endpoint' cannot be 'None'\.$"),
            (dict(endpoint=5), TypeError, r"^'endpoint' must be a sequence\.$"),
            (dict(endpoint=(1, 0), join_limit="bevel"), ValueError,
             r"^Argument 'join_limit' must be a float or 'round'\.$"),
            (dict(endpoint=(1, 0), max_evals=-1), ValueError, r"^'max_evals' value is out of range\.$"),
            (dict(endpoint=(1, 0), min_evals=-1), ValueError, r"^'min_evals' value is out of range\.$"),
            (dict(endpoint=(1, 0), min_evals=2**32), ValueError, r"^'min_evals' value is out of range\.$"),
            (dict(endpoint=(math.nan, 0)), ValueError, None),
        ],
    )
    def test_errors(self, kwargs, error, message):
        path = Path((0, 0), 1)
        with pytest.raises(error, match=message):
            path.segment(**kwargs)
        assert path.size == 0

    @pytest.mark.parametrize("join_limit", [2.0, "round", -1])
    def test_join_limits_accepted(self, join_limit):
        assert Path((0, 0), 1).segment([(1, 0), (1, 1)], join_limit=join_limit, max_evals=5).size == 2


class TestTurningStraightBack:
    """A piece that turns straight back has no meeting point on either side:
    it is squared off half the width beyond the turn whatever the join limit,
    as layout readers draw a path element that doubles back, or rounded with
    round joins."""

    @staticmethod
    def merged(path):
        return zx.boolean([path], [], "+")

    @pytest.mark.parametrize("direction", [(1, 0), (0, -1), (0.6, 0.8)])
    @pytest.mark.parametrize("join_limit", [-1, 0, 1.0, 2.0, "round"])
    def test_turn_around_end(self, direction, join_limit):
        d = numpy.array(direction)
        path = Path((0, 0), 1).segment([tuple(10 * d), tuple(4 * d)], join_limit=join_limit)
        merged = self.merged(path)
        area = 10 + math.pi / 8 if join_limit == "round" else 10.5
        assert sum(p.area() for p in merged) == pytest.approx(area, abs=0.01)
        along = [numpy.dot(v, d) for p in merged for v in p.vertices]
        across = [numpy.dot(v, (-d[1], d[0])) for p in merged for v in p.vertices]
        assert (min(along), max(along)) == pytest.approx((0, 10.5), abs=1e-3)
        assert (min(across), max(across)) == pytest.approx((-0.5, 0.5), abs=1e-3)

    def test_spike_between_right_angles(self):
        path = Path((0, 0), 1).segment([(10, 0), (10, 5), (10, 0), (20, 0)], join_limit=1.0)
        assert sum(p.area() for p in self.merged(path)) == pytest.approx(20 + 5.5 - 0.5, abs=1e-6)
        assert same(path.bounds(), [[0, -0.5], [20, 5.5]])


# A turn back by all but 1e-11 rad at (1e8, 0): with a width of 1000 the
# meeting points of the edges lie about 1e14 um (1e19 database units) from the
# corner, beyond the 64-bit coordinates.
HAIRPIN = [(1e8, 0), (0, 0.001)]


class TestJoinsBeyondTheCoordinateRange:
    @pytest.mark.parametrize("build", [
        lambda: Path((0, 0), 1000).segment(HAIRPIN),
        lambda: Path((0, 0), 1000).segment(HAIRPIN, join_limit=0.5),
        lambda: Path((0, 0), 1000).segment(HAIRPIN, join_limit="round"),
        lambda: Path((0, 0), 1000, offset=-500).segment(HAIRPIN),
        lambda: Path((0, 0), 1000, offset=-500).segment(HAIRPIN, join_limit="round"),
        # Two sections: the join between sections, not between pieces.
        lambda: Path((0, 0), 1000).segment(HAIRPIN[0]).segment(HAIRPIN[1], width=(1000, "constant")),
    ], ids=["sharp", "bevel", "round", "offset sharp", "offset round", "sections"])
    def test_unreachable_join_is_refused_not_saturated(self, tmp_path, build):
        path = build()
        for query in (path.bounds, path.area, lambda: zx.Component("c").add((1, 0), path).write_oas(tmp_path / "a.oas")):
            with pytest.raises(RuntimeError, match=r"^Path join at \(1e\+08, 0\) reaches beyond the coordinate range\.$"):
                query()

    @pytest.mark.parametrize("join_limit", [0, 0.5, 2])
    def test_bevel_keeps_a_sharp_outer_corner_within_range(self, join_limit):
        # With the inner edge on the spine only the outer corner runs away:
        # the bevel cuts it join_limit widths beyond the corner.
        low, high = Path((0, 0), 1000, offset=-500).segment(HAIRPIN, join_limit=join_limit).bounds()
        assert same(low, [0, -1000])
        assert high[0] == pytest.approx(1e8 + 1000 * join_limit, abs=1e-3)
        assert high[1] == pytest.approx(1000, abs=1e-2)


class TestArcsAndTurns:
    def test_arc_end_and_length(self):
        path = Path((0, 0), 1).arc(0, 90, 10)
        assert numpy.allclose(path.at(1, "position"), [-10, 10], atol=1e-3)
        assert arc_length_from_gradient(path, 0, 1) == pytest.approx(10 * math.pi / 2, rel=1e-6)

    def test_elliptical_arc_length(self):
        a, b = 10, 6
        path = Path((0, 0), 1).arc(0, 180, (a, b))
        expected = integrate.quad(lambda t: math.hypot(a * math.sin(t), b * math.cos(t)), 0, math.pi)[0]
        assert arc_length_from_gradient(path, 0, 1) == pytest.approx(expected, rel=1e-6)
        assert numpy.allclose(path.at(1, "position"), [-2 * a, 0], atol=1e-3)

    def test_arc_endpoint_is_exact(self):
        path = Path((0, 0), 1).arc(0, 90, 10, endpoint=(-10.0005, 10.0005))
        assert same(path.at(1, "position"), [-10.0005, 10.0005])

    def test_closed_loop_of_turns_returns_to_start(self):
        path = Path((1.25, -0.5), 0.5)
        for _ in range(4):
            path.turn(90, 3.3)
        assert same(path.at(path.size, "position"), path.origin)
        loop = Path((0, 0), 0.5)
        for k in range(4):
            direction = [(1, 0), (0, 1), (-1, 0), (0, -1)][k]
            loop.segment((7 * direction[0], 7 * direction[1]), relative=True).turn(90, 2, euler_fraction=0.5)
        assert same(loop.at(loop.size, "position"), [0, 0])

    @pytest.mark.parametrize("angle", [0.25, 1, 2, -1.5])
    @pytest.mark.parametrize("kind", ["turn", "arc"])
    def test_bends_of_a_degree_or_two_are_outlined(self, kind, angle):
        # Too short for an arc point of their own at this radius and
        # tolerance, they are still sampled: an annular sector of 2.5 um^2
        # per radian of bend, ending where the bend ends (within the grid).
        path = Path((0, 0), 0.5)
        if kind == "turn":
            path.turn(angle, 5)
        else:
            path.arc(-90, -90 + angle, 5)
        outline = path.to_polygon()
        assert len(outline.vertices) >= 4
        assert outline.area() == pytest.approx(2.5 * abs(math.radians(angle)), abs=1e-3)
        t = math.radians(abs(angle))
        end = [5 * math.sin(t), math.copysign(5 * (1 - math.cos(t)), angle)]
        if kind == "arc":
            end = [5 * math.sin(math.radians(angle)), 5 * (1 - math.cos(t))]
        assert numpy.allclose(path.at(path.size, "position"), end, rtol=0, atol=1e-3)

    @pytest.mark.parametrize("fraction", [0.3, 1.0])
    def test_symmetric_euler_turn(self, fraction):
        path = Path((0, 0), 1).turn(90, 10, euler_fraction=fraction)
        end = path.at(path.size, "position")
        # A symmetric bend of 90 degrees ends on the diagonal through its start tangents.
        assert end[0] == pytest.approx(end[1], abs=1e-3)
        gradient = path.at(path.size, "gradient")
        assert abs(gradient[0]) < 1e-9 * numpy.hypot(*gradient) and gradient[1] > 0
        # Euler bends are longer than the circular arc of the same radius and wider than it.
        assert arc_length_from_gradient(path, 0, 1) > 10 * math.pi / 2

    def test_euler_arc_versus_turn(self):
        arc = Path((0, 0), 1).arc(-90, 0, 10, euler_fraction=0.5)
        turn = Path((0, 0), 1).turn(90, 10, euler_fraction=0.5)
        assert numpy.allclose(arc.at(1, "position"), turn.at(1, "position"), atol=1e-3)

    def test_default_radius_from_config(self, default_kwargs):
        config.default_kwargs = {}
        with pytest.raises(RuntimeError, match=r"config\.default_kwargs\[\"Path\"\]\[\"radius\"\]"):
            Path((0, 0), 1).arc(0, 90)
        config.default_kwargs = {"radius": 3}
        assert numpy.allclose(Path((0, 0), 1).turn(90).at(1, "position"), [3, 3], atol=1e-3)
        config.default_kwargs = {"radius": 3, "Path": {"radius": 5}}
        assert numpy.allclose(Path((0, 0), 1).arc(-90, 0).at(1, "position"), [5, 5], atol=1e-3)

    def test_default_euler_fraction(self, default_kwargs):
        config.default_kwargs = {"Path": {"euler_fraction": 0.5}}
        euler = Path((0, 0), 1).turn(90, 10)
        explicit = Path((0, 0), 1).turn(90, 10, euler_fraction=0.5)
        assert euler == explicit
        # Elliptical arcs ignore the configured fraction.
        Path((0, 0), 1).arc(0, 90, (10, 6))

    def test_rotation_ignored_with_euler_fraction(self):
        path = Path((0, 0), 1)
        with pytest.warns(RuntimeWarning, match=r"^Argument 'rotation' is ignored when 'euler_fraction' is not 0\.$"):
            path.arc(0, 90, 10, rotation=30, euler_fraction=0.5)
        assert path.size == 1

    def test_warning_as_error_fails_the_call(self):
        path = Path((0, 0), 1)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(RuntimeWarning):
                path.arc(0, 90, 10, rotation=30, euler_fraction=0.5)
        assert path.size == 0

    @pytest.mark.parametrize(
        "call, error, message",
        [
            (lambda p: p.arc(0, 90, 0), ValueError, r"^Arc radius must be positive\.$"),
            (lambda p: p.arc(0, 90, (10, -1)), ValueError, r"^Arc radius must be positive\.$"),
            (lambda p: p.turn(90, -1), ValueError, r"^Arc radius must be positive\.$"),
            (lambda p: p.arc(0, 90, (10, 6), euler_fraction=0.5), RuntimeError,
             r"^Argument 'euler_fraction' must be 0 for elliptical arcs\.$"),
            (lambda p: p.arc(0, 90, 10, euler_fraction=-0.1), ValueError,
             r"^Argument 'euler_fraction' must be between 0 and 1\.$"),
            (lambda p: p.turn(90, 10, euler_fraction=1.5), ValueError,
             r"^Argument 'euler_fraction' must be between 0 and 1\.$"),
            (lambda p: p.turn(90, 10, euler_fraction=math.nan), ValueError,
             r"^Argument 'euler_fraction' must be between 0 and 1\.$"),
            (lambda p: p.arc(0, 90, "ab"), RuntimeError, r"^Error parsing item 'radius\[0\]'\.$"),
            (lambda p: p.turn(90, math.inf), ValueError, None),
            (lambda p: p.arc(math.nan, 90, 10), RuntimeError, None),
            (lambda p: p.turn(90, 10, endpoint=None, width=[1]), TypeError, None),
        ],
    )
    def test_errors(self, call, error, message):
        path = Path((0, 0), 1)
        with pytest.raises(error, match=message):
            call(path)
        assert path.size == 0


class TestOtherSections:
    def test_s_bend(self):
        path = Path((0, 0), 1).s_bend((20, 5))
        assert same(path.at(path.size, "position"), [20, 5])
        start, end = path.at(0, "gradient"), path.at(path.size, "gradient")
        assert start[1] == pytest.approx(0, abs=1e-9) and end[1] == pytest.approx(0, abs=1e-9)

    def test_s_bend_relative_and_direction(self):
        path = Path((1, 1), 1).s_bend((5, 20), direction=(0, 1), relative=True, euler_fraction=0.5)
        assert same(path.at(path.size, "position"), [6, 21])

    @pytest.mark.parametrize(
        "kwargs, error, message",
        [
            (dict(endpoint=(-20, 5)), RuntimeError, r"^Invalid S bend endpoint\.$"),
            (dict(endpoint=(20, 5), euler_fraction=2), ValueError,
             r"^Argument 'euler_fraction' must be between 0 and 1\.$"),
            (dict(endpoint=(20, 5), direction=(0, 0)), ValueError, None),
            (dict(endpoint=None), TypeError, r"^'endpoint' cannot be 'None'\.$"),
        ],
    )
    def test_s_bend_errors(self, kwargs, error, message):
        path = Path((0, 0), 1)
        with pytest.raises(error, match=message):
            path.s_bend(**kwargs)
        assert path.size == 0

    def test_bezier_against_bernstein_form(self):
        start = numpy.array([1.0, -2.0])
        controls = numpy.array([(4, 3), (8, -5), (12, 1)], dtype=float)
        path = Path(start, 1).bezier(controls)
        points = numpy.vstack([start, controls])
        for u in (0.0, 0.3, 0.5, 0.9, 1.0):
            coefficients = [math.comb(3, k) * u**k * (1 - u) ** (3 - k) for k in range(4)]
            assert numpy.allclose(path.at(u, "position"), coefficients @ points, atol=1e-3)

        def speed(u):
            derivative = sum(3 * math.comb(2, k) * u**k * (1 - u) ** (2 - k) * (points[k + 1] - points[k])
                             for k in range(3))
            return numpy.hypot(*derivative)

        expected = integrate.quad(speed, 0, 1)[0]
        assert arc_length_from_gradient(path, 0, 1) == pytest.approx(expected, rel=1e-6)

    def test_bezier_relative(self):
        path = Path((1, 1), 1).bezier([(1, 1), (2, 0)], relative=True)
        assert same(path.at(1, "position"), [3, 1])

    @pytest.mark.parametrize("controls", [[(1, 1)], (1, 1), []])
    def test_bezier_needs_two_controls(self, controls):
        with pytest.raises(ValueError, match=r"^Argument 'controls' must have at least 2 points\. Use a segment "):
            Path((0, 0), 1).bezier(controls)

    def test_parametric_from_texts(self):
        path = Path((2, 3), 1).parametric(("-5 * u", "5 * u^2"), (-5, "10 * u"))
        position, _, _, gradient = path.at(0.5)
        assert numpy.allclose(position, [2 - 2.5, 3 + 1.25], atol=1e-3)
        assert gradient[0] == pytest.approx(-5) and gradient[1] == pytest.approx(5)

    def test_parametric_absolute_and_expression(self):
        expression = Expression("u", [("x", "10 * u"), ("y", "sin(u)"), ("dx", "10"), ("dy", "cos(u)")])
        path = Path((1, 1), 1).parametric(expression, relative=False)
        assert numpy.allclose(path.at(1, "position"), [10, math.sin(1)], atol=1e-3)

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((("u", "u"),), {}, r"^Argument 'gradient' must be a tuple with size 2\.$"),
            (("u",), {"gradient": ("1", "0")}, r"^Argument 'position' must be a tuple with size 2\.$"),
            ((("u", None), ("1", "0")), {}, r"^Unable to evaluate 'position\[1\]' as an expression\.$"),
            ((("u", "u"), ("1", [])), {}, r"^Unable to evaluate 'gradient\[1\]' as an expression\.$"),
        ],
    )
    def test_parametric_type_errors(self, args, kwargs, message):
        with pytest.raises(TypeError, match=message):
            Path((0, 0), 1).parametric(*args, **kwargs)

    def test_parametric_expression_errors(self):
        three = Expression("u", [("x", "u"), ("y", "u"), ("dx", "1")])
        with pytest.raises(TypeError, match=r"^Argument 'gradient' must be None when 'position' is an Expression\.$"):
            Path((0, 0), 1).parametric(three, ("1", "0"))
        with pytest.raises(TypeError, match=r"^Expression has 3 expression, at least 4 are expected\.$"):
            Path((0, 0), 1).parametric(three)
        with pytest.raises(RuntimeError, match="Compilation error"):
            Path((0, 0), 1).parametric(("u *", "u"), ("1", "1"))

    def test_failing_width_leaves_path_unchanged(self):
        path = Path((0, 0), 1).segment((5, 0))
        reference = path.copy()
        for call in (
            lambda: path.arc(0, 90, 10, width=(1, 2, "constant")),
            lambda: path.bezier([(6, 1), (7, 0)], width="wide"),
            lambda: path.parametric(("u", "0"), ("1", "0"), offset=(1, "jagged")),
        ):
            with pytest.raises((TypeError, ValueError)):
                call()
        assert path == reference and path.size == 1


# ---------------------------------------------------------------------------
# Queries


class TestQueries:
    def test_at_errors(self):
        path = Path((0, 0), 0.5).segment([(10, 0), (10, 6)], 1)
        for u in (2.5, -0.1, math.nan):
            with pytest.raises(RuntimeError, match=r"^Invalid path position: outside range \[0, 2\]\.$"):
                path.at(u)
        with pytest.raises(ValueError, match=r"^Argument 'output' must be one of 'all', 'position', 'width', "):
            path.at(1, "Width")
        with pytest.raises(RuntimeError, match=r"^Invalid path position: outside range \[0, 0\]\.$"):
            Path((1, 2), 1).at(0.5)

    def test_at_boundary_belongs_to_earlier_section(self):
        path = Path((0, 0), 1).segment((10, 0)).arc(-90, 0, 5)
        assert same(path.at(1, "gradient"), [10, 0])

    def test_at_returns_spine_position(self):
        path = Path((0, 0), 1, offset=2).segment((10, 0))
        assert same(path.at(0.5, "position"), [5, 0]) and path.at(0.5, "offset") == 2.0

    def test_interpolate_arguments(self):
        path = Path((0, 0), 1).segment((10, 0))
        with pytest.raises(TypeError, match=r"^'distances' cannot be 'None'\.$"):
            path.interpolate(None)
        with pytest.raises(ValueError, match=r"^Argument 'output' must be one of "):
            path.interpolate(1, output="all ")

    def test_empty_path_queries(self):
        path = Path((1, 2), 1.5, offset=0.25)
        assert path.length() == 0.0 and path.length(False) == 0.0
        positions, widths, offsets, gradients = path.interpolate([-1, 0, 3])
        assert same(positions, [[1, 2]] * 3)
        assert same(widths, [1.5] * 3) and same(offsets, [0.25] * 3)
        assert same(gradients, [[1, 0]] * 3)
        result = path._integration_points()
        assert len(result) == 6 and len({len(array) for array in result}) == 1

    def test_lengths_against_integration(self):
        path = Path((0, 0), 1).segment((10, 0)).turn(90, 5).bezier([(2, 3), (0, 6)], relative=True)
        expected = 10 + arc_length_from_gradient(path, 1, 2) + arc_length_from_gradient(path, 2, 3)
        assert path.length() == pytest.approx(expected, rel=1e-3)
        assert path.length(True) == path.length(False)
        assert same(path.spine(), path.center())

    def test_interpolate_ends(self):
        path = Path((0, 0), 1).segment((10, 0)).turn(90, 5)
        positions = path.interpolate([-1, 0, path.length(), 1e9], output="position")
        assert numpy.allclose(positions, [[0, 0], [0, 0], [15, 5], [15, 5]], atol=1e-3)
        gradients = path.interpolate(numpy.linspace(0, path.length(), 7), output="gradient")
        assert numpy.allclose(numpy.hypot(gradients[:, 0], gradients[:, 1]), 1)

    def test_side_vertices_of_straight_segment(self):
        path = Path((0, 0), 2).segment((10, 0))
        assert numpy.allclose(path.left_vertices()[:, 1], 1) and numpy.allclose(path.right_vertices()[:, 1], -1)

    def test_integration_points(self):
        arc = Path((0, 0), 1).arc(-90, 0, 10)
        lengths, positions, directions, curvatures, widths, offsets = arc._integration_points()
        assert len({len(lengths), len(positions), len(directions), len(curvatures), len(widths), len(offsets)}) == 1
        assert numpy.allclose(curvatures, 0.1) and numpy.allclose(widths, 1)
        assert lengths[-1] == pytest.approx(arc.length())

    BUILDS = [
        lambda p: p.segment((10, 0)),
        lambda p: p.segment((10, 5)),
        lambda p: p.turn(90, 5),
        lambda p: p.segment([(0, 3), (4, 4)], relative=True),
        lambda p: p.arc(0, 45, 8, width=0.5),
        lambda p: p.bezier([(3, 1), (6, 0)], relative=True),
    ]

    @staticmethod
    def queries(path):
        return (path.to_polygon().vertices.tolist(), path.length(), path.length(False), path.spine().tolist(),
                path.center().tolist(), path.area(), numpy.asarray(path.bounds()).tolist())

    @pytest.mark.parametrize("steps", [1, 2, 3, 6])
    def test_queries_between_builders_match_a_path_built_at_once(self, steps):
        # The first section and the later ones are made differently and the
        # caches are filled between the builder calls: none of it shows.
        queried = Path((0, 0), 1, offset=0.2)
        for build in self.BUILDS[:steps]:
            build(queried)
            self.queries(queried)
        at_once = Path((0, 0), 1, offset=0.2)
        for build in self.BUILDS[:steps]:
            build(at_once)
        assert self.queries(queried) == self.queries(at_once)
        assert self.queries(copy.copy(queried)) == self.queries(at_once)

    def test_queries_under_another_grid_are_not_served_from_the_caches(self):
        path = Path((0, 0), 1).segment((10, 0)).turn(90, 5)
        first = self.queries(path)
        saved = config.grid
        try:
            config.grid = 0.01
            coarse = self.queries(path)
            assert coarse == self.queries(Path((0, 0), 1).segment((10, 0)).turn(90, 5))
        finally:
            config.grid = saved
        assert coarse != first and self.queries(path) == first


# ---------------------------------------------------------------------------
# Paths of no length with a width (dots)


# Ends of a dot: our caps, and KLayout's begin and end extensions in widths
# and round flag for the same path (x,y;x,y).
DOT_ENDS = [("round", (0.5, 0.5), True), (0.5, (0.5, 0.5), False), ((0.3, 0.7), (0.3, 0.7), False)]


class TestDots:
    @pytest.mark.skipif(kdb is None, reason="KLayout's module is needed")
    @pytest.mark.parametrize("caps, extensions, round_ends", DOT_ENDS)
    @pytest.mark.parametrize("width", [7, 10, 33, 100, 2000])
    def test_outline_covers_what_klayout_draws(self, caps, extensions, round_ends, width):
        """A dot's outline covers what KLayout draws for the same path, within
        the tolerance (and a grid step) along it, at any position and turned
        or mirrored; widths in nanometres."""
        theirs = kdb.Path([kdb.Point(3, -8)] * 2, width, *(round(e * width) for e in extensions), round_ends)
        expected = theirs.polygon().area()
        bound = (config.tolerance + config.grid) * 1000 * theirs.polygon().perimeter()
        dot = Path((0.003, -0.008), width / 1000, caps=caps)
        changed = [dot, dot.copy().translate((0.0171, 2.5)), dot.copy().rotate(90), dot.copy().rotate(33, (1, 1)),
                   dot.copy().mirror((1, 1)), dot.copy().transform((5, 0), 180, 1, True)]
        for path in changed:
            assert path.to_polygon().area() * 1e6 == pytest.approx(expected, abs=bound)
            assert len(path.to_polygon().vertices) >= 3

    @pytest.mark.parametrize("width", [0.007, 0.01, 0.033, 0.1, 2])
    def test_round_ends_make_the_disc_of_a_circle(self, width):
        """Round ends of no length draw the circle of the dot's width, with
        the point count of a circle of that radius, however small the radius
        against the tolerance."""
        dot = Path((1, 2), width, caps="round")
        circle = zx.Circle(width / 2, (1, 2)).to_polygon()
        assert sorted(map(tuple, dot.to_polygon().vertices)) == sorted(map(tuple, circle.vertices))
        assert dot.area() == circle.area() > 0
        assert numpy.array_equal(dot.bounds(), circle.bounds())

    @pytest.mark.parametrize("caps, expected", [
        (("round", 0.5), 10 * 5 + 5 * 10 / 2),  # a half disc of three points and a half square
        ((0, 0), 0),
        ((0, "round"), 5 * 10 / 2),
    ])
    def test_one_round_end_covers_half_a_disc(self, caps, expected):
        """A single round end of a dot 10 nm wide, at a radius the tolerance
        would draw with its two ends only, keeps its middle point; flush ends
        cover nothing."""
        dot = Path((1, 2), 0.01, caps=caps)
        assert dot.area() * 1e6 == pytest.approx(expected)

    def test_polygon_functions_take_the_outline(self):
        dots = [Path((0, 0), 0.01, caps="round"), Path((1, 0), 0.033, caps=0.5), Path((2, 0), 0.01, caps=(0.3, 0.7))]
        for dot in dots:
            (union,) = zx.boolean(dot, [], "+")
            assert union.area() == dot.area() > 0
            assert zx.intersects(dot, dot.to_polygon())
        assert sum(p.area() for p in zx.offset(dots, 0)) == pytest.approx(sum(d.area() for d in dots))


@pytest.mark.skipif(kdb is None, reason="KLayout's module is needed")
@pytest.mark.parametrize("width", [5, 7, 33])
@pytest.mark.parametrize("end", [(100, 0), (0, -100)])
def test_odd_widths_are_a_grid_step_narrower_than_klayout_draws_them(width, end, tmp_path):
    """A path an odd number of grid steps (nanometres) wide has its edges on
    half steps, which the grid rule snaps both upwards (-2.5 -> -2, 2.5 -> 3):
    its outline, and the polygon written for it, is `width` wide where
    KLayout rounds both edges away from the spine, one step wider. Written
    as a path element KLayout draws its own outline; a loaded path draws its
    edges as KLayout does."""
    element = kdb.Path([kdb.Point(0, 0), kdb.Point(*end)], width)
    box = element.polygon().bbox()
    theirs = numpy.array([(box.left, box.bottom), (box.right, box.top)])
    ours = Path((0, 0), width / 1000).segment(numpy.array(end) / 1000)
    step = numpy.array([0, 1] if end[1] == 0 else [1, 0])
    narrower = theirs + [step, 0 * step]
    assert numpy.array_equal(numpy.round(numpy.array(ours.bounds()) * 1000), narrower)
    cell = zx.Component("T", zx.basic_technology()).add((1, 0), ours)
    for suffix in ("gds", "oas"):
        for paths_to_polygons, expected in ((True, narrower), (False, theirs)):
            zx.write_layout(tmp_path / f"ours.{suffix}", cell, paths_to_polygons=paths_to_polygons)
            written = kdb.Layout()
            written.read(str(tmp_path / f"ours.{suffix}"))
            box = kdb.Region(written.top_cell().begin_shapes_rec(written.layer(1, 0))).bbox()
            assert [[box.left, box.bottom], [box.right, box.top]] == expected.tolist(), (suffix, paths_to_polygons)
    layout = kdb.Layout()
    layout.dbu = 0.001
    layout.create_cell("T").shapes(layout.layer(1, 0)).insert(element)
    layout.write(str(tmp_path / "odd.gds"))
    (loaded,) = zx.load_layout(str(tmp_path / "odd.gds"), technology=zx.basic_technology())["T"].structures[(1, 0)]
    assert numpy.array_equal(numpy.round(numpy.array(loaded.bounds()) * 1000), theirs)


# ---------------------------------------------------------------------------
# Frame behaviour


class TestFrame:
    def test_equality_and_copies(self):
        path = Path((0, 0), 1, caps=(0.5, "round")).segment((3, 0)).arc(-90, 0, 2, width=2)
        for duplicate in (path.copy(), copy.copy(path), copy.deepcopy(path)):
            assert duplicate == path and duplicate is not path and duplicate._id != path._id
        other = Path((0, 0), 1, caps=(0.5, "round")).segment((3, 0)).arc(-90, 0, 2, width=2.5)
        assert path != other
        assert (path == Polygon([(0, 0), (1, 0), (0, 1)])) is False
        with pytest.raises(TypeError):
            hash(path)
        with pytest.raises(TypeError):
            path < other

    def test_copy_is_independent(self):
        path = Path((0, 0), 1).segment((3, 0))
        duplicate = path.copy()
        duplicate.segment((6, 0))
        assert path.size == 1 and duplicate.size == 2

    @pytest.mark.parametrize(
        "change",
        [
            lambda p: p.scale(2),
            lambda p: p.scale(1.5).scale(3),
            lambda p: p.mirror((0, 1)),
            lambda p: p.transform((1, 1), 90, 3, True),
            lambda p: p.updated_copy(0.5, -0.25, relative=True),
            lambda p: p.updated_copy(0.5, -0.25, relative=True).updated_copy(0.5, 0.25, relative=True),
        ],
        ids=["scale", "scale twice", "mirror", "transform", "updated copy", "updated copy twice"],
    )
    def test_copies_changed_in_place_leave_every_other_copy(self, change):
        def build(translation=(0, 0)):
            path = Path((0, 0), 1, 0.5).segment((3, 0)).turn(90, 2).arc(0, 90, 1).segment((0, 8), width=2)
            return path.translate(translation)

        def same_path(a, b):
            return a == b and numpy.array_equal(a.to_polygon().vertices, b.to_polygon().vertices)

        path = build()
        cell = zx.Component("cell").add((1, 0), path)
        top = zx.Component("top").add(zx.Reference(cell, (5, 5)), zx.Reference(cell, (-5, 5)))
        copies = [path.copy(), copy.deepcopy(path), *top.get_structures((1, 0))]
        origins = [(0, 0), (0, 0), (5, 5), (-5, 5)]
        for k, (duplicate, origin) in enumerate(zip(copies, origins)):
            assert same_path(change(duplicate), change(build(origin)))
            for other, other_origin in zip(copies[k + 1:], origins[k + 1:]):
                assert same_path(other, build(other_origin))
            assert same_path(path, build())
        for placed, origin in zip(top.get_structures((1, 0)), origins[2:]):
            assert same_path(placed, build(origin))

    def test_transform_moves_sections(self):
        path = Path((0, 0), 1).segment((3, 0)).turn(90, 2)
        end = path.at(path.size, "position")
        assert path.translate((1, 2)) is path
        assert numpy.allclose(path.at(path.size, "position"), end + [1, 2], atol=1e-3)
        path.rotate(90)
        assert numpy.allclose(path.at(0, "position"), [-2, 1], atol=1e-3)

    def test_gds_property(self):
        path = Path((0, 0), 1)
        path.add_gds_property(5, "abc")
        path.add_gds_property(5, "abc")
        assert path.properties["S_GDS_PROPERTY"] == [[5, b"abc"], [5, b"abc"]]

    def test_outline_operations(self):
        path = Path((0, 0), 2).segment((10, 0))
        assert path.area() == pytest.approx(20)
        low, high = path.bounds()
        assert numpy.allclose(low, [0, -1]) and numpy.allclose(high, [10, 1])
        path.x_min = 3
        assert path.x_min == 3.0
        assert isinstance(path.to_polygon(), Polygon)
        assert zx.boolean(path, [], "+")[0].area() == pytest.approx(20)
