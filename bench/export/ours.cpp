// Saves N outcome records through the export's save thread and prints the
// seconds from startSave to the announced, placed workbook.
#include "core/export/excel_savethread.h"
#include "core/run/jobstate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_export_ours <path without .xlsx> <records>\n");
        return 2;
    }
    // Turns the info lines off before any record is made, so that printing them adds nothing to
    // the measured time.
    QLoggingCategory::setFilterRules(QStringLiteral("pellmore.*.info=false"));
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int records = QByteArray(argv[2]).toInt();

    static const char *const results[] = {"Successful", "Failure", "IP isn't existence"};
    JobState *job = JobState::instance();
    job->beginRun();
    for (int i = 0; i < records; ++i) {
        // The low 24 bits of the index become the last three octets: i = 300 gives 127.0.1.44.
        const QString address
            = QStringLiteral("127.%1.%2.%3").arg((i >> 16) & 255).arg((i >> 8) & 255).arg(i & 255);
        const QString time = QStringLiteral("2026-12-15 %1:%2:%3")
                                 .arg((i / 3600) % 24, 2, 10, QLatin1Char('0'))
                                 .arg((i / 60) % 60, 2, 10, QLatin1Char('0'))
                                 .arg(i % 60, 2, 10, QLatin1Char('0'));
        // Every third record, starting with the first, is a success, in step with "Successful" at
        // index 0; the other two texts go with a failure.
        job->recordDevice(address, i % 3 == 0, time, QString::fromLatin1(results[i % 3]));
    }
    job->finishRun(QStringLiteral("done"));

    Excel_SaveThread thread;
    bool saved = false;
    // Connected before the save starts, so the signal cannot be missed. With app as the context, a
    // signal emitted on another thread has its lambda run on the main thread, where saved is read
    // once the loop has ended.
    QObject::connect(&thread, &Excel_SaveThread::saveFinished, &app, [&](bool ok) {
        saved = ok;
        app.quit();
    });
    QElapsedTimer clock;
    clock.start();
    // The clock is already running, so fetching the rows and starting the thread count too. If the
    // start is refused, the program ends here without entering the event loop.
    if (!thread.startSave(path, job->resultRows()))
        return 1;
    app.exec();
    // Read as soon as the loop ends, before the result is checked or printed.
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (!saved) {
        std::fprintf(stderr, "save failed\n");
        return 1;
    }
    std::printf("%.6f\n", seconds);
    return 0;
}
