// Discrete-time pole-residue models: coefficients, delay splits, lines
// carried over a change of time step, and their design-file records.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "circuit/PoleResidueMatrix.hpp"
#include "circuit/PoleResidueMatrixFiles.hpp"
#include "files_support.hpp"
#include "time/TimeDomainModel.hpp"
#include "time/TimeDomainModelFiles.hpp"

using namespace zelk;
using Complex = std::complex<double>;

namespace {

// Every caller here passes one more residue than poles, so with no poles the single residue acts
// as a plain gain. A delay of 0 leaves no entry in the delay map, rather than an entry that holds
// 0.
std::shared_ptr<PoleResidueMatrix> one_element(std::vector<Complex> poles, std::vector<Complex> residues,
                                               double delay = 0) {
    auto matrix = std::make_shared<PoleResidueMatrix>();
    matrix->poles = std::move(poles);
    matrix->residues[{"a", "b"}] = std::move(residues);
    if (delay != 0) matrix->delays[{"a", "b"}] = delay;
    return matrix;
}

// The real and imaginary parts are held to the tolerance separately, so a failure shows which of
// them is off. The default leaves room for the twelve digits to which the expected values below
// are written.
void expect_near(Complex a, Complex b, double tolerance = 5e-13) {
    EXPECT_NEAR(a.real(), b.real(), tolerance);
    EXPECT_NEAR(a.imag(), b.imag(), tolerance);
}

// Output b of input a for the samples given.
std::vector<Complex> run(TimeDomainModel& model, const std::vector<Complex>& inputs) {
    // The model keeps its state and delay lines between calls, so a second run on the same model
    // continues where the first stopped.
    std::vector<Complex> out;
    Complex in[2], y[2];
    for (Complex u : inputs) {
        in[0] = u;
        in[1] = 0;
        model.step(in, y, true);
        out.push_back(y[1]);
    }
    return out;
}

}  // namespace

TEST(TimeDomainModel, Coefficients) {
    // With p = -1 and a step of 1 the first coefficient is exp(-1) = 0.367879. The other two weigh
    // the input as if it ran straight between samples: the integrals of exp(-t)(1 - t) and
    // exp(-t)t from 0 to 1 are 1/e and 1 - 2/e = 0.264241.
    TimeDomainModel one(one_element({-1.0}, {1.0, 0.0}), 1.0);
    ASSERT_EQ(one.coefficients().size(), 3u);
    expect_near(one.coefficients()[0], 0.367879441171);
    expect_near(one.coefficients()[1], 0.367879441171);
    expect_near(one.coefficients()[2], 0.264241117657);
    // A constant input drives the pole state to -1/p.
    std::vector<Complex> y = run(one, std::vector<Complex>(60, 1.0));
    // The limit follows from the coefficients: (0.367879 + 0.264241) / (1 - 0.367879) = 1. After
    // 60 steps the start-up error has shrunk by about exp(-60), far below the tolerance.
    expect_near(y.back(), 1.0, 1e-12);

    // One complex pole given without its conjugate, so the coefficients stay complex. The first is
    // again exp(p * step), here exp(-0.5 + i).
    TimeDomainModel pair(one_element({{-1, 2}}, {1.0, 0.0}), 0.5);
    expect_near(pair.coefficients()[0], {0.327709914022, 0.510377951545});
    expect_near(pair.coefficients()[1], {0.198028676140, 0.0623764641165});
    expect_near(pair.coefficients()[2], {0.140580521673, 0.104463979966});
}

