/*
 * Turns PNG bytes into RGBA pixels and back, shrinks pictures, and compares two of them pixel by
 * pixel. The functions share no state: each takes a picture and returns a new one, so a caller can
 * decode, scale down and encode in turn. The comparison walks an area as large as both pictures
 * together need, leaves out the pixels marked live, and judges the rest by perceived colour, with
 * a second look for edge smoothing. Pixels lie row by row from the top, four bytes each with no
 * padding, and the index arithmetic here depends on that.
 */
#include "reports/picture.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "core/errors.hpp"

namespace smoke {

// Uses libpng's simplified API in two steps: the first reads the header, the second the pixels.
// Throws Error when either fails.
Picture decode_png(std::string_view bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        throw Error(std::string("The picture is no PNG: ") + image.message);
    // Set before the buffer is sized: PNG_IMAGE_SIZE works from the format, here four bytes a
    // pixel, whatever the file itself holds. A 10 by 5 greyscale PNG thus still gives 200 bytes.
    image.format = PNG_FORMAT_RGBA;
    Picture picture;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    // The row stride of 0 means rows packed without gaps, as the other functions here expect them.
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        throw Error("The PNG picture cannot be read: " + message);
    }
    return picture;
}

namespace {

// libpng requires that its error handler does not return. This one leaves the message in the
// string given to png_create_write_struct and jumps back to the setjmp in write_png.
void png_failed(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message ? message : "libpng failed";
    png_longjmp(png, 1);
}

// Drops warnings; without a handler of our own libpng would print them to stderr.
void png_warned(png_structp, png_const_charp) {}

// Called by libpng for each piece of output; the pieces add up in the string that write_png
// registered.
void png_append(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// Writes `rows` (RGB or RGBA, by `channels`) as PNG into `out`; false with `error` said when libpng fails.
// A plain function: libpng leaves by longjmp, which must not cross anything with a destructor.
bool write_png(const Picture& picture, const std::vector<png_bytep>& rows, int channels, std::string& out,
               std::string& error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, png_failed, png_warned);
    if (!png) {
        error = "libpng cannot start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // setjmp gives 0 on the first pass. When a later libpng call fails, control comes back here
    // with a nonzero value, so this one branch cleans up for every step below. It must stand
    // before the first call that can fail.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, png_append, nullptr);
    // Pictures of pages are mostly flat colour: the Sub filter and a quick zlib level pack them almost
    // as tightly as the adaptive filters at the default level, in a fraction of the time.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
                 channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    // The order is fixed by the format: the header chunks, then the pixel rows, then the closing
    // chunk.
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// Checks the picture, drops an alpha channel that is opaque throughout, and hands write_png a
// table of row pointers. The strings and vectors live here, outside the function that libpng may
// jump out of.
std::string encode_png(const Picture& picture) {
    // The row pointers below are computed from width and height alone, so a shorter buffer would
    // be read past its end.
    if (picture.rgba.size() != static_cast<std::size_t>(picture.width) * picture.height * 4)
        throw Error("A picture's pixels do not fill its size");
    if (picture.empty()) throw Error("The picture cannot be written as PNG: it has no pixels");
    // A picture without transparency (a screenshot never has any) is written without its alpha channel:
    // a quarter less to pack, and it reads back as the same pixels.
    bool opaque = true;
    // Starts at the first alpha byte and stops at the first one that is not 255.
    for (std::size_t i = 3; i < picture.rgba.size() && opaque; i += 4) opaque = picture.rgba[i] == 255;
    const int channels = opaque ? 3 : 4;
    std::vector<std::uint8_t> rgb;
    if (opaque) {
        rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
        for (std::size_t i = 0, j = 0; i < picture.rgba.size(); i += 4, j += 3) {
            rgb[j] = picture.rgba[i];
            rgb[j + 1] = picture.rgba[i + 1];
            rgb[j + 2] = picture.rgba[i + 2];
        }
    }
    const std::uint8_t* pixels = opaque ? rgb.data() : picture.rgba.data();
    // The pointers lead into `rgb` or into the caller's picture, so both must stay unchanged until
    // write_png returns. The cast is there for libpng's signature; writing only reads the rows.
    std::vector<png_bytep> rows(static_cast<std::size_t>(picture.height));
    for (int y = 0; y < picture.height; ++y)
        rows[static_cast<std::size_t>(y)] =
            const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * picture.width * channels);
    std::string bytes, error;
    if (!write_png(picture, rows, channels, bytes, error))
        throw Error("The picture cannot be written as PNG: " + error);
    return bytes;
}

// Only shrinks: a picture already narrow enough comes back as a copy. The height follows in
// proportion but never falls below 1, so 1000 by 501 at a limit of 400 becomes 400 by 200.
Picture scaled_to_width(const Picture& picture, int max_width) {
    if (picture.width <= max_width || picture.empty()) return picture;
    Picture out;
    out.width = max_width;
    out.height = std::max(1, static_cast<int>(std::lround(static_cast<double>(picture.height) * max_width /
                                                          picture.width)));
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    // Each pixel is the mean of the source pixels it covers, so thin lines fade rather than vanish. The
    // columns each covers are the same on every row: worked out once.
    std::vector<int> x0s(static_cast<std::size_t>(out.width)), x1s(static_cast<std::size_t>(out.width));
    for (int x = 0; x < out.width; ++x) {
        // Source columns run from x0 up to but not including x1. From 1000 columns to 400, target
        // 0 covers 0 and 1, and target 1 covers 2 to 4. The ranges meet without gap or overlap,
        // and the product is taken in long long so that it cannot overflow int.
        x0s[x] = static_cast<int>(static_cast<long long>(x) * picture.width / out.width);
        x1s[x] = std::max(x0s[x] + 1, static_cast<int>(static_cast<long long>(x + 1) * picture.width / out.width));
    }
    const std::size_t stride = static_cast<std::size_t>(picture.width) * 4;
    for (int y = 0; y < out.height; ++y) {
        const int y0 = static_cast<int>(static_cast<long long>(y) * picture.height / out.height);
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * picture.height / out.height));
        std::uint8_t* target = &out.rgba[static_cast<std::size_t>(y) * out.width * 4];
        for (int x = 0; x < out.width; ++x, target += 4) {
            const int x0 = x0s[x], x1 = x1s[x];
            unsigned long sum[4] = {0, 0, 0, 0};
            for (int sy = y0; sy < y1; ++sy) {
                const std::uint8_t* p = &picture.rgba[static_cast<std::size_t>(sy) * stride + static_cast<std::size_t>(x0) * 4];
                for (int sx = x0; sx < x1; ++sx, p += 4) {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                    sum[3] += p[3];
                }
            }
            const unsigned long n = static_cast<unsigned long>(y1 - y0) * (x1 - x0);
            // Adding half of n rounds to the nearest value instead of down: a sum of 10 over 4
            // pixels gives 3, not 2.
            for (int c = 0; c < 4; ++c) target[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
        }
    }
    return out;
}

PixelMask::PixelMask(int width, int height)
    : width_(std::max(0, width)), height_(std::max(0, height)),
      bits_(static_cast<std::size_t>(width_) * height_, false) {}

// Anything outside counts as not masked, so a mask smaller than the pictures compared can be asked
// about each of their pixels.
bool PixelMask::masked(int x, int y) const noexcept {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
    return bits_[static_cast<std::size_t>(y) * width_ + x];
}

void PixelMask::mask(int x, int y) noexcept {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    bits_[static_cast<std::size_t>(y) * width_ + x] = true;
}

// Clips the box to the mask first: x = -3 with width 10 marks columns 0 to 6. A box that is empty
// or wholly outside marks nothing.
void PixelMask::mask(const PixelBox& box) noexcept {
    const int x0 = std::max(0, box.x), y0 = std::max(0, box.y);
    const int x1 = std::min(width_, box.x + box.width), y1 = std::min(height_, box.y + box.height);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) bits_[static_cast<std::size_t>(y) * width_ + x] = true;
}

