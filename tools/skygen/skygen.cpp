// Renders the camera simulator's sample frames from a star list: a gnomonic projection of the stars
// around the field centre (north up, east left, first row on top), Gaussian star images on a sky with
// Gaussian noise from a fixed seed. Writes "Mono.fits" and "Mono_2x2.fits" (the same sky binned 2 x 2,
// exactly half the size) into the given folder as 16-bit FITS images.
#include <fitsio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double DEGREE = M_PI / 180.0;
constexpr double ARCSECONDS_PER_RADIAN = 180.0 * 3600.0 / M_PI;
constexpr double SKY_LEVEL = 1000.0;
constexpr double SKY_NOISE = 20.0;
constexpr double STAR_SIGMA = 1.5;            // pixels
constexpr double PEAK_AT_MAGNITUDE_9 = 4000.0; // above the sky

struct Star {
    double ra, dec, magnitude;
};

struct Field {
    double ra = 0, dec = 0;
    long width = 0, height = 0;
    double scale = 0;   // arcseconds per pixel
    unsigned seed = 1;
    std::vector<Star> stars;
};

bool readField(const std::string &path, Field &field)
{
    std::ifstream in(path);
    if (!in) {
        std::cerr << "skygen: cannot read " << path << '\n';
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key[0] == '#')
            continue;
        bool ok = true;
        if (key == "centre")
            ok = bool(words >> field.ra >> field.dec);
        else if (key == "size")
            ok = bool(words >> field.width >> field.height);
        else if (key == "scale")
            ok = bool(words >> field.scale);
        else if (key == "seed")
            ok = bool(words >> field.seed);
        else if (key == "star") {
            Star star{};
            ok = bool(words >> star.ra >> star.dec >> star.magnitude);
            field.stars.push_back(star);
        } else
            ok = false;
        if (!ok) {
            std::cerr << "skygen: bad line in " << path << ": " << line << '\n';
            return false;
        }
    }
    if (field.width < 2 || field.height < 2 || field.width % 2 || field.height % 2 || field.scale <= 0) {
        std::cerr << "skygen: " << path << " needs an even size and a positive scale\n";
        return false;
    }
    return true;
}

/// Adds one star at (column, row) in pixel centres, 0-based.
void addStar(std::vector<double> &sky, const Field &field, double column, double row, double peak)
{
    const double reach = STAR_SIGMA * std::sqrt(2.0 * std::log(std::max(peak, 2.0) / 0.1)) + 1.0;
    const long left = std::max(0L, long(std::floor(column - reach)));
    const long right = std::min(field.width - 1, long(std::ceil(column + reach)));
    const long top = std::max(0L, long(std::floor(row - reach)));
    const long bottom = std::min(field.height - 1, long(std::ceil(row + reach)));
    for (long y = top; y <= bottom; ++y)
        for (long x = left; x <= right; ++x) {
            const double r2 = (x - column) * (x - column) + (y - row) * (y - row);
            sky[size_t(y * field.width + x)] += peak * std::exp(-r2 / (2.0 * STAR_SIGMA * STAR_SIGMA));
        }
}

std::vector<double> render(const Field &field)
{
    std::vector<double> sky(size_t(field.width * field.height), SKY_LEVEL);
    const double centreColumn = (field.width - 1) / 2.0;
    const double centreRow = (field.height - 1) / 2.0;
    const double ra0 = field.ra * DEGREE, dec0 = field.dec * DEGREE;
    for (const Star &star : field.stars) {
        const double ra = star.ra * DEGREE, dec = star.dec * DEGREE;
        const double d = std::sin(dec) * std::sin(dec0) + std::cos(dec) * std::cos(dec0) * std::cos(ra - ra0);
        if (d <= 0)
            continue;
        const double xi = std::cos(dec) * std::sin(ra - ra0) / d;                                            // east
        const double eta = (std::sin(dec) * std::cos(dec0) - std::cos(dec) * std::sin(dec0) * std::cos(ra - ra0)) / d; // north
        const double column = centreColumn - xi * ARCSECONDS_PER_RADIAN / field.scale;
        const double row = centreRow - eta * ARCSECONDS_PER_RADIAN / field.scale;
        addStar(sky, field, column, row, PEAK_AT_MAGNITUDE_9 * std::pow(10.0, -0.4 * (star.magnitude - 9.0)));
    }
    std::mt19937 random(field.seed);
    std::normal_distribution<double> noise(0.0, SKY_NOISE);
    for (double &value : sky)
        value += noise(random);
    return sky;
}

std::vector<uint16_t> samples(const std::vector<double> &values)
{
    std::vector<uint16_t> result(values.size());
    std::transform(values.begin(), values.end(), result.begin(),
                   [](double v) { return uint16_t(std::clamp(std::lround(v), 0L, 65535L)); });
    return result;
}

std::vector<double> binned(const std::vector<double> &sky, long width, long height)
{
    std::vector<double> result(size_t(width / 2 * (height / 2)));
    for (long y = 0; y < height / 2; ++y)
        for (long x = 0; x < width / 2; ++x) {
            const size_t i = size_t(2 * y * width + 2 * x);
            result[size_t(y * (width / 2) + x)] = (sky[i] + sky[i + 1] + sky[i + width] + sky[i + width + 1]) / 4.0;
        }
    return result;
}

bool writeFITS(const std::string &path, long width, long height, const std::vector<double> &sky, double scale)
{
    std::remove(path.c_str());
    int status = 0;
    fitsfile *file = nullptr;
    long axes[2] = {width, height};
    std::vector<uint16_t> data = samples(sky);
    const std::string comment = "Pleiades field rendered from Tycho-2 stars, " + std::to_string(scale) +
                                " arcsec per pixel, north up, east left, first row on top";
    fits_create_diskfile(&file, path.c_str(), &status);
    fits_create_img(file, USHORT_IMG, 2, axes, &status);
    fits_write_key(file, TSTRING, "OBJECT", const_cast<char *>("Pleiades"), "simulated sky", &status);
    fits_write_comment(file, comment.c_str(), &status);
    fits_write_img(file, TUSHORT, 1, LONGLONG(data.size()), data.data(), &status);
    fits_close_file(file, &status);
    if (status != 0) {
        char text[FLEN_STATUS];
        fits_get_errstatus(status, text);
        std::cerr << "skygen: cannot write " << path << ": " << text << '\n';
        std::remove(path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: skygen <star list> <output folder>\n";
        return 2;
    }
    Field field;
    if (!readField(argv[1], field))
        return 1;
    const std::string folder = argv[2];
    const std::vector<double> sky = render(field);
    if (!writeFITS(folder + "/Mono.fits", field.width, field.height, sky, field.scale))
        return 1;
    if (!writeFITS(folder + "/Mono_2x2.fits", field.width / 2, field.height / 2,
                   binned(sky, field.width, field.height), 2 * field.scale))
        return 1;
    return 0;
}