TEST(TimeDomainModel, DelaySplits) {
    // A delay of some number of samples splits into whole steps and a fraction. Without a fraction
    // the line holds just the whole steps and there are no taps. With one, four cubic weights read
    // the samples from steps - 1 to steps + 2 back, so 3.25 needs a line of 5. Below one whole
    // step the four would reach past the newest sample, so two linear weights serve and the line
    // is 1 long.
    struct Case {
        double samples;
        uint64_t steps;
        double fraction;
        uint64_t line;
        uint32_t taps;
        std::array<double, 4> weights;
    } cases[] = {
        {2.0000000005, 2, 0, 2, 0, {1, 0, 0, 0}},
        {5e-10, 0, 0, 0, 0, {1, 0, 0, 0}},
        {0.5, 0, 0.5, 1, 2, {0.5, 0.5, 0, 0}},
        {1.5, 1, 0.5, 3, 4, {-0.0625, 0.5625, 0.5625, -0.0625}},
        {3.25, 3, 0.25, 5, 4, {-0.0546875, 0.8203125, 0.2734375, -0.0390625}},
        {3, 3, 0, 3, 0, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Delay and step are both scaled to 1e-12, so the rounding to whole samples has to be
        // judged in samples and not in absolute time. 2.0000000005 samples must give a line of 2
        // and no taps.
        TimeDomainModel model(one_element({}, {2.0}, c.samples * 1e-12), 1e-12);
        const auto& path = model.paths().at(0);
        EXPECT_EQ(path.delay_steps, c.steps) << c.samples;
        EXPECT_NEAR(path.delay_fraction, c.fraction, 1e-9) << c.samples;
        EXPECT_EQ(model.step_paths().at(0).line_length, c.line) << c.samples;
        EXPECT_EQ(model.step_paths().at(0).taps, c.taps) << c.samples;
        // Each row of weights sums to 1, which lets a constant signal pass through the
        // interpolation unchanged. For the fraction 0.25 that is -0.0546875 + 0.8203125 +
        // 0.2734375 - 0.0390625.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(path.weights[i], c.weights[i], 1e-9) << c.samples;
    }
    // A negative step splits every delay to none.
    TimeDomainModel negative(one_element({-1.0}, {1.0, 0.0}, 3.0), -1.0);
    EXPECT_EQ(negative.paths().at(0).delay_steps, 0u);
    EXPECT_EQ(negative.paths().at(0).delay_fraction, 0.0);
}

TEST(TimeDomainModel, LinesFollowTheTimeStep) {
    // A whole delay of 4 samples at step 1, holding 1, 2, 3, 4 oldest first.
    TimeDomainModel model(one_element({}, {1.0}, 4.0), 1.0);
    // Four inputs fill the four slots exactly, so nothing of the initial zeros is left in the
    // line.
    run(model, {1.0, 2.0, 3.0, 4.0});
    EXPECT_EQ(model.path_line(0), (std::vector<Complex>{1.0, 2.0, 3.0, 4.0}));
    // The same step again changes nothing.
    model.set_time_step(1.0);
    EXPECT_EQ(model.path_line(0), (std::vector<Complex>{1.0, 2.0, 3.0, 4.0}));
    // Half the step: 8 samples resampled from the old 4, oldest ends aligned.
    model.set_time_step(0.5);
    // New slot i reads the old line at position i / 2: slot 1 at 0.5 gives 1.5 and slot 6 at 3
    // gives 4. Slot 7 would read at 3.5, past the newest sample, and repeats 4.
    EXPECT_EQ(model.path_line(0), (std::vector<Complex>{1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.0}));
    // Through 0 nothing is carried over.
    model.set_time_step(0.0);
    // A step of 0 gives no sample count for the delay, and the line keeps the length it had at
    // step 0.5.
    EXPECT_EQ(model.path_line(0).size(), 8u);
    model.set_time_step(1.0);
    // The length is back to 4 but the samples are zeros: the detour through 0 has dropped the
    // history instead of resampling it.
    EXPECT_EQ(model.path_line(0), (std::vector<Complex>(4, 0.0)));

    // Lines of a path take its own length: one long delay beside short ones
    // costs only its own slots.
    auto matrix = std::make_shared<PoleResidueMatrix>();
    matrix->residues[{"a", "b"}] = {1.0};
    matrix->residues[{"a", "c"}] = {1.0};
    matrix->residues[{"b", "c"}] = {1.0};
    matrix->delays[{"a", "b"}] = 1000.0;
    matrix->delays[{"a", "c"}] = 1.0;
    TimeDomainModel lines(matrix, 1.0);
    // The three lines need 1000 + 1 + 0 slots; the path from b to c has no delay and takes none.
    // Giving every path the longest length would take 3000.
    EXPECT_EQ(lines.path_lines().size(), 1001u);
}

TEST(TimeDomainModel, StepSingleRefusesAZeroStep) {
    TimeDomainModel model(one_element({-1.0}, {1.0, 0.0}), 0.0);
    // The outputs start at 7 so that the check below can tell an untouched buffer from one filled
    // with zeros.
    Complex in[2] = {1.0, 0.0}, out[2] = {7.0, 7.0};
    ErrorHandler error;
    EXPECT_FALSE(model.step_single(in, out, true, error));
    EXPECT_EQ(error.message, "Time-stepping requires setting 'time_step' non zero.");
    EXPECT_EQ(out[0], Complex(7.0));
    EXPECT_TRUE(model.direct_matrix().empty());
    // One pole is enough to make the model keep state, even while its step is 0 and it cannot be
    // stepped.
    EXPECT_FALSE(model.is_stateless());
}

TEST(TimeDomainModelFiles, RecordLayoutAndRoundTrip) {
    auto model = std::make_shared<TimeDomainModel>(one_element({-1.0}, {1.0, 0.5}, 2.0), 1.0);
    // Two inputs fill the two slots of the delay line and move the pole state off zero, so the
    // record has real values to carry.
    run(*model, {1.0, 2.0});
    ErrorHandler error;
    uint64_t offset = 0;
    const std::string bytes = qlf_file([&](QlfStream& s) { offset = s.store_object(model, true, error); }, error);
    ASSERT_TRUE(error.ok()) << error.message;
    ASSERT_EQ(static_cast<uint8_t>(bytes.at(offset)), 29);
    std::ostringstream body;
    write_varint(body, 26);  // the matrix, written first
    write_f64(body, 1.0);
    write_varint(body, 1);
    write_string(body, "a");
    write_varint(body, 2);
    // State and line values are taken from the model itself. The comparison therefore pins their
    // order, counts and encoding, while the arithmetic behind them is left to the tests above.
    const std::vector<Complex>& state = model->state();
    for (int i = 0; i < 2; ++i) {
        write_f64(body, state[i].real());
        write_f64(body, state[i].imag());
    }
    write_varint(body, 1);
    write_string(body, "a");
    write_string(body, "b");
    write_varint(body, 2);
    for (Complex v : model->path_line(0)) {
        write_f64(body, v.real());
        write_f64(body, v.imag());
    }
    // The two bytes skipped are the type byte, checked above, and the reference to the properties.
    EXPECT_EQ(bytes.substr(offset + 2, body.str().size()), body.str());

    auto reader = qlf_reader(bytes, error);
    auto back = reader->load_object<TimeDomainModel>(offset, true, "TimeDomainModel", error);
    ASSERT_TRUE(back && error.ok()) << error.message;
    EXPECT_TRUE(*back == *model);
    // Equality is checked first, because these runs advance both models. The outputs must match
    // exactly, so state, lines and step have to come back bit for bit.
    EXPECT_EQ(run(*back, {3.0, 4.0, 5.0}), run(*model, {3.0, 4.0, 5.0}));
}

TEST(TimeDomainModelFiles, EveryCorruptByteReadsOrFails) {
    // Two poles and a delay of 2.5 samples put several states and an interpolated line into the
    // record, so more kinds of fields get damaged.
    auto model = std::make_shared<TimeDomainModel>(one_element({-1.0, -2.0}, {1.0, 0.5, 0.1}, 2.5), 1.0);
    run(*model, {1.0, 2.0});
    ErrorHandler error;
    uint64_t offset = 0;
    const std::string file = qlf_file([&](QlfStream& s) { offset = s.store_object(model, true, error); }, error);
    ASSERT_TRUE(error.ok());
    // Byte 26 is where the first record starts, here the matrix, so damage to the matrix that the
    // model refers to is covered as well as damage to the model's own record.
    for (size_t at = 26; at < file.size(); ++at) {
        for (uint8_t value : {uint8_t{0}, uint8_t{0x7f}, uint8_t{0xff}}) {
            std::string bytes = file;
            bytes[at] = static_cast<char>(value);
            ErrorHandler damaged;
            std::shared_ptr<TimeDomainModel> read;
            try {
                read = qlf_load<TimeDomainModel>(bytes, offset, damaged);
            } catch (const std::bad_alloc&) {
                // A time step changed into a tiny one asks for delay lines no
                // memory holds; the bindings raise that as MemoryError.
                continue;
            }
            // Either outcome is accepted, since many changed bytes still form a valid record. What
            // must not happen is a null result without an error.
            EXPECT_TRUE(read || damaged.has_error()) << at;
        }
    }
}
