#include "batchprocess.h"
#include "devsimprocess.h"
#include "samplepackage.h"
#include "testdirs.h"
#include "workbookreader.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString User = QStringLiteral("admin");
const QString Password = QStringLiteral("tamsk");
const QString Community = QStringLiteral("pellmore-test");
// ENTITY-MIB entPhysicalSoftwareRev.1: the version text alone.
const QString VersionOid = QStringLiteral("1.3.6.1.2.1.47.1.1.1.1.10.1");

} // namespace

// pellmore-batch proving its upgrades against simulated devices that reboot:
// their addresses really stop answering ping while they are away (the test's
// network namespace routes them nowhere), and they report their firmware
// version over SNMP.
class TestProvenBatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        package = SamplePackage::make(dir.path(), QStringLiteral("pdu-fw"), SamplePackage::firmware(20000));
        QVERIFY2(package.error.isEmpty(), qPrintable(package.error));
        if (!package.trusted)
            QSKIP("the build trusts another key than the development one");
    }

    void canaryNotProven_data()
    {
        QTest::addColumn<QStringList>("simulator"); // further arguments
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("detail"); // a part of it
        QTest::newRow("never back") << QStringList {"--reboot-fault", "never-back"} << "not back"
                                    << "no answer to ping within 6 s";
        QTest::newRow("back on the old version")
            << QStringList {"--reboot-fault", "old-version"} << "wrong version"
            << "reads \"1.0\", not \"2.0\"";
    }

    // A canary that is not proven on the device stops the rollout: nothing
    // else is flashed, and the status says the run was held.
    void canaryNotProven()
    {
        QFETCH(QStringList, simulator);
        QFETCH(QString, category);
        QFETCH(QString, detail);
        const QStringList addresses {"127.0.17.1", "127.0.17.2", "127.0.17.3"};
        DevSimProcess devices;
        QStringList arguments {
            "--tcp", addresses.join(QLatin1Char(',')), "--reboot", "1", "--snmp-community", Community};
        QVERIFY(devices.start(arguments + simulator));

        const BatchProcess::Finished run = runBatch({"--range",
                                                     addresses.first(),
                                                     addresses.last(),
                                                     "--type",
                                                     "upgrade-safely",
                                                     "--user",
                                                     User,
                                                     "--package",
                                                     package.path,
                                                     "--at-once",
                                                     "3",
                                                     "--pause-ms",
                                                     "0",
                                                     "--canary",
                                                     "1",
                                                     "--verify",
                                                     "--reboot-grace",
                                                     "4",
                                                     "--back-within",
                                                     "6",
                                                     "--version-oid",
                                                     VersionOid,
                                                     "--expect-version",
                                                     "2.0",
                                                     "--json"});
        QVERIFY2(run.status == 3, qPrintable(run.out + run.err));
        const QHash<QString, QJsonObject> device = finalDeviceEvents(run.out);
        const QJsonObject reason = device.value(addresses.first()).value("reason").toObject();
        QCOMPARE(device.value(addresses.first()).value("result").toString(), QStringLiteral("Failure"));
        QCOMPARE(reason.value("category").toString(), category);
        QVERIFY2(reason.value("detail").toString().contains(detail),
                 qPrintable(reason.value("detail").toString()));
        for (const QString &address : addresses.mid(1)) {
            QCOMPARE(device.value(address).value("result").toString(), QStringLiteral("Held"));
            QVERIFY(devices.sessionLines(address).isEmpty());
        }
        // One package; the other sessions are the looks at its port once it
        // was back, closed without a byte.
        int packages = 0;
        for (const QString &line : devices.sessionLines(addresses.first()))
            packages += line.contains(QStringLiteral("received 0 of ?")) ? 0 : 1;
        QCOMPARE(packages, 1);
    }

    // Racks of two feeds: the B feed starts only once its A feed is back
    // (by the simulator's own clock), while the slot went on with the next
    // rack. A second run of the same inventory finds every device current
    // and sends no byte.
    void pairsThenCurrent()
    {
        const QString folder = dir.filePath(QStringLiteral("pairs"));
        QVERIFY(QDir().mkpath(folder));
        const QString inventory = QDir(folder).filePath(QStringLiteral("racks.csv"));
        QByteArray rows = "address,group,verify,version_oid,expect_version\n";
        const QStringList addresses {"127.0.17.11", "127.0.17.12", "127.0.17.13", "127.0.17.14"};
        for (int i = 0; i < addresses.size(); ++i)
            rows += QStringLiteral("%1,rack%2,yes,%3,2.0\n")
                        .arg(addresses.at(i))
                        .arg(i / 2 + 1)
                        .arg(VersionOid)
                        .toUtf8();
        writeFile(inventory, rows);
        DevSimProcess devices;
        QVERIFY(
            devices.start({"--tcp", addresses.join(QLatin1Char(',')), "--reboot", "1.5", "--snmp-community",
                           Community, "--version", "1.0", "--new-version", "2.0", "--timestamps"}));
        const QString workbook = QDir(folder).filePath(QStringLiteral("racks.xlsx"));
        const QStringList common {"--inventory", inventory, "--type",         "upgrade-safely",
                                  "--user",      User,      "--package",      package.path,
                                  "--pause-ms",  "0",       "--reboot-grace", "4"};

        const BatchProcess::Finished first = runBatch(common + QStringList {"--json", "--export", workbook});
        QVERIFY2(first.status == 0, qPrintable(first.out + first.err));
        const QHash<QString, QJsonObject> upgraded = finalDeviceEvents(first.out);
        for (const QString &address : addresses) {
            const QJsonObject event = upgraded.value(address);
            QCOMPARE(event.value("result").toString(), QStringLiteral("Successful"));
            QCOMPARE(event.value("version_before").toString(), QStringLiteral("1.0"));
            QCOMPARE(event.value("version_after").toString(), QStringLiteral("2.0"));
            QVERIFY(event.value("back_after_s").toDouble() >= 1.0);
        }
        const QString printed = devices.output();
        // When each device started, by the same wall clock as the simulator's
        // stamps (its connections also count the partners' port looks).
        QHash<QString, qint64> started;
        for (const QString &address : addresses)
            started.insert(address, QDateTime::fromString(upgraded.value(address).value("start").toString(),
                                                          Qt::ISODateWithMs)
                                        .toMSecsSinceEpoch());
        const QHash<QString, qint64> back = times(printed, QStringLiteral("(\\S+) back version"));
        QVERIFY2(started.value(addresses.at(1)) >= back.value(addresses.at(0)), qPrintable(printed));
        QVERIFY2(started.value(addresses.at(3)) >= back.value(addresses.at(2)), qPrintable(printed));
        // The watching took no slot: the second rack began while the first was away.
        QVERIFY2(started.value(addresses.at(2)) < back.value(addresses.at(0)), qPrintable(printed));
        const ReadWorkbook read = WorkbookReader::read(workbook);
        QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
        // The header names the proof columns too.
        QCOMPARE(read.texts.size(), 5);
        QCOMPARE(read.texts.first(), (QStringList {"number", "time", "address", "result", "reason",
                                                   "version_before", "version_after", "back_after_s"}));
        QCOMPARE(read.texts.at(1).mid(3, 2), (QStringList {"Successful", QString()}));
        QCOMPARE(read.texts.at(1).mid(5, 2), (QStringList {"1.0", "2.0"}));
        QVERIFY(read.texts.at(1).value(7).toInt() >= 1);

        const BatchProcess::Finished check = runBatch(common + QStringList {"--check"});
        QVERIFY2(check.out.contains(QStringLiteral("Versions: 4 of 4 already current")),
                 qPrintable(check.out));
        // Nothing left to flash: no estimate.
        QVERIFY2(check.out.contains(QStringLiteral(
                     "Plan: 4 of 4 reachable, 4 already current; a run would upgrade nothing")),
                 qPrintable(check.out));

        const int sessions = printed.count(QStringLiteral(" connected"));
        const BatchProcess::Finished second = runBatch(common + QStringList {"--json"});
        QVERIFY2(second.status == 0, qPrintable(second.out + second.err));
        for (const QJsonObject &event : finalDeviceEvents(second.out)) {
            QCOMPARE(event.value("result").toString(), QStringLiteral("Current"));
            QCOMPARE(event.value("bytes_sent").toInt(), 0);
        }
        QCOMPARE(finalDeviceEvents(second.out).size(), 4);
        QVERIFY(second.err.contains(QStringLiteral("0 successful, 4 current")));
        // --check's connections closed at once; the run opened none.
        QCOMPARE(devices.output().count(QStringLiteral(" connected")), sessions + addresses.size());
    }

    // --check asked for versions it could not read: exit status 1, and
    // standard error counts the devices with the read's cause.
    // The plan counts the run's waits: each rack's B feed starts once its A
    // feed is back (assumed 2 minutes, at most the 10 of --back-within),
    // while the slot goes on with the next rack.
    void checkCountsTheWaits()
    {
        const QString folder = dir.filePath(QStringLiteral("plan"));
        QVERIFY(QDir().mkpath(folder));
        const QString inventory = QDir(folder).filePath(QStringLiteral("racks.csv"));
        const QStringList addresses {"127.0.17.41", "127.0.17.42", "127.0.17.43", "127.0.17.44"};
        QByteArray rows = "address,group,verify\n";
        for (int i = 0; i < addresses.size(); ++i)
            rows += QStringLiteral("%1,rack%2,yes\n").arg(addresses.at(i)).arg(i / 2 + 1).toUtf8();
        writeFile(inventory, rows);
        DevSimProcess devices;
        QVERIFY(devices.start({"--tcp", addresses.join(QLatin1Char(','))}));
        const BatchProcess::Finished plan
            = runBatch({"--inventory", inventory, "--type", "upgrade-safely", "--user", User, "--package",
                        package.path, "--pause-ms", "0", "--check"});
        QVERIFY2(plan.status == 0, qPrintable(plan.out + plan.err));
        // Two reboots one after the other, the transfers a few seconds at most.
        QVERIFY2(plan.out.contains(QStringLiteral("Plan: 4 of 4 reachable; 1 at once with a pause of 0 ms: "
                                                  "about 4 min ")),
                 qPrintable(plan.out));
        QVERIFY2(plan.out.contains(QStringLiteral(", at most 20 min ")), qPrintable(plan.out));
        QVERIFY2(
            plan.out.contains(QStringLiteral("each device back 2 min 0 s after its transfer, at most 10 min "
                                             "0 s (--back-within); one device of a group at a time)")),
            qPrintable(plan.out));
    }

    void versionUnread()
    {
        const QStringList addresses {"127.0.17.31", "127.0.17.32"};
        DevSimProcess devices;
        // Agents do not answer a wrong community: the read says what is likely.
        QVERIFY(devices.start({"--tcp", addresses.join(QLatin1Char(',')), "--snmp-community", "another"}));
        const BatchProcess::Finished check
            = runBatch({"--range", addresses.first(), addresses.last(), "--type", "upgrade-safely", "--user",
                        User, "--package", package.path, "--version-oid", VersionOid, "--check"});
        QVERIFY2(check.status == 1, qPrintable(check.out + check.err));
        for (const QString &address : addresses)
            QVERIFY2(check.out.contains(address
                                        + QStringLiteral(" reachable (answers ping, port 30966 open, "
                                                         "version unknown: ")),
                     qPrintable(check.out));
        QVERIFY2(check.err.contains(QStringLiteral("the version of 2 reachable devices could not be read (a "
                                                   "run could not tell whether they are current, nor prove "
                                                   "their upgrade): no SNMP reply from the device within ")),
                 qPrintable(check.err));
        QVERIFY2(check.err.contains(QStringLiteral("(wrong community, or no agent)")), qPrintable(check.err));

        // The run flashes nothing it could not prove, canary or not: each
        // device fails on its own, and --retry-failed takes it again.
        const BatchProcess::Finished run
            = runBatch({"--range", addresses.first(), addresses.last(), "--type", "upgrade-safely", "--user",
                        User, "--package", package.path, "--version-oid", VersionOid, "--expect-version", "2.0",
                        "--canary", "1", "--pause-ms", "0", "--json"});
        QVERIFY2(run.status == 1, qPrintable(run.out + run.err));
        const QHash<QString, QJsonObject> device = finalDeviceEvents(run.out);
        for (const QString &address : addresses) {
            QCOMPARE(device.value(address).value("result").toString(), QStringLiteral("Failure"));
            QCOMPARE(device.value(address).value("reason").toObject().value("category").toString(),
                     QStringLiteral("version unread"));
            // Only the check's looks at the port, closed without a byte.
            for (const QString &line : devices.sessionLines(address))
                QVERIFY2(line.contains(QStringLiteral("received 0 of ?")), qPrintable(line));
        }
    }

    void retries_data()
    {
        QTest::addColumn<QStringList>("simulator"); // further arguments
        QTest::addColumn<QStringList>("results"); // the device's journal lines
        QTest::addColumn<int>("status");
        QTest::newRow("away at first") << QStringList {"--reboot-fault", "start-away:1.5"}
                                       << QStringList {"IP isn't existence", "Successful"} << 0;
        QTest::newRow("login refused")
            << QStringList {"--user", User, "--password", "another"} << QStringList {"Failure"} << 1;
    }

    // A device unreachable for its first attempt is upgraded on its second,
    // with a journal line for each; a refused login is never tried again.
    void retries()
    {
        QFETCH(QStringList, simulator);
        QFETCH(QStringList, results);
        QFETCH(int, status);
        const QString address = QStringLiteral("127.0.17.21");
        DevSimProcess devices;
        QVERIFY(devices.start(QStringList {"--tcp", address} + simulator));
        const QString journal = dir.filePath(QStringLiteral("retries-%1.csv").arg(QTest::currentDataTag()));
        const BatchProcess::Finished run = runBatch({"--ip", address, "--type", "upgrade-safely", "--user",
                                                     User, "--package", package.path, "--retries", "2",
                                                     "--retry-delay", "2", "--journal", journal, "--json"});
        QVERIFY2(run.status == status, qPrintable(run.out + run.err));

        QStringList journalResults;
        QStringList attempts;
        const QStringList lines = QString::fromUtf8(readFile(journal)).split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            const QStringList fields = line.split(QLatin1Char(','));
            if (fields.value(2) == address && fields.value(3) != QLatin1String("Planned")) {
                journalResults.append(fields.value(3));
                attempts.append(fields.value(10));
            }
        }
        QCOMPARE(journalResults, results);
        QCOMPARE(attempts.first(), QStringLiteral("1 of 3"));
        QCOMPARE(attempts.last(), QStringLiteral("%1 of 3").arg(results.size()));
        QList<bool> finals;
        for (const QJsonObject &event : jsonEvents(run.out)) {
            if (event.value("event").toString() == QLatin1String("device"))
                finals.append(event.value("final").toBool());
        }
        QCOMPARE(finals.size(), results.size());
        QCOMPARE(finals.count(true), 1);
        QVERIFY(finals.last());
    }

