// Tensor container: construction, sharing, element access, reshape and views.
#include <bit>
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include "core/tensor"

using vexa::INDEX;
using vexa::tensor;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The shape passed to the constructor, the shape the tensor keeps, and its element count.
struct shapeCase {
    std::vector<INDEX> given;
    std::vector<INDEX> shape;
    INDEX length;
};

class TensorShape : public testing::TestWithParam<shapeCase> {};

// Everything from the first 0 on is dropped: {2,0,3} becomes {2} with 2 elements. With {0,5}
// nothing is left, and the length is then 0, not the 1 an empty product would give. A buffer
// exists exactly when the length is above 0.
TEST_P(TensorShape, ShapeStopsAtFirstZero) {
    const shapeCase& c = GetParam();
    tensor<float> t(c.given, "t");
    EXPECT_EQ(t.shape(), c.shape);
    EXPECT_EQ(t.rank(), c.shape.size());
    EXPECT_EQ(t.length(), c.length);
    EXPECT_EQ(t.elements() != nullptr, c.length > 0);
    EXPECT_EQ(t.name(), "t");
}

INSTANTIATE_TEST_SUITE_P(Shapes, TensorShape,
                         testing::Values(shapeCase{{2, 3, 4}, {2, 3, 4}, 24}, shapeCase{{2, 0, 3}, {2}, 2},
                                         shapeCase{{0, 5}, {}, 0}, shapeCase{{}, {}, 0}, shapeCase{{7}, {7}, 7}));

TEST(Tensor, InitModes) {
    tensor<float> zero({2, 3}, "", vexa::INIT_ZERO);
    tensor<float> one({2, 3}, "", vexa::INIT_ONE);
    tensor<long> value({4}, "", vexa::INIT_VALUE, -7);
    for (INDEX i = 0; i < 6; ++i) {
        // Negative zero compares equal to 0.0f, so only the sign bit can tell it apart.
        EXPECT_EQ(std::signbit(zero[i]), false);
        EXPECT_EQ(zero[i], 0.0f);
        EXPECT_EQ(one[i], 1.0f);
    }
    for (INDEX i = 0; i < 4; ++i) EXPECT_EQ(value[i], -7);
}

// A cleared tensor reads zeros also where the allocator hands back memory a released tensor
// filled (fresh pages are zero anyway, so they would hide a missing clear).
TEST(Tensor, InitZeroClearsReusedMemory) {
    // As floats these take 24, 4000 and 160000 bytes, so both small and large requests are tried.
    for (INDEX n : {INDEX(6), INDEX(1000), INDEX(40000)}) {
        {
            // Must be released before the next tensor is made, hence the inner scope, and must
            // have the same size, so that the allocator can hand the filled memory out again.
            tensor<float> dirty({n}, "", vexa::INIT_VALUE, -1.5f);
        }
        tensor<float> zero({n}, "", vexa::INIT_ZERO);
        for (INDEX i = 0; i < n; ++i) ASSERT_EQ(std::bit_cast<uint32_t>(zero[i]), 0u) << n << " at " << i;
    }
}

// Each construction starts the generator afresh, so two tensors of the same size match bit for
// bit. With deviation 20 over 10000 draws the mean has a standard error of 0.2, well within the
// tolerance of 1.
TEST(Tensor, RandomInitIsReproducibleAndCentred) {
    tensor<float> a({10000}, "a", vexa::INIT_RANDOM);
    tensor<float> b({10000}, "b", vexa::INIT_RANDOM);
    ASSERT_EQ(0, std::memcmp(a.elements(), b.elements(), 10000 * sizeof(float)));
    const double mean = std::accumulate(a.elements(), a.elements() + 10000, 0.0) / 10000;
    EXPECT_NEAR(mean, 127.5, 1.0);
    // The draws come from minstd_rand0 seeded with 1 through a double normal distribution.
    std::minstd_rand0 engine(1);
    // One distribution object serves both draws, because it may keep state between calls; a new
    // one for the second draw could give another value.
    std::normal_distribution<double> normal(127.5, 20.0);
    EXPECT_EQ(a[0], static_cast<float>(normal(engine)));
    EXPECT_EQ(a[1], static_cast<float>(normal(engine)));
}

