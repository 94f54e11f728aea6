// Image buffers and the image statistics shared by every check and repair.
#include "jpeg_repair/image.hpp"

#include <stdexcept>

namespace jpeg_repair {

Image make_canvas(int, int, Rgb) { throw std::logic_error("not implemented: make_canvas"); }
Image to_gray(const Image&) { throw std::logic_error("not implemented: to_gray"); }
Image to_rgb(const Image&) { throw std::logic_error("not implemented: to_rgb"); }
Image crop_top_rows(const Image&, int) { throw std::logic_error("not implemented: crop_top_rows"); }
void paste(Image&, const Image&, int, int) { throw std::logic_error("not implemented: paste"); }

namespace stats {
double population_std(std::span<const double>) { throw std::logic_error("not implemented"); }
double image_std(const Image&, std::optional<int>) { throw std::logic_error("not implemented"); }
std::vector<double> row_means(const Image&, std::optional<int>) { throw std::logic_error("not implemented"); }
std::vector<double> row_differences(std::span<const double>) { throw std::logic_error("not implemented"); }
std::optional<double> smoothness(const Image&, std::optional<int>) { throw std::logic_error("not implemented"); }
double row_std(const Image&, int) { throw std::logic_error("not implemented"); }
}  // namespace stats
}  // namespace jpeg_repair
