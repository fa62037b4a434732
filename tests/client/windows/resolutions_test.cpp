/*
 * Checks the list of display sizes that the client offers: its ordering, the search for a
 * neighbouring size, the fallback for a rejected size, and the texts shown for sizes and monitors.
 * Searches run on lists that a helper has sorted, and their results are indexes into that order.
 */
#include <gtest/gtest.h>

#include "client/windows/options/resolutions.h"

namespace {

using namespace qelc::options;

// Callers may give sizes in any order, but the indexes they expect count from the narrowest one.
ResolutionList sorted(std::initializer_list<SizeF> sizes) {
    ResolutionList list;
    for (const SizeF& s : sizes) {
        list.add(s);
    }
    list.sort();
    return list;
}

TEST(Resolutions, OrderIsWidthThenHeightAndDuplicatesAreRefused) {
    ResolutionList list;
    EXPECT_TRUE(list.add({1280, 1024}));
    EXPECT_TRUE(list.add({1280, 800}));
    EXPECT_TRUE(list.add({1152, 2000}));
    EXPECT_FALSE(list.add({1280, 800}));
    EXPECT_TRUE(list.add({1024, 768}));
    list.sort();
    // 1152 x 2000 precedes 1280 x 800 despite having more pixels: width decides, and height just
    // breaks ties.
    const std::vector<SizeF> expected = {{1024, 768}, {1152, 2000}, {1280, 800}, {1280, 1024}};
    EXPECT_EQ(list.sizes(), expected);
    EXPECT_EQ(compareResolution({1280, 800}, {1280, 1024}), -1);
    EXPECT_EQ(compareResolution({1280, 1024}, {1280, 1024}), 0);
    EXPECT_EQ(list.at(99), SizeF{});
}

TEST(Resolutions, Nearest) {
    const ResolutionList list = sorted({{1280, 1024}, {800, 600}, {1024, 768}});
    struct Case {
        SizeF size;
        bool smaller;
        std::size_t index;
    };
    // An exact match is its own neighbour in both directions. Height counts when widths tie: 1280
    // x 2000 sorts above 1280 x 1024, so its smaller neighbour is index 2.
    const Case cases[] = {
        {{1100, 900}, true, 1},  {{1100, 900}, false, 2}, {{640, 480}, true, kNotFound},
        {{1024, 768}, true, 1},  {{1024, 768}, false, 1}, {{2000, 2000}, false, kNotFound},
        {{1280, 2000}, true, 2}, {{800, 500}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(resolutionText(c.size) + (c.smaller ? " smaller" : " larger"));
        EXPECT_EQ(list.indexOfNearest(c.size, c.smaller), c.index);
    }
    EXPECT_EQ(ResolutionList().indexOfNearest({800, 600}, true), kNotFound);
}

TEST(Resolutions, AutomaticChoiceForARejectedSize) {
    const ResolutionList list = sorted({{800, 600}, {1024, 768}, {1280, 1024}});
    AutomaticChoice a = chooseForRejectedSize(list, {1440, 900});
    // 1440 x 900 is not listed, so the next size below is chosen without full screen; a listed
    // size sets fullScreen.
    EXPECT_EQ(a.index, 2u);
    EXPECT_EQ(a.size, (SizeF{1280, 1024}));
    EXPECT_FALSE(a.fullScreen);
    a = chooseForRejectedSize(list, {1024, 768});
    EXPECT_EQ(a.index, 1u);
    EXPECT_TRUE(a.fullScreen);
    EXPECT_EQ(chooseForRejectedSize(list, {640, 480}).index, kNotFound);
}

TEST(Resolutions, Texts) {
    const SizeF local{1440, 900};
    // By pixel count, not by the list order: 1280 x 1024 has more pixels than 1440 x 900.
    EXPECT_EQ(resolutionDescription({1440, 900}, local), "(equals to local)");
    EXPECT_EQ(resolutionDescription({1280, 1024}, local), "(greater than local)");
    // 1600 x 800 is 1,280,000 pixels against 1,296,000 locally, so it is less although wider.
    EXPECT_EQ(resolutionDescription({1600, 800}, local), "(less than local)");
    EXPECT_EQ(resolutionDescription({1920, 1080}, local), "(greater than local)");
    EXPECT_EQ(resolutionText({1280, 1024}), "1280 x 1024");
    EXPECT_EQ(monitorItemText(0, "DELL U2412M", {1920, 1200}, true), "1. DELL U2412M, 1920 x 1200 (Primary)");
    EXPECT_EQ(monitorItemText(1, "", {1440, 900}, false), "2. Default, 1440 x 900");
}

} // namespace
