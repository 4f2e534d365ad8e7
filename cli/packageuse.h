#pragma once

#include <QString>

#include <memory>

class PackageImage;

// A package of a run as checked for one device type, with the path it was
// taken from.
struct PackageUse
{
    std::shared_ptr<const PackageImage> image;
    int devType = -1;
    QString path;
    // The copy's SHA-256, read once for --json and --check, which name it;
    // empty otherwise.
    QString sha256;
};
