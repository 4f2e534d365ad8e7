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
};
