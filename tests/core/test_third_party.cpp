// One small real use of every library the core links, so that a broken build
// or install of a dependency shows up here rather than deep inside a feature.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <CDT.h>
#include <Eigen/Dense>
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <clipper2/clipper.h>
#include <zlib.h>

#include "circuit/OsqpSolver.hpp"

// qhull's headers define True/False and other short macros; keep them last.
#include <libqhull_r/qhull_ra.h>

TEST(ThirdParty, Clipper2UnionOfOverlappingSquares) {
    using namespace Clipper2Lib;
    Paths64 subject{MakePath({0, 0, 10, 0, 10, 10, 0, 10})};
    Paths64 clip{MakePath({5, 5, 15, 5, 15, 15, 5, 15})};
    // The squares overlap in a 5 by 5 corner, so the area is 100 + 100 - 25 = 175. Each square
    // keeps three of its corners, and the two points where the outlines cross bring the total to
    // 8.
    Paths64 united = Union(subject, clip, FillRule::NonZero);
    ASSERT_EQ(united.size(), 1u);
    EXPECT_EQ(united[0].size(), 8u);
    EXPECT_DOUBLE_EQ(std::abs(Area(united)), 175.0);
}

TEST(ThirdParty, CdtSquareWithSquareHole) {
    CDT::Triangulation<double> cdt;
    cdt.insertVertices(std::vector<CDT::V2d<double>>{
        {0, 0}, {4, 0}, {4, 4}, {0, 4}, {1, 1}, {3, 1}, {3, 3}, {1, 3}});
    // Vertices 0 to 3 form the outer loop and 4 to 7 the hole. Both loops must be closed, because
    // the erase step below tells inside from outside by these edges.
    cdt.insertEdges(std::vector<CDT::Edge>{
        {0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6}, {6, 7}, {7, 4}});
    cdt.eraseOuterTrianglesAndHoles();
    // A polygon with v vertices and h holes splits into v + 2h - 2 triangles.
    ASSERT_EQ(cdt.triangles.size(), 8u);
    // The count alone would not show that the right triangles were erased. The area does: 16 for
    // the outer square less 4 for the hole.
    double area = 0;
    for (const CDT::Triangle& t : cdt.triangles) {
        const auto& a = cdt.vertices[t.vertices[0]];
        const auto& b = cdt.vertices[t.vertices[1]];
        const auto& c = cdt.vertices[t.vertices[2]];
        area += 0.5 * std::abs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y));
    }
    EXPECT_DOUBLE_EQ(area, 12.0);
}

TEST(ThirdParty, QhullConvexHull2D) {
    // Square corners plus interior and edge points that must not be hull vertices.
    std::vector<coordT> points{0, 0, 2, 0, 2, 2, 0, 2, 1, 1, 0.5, 1.5, 1, 0, 1.9, 0.1};
    qhT qh_storage;
    qhT* qh = &qh_storage;
    // The state must be cleared before the first qhull call, because it lives on the stack and
    // starts with arbitrary contents.
    qh_zero(qh, stderr);
    char command[] = "qhull";
    // Two dimensions and 16 coordinates make 8 points. False tells qhull that it does not own the
    // coordinate array, which the vector frees. In the plane a facet is an edge, so a square has
    // four of them.
    const int exit_code = qh_new_qhull(qh, 2, int(points.size() / 2), points.data(), False, command, nullptr, stderr);
    ASSERT_EQ(exit_code, 0);
    EXPECT_EQ(qh->num_vertices, 4);
    EXPECT_EQ(qh->num_facets, 4);
    // Cleanup takes two steps in this order: the first call frees the long memory blocks, the
    // second the short ones, and it reports any long blocks that are left.
    qh_freeqhull(qh, !qh_ALL);
    int still_long = 0, total_long = 0;
    qh_memfreeshort(qh, &still_long, &total_long);
    EXPECT_EQ(still_long, 0);
}

