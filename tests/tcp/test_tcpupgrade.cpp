/*
 * Runs the upgrade worker against simulated devices in other processes and checks both ends:
 * outcomes, messages and reasons on the worker's side, session lines and the saved body on the
 * device's. DeviceRun reduces the run to its transfers; the last test uses TcpUpgrade itself, with
 * probe and job records. JobState is one shared object that carries credentials in and progress
 * out, so init() resets it before each test. The worker has its own thread, but its sessions need
 * the event loop of the test's thread, which the QTRY macros keep turning.
 */
#include "core/package/packageimage.h"
#include "core/run/jobstate.h"
#include "core/run/tcpupgrade.h"
#include "core/transfer/tcpclient.h"
#include "devicerun.h"
#include "devsimprocess.h"
#include "fakeping.h"
#include "testpackage.h"

#include <QElapsedTimer>
#include <QtTest>

#include <thread>

namespace {

// The leading space and the full-width comma belong to the expected text: the tests compare
// address plus message exactly.
const QString NetworkFailure = QStringLiteral(" Transmission failure，please check network!!");
const QString UsernameFailure = QStringLiteral(" Username error，transmission failure!!");
const QString ChipFailure = QStringLiteral(" The type of chip failure，please change upgrade file!!");

// Counts up through the whole process, so each test and each data row gets addresses of its own
// and no late close from an earlier device can reach a later one.
int nextDevice = 40;

QString nextAddress()
{
    return QStringLiteral("127.0.5.%1").arg(nextDevice++);
}

QStringList texts(const QSignalSpy &spy)
{
    QStringList all;
    for (const QList<QVariant> &call : spy)
        all.append(call.at(0).toString());
    return all;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A missing file gives an empty array, so a body that was never saved fails the comparison
    // instead of stopping the test here.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestTcpUpgrade final : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        JobState::instance()->reset();
        // The letters outside ASCII make the login depend on both sides encoding the text alike; a
        // plain password would hide a difference.
        JobState::instance()->setCredentials(QStringLiteral("admin"), QStringLiteral("pässwörd"));
    }

    void fullUpgrade_data()
    {
        QTest::addColumn<int>("bodyLength");
        QTest::addColumn<char>("tail");
        QTest::addColumn<QStringList>("deviceOptions");
        QTest::addColumn<bool>("typedWithZeros");

        const QStringList login {QStringLiteral("--user"), QStringLiteral("admin"),
                                 QStringLiteral("--password"), QStringLiteral("pässwörd")};
        // 3072 bytes are exactly 3 blocks of 1024, so there is no short last block.
        QTest::newRow("chip 0, package ends in &, three whole blocks") << 3072 << '\0' << login << false;
        // 1025 bytes leave a last block of a single byte, the smallest there can be.
        QTest::newRow("chip 0, tail 0, a block and a byte") << 1025 << '0' << login << false;
        // 70000 bytes are 68 whole blocks and one of 368. The device is started as chip 1 to match
        // the package's tail.
        QTest::newRow("chip 1, tail 1") << 70000 << '1' << login + QStringList {"--chip", "1"} << false;
        QTest::newRow("address typed with leading zeros") << 5000 << '\0' << login << true;
        // The simulator decodes the percent signs, so the device answers with OK, a NUL, two
        // garbage bytes and "junk"; the upgrade must still succeed.
        QTest::newRow("OK padded with NUL and garbage")
            << 5000 << '\0' << login + QStringList {"--fault", "handshake-reply:OK%00%FF%01junk"} << false;
        QTest::newRow("slow device") << 5000 << '\0' << login + QStringList {"--fault", "slow:30"} << false;
        // Read late, replies sent apart meet in one read: each still counts.
        QTest::newRow("handshake replies in one write")
            << 5000 << '\0' << login + QStringList {"--fault", "coalesce"} << false;
    }
    void fullUpgrade()
    {
        QFETCH(int, bodyLength);
        QFETCH(char, tail);
        QFETCH(QStringList, deviceOptions);
        QFETCH(bool, typedWithZeros);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const TestPackage package = TestPackage::write(dir.path(), bodyLength, "&A1&B2&", tail);
        const QString address = nextAddress();
        DevSimProcess device;
        QVERIFY(device.start(QStringList {"--tcp", address, "--save", dir.path()} + deviceOptions));

        DeviceRun worker;
        // 127.000.005.041 read as octal would be another device; it must reach 127.0.5.41.
        const QString typed = typedWithZeros
                                  ? QStringLiteral("127.000.005.0") + address.section(QLatin1Char('.'), 3)
                                  : address;
        worker.runOn(package.path, {typed});
        // The wait has to turn the event loop. A blocking wait on the worker's thread here would
        // hold up the very session the worker is waiting for.
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 60000);

