#include "cli/credentialsfile.h"

#include <QList>

bool CredentialsFile::parse(const QByteArray &bytes, const QString &name, QHash<QString, QString> *passwords,
                            QString *error)
{
    QHash<QString, QString> found;
    QHash<QString, int> lineOf;
    const QList<QByteArray> lines = bytes.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        const int lineNumber = i + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.trimmed().isEmpty() || line.trimmed().startsWith('#'))
            continue;
        const auto refuse = [&](const QString &why) {
            *error = QStringLiteral("%1:%2: %3").arg(name).arg(lineNumber).arg(why);
            return false;
        };
        const int colon = line.indexOf(':');
        if (colon < 0)
            return refuse(QStringLiteral("not a \"user:password\" line"));
        const QString user = QString::fromUtf8(line.left(colon)).trimmed();
        const QString password = QString::fromUtf8(line.mid(colon + 1));
        if (user.isEmpty())
            return refuse(QStringLiteral("no user before the colon"));
        if (password.isEmpty())
            return refuse(QStringLiteral("the password of %1 is empty").arg(user.left(40)));
        if (found.contains(user))
            return refuse(
                QStringLiteral("%1 is there already, on line %2").arg(user.left(40)).arg(lineOf.value(user)));
        found.insert(user, password);
        lineOf.insert(user, lineNumber);
    }
    *passwords = found;
    return true;
}