// The first tensor lives on the heap so that it can be destroyed while its copy is still in use.
// The buffer must then survive with a count of 1.
TEST(Tensor, CopiesShareElementsAndCount) {
    auto* first = new tensor<float>({2, 2}, "x", vexa::INIT_ZERO);
    tensor<float> copy(*first);
    EXPECT_EQ(copy.elements(), first->elements());
    EXPECT_EQ(first->refCount(), 2u);
    copy[3] = 5.0f;
    EXPECT_EQ((*first)[3], 5.0f);
    delete first;
    EXPECT_EQ(copy.refCount(), 1u);
    EXPECT_EQ(copy[3], 5.0f);
}

TEST(Tensor, AssignmentReleasesOldReferenceAndSurvivesSelfAssignment) {
    tensor<float> a({3}, "a", vexa::INIT_ONE);
    tensor<float> b({2}, "b", vexa::INIT_ZERO);
    // Holds on to b's first buffer, so that its count falling from 2 to 1 shows that the
    // assignment released it.
    tensor<float> keepB(b);
    EXPECT_EQ(b.refCount(), 2u);
    b = a;
    EXPECT_EQ(keepB.refCount(), 1u);
    EXPECT_EQ(a.refCount(), 2u);
    EXPECT_EQ(b.name(), "a");
    EXPECT_EQ(b.shape(), std::vector<INDEX>{3});
    tensor<float>& alias = b;
    // Self-assignment must leave the count at 2: a release without a matching new reference would
    // give 1, the reverse 3.
    b = alias;
    EXPECT_EQ(a.refCount(), 2u);
    EXPECT_EQ(b[2], 1.0f);
}

// The array is static and did not come from an allocator, so freeing it would be an error. Both
// the wrapper and its copy are destroyed at the end of the scope, and the 10 written through the
// copy shows that it used the same array.
TEST(Tensor, WrappingNeverReleasesTheArray) {
    static float data[6] = {1, 2, 3, 4, 5, 6};
    {
        tensor<float> w(data, {2, 3}, "w", true);
        EXPECT_EQ(w.elements(), data);
        EXPECT_EQ(w.flags(), vexa::STORAGE_EXTERNAL);
        tensor<float> copy(w);
        copy[0] = 10;
    }
    EXPECT_EQ(data[0], 10);  // still ours, still readable: nothing freed it
    EXPECT_EQ(data[5], 6);
}

// Elements lie in row-major order, so {1,2,3} in shape {2,3,4} is 1*12 + 2*4 + 3 = 23, and {1}
// alone is 12.
TEST(Tensor, MultiIndexAccess) {
    tensor<float> t({2, 3, 4}, "t");
    for (INDEX i = 0; i < 24; ++i) t[i] = static_cast<float>(i);
    EXPECT_EQ(&t({1, 2, 3}), t.elements() + 23);
    EXPECT_EQ(&t(1, 2, 3), t.elements() + 23);
    EXPECT_EQ(&t({1}), t.elements() + 12);
    EXPECT_EQ(&t(1), t.elements() + 12);  // missing trailing indices count as 0
    CaptureStderr();
    // Surplus indices are reported and then ignored: the reference is the one that the first three
    // indices give.
    float& v = t({1, 2, 3, 0});
    EXPECT_EQ(GetCapturedStderr(), "Error: number of supplied indices 4 is more than rank of the tensor 3.\n\n");
    EXPECT_EQ(&v, t.elements() + 23);
}