namespace {

// minimise 0.5 x'Px + q'x with P = [[4,1],[1,2]] subject to x0 + x1 = 1, 0 <= x <= 0.7
struct SmallQp {
    // Matrices are given as rows, columns, column pointers, row indices and values, stored column
    // by column. P holds only its upper triangle: 4 in column 0, then 1 and 2 in column 1.
    zelk::osqp::CscMatrix P{2, 2, {0, 1, 3}, {0, 0, 1}, {4, 1, 2}};
    std::vector<double> q{1, 1};
    // Row 0 is the sum x0 + x1, and rows 1 and 2 pick out the single variables. Equal entries in l
    // and u turn row 0 into an equality, while the other rows become the bounds.
    zelk::osqp::CscMatrix A{3, 2, {0, 2, 4}, {0, 1, 0, 2}, {1, 1, 1, 1}};
    std::vector<double> l{1, 0, 0};
    std::vector<double> u{1, 0.7, 0.7};
    zelk::osqp::Settings settings;

    SmallQp() {
        // Defaults must be loaded first, since they would overwrite the choices below and a
        // Settings object without them is rejected by setup. The tolerances are far tighter than
        // the 1e-6 used in the checks.
        zelk::osqp::set_default_settings(settings);
        settings.eps_abs = 1e-9;
        settings.eps_rel = 1e-9;
        settings.polishing = 1;
        settings.verbose = 0;
    }
    long long setup(zelk::osqp::Solver& s) const { return s.setup(P, q, A, l, u, 3, 2, settings); }
};

}  // namespace

// Putting x1 = 1 - x0 into the objective leaves 2 x0^2 - x0 + 2, whose minimum at 0.25 would need
// x1 = 0.75. The bound of 0.7 stops it at (0.3, 0.7) with the value 0.18 - 0.3 + 2 = 1.88. The
// later steps reuse one solver, so each update builds on the data left by the one before.
TEST(ThirdParty, OsqpSolvesAndUpdatesSmallQp) {
    using namespace zelk::osqp;
    SmallQp qp;
    Solver solver;
    ASSERT_EQ(qp.setup(solver), no_error);
    ASSERT_EQ(solver.solve(), no_error);
    const Solution& s = solver.solution();
    EXPECT_EQ(s.status_val, solved);
    EXPECT_EQ(s.status, "solved");
    EXPECT_GT(s.iter, 0);
    ASSERT_EQ(s.x.size(), 2u);
    ASSERT_EQ(s.y.size(), 3u);
    EXPECT_NEAR(s.x[0], 0.3, 1e-6);
    EXPECT_NEAR(s.x[1], 0.7, 1e-6);
    EXPECT_NEAR(s.obj_val, 1.88, 1e-6);

    // q = [-1, 1] moves the optimum to the other bound.
    const std::vector<double> q_new{-1, 1};
    // Empty arguments leave the stored bounds as they are. With this q the line objective is 2
    // x0^2 - 3 x0 + 2, whose minimum at 0.75 is again cut off at 0.7.
    ASSERT_EQ(solver.update_data_vec(q_new, {}, {}), no_error);
    ASSERT_EQ(solver.solve(), no_error);
    EXPECT_EQ(solver.solution().status_val, solved);
    EXPECT_NEAR(solver.solution().x[0], 0.7, 1e-6);
    EXPECT_NEAR(solver.solution().x[1], 0.3, 1e-6);

    // The equality row becomes x0 + 2 x1 = 1 (A's third stored value): optimum (3/7, 2/7).
    const std::vector<double> a_value{2};
    const std::vector<long long> a_index{2};
    // The new q is still in force. With x0 = 1 - 2 x1 the objective becomes 7 x1^2 - 4 x1 + 1,
    // which is smallest at x1 = 2/7, inside the bounds.
    ASSERT_EQ(solver.update_data_mat({}, {}, a_value, a_index), no_error);
    ASSERT_EQ(solver.solve(), no_error);
    EXPECT_EQ(solver.solution().status_val, solved);
    EXPECT_NEAR(solver.solution().x[0], 3.0 / 7, 1e-6);
    EXPECT_NEAR(solver.solution().x[1], 2.0 / 7, 1e-6);

    // Tightening only the upper bounds against the stored lower ones makes it infeasible;
    // the adapter reports a real NaN where 0.6 leaves a large finite placeholder.
    const std::vector<double> u_new{1, 0.2, 0.2};
    // With both variables at most 0.2, x0 + 2 x1 reaches no more than 0.2 + 0.4, short of the
    // required 1.
    ASSERT_EQ(solver.update_data_vec({}, {}, u_new), no_error);
    ASSERT_EQ(solver.solve(), no_error);
    EXPECT_EQ(solver.solution().status_val, primal_infeasible);
    EXPECT_TRUE(std::isnan(solver.solution().x[0]));
    EXPECT_TRUE(std::isnan(solver.solution().y[0]));
}

