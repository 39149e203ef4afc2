/*
 * Builds a star from a search hit, leaving every other measurement at 0.
 */
#include "image/FITSStar.h"

std::shared_ptr<FITSStar> FITSStar::starWithX(double x, double y, double fit)
{
    auto star = std::make_shared<FITSStar>();
    star->setX(x);
    star->setY(y);
    star->setFit(fit);
    return star;
}
