#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// pellmore-batch run to its end as a child process, in a folder of the
// test's own, with a few variables added to the environment. It waits in the
// event loop, so that the simulators' output is read meanwhile: a full pipe
// would stop their devices.
class BatchProcess
{
public:
    static constexpr int DefaultTimeoutMs = 120000;

    struct Finished
    {
        int status = -1; // -1: it did not end by itself in time, or crashed
        QString out;
        QString err;
    };

    static Finished run(const QStringList &arguments, const QString &folder,
                        const QHash<QString, QString> &environment, int timeoutMs = DefaultTimeoutMs);
};
