// libFuzzer entry: any bytes through the content check must end in a verdict,
// never in a crash or a sanitizer report.

#include "core/package/packagecheck.h"

#include <QLoggingCategory>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    QLoggingCategory::setFilterRules(QStringLiteral("pellmore.*=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray package(reinterpret_cast<const char *>(data), int(size));
    QString reason;
    const bool accepted = PackageCheck::checkContent(package, &reason);
    // A rejection always says why.
    if (!accepted && reason.isEmpty())
        __builtin_trap();
    return 0;
}