private:
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The first time of each address on the simulator's "@ms ..." lines that match.
    static QHash<QString, qint64> times(const QString &output, const QString &pattern)
    {
        const QRegularExpression line(QStringLiteral("^@(\\d+) ") + pattern,
                                      QRegularExpression::MultilineOption);
        QHash<QString, qint64> first;
        QRegularExpressionMatchIterator it = line.globalMatch(output);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            if (!first.contains(match.captured(2)))
                first.insert(match.captured(2), match.captured(1).toLongLong());
        }
        return first;
    }

    static QList<QJsonObject> jsonEvents(const QString &out)
    {
        QList<QJsonObject> events;
        for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            events.append(QJsonDocument::fromJson(line.toUtf8()).object());
        return events;
    }

    // The device events that are the devices' outcomes, by address.
    static QHash<QString, QJsonObject> finalDeviceEvents(const QString &out)
    {
        QHash<QString, QJsonObject> devices;
        for (const QJsonObject &event : jsonEvents(out)) {
            if (event.value("event").toString() == QLatin1String("device") && event.value("final").toBool())
                devices.insert(event.value("address").toString(), event);
        }
        return devices;
    }

    BatchProcess::Finished runBatch(const QStringList &arguments)
    {
        return BatchProcess::run(arguments, dir.path(),
                                 {{QStringLiteral("PELLMORE_PASSWORD"), Password},
                                  {QStringLiteral("PELLMORE_SNMP_COMMUNITY"), Community}});
    }

    QTemporaryDir dir;
    SamplePackage package;
};

QTEST_GUILESS_MAIN(TestProvenBatch)
#include "test_provenbatch.moc"