// Counts marked pixels, so where boxes overlap a pixel counts once.
std::size_t PixelMask::count() const noexcept {
    return static_cast<std::size_t>(std::count(bits_.begin(), bits_.end(), true));
}

namespace {

// A view of one picture with its pixels blended onto white, as a page's background would show them.
struct Pixels {
    const Picture& picture;

    // Does not check its coordinates; the caller keeps them inside the picture. Full transparency
    // gives white, and black with alpha 51 gives 204 in each channel.
    void rgb(int x, int y, double& r, double& g, double& b) const noexcept {
        const std::uint8_t* p = &picture.rgba[(static_cast<std::size_t>(y) * picture.width + x) * 4];
        const double a = p[3] / 255.0;
        r = 255 + (p[0] - 255) * a;
        g = 255 + (p[1] - 255) * a;
        b = 255 + (p[2] - 255) * a;
    }
    // Compares the raw four bytes, alpha included, not the colours after blending.
    bool same(int x1, int y1, int x2, int y2) const noexcept {
        const std::uint8_t* p = &picture.rgba[(static_cast<std::size_t>(y1) * picture.width + x1) * 4];
        const std::uint8_t* q = &picture.rgba[(static_cast<std::size_t>(y2) * picture.width + x2) * 4];
        return std::equal(p, p + 4, q);
    }
};

// The Y of YIQ. The weights add up to 1, so white comes out at about 255 and black at 0.
double brightness(double r, double g, double b) { return r * 0.29889531 + g * 0.58662247 + b * 0.11448223; }

// The squared YIQ distance, at most 35215.
double colour_distance(const Pixels& a, int ax, int ay, const Pixels& b, int bx, int by) {
    double r1, g1, b1, r2, g2, b2;
    a.rgb(ax, ay, r1, g1, b1);
    b.rgb(bx, by, r2, g2, b2);
    // Differences in brightness weigh more than those in the two colour axes. Black against white
    // differs in y alone and gives 0.5053 * 255 * 255, about 32857.
    const double y = brightness(r1, g1, b1) - brightness(r2, g2, b2);
    const double i = (r1 * 0.59597799 - g1 * 0.27417610 - b1 * 0.32180189) -
                     (r2 * 0.59597799 - g2 * 0.27417610 - b2 * 0.32180189);
    const double q = (r1 * 0.21147017 - g1 * 0.52261711 + b1 * 0.31114694) -
                     (r2 * 0.21147017 - g2 * 0.52261711 + b2 * 0.31114694);
    return 0.5053 * y * y + 0.299 * i * i + 0.1957 * q * q;
}

constexpr double MAX_YIQ_DISTANCE = 35215;

// Whether at least three neighbours of (x, y) are the very same colour (the picture's edge counts as one).
bool many_siblings(const Pixels& p, int x, int y) {
    const int w = p.picture.width, h = p.picture.height;
    // The coordinates may come from the other picture, which can be larger than this one.
    if (x >= w || y >= h) return false;
    const int x0 = std::max(x - 1, 0), y0 = std::max(y - 1, 0);
    const int x2 = std::min(x + 1, w - 1), y2 = std::min(y + 1, h - 1);
    int same = (x == x0 || x == x2 || y == y0 || y == y2) ? 1 : 0;
    for (int nx = x0; nx <= x2; ++nx)
        for (int ny = y0; ny <= y2; ++ny) {
            if (nx == x && ny == y) continue;
            if (p.same(x, y, nx, ny) && ++same > 2) return true;
        }
    return false;
}

// Whether (x, y) of `p` looks like an anti-aliased edge pixel: few equal neighbours, both a darker and a
// brighter one, and one of those lies in a flat area in both pictures.
bool anti_aliased(const Pixels& p, int x, int y, const Pixels& other) {
    const int w = p.picture.width, h = p.picture.height;
    const int x0 = std::max(x - 1, 0), y0 = std::max(y - 1, 0);
    const int x2 = std::min(x + 1, w - 1), y2 = std::min(y + 1, h - 1);
    int zeroes = (x == x0 || x == x2 || y == y0 || y == y2) ? 1 : 0;
    double r, g, b;
    p.rgb(x, y, r, g, b);
    const double own = brightness(r, g, b);
    double darkest = 0, brightest = 0;
    int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    for (int nx = x0; nx <= x2; ++nx)
        for (int ny = y0; ny <= y2; ++ny) {
            if (nx == x && ny == y) continue;
            p.rgb(nx, ny, r, g, b);
            // Negative where the neighbour is brighter than this pixel. So `darkest`, with min_x
            // and min_y, tracks the brightest neighbour, and `brightest`, with max_x and max_y,
            // the darkest.
            const double delta = own - brightness(r, g, b);
            if (delta == 0) {
                // Counts neighbours of equal brightness, which need not be equal in colour. The
                // third ends the search, or the second at the picture's edge, where the count
                // starts at 1.
                if (++zeroes > 2) return false;
            } else if (delta < darkest) {
                darkest = delta, min_x = nx, min_y = ny;
            } else if (delta > brightest) {
                brightest = delta, max_x = nx, max_y = ny;
            }
        }
    // Without a neighbour on both sides the pixel is no step between two tones.
    if (darkest == 0 || brightest == 0) return false;
    return (many_siblings(p, min_x, min_y) && many_siblings(other, min_x, min_y)) ||
           (many_siblings(p, max_x, max_y) && many_siblings(other, max_x, max_y));
}

void paint(Picture& picture, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &picture.rgba[(static_cast<std::size_t>(y) * picture.width + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
}

}  // namespace

// Sorts each pixel into the first case that fits: live, outside one of the pictures, different or
// alike. `compared` leaves out live pixels but includes the anti-aliased ones, which do not count
// as differing.
PixelDifference compare_pictures(const Picture& good, const Picture& now, const PixelMask& live) {
    PixelDifference result;
    const int width = std::max(good.width, now.width), height = std::max(good.height, now.height);
    const int common_w = std::min(good.width, now.width), common_h = std::min(good.height, now.height);
    result.where = PixelMask(width, height);
    result.picture.width = width;
    result.picture.height = height;
    result.picture.rgba.assign(static_cast<std::size_t>(width) * height * 4, 255);
    const Pixels a{good}, b{now};
    // The threshold is squared because the distance is: a threshold of 0.1 would give a limit of
    // about 352.
    const double limit = MAX_YIQ_DISTANCE * PICTURE_COLOUR_THRESHOLD * PICTURE_COLOUR_THRESHOLD;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (live.masked(x, y)) {
                paint(result.picture, x, y, 200, 220, 255);
                continue;
            }
            ++result.compared;
            // Must come before the colours are read, since one picture has no pixel here. If one
            // is 100 by 50 and the other 100 by 60, the 1000 extra pixels all differ unless they
            // are live.
            if (x >= common_w || y >= common_h) {
                ++result.differing;
                result.where.mask(x, y);
                paint(result.picture, x, y, 255, 0, 0);
                continue;
            }
            if (colour_distance(a, x, y, b, x, y) > limit) {
                // Asked both ways round, as the smoothed edge may show in only one of the two
                // pictures.
                if (anti_aliased(a, x, y, b) || anti_aliased(b, x, y, a)) {
                    ++result.anti_aliased;
                    paint(result.picture, x, y, 255, 255, 0);
                } else {
                    ++result.differing;
                    result.where.mask(x, y);
                    paint(result.picture, x, y, 255, 0, 0);
                }
                continue;
            }
            double r, g, bl;
            b.rgb(x, y, r, g, bl);
            // Keeps a tenth of the contrast, so the unchanged page stays a pale grey backdrop:
            // black becomes 229 and white stays 255.
            const auto faded = static_cast<std::uint8_t>(255 - (255 - brightness(r, g, bl)) * 0.1);
            paint(result.picture, x, y, faded, faded, faded);
        }
    return result;
}

}  // namespace smoke
