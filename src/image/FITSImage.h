#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class FITSStar;
class QPainter;
class QUrl;

/// One frame: 16-bit unsigned samples in a gray plane or three colour planes, the FITS header
/// cards, statistics, display settings and the overlays drawn over the rendering.
///
/// Picture coordinates (markers, readout, star search, Bahtinov crop, subframe rectangle) count x
/// from the left column and y upward from the bottom row; a plane's first row is the picture's top
/// row and the first data row of a FITS file.
///
/// An image is built by one thread and then handed over; once delivered it belongs to the main
/// thread. Only the marker list has a lock of its own.
class FITSImage {
public:
    using Plane = std::vector<uint16_t>;

    /// Empty image: no planes, size 0 x 0, mask and Bayer offsets -1, gains 1.0.
    FITSImage();
    /// Takes the plane (width x height samples, rows top first) and computes the statistics.
    /// A plane of the wrong size is refused (logged): the image then holds no plane.
    FITSImage(int32_t width, int32_t height, Plane gray);
    /// Takes the three colour planes and computes the statistics.
    FITSImage(int32_t width, int32_t height, Plane red, Plane green, Plane blue);
    ~FITSImage();

    FITSImage(const FITSImage &) = delete;
    FITSImage &operator=(const FITSImage &) = delete;

    /// Colour image from encoded bytes: JPEG, TIFF and the other formats Qt decodes, or a raw
    /// camera file (CR2, NEF, DNG) through LibRaw; nullptr (logged) when the bytes do not decode.
    [[nodiscard]] static std::shared_ptr<FITSImage> initWithData(const QByteArray &data);
    /// Like initWithData, from a local file; nullptr when it cannot be read or decoded.
    [[nodiscard]] static std::shared_ptr<FITSImage> initWithURL(const QUrl &url);
    /// FITS image unit named by a trailing "[n]" (0 = primary unit); nullptr when it cannot be opened.
    [[nodiscard]] static std::shared_ptr<FITSImage> initWithPath(const QString &path);
    /// FITS reader; the unit opened is the one the path's "[n]" names, `hdu` only decides how
    /// hduCount and hduTypes are filled. nullptr (logged) when the file cannot be opened.
    [[nodiscard]] static std::shared_ptr<FITSImage> initWithPath(const QString &path, int32_t hdu);
    /// Per-pixel sum of gray images of one size, averaged or clipped at 65535; nullptr for an
    /// empty list, an image without gray plane or images of different sizes.
    [[nodiscard]] static std::shared_ptr<FITSImage>
    initWithImages(const std::vector<std::shared_ptr<FITSImage>> &images, bool average);

    // Size and samples.
    double width() const { return width_; }
    double height() const { return height_; }
    /// Bits per sample of the file read (times 3 for three planes); 0 for other images.
    double depth() const { return depth_; }
    /// The planes, or nullptr when the image holds none.
    const uint16_t *gray() const { return gray_.empty() ? nullptr : gray_.data(); }
    const uint16_t *red() const { return red_.empty() ? nullptr : red_.data(); }
    const uint16_t *green() const { return green_.empty() ? nullptr : green_.data(); }
    const uint16_t *blue() const { return blue_.empty() ? nullptr : blue_.data(); }
    bool hasPlanes() const { return !gray_.empty() || hasColour(); }
    bool hasColour() const { return !red_.empty() && !green_.empty() && !blue_.empty(); }

    // Origin and header.
    /// The path as passed to initWithPath (selector included); null for other images.
    const QString &path() const { return path_; }
    /// The 80-character cards in file order; callers append cards in place.
    QStringList &header() { return header_; }
    const QStringList &header() const { return header_; }
    int32_t hduCount() const { return hduCount_; }
    /// Unit types of the file by index: 0 image, 1 text table, 2 binary table.
    const std::vector<int32_t> &hduTypes() const { return hduTypes_; }

    /// The number at the start of the first card beginning with `key`, read from column 11 on;
    /// 0 when there is no such card or it holds no number.
    double headerValue(const QString &key) const;
    double exposure() const;
    /// Micrometres; XPIXSZ, else PIXSIZE1.
    double pixelWidth() const;
    double pixelHeight() const;
    double horiznotalBinning() const;
    double verticalBinning() const;
    double focalLength() const;
    /// The first APERTURE card holding a number (a lens f-number card may stand before it).
    double aperture() const;
    /// Micrometres; a missing or zero binning counts as 1; 0 without focal length, aperture or pixel size.
    double criticalFocusZone() const;