// Indexing returns a reference even for a bad index, so it needs somewhere harmless to point: an
// element outside the buffer that reads 0 here. Index 4 is the first one past the four elements.
TEST(Tensor, IllegalIndexReportsAndStaysInsideMemory) {
    tensor<float> t({2, 2}, "t", vexa::INIT_ONE);
    CaptureStderr();
    float& spare = t[4];
    EXPECT_EQ(GetCapturedStderr(), "Error: illegal tensor index 4.\n");
    EXPECT_EQ(spare, 0.0f);
    EXPECT_TRUE(&spare < t.elements() || &spare >= t.elements() + 4);
    spare = 99;  // lands in the spare element, not in the buffer
    for (INDEX i = 0; i < 4; ++i) EXPECT_EQ(t[i], 1.0f);

    // The largest 64-bit index guards against a bounds check that adds to the index, since adding
    // 1 would wrap it to 0 and let it pass.
    CaptureStderr();
    (void)t[~INDEX(0)];
    EXPECT_EQ(GetCapturedStderr(), "Error: illegal tensor index 18446744073709551615.\n");

    tensor<float> null = vexa::NULL_TENSOR<float>();
    CaptureStderr();
    (void)null[0];
    EXPECT_EQ(GetCapturedStderr(), "Error: illegal tensor index 0 on null tensor.\n");
}

TEST(Tensor, NullTensorIsOneSharedEmptyValue) {
    tensor<float> a = vexa::NULL_TENSOR<float>();
    tensor<float> b = vexa::NULL_TENSOR<float>();
    EXPECT_EQ(a.rank(), 0u);
    EXPECT_EQ(a.length(), 0u);
    EXPECT_EQ(a.name(), "");
    EXPECT_EQ(a.elements(), nullptr);
    EXPECT_EQ(a.refCount(), b.refCount());
    // A lower bound, not an exact count, because other holders in the process may also have
    // references to the empty value.
    EXPECT_GE(a.refCount(), 3u);  // the process-wide value plus a and b
}

