// Pictures without a browser: what the pixel comparison counts as a difference and what it takes for
// noise (anti-aliased edges, faint shades, masked boxes), pictures of different sizes, PNG and scaling.
#include "reports/picture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/errors.hpp"

namespace smoke {
namespace {

// Draws small RGBA pictures in memory, hands them to the comparison, the PNG code and the scaler,
// and checks the results by exact numbers. blank makes a canvas, fill draws rectangles on it, and
// page gives the picture that the comparison tests use as their baseline. Expected counts follow
// from the areas drawn, so changing a rectangle means working out its counts again.
struct Colour {
    std::uint8_t r, g, b;
};

Picture blank(int width, int height, Colour c = {255, 255, 255}) {
    Picture p;
    p.width = width;
    p.height = height;
    // The cast comes first so that the product is computed in std::size_t and not in int.
    p.rgba.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
        p.rgba[i] = c.r, p.rgba[i + 1] = c.g, p.rgba[i + 2] = c.b, p.rgba[i + 3] = 255;
    }
    return p;
}

// Rows lie one after another, four bytes to a pixel. Nothing is clipped: the box must lie inside
// the picture, or the writes land in the next row or past the buffer.
void fill(Picture& p, PixelBox box, Colour c) {
    for (int y = box.y; y < box.y + box.height; ++y)
        for (int x = box.x; x < box.x + box.width; ++x) {
            std::uint8_t* px = &p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4];
            px[0] = c.r, px[1] = c.g, px[2] = c.b, px[3] = 255;
        }
}

constexpr Colour BLACK{0, 0, 0};
constexpr Colour GREY{128, 128, 128};

Picture page() {
    Picture p = blank(100, 100);
    fill(p, {10, 10, 20, 20}, BLACK);
    return p;
}

