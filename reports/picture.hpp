#pragma once
// Pictures of a page as the history keeps them, and how two of them differ beyond noise. Colours are
// compared in YIQ, the perceptual space of pixel-comparison tools; a pixel that differs only because an
// edge was anti-aliased another way is not counted. Regions known to be live (masked boxes, pixels that
// differed between good runs) are left out of the comparison.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace smoke {

// Pictures kept in the history are scaled down to this width.
inline constexpr int PICTURE_MAX_WIDTH = 1280;
// A pixel differs when its YIQ distance exceeds this share of the largest possible one.
inline constexpr double PICTURE_COLOUR_THRESHOLD = 0.1;
// A picture differs from a good one when more than this share of the compared pixels differ.
inline constexpr double PICTURE_DIFFERING_SHARE = 0.005;

// 8-bit RGBA, rows top to bottom.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    bool empty() const noexcept { return width == 0 || height == 0; }
};

// Throws Error on bytes that are no PNG.
Picture decode_png(std::string_view bytes);
// Throws Error when libpng cannot write it.
std::string encode_png(const Picture& picture);
// Averaged down to `max_width` when wider, the height in proportion; as it is otherwise.
Picture scaled_to_width(const Picture& picture, int max_width = PICTURE_MAX_WIDTH);

// A box in a picture's pixels.
struct PixelBox {
    int x = 0, y = 0, width = 0, height = 0;
};

// Pixels left out of a comparison, over an area of width x height: masked boxes, and pixels found live.
class PixelMask {
public:
    PixelMask() = default;
    PixelMask(int width, int height);

    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    // Outside the area is never masked.
    bool masked(int x, int y) const noexcept;
    void mask(int x, int y) noexcept;
    void mask(const PixelBox& box) noexcept;
    std::size_t count() const noexcept;

private:
    int width_ = 0, height_ = 0;
    std::vector<bool> bits_;
};

struct PixelDifference {
    // Pixels of the area both pictures span (the larger width by the larger height), less the masked.
    std::size_t compared = 0;
    // Of those, the ones that differ; pixels one picture has and the other lacks all count.
    std::size_t differing = 0;
    // Pixels left out as anti-aliasing.
    std::size_t anti_aliased = 0;
    // Differing pixels, by position over the compared area (width x height below).
    PixelMask where;
    // For people: unchanged pixels faded, differing ones red, anti-aliased ones yellow, masked ones blue.
    Picture picture;

    double share() const noexcept {
        return compared == 0 ? 0.0 : static_cast<double>(differing) / static_cast<double>(compared);
    }
    bool beyond_noise() const noexcept { return share() > PICTURE_DIFFERING_SHARE; }
};

// How `now` differs from `good`, leaving out the pixels `live` masks (in the pictures' coordinates).
PixelDifference compare_pictures(const Picture& good, const Picture& now, const PixelMask& live = {});

}  // namespace smoke
