#pragma once

#include <QPointF>

#include <memory>

/// One star found on a frame, and what its profile fit measured.
/// Positions are in the star search's picture coordinates: x is the column index, y = height - row
/// (the bottom row has y = 1). Every value is 0 until something sets it.
class FITSStar {
public:
    /// A star at a search position with its matched-filter response; everything else 0.
    [[nodiscard]] static std::shared_ptr<FITSStar> starWithX(double x, double y, double fit);

    double x() const { return x_; }
    double y() const { return y_; }
    /// Matched-filter response at the detected position.
    double fit() const { return fit_; }
    /// Sum of the centroid weights of the last centroid.
    double total() const { return total_; }
    /// Spare value; the measurements leave it at 0.
    double a() const { return a_; }
    /// Gaussian sigma along the profile's long axis, in pixels; never smaller than sy().
    double sx() const { return sx_; }
    /// Gaussian sigma across the long axis, in pixels.
    double sy() const { return sy_; }
    /// Direction of the long axis in radians, counter-clockwise from the x axis (y upward), in [0, pi).
    double theta() const { return theta_; }
    /// Sample at the centre of the fitted window.
    double peak() const { return peak_; }
    /// Smallest sample of the fitted window (at most 64000).
    double background() const { return background_; }
    /// The position as a point (x, y).
    QPointF point() const { return {x_, y_}; }

    void setX(double x) { x_ = x; }
    void setY(double y) { y_ = y; }
    void setFit(double fit) { fit_ = fit; }
    void setTotal(double total) { total_ = total; }
    void setA(double a) { a_ = a; }
    void setSx(double sx) { sx_ = sx; }
    void setSy(double sy) { sy_ = sy; }
    void setTheta(double theta) { theta_ = theta; }
    void setPeak(double peak) { peak_ = peak; }
    void setBackground(double background) { background_ = background; }

private:
    double x_ = 0;
    double y_ = 0;
    double fit_ = 0;
    double total_ = 0;
    double a_ = 0;
    double sx_ = 0;
    double sy_ = 0;
    double theta_ = 0;
    double peak_ = 0;
    double background_ = 0;
};