TEST(PictureComparison, CountsWhatAPersonWouldSeeAndNotTheNoise) {
    struct Case {
        const char* name;
        Picture now;
        PixelMask live;
        // Anti-aliased pixels are counted apart from differing ones: the half-covered edge, 1 x 20
        // pixels, gives 20 here and leaves differing at 0.
        std::size_t compared, differing, anti_aliased;
        bool beyond_noise;
    };
    Picture edge = page();
    fill(edge, {10, 10, 1, 20}, GREY);  // the square's left edge drawn half-covered
    Picture shifted = blank(100, 100);
    fill(shifted, {15, 10, 20, 20}, BLACK);
    Picture in_mask = page();
    // The change covers 60 to 79 both ways, inside the mask's 55 to 84. The mask's 30 x 30 = 900
    // pixels also leave the compared total.
    fill(in_mask, {60, 60, 20, 20}, {0, 90, 200});
    PixelMask mask(100, 100);
    mask.mask(PixelBox{55, 55, 30, 30});
    // Ten extra rows of 100 pixels count as 1000 differences and raise the compared area to 11000.
    // The narrower picture lacks ten columns, again 1000, while the area stays 10000.
    Picture taller = blank(100, 110);
    fill(taller, {10, 10, 20, 20}, BLACK);
    Picture dot = page();
    // Four pixels of 10000 count as differing, but so small a share does not set beyond_noise.
    fill(dot, {70, 70, 2, 2}, BLACK);
    Picture faint = blank(100, 100, {250, 250, 250});
    fill(faint, {10, 10, 20, 20}, BLACK);
    Picture narrower = blank(90, 100);
    fill(narrower, {10, 10, 20, 20}, BLACK);

    const Case cases[] = {
        {"identical", page(), {}, 10000, 0, 0, false},
        {"anti-aliased edge only", edge, {}, 10000, 0, 20, false},
        // Five columns lose the block and five gain it.
        {"shifted block", shifted, {}, 10000, 200, 0, true},
        {"change inside a masked box", in_mask, mask, 10000 - 900, 0, 0, false},
        {"a taller picture", taller, {}, 11000, 1000, 0, true},
        {"a narrower picture", narrower, {}, 10000, 1000, 0, true},
        {"a dot below the share", dot, {}, 10000, 4, 0, false},
        {"a faint shade", faint, {}, 10000, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelDifference d = compare_pictures(page(), c.now, c.live);
        EXPECT_EQ(d.compared, c.compared);
        EXPECT_EQ(d.differing, c.differing);
        EXPECT_EQ(d.anti_aliased, c.anti_aliased);
        EXPECT_EQ(d.beyond_noise(), c.beyond_noise);
        // The mask marks the differing pixels alone; those taken for anti-aliasing are not in it.
        EXPECT_EQ(d.where.count(), c.differing);
        EXPECT_EQ(d.picture.width, std::max(100, c.now.width));
        EXPECT_EQ(d.picture.height, std::max(100, c.now.height));
    }
}

TEST(PictureComparison, TheDifferingPixelsArePaintedWhereTheyAre) {
    Picture shifted = blank(100, 100);
    fill(shifted, {15, 10, 20, 20}, BLACK);
    const PixelDifference d = compare_pictures(page(), shifted);
    EXPECT_TRUE(d.where.masked(12, 15));   // the block left
    EXPECT_TRUE(d.where.masked(32, 15));   // the block came
    EXPECT_FALSE(d.where.masked(20, 15));  // black in both
    const auto red = [&](int x, int y) {
        const std::uint8_t* p = &d.picture.rgba[(static_cast<std::size_t>(y) * 100 + x) * 4];
        return p[0] == 255 && p[1] == 0 && p[2] == 0;
    };
    EXPECT_TRUE(red(12, 15));
    EXPECT_FALSE(red(20, 15));
    EXPECT_FALSE(red(50, 50));
}

TEST(PicturePng, RoundTripsAndRefusesWhatIsNoPng) {
    // An opaque picture is written without its alpha channel and must read back the same all the same.
    Picture p = page();
    // Three different channel values, so that swapped channels would show in the round trip.
    fill(p, {0, 0, 1, 1}, {12, 34, 56});
    Picture see_through = p;
    // Byte 3 is the alpha of the top left pixel; one such value is enough to make the alpha
    // channel matter.
    see_through.rgba[3] = 77;
    for (const Picture& picture : {p, see_through}) {
        const std::string bytes = encode_png(picture);
        ASSERT_GT(bytes.size(), 8u);
        EXPECT_EQ(bytes.substr(1, 3), "PNG");
        const Picture back = decode_png(bytes);
        EXPECT_EQ(back.width, 100);
        EXPECT_EQ(back.height, 100);
        EXPECT_EQ(back.rgba, picture.rgba);
    }
    const std::string bytes = encode_png(see_through);

    EXPECT_THROW(decode_png("not a picture"), Error);
    EXPECT_THROW(decode_png(bytes.substr(0, bytes.size() / 2)), Error);
    EXPECT_THROW(decode_png(""), Error);
}

TEST(PictureScaling, WidePicturesAreAveragedDownNarrowOnesKept) {
    Picture wide = blank(2560, 100);
    fill(wide, {0, 0, 1, 100}, BLACK);  // a one-pixel line becomes a grey one
    const Picture scaled = scaled_to_width(wide);
    EXPECT_EQ(scaled.width, PICTURE_MAX_WIDTH);
    EXPECT_EQ(scaled.height, 50);
    // Halving the width merges columns 0 and 1, black and white: (0 + 255) / 2 = 127.5, rounded up
    // to 128. The next pixel comes from two white columns and stays 255.
    EXPECT_EQ(scaled.rgba[0], 128);
    EXPECT_EQ(scaled.rgba[4], 255);

    const Picture narrow = page();
    EXPECT_EQ(scaled_to_width(narrow).rgba, narrow.rgba);
    EXPECT_EQ(scaled_to_width(blank(1281, 3)).width, PICTURE_MAX_WIDTH);
}

}  // namespace
}  // namespace smoke
