#pragma once

#include <QString>

// Where the tests find the source tree and the built tools.
class TestDirs
{
public:
    static QString sourceDir();
    static QString binaryDir();
    // A built program of the project, such as "pellmore-sign".
    static QString tool(const QString &name);
    // path as the build machine's programs (the tools, python3) take it: a
    // test built for Windows runs under Wine, where C:/... or Z:/... is a
    // Unix path to them. Unchanged elsewhere, and for what is no such path.
    static QString hostPath(const QString &path);
    static QStringList hostPaths(const QStringList &arguments);
};
