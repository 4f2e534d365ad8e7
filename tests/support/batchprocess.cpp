/*
 * Prepares the child's environment and folder, starts it, and turns its ending into one result:
 * exit code and both output streams, or the untouched defaults of Finished after a timeout.
 */
#include "batchprocess.h"

#include "testdirs.h"

#include <QDir>
#include <QProcess>
#include <QSignalSpy>

BatchProcess::Finished BatchProcess::run(const QStringList &arguments, const QString &folder,
                                         const QHash<QString, QString> &environment, int timeoutMs)
{
    qRegisterMetaType<QProcess::ExitStatus>();
    QProcess batch;
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    // Inserted before the caller's variables, so an entry of the same name in `environment`
    // replaces it.
    variables.insert(QStringLiteral("XDG_DATA_HOME"), QDir(folder).filePath(QStringLiteral("data")));
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        variables.insert(it.key(), it.value());
    batch.setProcessEnvironment(variables);
    batch.setWorkingDirectory(folder);
    QSignalSpy ended(&batch, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
    batch.start(TestDirs::binaryDir() + QStringLiteral("/pellmore-batch"), arguments);
    batch.closeWriteChannel();
    Finished finished;
    // A program that cannot be started emits no finished signal either, so that case also comes
    // back through this branch, after the full timeout.
    if (!ended.wait(timeoutMs)) {
        batch.kill();
        batch.waitForFinished(5000);
        return finished;
    }
    finished.status = batch.exitStatus() == QProcess::NormalExit ? batch.exitCode() : -1;
    finished.out = QString::fromUtf8(batch.readAllStandardOutput());
    finished.err = QString::fromUtf8(batch.readAllStandardError());
    return finished;
}