TEST(OsqpSolver, RejectsMalformedInputWithoutTouchingTheLibrary) {
    using namespace zelk::osqp;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one spoils
        // a single aspect of a fresh problem that is otherwise valid.
        void (*spoil)(SmallQp&);
        long long expected;
    };
    const Case cases[] = {
        {"P row index out of range", [](SmallQp& q) { q.P.i[2] = 5; }, data_validation_error},
        {"P entry below the diagonal", [](SmallQp& q) { q.P = {2, 2, {0, 2, 3}, {0, 1, 1}, {4, 1, 2}}; },
         data_validation_error},
        {"A column pointers too short", [](SmallQp& q) { q.A.p.pop_back(); }, data_validation_error},
        {"A column pointers decreasing", [](SmallQp& q) { q.A.p = {0, 3, 2}; }, data_validation_error},
        {"A rows not increasing", [](SmallQp& q) { std::swap(q.A.i[0], q.A.i[1]); }, data_validation_error},
        {"A negative row index", [](SmallQp& q) { q.A.i[1] = -1; }, data_validation_error},
        {"A values shorter than nnz", [](SmallQp& q) { q.A.x.pop_back(); }, data_validation_error},
        {"q wrong size", [](SmallQp& q) { q.q.push_back(0); }, data_validation_error},
        {"q not finite", [](SmallQp& q) { q.q[0] = std::numeric_limits<double>::infinity(); },
         data_validation_error},
        {"l above u", [](SmallQp& q) { q.l[1] = 0.8; }, data_validation_error},
        {"NaN bound", [](SmallQp& q) { q.u[2] = std::numeric_limits<double>::quiet_NaN(); },
         data_validation_error},
        // Caught by the library's factorisation, after it has allocated its workspace.
        {"P not convex", [](SmallQp& q) { q.P.x[0] = -4; }, nonconvex_error},
        {"settings never defaulted", [](SmallQp& q) { q.settings = Settings{}; }, settings_validation_error},
        {"alpha outside (0, 2)", [](SmallQp& q) { q.settings.alpha = 2.5; }, settings_validation_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallQp qp;
        c.spoil(qp);
        Solver solver;
        EXPECT_EQ(qp.setup(solver), c.expected);
        // A failed setup must leave the solver unusable, including when the library had already
        // begun its work, so that solve returns an error and does not run on partial data.
        EXPECT_FALSE(solver.is_setup());
        EXPECT_EQ(solver.solve(), workspace_not_init_error);
    }

    // Infinite bounds are accepted and stand for an absent side.
    SmallQp open;
    open.u[1] = open.u[2] = std::numeric_limits<double>::infinity();
    open.l[1] = open.l[2] = -std::numeric_limits<double>::infinity();
    Solver solver;
    // Without the bounds the minimum along the line is reached, at x0 = 0.25. The solver then
    // stays set up for the rejected updates that follow.
    ASSERT_EQ(open.setup(solver), no_error);
    ASSERT_EQ(solver.solve(), no_error);
    EXPECT_NEAR(solver.solution().x[0], 0.25, 1e-6);  // unconstrained along x0 + x1 = 1
    EXPECT_NEAR(solver.solution().x[1], 0.75, 1e-6);

    // Each of these is wrong in one way for this problem: q and x need two entries, and a lower
    // bound of 5 exceeds the stored upper bound of 1 on the equality row.
    const std::vector<double> two{1, 2}, one{1}, bad_l{5, 0, 0}, nan_q{nan, 0};
    const std::vector<long long> out_of_range{3}, zero{0};
    EXPECT_EQ(solver.update_data_vec(one, {}, {}), data_validation_error);
    EXPECT_EQ(solver.update_data_vec(nan_q, {}, {}), data_validation_error);
    EXPECT_EQ(solver.update_data_vec({}, bad_l, {}), data_validation_error);  // above the stored u
    // P stores three values at positions 0 to 2, so position 3 lies just outside.
    EXPECT_EQ(solver.update_data_mat(one, out_of_range, {}, {}), data_validation_error);
    EXPECT_EQ(solver.update_data_mat(two, {}, {}, {}), data_validation_error);  // P has 3 nonzeros
    EXPECT_EQ(solver.update_data_mat({}, zero, {}, {}), data_validation_error);  // indices without values
    // The part for P is valid, but A gets two values for one index. The whole call has to fail
    // without applying the P half, which the final solve would reveal.
    EXPECT_EQ(solver.update_data_mat(one, zero, two, zero), data_validation_error);
    EXPECT_EQ(solver.warm_start(one, {}), data_validation_error);
    // None of the rejected updates reached the library: the same optimum comes back.
    ASSERT_EQ(solver.solve(), no_error);
    EXPECT_NEAR(solver.solution().x[0], 0.25, 1e-6);
    EXPECT_NEAR(solver.solution().x[1], 0.75, 1e-6);
}