    // Statistics (computed by histogram()).
    double min() const { return min_; }
    double max() const { return max_; }
    double average() const { return average_; }
    double autoBlack() const { return autoBlack_; }
    double autoWhite() const { return autoWhite_; }

    // Display and colour settings.
    double black() const { return black_; }
    void setBlack(double black) { black_ = black; }
    double white() const { return white_; }
    void setWhite(double white) { white_ = white; }
    bool crosshair() const { return crosshair_; }
    void setCrosshair(bool crosshair) { crosshair_ = crosshair; }
    /// Subframe rectangle in picture coordinates (origin = lower-left corner); empty when unset.
    QRectF frame() const { return frame_; }
    void setFrame(const QRectF &frame) { frame_ = frame; }
    double bayerRed() const { return bayerRed_; }
    void setBayerRed(double gain) { bayerRed_ = gain; }
    double bayerGreen() const { return bayerGreen_; }
    void setBayerGreen(double gain) { bayerGreen_ = gain; }
    double bayerBlue() const { return bayerBlue_; }
    void setBayerBlue(double gain) { bayerBlue_ = gain; }
    /// Colour-filter mask: -1 none, 0 red/green/blue, 1 four-colour.
    int32_t maskType() const { return maskType_; }
    void setMaskType(int32_t maskType) { maskType_ = maskType; }
    /// Column and row offset of the mask; -1 unknown.
    int32_t bayerOffsetX() const { return bayerOffsetX_; }
    void setBayerOffsetX(int32_t offset) { bayerOffsetX_ = offset; }
    int32_t bayerOffsetY() const { return bayerOffsetY_; }
    void setBayerOffsetY(int32_t offset) { bayerOffsetY_ = offset; }

    // The camera's original file, written beside the FITS file.
    const QByteArray &rawImage() const { return rawImage_; }
    void setRawImage(const QByteArray &bytes) { rawImage_ = bytes; }
    /// Extension of the original with its leading dot, e.g. ".CR2".
    const QString &rawImageFileType() const { return rawImageFileType_; }
    void setRawImageFileType(const QString &type) { rawImageFileType_ = type; }

    // Statistics, histogram, stretch and rendering.
    /// Recomputes min, max, average, autoBlack, autoWhite and the histogram picture from the
    /// samples; an image without planes keeps its statistics and loses its histogram picture.
    void histogram();
    /// The 143 x 70 histogram picture; none for an image without planes.
    std::optional<QImage> histogramImage() const;
    /// 8-bit RGB rendering between black and white (a gray 65535 shows pure red); none without
    /// planes or memory (logged).
    std::optional<QImage> image();
    /// The rendering scaled by `scale` with markers, subframe rectangle and crosshair over it; none
    /// (logged) for a scale that gives no picture (not finite, or too large to allocate).
    std::optional<QImage> imageScaledBy(double scale);
    /// The rendering at a scale of at most 1, without overlays, straight from the planes: each picture
    /// pixel shows the mean of the samples whose centres it covers (per channel in colour), so stars
    /// stand out of the noise however far the frame is reduced; a gray pixel covering a 65535 sample
    /// is red. Rows are shared among threads. None (logged) without planes, for a scale outside
    /// (0, 1] or without memory.
    [[nodiscard]] std::optional<QImage> renderingScaledBy(double scale) const;
    /// Draws the markers, subframe rectangle and crosshair as they lie over a rendering at `scale`
    /// whose top left corner is the painter's origin.
    void drawOverlays(QPainter &painter, double scale) const;
    void clearMarkers();
    void setMarker(QPointF point);
    void addMarker(QPointF point);
    std::vector<QPointF> markers() const;
    /// "[x, y] = v" (gray) or "[x, y] = r:g:b" (colour) at a picture point; empty outside the image.
    QString value(QPointF point) const;

    /// Marker colour and tick length (points) of every image; orange and 10 until set.
    static void setMarkerColor(const QColor &color, double size);
    /// Crosshair colour of every image; green until set.
    static void setCrosshairColor(const QColor &color);

    // FITS file writing.
    /// Writes a 16-bit FITS file (and the original file beside it, when kept) without overwriting
    /// unless `replace`; returns the path written, or none (logged, nothing left behind).
    [[nodiscard]] std::optional<QString> saveTo(const QString &path, bool replace);