        QCOMPARE(worker.outcomes(), QList<bool> {true});
        QCOMPARE(worker.failureTexts(), QStringList());
        // The simulator names the file after its own plain address, so in the row with leading
        // zeros this also shows that the intended device was reached.
        QCOMPARE(readAll(QDir(dir.path()).filePath(address + QStringLiteral(".bin"))), package.body);
        QCOMPARE(JobState::instance()->subProgress(), 100);
        QCOMPARE(JobState::instance()->subStatusText(), QStringLiteral("OK"));
        // Exactly one line means exactly one connection. It is polled for because the other
        // process may print it after the worker has finished.
        QTRY_COMPARE(device.sessionLines(address).size(), 1);
        QVERIFY2(device.sessionLines(address).at(0).contains(QStringLiteral("upgraded, saved to")),
                 qPrintable(device.output()));
    }

    void failure_data()
    {
        QTest::addColumn<QStringList>("deviceOptions");
        QTest::addColumn<char>("tail");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("deviceSaw");
        QTest::addColumn<QString>("reason"); // how it begins

        const QString loginRefused = QStringLiteral("login refused: the device refused the login");
        const QString chip = QStringLiteral("chip mismatch: the device is not of the package's chip type");
        QTest::newRow("login refused") << QStringList {"--fault", "login-refused"} << '\0' << "pässwörd"
                                       << UsernameFailure << "login refused: user name" << loginRefused;
        // The user sees the same message for a wrong password as for a wrong user name; only the
        // simulator's own line tells which half of the login failed.
        QTest::newRow("wrong password")
            << QStringList {"--user", "admin", "--password", "other"} << '\0' << "pässwörd" << UsernameFailure
            << "login refused: password" << loginRefused;
        // The text decodes to "login ERR 17". The worker must find the ERR inside it and treat the
        // reply as a refused login, not as an unexpected one.
        QTest::newRow("ERR inside a longer handshake reply")
            << QStringList {"--fault", "handshake-reply:login%20ERR%2017"} << '\0' << "pässwörd"
            << UsernameFailure << "received 0 of 6000 bytes" << loginRefused;
        QTest::newRow("OKHC to a chip 0 package") << QStringList {"--chip", "1"} << '\0' << "pässwörd"
                                                  << ChipFailure << "received 0 of 6000 bytes" << chip;
        QTest::newRow("OK to a chip 1 package") << QStringList {"--chip", "0"} << '1' << "pässwörd"
                                                << ChipFailure << "received 0 of 6000 bytes" << chip;
        // The device is a plain one without a --chip option. The tail alone makes the package
        // match no device, so the failure comes before any of the body is sent.
        QTest::newRow("chip B accepts no device")
            << QStringList {} << 'B' << "pässwörd" << ChipFailure << "received 0 of 6000 bytes" << chip;
        // The expected reason stops just before its figure, so the test does not fix how much the
        // worker says had been sent when the close came.
        QTest::newRow("connection dropped mid-body")
            << QStringList {"--fault", "drop-after:2"} << '\0' << "pässwörd" << NetworkFailure
            << "dropped the connection after 2 blocks"
            << "closed early: the device closed the connection after ";
        // Blocks 1 and 2 are accepted and block 3 is answered with the error text, so the device
        // has 3 times 1024, or 3072, of the 6000 bytes. After the login an ERR is a network
        // failure to the user and a device error in the reason.
        QTest::newRow("ERR inside a longer reply mid-body")
            << QStringList {"--fault", "err-after:3", "--fault", "err-text:flash%20ERR%2042"} << '\0'
            << "pässwörd" << NetworkFailure << "answered block 3 with ERR; received 3072 of 6000 bytes"
            << "device error: \"flash ERR 42";
    }
    void failure()
    {
        QFETCH(QStringList, deviceOptions);
        QFETCH(char, tail);
        QFETCH(QString, password);
        QFETCH(QString, message);
        QFETCH(QString, deviceSaw);
        QFETCH(QString, reason);

        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 6000, "&A1&B2&", tail);
        const QString address = nextAddress();
        DevSimProcess device;
        QVERIFY(device.start(QStringList {"--tcp", address, "--save", dir.path()} + deviceOptions));
        JobState::instance()->setCredentials(QStringLiteral("admin"), password);

        DeviceRun worker;
        worker.runOn(package.path, QStringList {address});
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 60000);

        QCOMPARE(worker.outcomes(), QList<bool> {false});
        // One failure, one message, though a device may fail in more than one
        // way at once (an error and the close that follows it).
        QCOMPARE(worker.failureTexts(), QStringList {address + message});
        // The reason obeys the same rule as the message: a device that fails in two ways at once
        // is still recorded once.
        QCOMPARE(worker.reasons().size(), 1);
        QVERIFY2(worker.reasons().at(0).startsWith(reason), qPrintable(worker.reasons().at(0)));
        QTRY_COMPARE(device.sessionLines(address).size(), 1);
        QVERIFY2(device.sessionLines(address).at(0).contains(deviceSaw), qPrintable(device.output()));
        // The device was started with --save, so the missing file shows that an incomplete or
        // refused body is never stored.
        QVERIFY(!QFile::exists(QDir(dir.path()).filePath(address + QStringLiteral(".bin"))));
    }

    void refusedConnection()
    {
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 6000);
        // No simulator is started for this address, so the loopback interface refuses the
        // connection at once and no limit has to run out.
        const QString address = nextAddress();
        DeviceRun worker;
        worker.runOn(package.path, QStringList {address});
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 30000);
        QCOMPARE(worker.outcomes(), QList<bool> {false});
        QCOMPARE(worker.failureTexts(), QStringList {address + NetworkFailure});
        QCOMPARE(worker.reasons(), QStringList {"connection refused: port 30966 refused the connection"});
    }

    // "FINISH" before the whole body has left cannot be true: the device fails
    // at once and the rest of the body is not sent.
    void finishBeforeTheEnd()
    {
        QTemporaryDir dir;
        // Five whole blocks, of which the device takes two before it answers FINISH. The 2048
        // bytes in its session line are those two, which shows that the other three were held
        // back.
        const TestPackage package = TestPackage::write(dir.path(), 5 * 1024);
        const QString address = nextAddress();
        DevSimProcess device;
        QVERIFY(device.start({"--tcp", address, "--fault", "finish-early:2"}));
        DeviceRun worker;
        worker.runOn(package.path, QStringList {address});
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 30000);
        QCOMPARE(worker.outcomes(), QList<bool> {false});
        QCOMPARE(worker.failureTexts(), QStringList {address + NetworkFailure});
        QCOMPARE(worker.reasons().size(), 1);
        QVERIFY2(worker.reasons().at(0).startsWith(QStringLiteral("incomplete: FINISH after ")),
                 qPrintable(worker.reasons().at(0)));
        QTRY_COMPARE(device.sessionLines(address).size(), 1);
        QVERIFY2(device.sessionLines(address).at(0).contains(QStringLiteral("received 2048 of 5120 bytes")),
                 qPrintable(device.output()));
    }

    // Devices that stop moving the upgrade on before the body has left: each
    // fails at the silence limit, with the network message, long before the
    // outcome limit.
    void silentDevice_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("deviceSaw");
        const QString beforeTheEnd = QStringLiteral("closed by the tool before the end; received 0 of 6000");
        QTest::newRow("accepted, never answers") << "silent" << beforeTheEnd;
        // Reading nothing, it does not notice the close either: no line to check.
        QTest::newRow("never reads") << "no-read" << QString();
        // Two blocks are answered, so the silence starts with 2048 bytes received; the limit must
        // count from the last reply, not only from the connection.
        QTest::newRow("stops answering mid-body")
            << "stall-after:2"
            << "stopped answering after 2 blocks; received 2048 of 6000";
    }
    void silentDevice()
    {
        QFETCH(QString, fault);
        QFETCH(QString, deviceSaw);
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 6000);
        const QString address = nextAddress();
        DevSimProcess device;
        QVERIFY(device.start({"--tcp", address, "--fault", fault}));
        DeviceRun worker;
        // The two limits are far apart so that the test can tell which one fired: the wait below
        // gives up after 30 s, before the outcome limit of 60 s could end the device.
        const int silenceMs = 300;
        worker.setSilenceLimit(silenceMs);
        worker.setOutcomeLimit(60000);
        QElapsedTimer clock;
        clock.start();
        worker.runOn(package.path, QStringList {address});
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 30000);
        // The clock was started before the run, so connecting and any replies only add to the
        // time. Less than 300 ms would mean that the device was given up too early.
        QVERIFY(clock.elapsed() >= silenceMs);
        QCOMPARE(worker.outcomes(), QList<bool> {false});
        QCOMPARE(worker.failureTexts(), QStringList {address + NetworkFailure});
        QCOMPARE(worker.reasons().size(), 1);
        QVERIFY2(worker.reasons().at(0).startsWith(QStringLiteral("silent: no reply for 300 ms, after ")),
                 qPrintable(worker.reasons().at(0)));
        // The row that never reads has no session line to wait for, and the worker's side has been
        // checked by now.
        if (deviceSaw.isEmpty())
            return;
        QTRY_COMPARE(device.sessionLines(address).size(), 1);
        QVERIFY2(device.sessionLines(address).at(0).contains(deviceSaw), qPrintable(device.output()));
    }

    void unexpectedReply_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("quoted");
        QTest::newRow("NO") << QStringLiteral("handshake-reply:NO") << QStringLiteral("\"NO\"");
        QTest::newRow("OKAY") << QStringLiteral("handshake-reply:OKAY") << QStringLiteral("\"OKAY\"");
        QTest::newRow("lower-case ok") << QStringLiteral("handshake-reply:ok") << QStringLiteral("\"ok\"");
        // The percent codes decode to a carriage return and a line feed. OK with a line end is not
        // OK: the match is exact, and the log shows the two extra bytes as \x0d and \x0a.
        QTest::newRow("OK and a line end")
            << QStringLiteral("handshake-reply:OK%0D%0A") << QStringLiteral("\"OK\\x0d\\x0a\"");
        // FINISH has a meaning later in the transfer but is no answer to a login, so it must not
        // pass for success here.
        QTest::newRow("FINISH as first reply")
            << QStringLiteral("handshake-reply:FINISH") << QStringLiteral("\"FINISH\"");
        // The quoted reply ends at the NUL, so only the bytes ff and fe appear in the reason and
        // the word behind them is left out.
        QTest::newRow("garbage before the NUL padding")
            << QStringLiteral("handshake-reply:%FF%FE%00garbage") << QStringLiteral("\"\\xff\\xfe\"");
        // The first byte is read alone and judged as a reply of its own, so the reason quotes just
        // that one character.
        QTest::newRow("one byte at a time") << QStringLiteral("trickle:40") << QStringLiteral("\".\"");
    }
    // A handshake reply that is none of the device's words fails the device at
    // once, with the network message and the reply quoted, instead of at the
    // silence limit.
    void unexpectedReply()
    {
        QFETCH(QString, fault);
        QFETCH(QString, quoted);
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 6000);
        const QString address = nextAddress();
        DevSimProcess device;
        QVERIFY(device.start({"--tcp", address, "--fault", fault}));
        DeviceRun worker;
        // Both limits are set to 60 s and the device must fail within a quarter of that, 15 s, so
        // neither limit can have been what ended it.
        const int limitMs = 60000;
        worker.setSilenceLimit(limitMs);
        worker.setOutcomeLimit(limitMs);
        QElapsedTimer clock;
        clock.start();
        worker.runOn(package.path, QStringList {address});
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 30000);
        QVERIFY(clock.elapsed() < limitMs / 4);
        QCOMPARE(worker.outcomes(), QList<bool> {false});
        QCOMPARE(worker.failureTexts(), QStringList {address + NetworkFailure});
        QCOMPARE(worker.reasons(), QStringList {"unexpected reply: " + quoted + " to the login"});
        QTRY_COMPARE(device.sessionLines(address).size(), 1);
        // The simulator names the handshake only where it answers one.
        const QString line = device.sessionLines(address).at(0);
        QVERIFY2(line.contains(QStringLiteral("closed by the tool"))
                     && line.contains(QStringLiteral("received 0 of 6000 bytes")),
                 qPrintable(device.output()));
    }

    void outcomeLimitCountsFromTheLastBlock_data()
    {
        QTest::addColumn<QStringList>("faults");
        QTest::addColumn<QString>("reason"); // empty: the device ends "Successful"
        // 20 blocks at 100 ms a reply: about twice the outcome limit.
        QTest::newRow("slow but steady") << QStringList {"--fault", "slow:100"} << QString();
        // The fault combines a slow body with a missing end, so the reason must count its second
        // from the last block and not from the start of the transfer.
        QTest::newRow("every block taken, FINISH withheld")
            << QStringList {"--fault", "slow:100", "--fault", "no-finish"}
            << "no FINISH: none within 1 s after the last block";
    }
    // A device that keeps replying is never cut, however long the body takes;
    // the outcome limit is the wait for FINISH once the last block has left.
    void outcomeLimitCountsFromTheLastBlock()
    {
        QFETCH(QStringList, faults);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 20 * 1024);
        const QString address = nextAddress();
        DevSimProcess device;
        QVERIFY(device.start(QStringList {"--tcp", address} + faults));
        DeviceRun worker;
        const int outcomeMs = 1000;
        // A reply comes about every 100 ms, a tenth of this limit, so the silence limit should
        // stay out of the way in both rows.
        worker.setSilenceLimit(1000);
        worker.setOutcomeLimit(outcomeMs);
        QElapsedTimer clock;
        clock.start();
        worker.runOn(package.path, QStringList {address});
        // Full progress stands for the last block having left. The second condition ends the wait
        // early if the device fails before that, so that the checks below can report it.
        QTRY_VERIFY_WITH_TIMEOUT(JobState::instance()->subProgress() == 100 || worker.isFinished(), 30000);
        const qint64 lastBlockMs = clock.elapsed();
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 30000);
        const qint64 endMs = clock.elapsed();
        // This guards the test itself: had the body taken less than the outcome limit, a limit
        // wrongly counted from the start would go unnoticed.
        QVERIFY2(lastBlockMs > outcomeMs, qPrintable(QString::number(lastBlockMs)));
        if (reason.isEmpty()) {
            QCOMPARE(worker.outcomes(), QList<bool> {true});
            QCOMPARE(worker.failureTexts(), QStringList());
            return;
        }
        QCOMPARE(worker.outcomes(), QList<bool> {false});
        QCOMPARE(worker.reasons(), QStringList {reason});
        // Seen by polling, the last block may look a little later than it left.
        QVERIFY2(endMs - lastBlockMs >= outcomeMs - 100, qPrintable(QString::number(endMs - lastBlockMs)));
        // The end must fall between 900 and 6000 ms after the last block was seen; the 5 s on top
        // leave room for a busy machine.
        QVERIFY2(endMs - lastBlockMs < outcomeMs + 5000, qPrintable(QString::number(endMs - lastBlockMs)));
        // The message reaches the spy as a signal and may come after the worker has finished, so
        // it is polled for, unlike the outcomes and reasons.
        QTRY_COMPARE(worker.failureTexts(), QStringList {address + NetworkFailure});
    }

    // The body has left and "FINISH" never comes: the device writes its flash
    // meanwhile, so the silence limit no longer applies; the outcome limit
    // ends the device, with the network message.
    void noFinish()
    {
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 6000);
        const QString address = nextAddress();
        DevSimProcess device;
        QVERIFY(device.start({"--tcp", address, "--fault", "no-finish"}));
        DeviceRun worker;
        // The silence limit is the shorter of the two on purpose: if it still applied after the
        // last block, the run would end after some 300 ms and fail the check for 1500 ms below.
        worker.setSilenceLimit(300);
        worker.setOutcomeLimit(1500);
        QElapsedTimer clock;
        clock.start();
        worker.runOn(package.path, QStringList {address});
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 30000);
        QVERIFY(clock.elapsed() >= 1500);
        QCOMPARE(worker.outcomes(), QList<bool> {false});
        // Reported from the worker's side of the limit, so it may come a little later.
        QTRY_COMPARE(worker.failureTexts(), QStringList {address + NetworkFailure});
        // The limit of 1500 ms appears in the reason in seconds, as 1.5 s.
        QCOMPARE(worker.reasons(), QStringList {"no FINISH: none within 1.5 s after the last block"});
        QTRY_COMPARE(device.sessionLines(address).size(), 1);
        QVERIFY2(device.sessionLines(address).at(0).contains(
                     QStringLiteral("body complete, FINISH withheld; received 6000 of 6000")),
                 qPrintable(device.output()));
    }

    void breakInTheDataPhase()
    {
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 200 * 1024);
        const QString address = nextAddress();
        DevSimProcess device;
        // 200 blocks at 100 ms a reply: some 20 seconds if nothing breaks it.
        QVERIFY(device.start({"--tcp", address, "--fault", "slow:100"}));
        DeviceRun worker;
        worker.runOn(package.path, QStringList {address});
        // Waits until the body is on its way, so that the break falls into the data phase and not
        // into the connection or the login.
        QTRY_VERIFY_WITH_TIMEOUT(JobState::instance()->subProgress() >= 1, 30000);

        QElapsedTimer clock;
        clock.start();
        worker.breakTransmission();
        // The body still has close to 20 s to go, so an end within 10 s can only come from the
        // break or from a failure; the empty message list below rules out a reported failure.
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 10000);
        qInfo() << "transmitFile returned" << clock.elapsed() << "ms after the break";
        QVERIFY(clock.elapsed() < 15000);
        QCOMPARE(worker.outcomes(), QList<bool> {false});
        // A transfer broken off by the user counts as not done but is no fault of the device, so
        // there must be no failure message.
        QCOMPARE(worker.failureTexts(), QStringList());
        QTRY_COMPARE(device.sessionLines(address).size(), 1);
        QVERIFY2(
            device.sessionLines(address).at(0).contains(QStringLiteral("closed by the tool before the end")),
            qPrintable(device.output()));
    }

    // A break that lands after the worker's own look at it and before the
    // transfer begins: the GUI thread already waits for the run to end and
    // could never run the session, so the device must end at once.
    void breakJustBeforeTheTransfer()
    {
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 6000);
        const QString address = nextAddress();
        DevSimProcess device;
        QVERIFY(device.start({"--tcp", address}));
        DeviceRun worker;
        worker.setOutcomeLimit(60000);
        // Takes the semaphore's only permit before the run starts, so run() stops on its first
        // line until the other thread gives the permit back.
        worker.go.acquire();
        worker.runOn(package.path, {address});
        QElapsedTimer clock;
        clock.start();
        // The release needs a thread of its own: breakUpgrade() holds this one until the run ends,
        // and the run cannot end without the permit. The 200 ms let the break arrive first.
        std::thread releaser([&worker] {
            QThread::msleep(200);
            worker.go.release();
        });
        worker.breakUpgrade();
        // The thread uses the worker by reference, so it must be finished before the test returns;
        // destroying a std::thread that was not joined would also end the program.
        releaser.join();
        // Far below the outcome limit of 60 s, so a transfer that simply sat waiting for its
        // session would be caught here.
        QVERIFY(clock.elapsed() < 15000);
        QCOMPARE(worker.outcomes(), QList<bool> {false});
        // The simulator was listening all the time, so the absence of a line shows that the break
        // came before any session with it.
        QVERIFY(device.sessionLines(address).isEmpty());
    }

    // One worker, one session and one connection serve every device in turn.
    void devicesInTurn()
    {
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 4000);
        const QString refusing = nextAddress();
        const QString good = nextAddress();
        const QString silent = nextAddress();
        // The two devices need separate processes because a --fault applies to a whole simulator,
        // and only one of them may refuse the login.
        DevSimProcess refusingDevice;
        QVERIFY(refusingDevice.start({"--tcp", refusing, "--fault", "login-refused"}));
        DevSimProcess goodDevice;
        QVERIFY(goodDevice.start({"--tcp", good, "--save", dir.path()}));
        DeviceRun worker;
        // Nothing listens on the address called silent, so its connection is refused. The good
        // device comes once after each kind of failure, to show that neither the login state nor
        // the broken connection carries over to the next device.
        worker.runOn(package.path, QStringList {refusing, good, silent, good});
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished(), 60000);
        QCOMPARE(worker.outcomes(), (QList<bool> {false, true, false, true}));
        QCOMPARE(worker.failureTexts(), (QStringList {refusing + UsernameFailure, silent + NetworkFailure}));
        // Two session lines for the same address show that the second visit made a new connection
        // and did not reuse the first.
        QTRY_COMPARE(goodDevice.sessionLines(good).size(), 2);
    }

    // A whole run through the worker base: probe, transfer, outcome records.
    void runOverSimulatedDevices()
    {
        FakePing ping;
        QVERIFY(ping.isReady());
        QTemporaryDir dir;
        const TestPackage package = TestPackage::write(dir.path(), 9000, "&A1&B2&", '1');
        const QString refusing = nextAddress();
        const QString good = nextAddress();
        const QString silent = nextAddress();
        const QString absent = nextAddress();
        // The absent address gets no answer and so fails at the probe. The silent one passes the
        // probe but has no simulator behind it, so it fails at the connection.
        for (const QString &address : {refusing, good, silent})
            ping.answer(address);
        DevSimProcess devices;
        // Both devices share one process and one login, so the refusing one is not special: it
        // refuses only because it comes first, while the job still holds the wrong password.
        QVERIFY(devices.start({"--tcp", refusing + QLatin1Char(',') + good, "--chip", "1", "--user", "admin",
                               "--password", "pässwörd", "--save", dir.path()}));

        JobState *job = JobState::instance();
        job->setIpList({refusing, good, silent, absent});
        job->setFilePath(package.path);
        job->setCredentials(QStringLiteral("admin"), QStringLiteral("pässwörd"));
        TcpUpgrade worker;
        // A short pause between devices keeps the test quick.
        worker.setDevicePause(50);
        QSignalSpy failures(&worker, &TcpUpgrade::failureSig);
        // The first device refuses this login; the others get the right one.
        QObject::connect(&worker, &TcpUpgrade::failureSig, &worker,
                         [job] { job->setCredentials(QStringLiteral("admin"), QStringLiteral("pässwörd")); });
        // Must be in place before the start, so that the first device meets the wrong password.
        // Its failure signal then puts the right one back for the devices that follow, so
        // credentials are looked up for each device and not once for the run.
        job->setCredentials(QStringLiteral("admin"), QStringLiteral("wrong"));
        QVERIFY(worker.startUpgrade(PackageImage::take(package.path)));
        // The lists and rows below are read from the job, so its own running flag must have
        // dropped as well as the worker's thread having ended.
        QTRY_VERIFY_WITH_TIMEOUT(worker.isFinished() && !job->isRunning(), 60000);

        QCOMPARE(job->okList(), QStringList {good});
        QCOMPARE(job->failList(), (QStringList {refusing, silent, absent}));
        QStringList results;
        // Column 3 holds the result text; value() gives an empty string for a row that is too
        // short, which then fails the comparison.
        for (const QStringList &row : job->resultRows())
            results.append(row.value(3));
        // The rows follow the order of the address list. An address that fails the probe has a
        // result text of its own, though it counts as one of the 3 failures in the status text.
        QCOMPARE(results, (QStringList {"Failure", "Successful", "Failure", "IP isn't existence"}));
        QCOMPARE(job->statusText(), QStringLiteral("3 failure 1 successful"));
        // Only two of the three failures send a message: the absent address never gets as far as a
        // transfer and appears only in the job's records.
        QCOMPARE(texts(failures), (QStringList {refusing + UsernameFailure, silent + NetworkFailure}));
        // The saved file shows that the good device received the whole body even though the device
        // before it had refused its login.
        QCOMPARE(readAll(QDir(dir.path()).filePath(good + QStringLiteral(".bin"))), package.body);
    }
};

QTEST_GUILESS_MAIN(TestTcpUpgrade)
#include "test_tcpupgrade.moc"
