// The longest stall of the window's event loop from a press of Upgrade to the
// start of the first device, with a large "UPGRADE SAFELY" package against a
// small one (the reference), measured on the real window in the same run and
// interleaved, and the window left alone for a second as the machine's own
// share. The device is a loopback address that a stand-in ping never
// answers, so nothing is sent anywhere: the run starts it, finds it silent and ends.
//   window-stall SMALL.bin LARGE.bin [ROUNDS]

#include "core/run/jobstate.h"
#include "core/run/tcpupgrade.h"
#include "fakeping.h"
#include "gui/mainwindow.h"
#include "gui/upgrade/upgradewid.h"
#include "stallwatch.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QTextStream>

#include <algorithm>

namespace {

const QString Device = QStringLiteral("127.0.9.91");
constexpr int RunLimitMs = 60000;
constexpr int DefaultRounds = 5;
constexpr double TargetMs = 100;
constexpr int IdleMs = 1000;

template<typename T>
T *control(QWidget &window, const char *name)
{
    T *found = window.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no control %s", name);
    return found;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

class Bench
{
public:
    explicit Bench(MainWindow &window)
        : window(window)
        , panel(*control<UpgradeWid>(window, "UpgradeWid"))
    {
    }

    // One press of Upgrade with the package; the longest stall until the
    // first device's ping, or a negative number when the run did not get there.
    double press(const QString &package)
    {
        control<QLineEdit>(panel, "lineEdit")->setText(package);
        panel.timeoutDone();
        const int pingsBefore = ping.calls().size();
        StallWatch watch;
        const bool started = watch.watch([this] { control<QAbstractButton>(panel, "updateBtn")->click(); },
                                         [&] { return ping.calls().size() > pingsBefore; }, RunLimitMs);
        // The run ends on its own once the silent device is recorded.
        StallWatch().watch([] {}, [this] { return !JobState::instance()->isRunning() && !worker()->isRunning(); },
                           RunLimitMs);
        return started ? watch.longestStallMs() : -1;
    }

    // The longest stall of a window left alone as long, for what the machine
    // itself adds to the figures.
    static double idle(int durationMs)
    {
        QElapsedTimer clock;
        clock.start();
        StallWatch watch;
        watch.watch([] {}, [&clock, durationMs] { return clock.elapsed() >= durationMs; }, durationMs * 2);
        return watch.longestStallMs();
    }

    bool isReady() const { return ping.isReady(); }

private:
    TcpUpgrade *worker() const { return panel.findChild<TcpUpgrade *>(); }

    MainWindow &window;
    UpgradeWid &panel;
    FakePing ping;
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3) {
        QTextStream(stderr) << "usage: window-stall SMALL.bin LARGE.bin [ROUNDS]\n";
        return 2;
    }
    const QString small = arguments.at(1);
    const QString large = arguments.at(2);
    const int rounds = arguments.size() > 3 ? arguments.at(3).toInt() : DefaultRounds;

    MainWindow window;
    window.show();
    auto *type = control<QComboBox>(window, "ChooseTypeBox");
    type->setCurrentIndex(type->findText(QStringLiteral("UPGRADE SAFELY")));
    JobState::instance()->setIpList({Device});
    Bench bench(window);
    if (!bench.isReady())
        qFatal("the stand-in ping could not be set up");

    // The first press pays for what is set up once (fonts, the first thread).
    bench.press(small);
    QList<double> smallStalls;
    QList<double> largeStalls;
    QList<double> idleStalls;
    for (int round = 0; round < rounds; ++round) {
        const bool largeFirst = round % 2 == 1;
        for (const QString &package : largeFirst ? QStringList {large, small} : QStringList {small, large}) {
            const double stall = bench.press(package);
            if (stall < 0) {
                QTextStream(stderr) << "the run did not start with " << package
                                    << " (is it signed with the key this build trusts?)\n";
                return 1;
            }
            (package == large ? largeStalls : smallStalls).append(stall);
        }
        idleStalls.append(Bench::idle(IdleMs));
    }

    const auto report = [&](const QString &package, const QList<double> &stalls) {
        out << QStringLiteral("%1 (%2 MiB): longest stall median %3 ms, worst %4 ms\n")
                   .arg(QFileInfo(package).fileName(), -14)
                   .arg(QFileInfo(package).size() / (1024.0 * 1024.0), 0, 'f', 0)
                   .arg(median(stalls), 0, 'f', 1)
                   .arg(*std::max_element(stalls.begin(), stalls.end()), 0, 'f', 1);
    };
    out << "Press of Upgrade to the first device's start, " << rounds << " rounds, platform "
        << QGuiApplication::platformName() << "\n";
    report(small, smallStalls);
    report(large, largeStalls);
    out << QStringLiteral("%1: longest stall median %2 ms, worst %3 ms\n")
               .arg(QStringLiteral("nothing pressed (%1 s)").arg(IdleMs / 1000), -24)
               .arg(median(idleStalls), 0, 'f', 1)
               .arg(*std::max_element(idleStalls.begin(), idleStalls.end()), 0, 'f', 1);
    const double worst = std::max(*std::max_element(smallStalls.begin(), smallStalls.end()),
                                  *std::max_element(largeStalls.begin(), largeStalls.end()));
    out << QStringLiteral("target: every stall under %1 ms (%2)\n")
               .arg(TargetMs)
               .arg(worst < TargetMs ? QStringLiteral("met") : QStringLiteral("MISSED"));
    out << QStringLiteral("ratio large / small (medians): %1\n")
               .arg(median(largeStalls) / median(smallStalls), 0, 'f', 2);
    return 0;
}