    // Geometry, blur and noise (FITSImageGeometry.cpp).
    /// Cyclic shift of the samples as one sequence: the view moves by (x, y) pixels.
    void scrollX(double x, double y);
    /// Crops to the rectangle (picture coordinates), clipped to the image, and recomputes the
    /// statistics; a rectangle wholly outside leaves the image unchanged (logged).
    void subframe(const QRectF &rect);
    void flipVertical();
    void flipHorizontal();
    /// Quarter turn clockwise as rendered; width and height swap.
    void rotateLeft();
    /// Quarter turn counter-clockwise as rendered; width and height swap.
    void rotateRight();
    /// Gaussian blur (pixels) by three box passes; any sigma, ends of lines repeated.
    void blur(int32_t sigma);
    /// Sensor-like noise added to samples up to 9999, or replacing all; recomputes the statistics.
    void randomNoise(bool replace);
    /// The same with the uniform numbers in [0, 1] drawn from `uniform` (values outside are clamped).
    void randomNoise(bool replace, double (*uniform)());

    // Calibration and colour (FITSImageCalibration.cpp).
    /// Subtracts the dark's gray samples where they do not exceed this image's, at the same size
    /// or through the dark's frame rectangle; anything else changes nothing.
    void substractDarkFrame(const FITSImage &dark);
    /// Scales each odd row of the gray plane to the mean of its even neighbours.
    void deinterlace();
    /// Red, green and blue planes from the gray plane by the colour-filter mask; without a known
    /// mask only drops colour planes held beside the gray plane.
    void debayer();
    /// Median estimate of the gray plane (else the red plane); -1 when there is none.
    double median() const;

    // Star finding and profile fit (FITSImageStars.cpp), on the gray plane or else the red one.
    /// The strongest matched-filter answer within `radius` (at least 5) of the picture point;
    /// nullptr when none exceeds 50. The star's y is height - row.
    [[nodiscard]] std::shared_ptr<FITSStar> findStar(QPointF point, int32_t radius);
    /// findStar on a grid of cells of 2 radius + 1 pixels, columns first; the markers become the stars.
    [[nodiscard]] std::vector<std::shared_ptr<FITSStar>> findStarsWithRadius(int32_t radius);
    /// Moves the star to the centroid of the 9 x 9 window around it; no change near the edges.
    void updatePosition(FITSStar &star);
    /// Centroid plus elliptical Gaussian fit (sx, sy, theta, peak, background); near the edges only
    /// the widths are zeroed, on a flat window all fitted values.
    void updatePSF(FITSStar &star);

    // Bahtinov-mask analysis (FITSImageBahtinov.cpp).
    /// The stretched square of 2 size + 1 pixels (size kept within 1..150) around the picture point,
    /// analysed and drawn on when `detect`; none without planes or for a centre outside the image.
    [[nodiscard]] std::optional<QImage> bahtinovImage(QPointF centre, int32_t size, bool detect);
    /// Signed result of the last Bahtinov analysis, in micrometres when the critical focus zone is
    /// known, else pixels; 0 after a crop without detection or when the side spikes do not cross.
    double focusError() const { return focusError_; }
    /// Finds the three spikes on a crop, sets focusError and draws the spikes onto the crop.
    void error(QImage &crop);

private:
    bool readFITS(const QString &path, int32_t hdu);
    void adoptPlanes(int32_t width, int32_t height, Plane gray, Plane red, Plane green, Plane blue);

    int32_t width_ = 0;
    int32_t height_ = 0;
    QImage rgb_;                         // 8-bit rendering, reused by every later rendering
    std::vector<uint8_t> bahtinov_;      // 301 x 301 x 3 bytes: the last Bahtinov crop
    int32_t bahtinovRadius_ = 0;
    std::optional<QImage> histogramImage_;
    std::vector<QPointF> markers_;
    mutable std::mutex markersLock_;
    double scrollX_ = 0.0;
    double scrollY_ = 0.0;
    bool crosshair_ = false;
    int32_t maskType_ = -1;
    int32_t bayerOffsetX_ = -1;
    int32_t bayerOffsetY_ = -1;
    int32_t hduCount_ = 0;
    QString path_;
    QStringList header_;
    double depth_ = 0.0;
    Plane gray_;
    Plane red_;
    Plane green_;
    Plane blue_;
    double min_ = 0.0;
    double max_ = 0.0;
    double average_ = 0.0;
    double autoBlack_ = 0.0;
    double autoWhite_ = 0.0;
    double bayerRed_ = 1.0;
    double bayerGreen_ = 1.0;
    double bayerBlue_ = 1.0;
    double black_ = 0.0;
    double white_ = 0.0;
    std::vector<int32_t> hduTypes_;
    double focusError_ = 0.0;
    QByteArray rawImage_;
    QString rawImageFileType_;
    QRectF frame_;
};