// Networks running on several threads at once each copy the empty tensor some thirty times a
// pass; its count must stay whole in every thread, the caller's included.
TEST(Tensor, NullTensorCountSurvivesThreadsCopyingIt) {
    tensor<float> held = vexa::NULL_TENSOR<float>();
    const uint64_t before = held.refCount();
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own slot, so the vector
    // needs no lock and never reallocates.
    std::vector<uint64_t> after(8, 0);
    for (size_t t = 0; t < after.size(); ++t)
        threads.emplace_back([&after, t] {
            tensor<float> mine = vexa::NULL_TENSOR<float>();
            // Both copies die within each round, so the count returns to its starting value. The
            // many rounds give an unsynchronised count ample chance to lose an update.
            for (int i = 0; i < 200000; ++i) {
                tensor<float> copy = vexa::NULL_TENSOR<float>();
                tensor<float> again = copy;
            }
            after[t] = mine.refCount();
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(held.refCount(), before);
    for (uint64_t n : after) EXPECT_EQ(n, 2u);  // that thread's empty tensor and `mine`
}

// Reshape changes the tensor it is called on and also returns one sharing the same buffer. The new
// extents must multiply to the old length: 4*6 = 24 is taken, while 5*5 = 25 is reported and
// leaves the shape as it was.
TEST(Tensor, Reshape) {
    tensor<float> t({2, 3, 4}, "t");
    tensor<float> before(t);
    std::vector<INDEX> s46{4, 6};
    tensor<float> r = t.reshape(s46);
    EXPECT_EQ(t.shape(), s46);
    EXPECT_EQ(r.shape(), s46);
    EXPECT_EQ(r.elements(), t.elements());
    EXPECT_EQ(before.shape(), (std::vector<INDEX>{2, 3, 4}));  // copies keep their own shape

    std::vector<INDEX> s55{5, 5};
    CaptureStderr();
    t.reshape(s55);
    EXPECT_EQ(GetCapturedStderr(), "Error: new reshape length 25 does not match tensor's original length 24.\n\n");
    EXPECT_EQ(t.shape(), s46);

    // An empty shape fails two checks in one call, so both reports appear, in this order.
    std::vector<INDEX> empty;
    CaptureStderr();
    t.reshape(empty);
    EXPECT_EQ(GetCapturedStderr(),
              "Error: new reshape length can't be zero.\n"
              "Error: new reshape length 0 does not match tensor's original length 24.\n\n");
}

TEST(Tensor, CreateView) {
    tensor<float> t({2, 3}, "t", vexa::INIT_ONE);
    tensor<float> v = t.createView({3, 2});
    EXPECT_EQ(v.name(), "t_view");
    EXPECT_EQ(v.shape(), (std::vector<INDEX>{3, 2}));
    EXPECT_EQ(v.elements(), t.elements());
    EXPECT_EQ(v.flags() & vexa::STORAGE_VIEW, vexa::STORAGE_VIEW);
    // The view adds no reference, so it must not be used after its source has released the buffer.
    EXPECT_EQ(t.refCount(), 1u);  // a view does not keep its source alive

    // A 0 takes the source's extent at that axis, so {0,3} becomes {2,3}. The result is still a
    // view, although the shape equals the source's.
    tensor<float> zero = t.createView({0, 3});
    EXPECT_EQ(zero.name(), "t_view");
    EXPECT_EQ(zero.shape(), (std::vector<INDEX>{2, 3}));

    // Asking for the source's own shape outright gives an ordinary counted copy instead: the count
    // of 2 is t and same, while the two live views add nothing.
    tensor<float> same = t.createView({2, 3});
    EXPECT_EQ(same.name(), "t");
    EXPECT_EQ(t.refCount(), 2u);

    CaptureStderr();
    tensor<float> bad = t.createView({4, 2});
    EXPECT_EQ(GetCapturedStderr(), "Error: view can't be creted with a shape with different tensor length.\n");
    EXPECT_EQ(bad.elements(), nullptr);
    EXPECT_EQ(bad.rank(), 0u);
}

// A 0 past the source's rank stays in the view's shape and makes its length 0; only an empty
// source can be viewed so. (Found by fuzzing Reshape: the view claimed 4 elements and had none.)
TEST(Tensor, ViewOfEmptyTensorHasNoElements) {
    // With rank 0 there is no source extent for the 0 to take, so it stays, and the length 2*2*0 =
    // 0 matches the empty source.
    tensor<float> empty = vexa::NULL_TENSOR<float>();
    tensor<float> v = empty.createView({2, 2, 0});
    EXPECT_EQ(v.shape(), (std::vector<INDEX>{2, 2, 0}));
    EXPECT_EQ(v.length(), 0u);
    EXPECT_EQ(v.elements(), nullptr);

    tensor<float> cut({2, 0, 3}, "c");  // the constructor cuts at the 0: shape (2), length 2
    CaptureStderr();
    // The 0 stands at axis 2, past the source's rank of 1, so the length is 0 and does not match
    // 2. Skipping the 0 in the product would give 2*1 = 2 and wrongly accept the view.
    tensor<float> bad = cut.createView({2, 1, 0});
    EXPECT_EQ(GetCapturedStderr(), "Error: view can't be creted with a shape with different tensor length.\n");
    EXPECT_EQ(bad.rank(), 0u);
}

// A view of a wrapped array carries both flags. It is destroyed before the wrapper, and neither
// may free the static array.
TEST(Tensor, ViewOfWrappedArrayNeverFreesIt) {
    static float data[4] = {1, 2, 3, 4};
    {
        tensor<float> w(data, {4}, "w", true);
        tensor<float> v = w.createView({2, 2});
        EXPECT_EQ(v.flags(), vexa::STORAGE_EXTERNAL | vexa::STORAGE_VIEW);
    }
    EXPECT_EQ(data[3], 4);
}

TEST(Tensor, CopyValues) {
    tensor<float> t({4}, "t", vexa::INIT_ZERO);
    // A vector shorter than the tensor overwrites only the leading elements; the rest keep their
    // values.
    t.copyValues(std::vector<float>{1, 2});
    EXPECT_EQ(t[0], 1);
    EXPECT_EQ(t[1], 2);
    EXPECT_EQ(t[2], 0);
    t.copyValues(std::vector<float>{5, 6, 7, 8, 9});  // only length() values are taken
    EXPECT_EQ(t[3], 8);
    const float src[4] = {-1, -2, -3, -4};
    // A bare pointer carries no size, so the caller must provide at least length() values, here
    // exactly four.
    t.copyValues(src);
    EXPECT_EQ(t[3], -4);
    tensor<float> null = vexa::NULL_TENSOR<float>();
    null.copyValues(src);  // no buffer: nothing happens
    null.copyValues(std::vector<float>{1});
}

}  // namespace