TEST(ThirdParty, ZlibRawDeflateRoundTripAndCrc32) {
    std::string input;
    for (int k = 0; k < 200; ++k) input += "waveguide " + std::to_string(k % 7) + ";";

    z_stream d{};
    // Negative window bits select raw deflate without header or trailer. The inflating side must
    // pass the same -15, or it would look for a header that is not there.
    ASSERT_EQ(deflateInit2(&d, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound is asked for after initialisation, so it fits these settings and a single deflate
    // call with Z_FINISH can complete the stream.
    std::vector<unsigned char> packed(deflateBound(&d, uLong(input.size())));
    d.next_in = reinterpret_cast<Bytef*>(input.data());
    d.avail_in = uInt(input.size());
    d.next_out = packed.data();
    d.avail_out = uInt(packed.size());
    ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
    packed.resize(d.total_out);
    deflateEnd(&d);
    EXPECT_LT(packed.size(), input.size() / 4);

    z_stream i{};
    ASSERT_EQ(inflateInit2(&i, -15), Z_OK);
    // The buffer has exactly the size of the input, so reaching the stream end also shows that no
    // extra bytes came out.
    std::string output(input.size(), '\0');
    i.next_in = packed.data();
    i.avail_in = uInt(packed.size());
    i.next_out = reinterpret_cast<Bytef*>(output.data());
    i.avail_out = uInt(output.size());
    EXPECT_EQ(inflate(&i, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(i.total_out, input.size());
    inflateEnd(&i);
    EXPECT_EQ(output, input);

    const char* check = "123456789";
    // This is the published check value of CRC-32 for the nine digits.
    EXPECT_EQ(crc32(0L, reinterpret_cast<const Bytef*>(check), uInt(std::strlen(check))), 0xCBF43926u);
}

TEST(ThirdParty, BoostMultiprecisionAndRtree) {
    using boost::multiprecision::cpp_int;
    const cpp_int a = (cpp_int(1) << 64) + 1, b = (cpp_int(1) << 64) - 1;
    EXPECT_EQ(cpp_int(a * b).str(), "340282366920938463463374607431768211455");  // 2^128 - 1

    namespace bg = boost::geometry;
    namespace bgi = boost::geometry::index;
    using Point = bg::model::point<double, 2, bg::cs::cartesian>;
    using Box = bg::model::box<Point>;
    // A node holds at most 16 entries, so 100 boxes force the tree to split and the query runs
    // over several nodes.
    bgi::rtree<std::pair<Box, int>, bgi::quadratic<16>> tree;
    for (int k = 0; k < 100; ++k) tree.insert({Box(Point(k, 0), Point(k + 0.5, 0.5)), k});
    std::vector<std::pair<Box, int>> hits;
    // Box k spans k to k + 0.5. Box 1 ends at 1.5, before 2.2, and box 5 starts after 4.1, so 2, 3
    // and 4 remain. The query promises no order, hence the sort.
    tree.query(bgi::intersects(Box(Point(2.2, 0.1), Point(4.1, 0.2))), std::back_inserter(hits));
    std::vector<int> ids;
    for (const auto& h : hits) ids.push_back(h.second);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{2, 3, 4}));
}

TEST(ThirdParty, EigenLuSolve) {
    Eigen::Matrix3d A;
    A << 2, 1, 1, 1, 3, 2, 1, 0, 0;
    const Eigen::Vector3d expected(1, -2, 3);
    // The determinant is -1, so the matrix is invertible, as this decomposition requires. The
    // right side is computed from the known answer and comes to (3, 1, 1).
    const Eigen::Vector3d x = A.partialPivLu().solve(A * expected);
    EXPECT_LT((x - expected).norm(), 1e-12);
}
