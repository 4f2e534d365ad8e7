// Times one refresh tick of each address table: the tick that shows a new list
// of 65,536 addresses and the ticks that follow while the list is unchanged;
// then the outcome table of a run of 10,000 recorded devices with tool tips.
// The reference is a table refreshed as a plain reading would do it: grown a
// row at a time and every cell set on every tick.

#include "core/addresses/ipv4address.h"
#include "core/run/jobstate.h"
#include "gui/tables/devicerecords.h"
#include "gui/tables/errstabwid.h"
#include "gui/tables/ipstabwid.h"
#include "gui/tables/okstabwid.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTableWidget>
#include <QTextStream>

#include <algorithm>
#include <functional>

namespace {

constexpr int ListSize = 65536;
constexpr int UnchangedTicks = 9;
// A run whose every device has a record, shown with tool tips.
constexpr int RecordedRows = 10000;

QStringList makeAddresses(quint32 first)
{
    QStringList list;
    list.reserve(ListSize);
    for (quint32 value = first; value < first + ListSize; ++value)
        list.append(Ipv4Address::fromValue(value));
    return list;
}

// A tick counts until the window has repainted what it changed.
double timeTick(const std::function<void()> &tick)
{
    QElapsedTimer timer;
    timer.start();
    tick();
    QCoreApplication::processEvents();
    return timer.nsecsElapsed() / 1e6;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

struct Figures
{
    double firstList = 0;
    double otherList = 0;
    double unchanged = 0;
    double newList() const { return std::max(firstList, otherList); }
};

// The first list fills an empty table; the other list replaces every address
// of a full one.
Figures measure(QWidget &window, const std::function<void()> &tick,
                const std::function<void()> &showOtherList)
{
    Figures figures;
    window.show();
    QCoreApplication::processEvents();
    figures.firstList = timeTick(tick);
    QList<double> unchanged;
    for (int i = 0; i < UnchangedTicks; ++i)
        unchanged.append(timeTick(tick));
    figures.unchanged = median(unchanged);
    showOtherList();
    figures.otherList = timeTick(tick);
    window.hide();
    return figures;
}

void fillJob(const QStringList &addresses)
{
    JobState *job = JobState::instance();
    job->setIpList(addresses);
    // Every address both succeeded and failed: each outcome table gets a full list.
    job->beginRun();
    for (const QString &address : addresses)
        job->recordDevice(address, true, QString(), QStringLiteral("Successful"));
    for (const QString &address : addresses)
        job->recordDevice(address, false, QString(), QStringLiteral("Failure"));
}

// The reference: rows appended one by one, every cell set again on each tick.
class PlainTable : public QTableWidget
{
public:
    PlainTable()
    {
        setColumnCount(1);
        setHorizontalHeaderLabels({QStringLiteral("Upgrade list")});
        horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
    }

    void refresh(const QStringList &list)
    {
        while (rowCount() < list.size()) {
            const int row = rowCount();
            insertRow(row);
            auto *item = new QTableWidgetItem(QStringLiteral("---"));
            item->setTextAlignment(Qt::AlignCenter);
            setItem(row, 0, item);
        }
        while (rowCount() > list.size())
            removeRow(rowCount() - 1);
        for (int row = 0; row < list.size(); ++row) {
            const QStringList texts = {list.at(row)};
            item(row, 0)->setText(texts.at(0).isEmpty() ? QStringLiteral("---") : texts.at(0));
        }
    }
};

// The outcome table during a run of RecordedRows devices, each with a record
// and so a tool tip: the tick that shows them all, unchanged ticks, and the
// tick after one more device ended (the list grew and one record came).
Figures measureRecorded(QTextStream &out)
{
    JobState *job = JobState::instance();
    DeviceRecords records;
    job->beginRun();
    const QStringList addresses = makeAddresses(0x0a000000).mid(0, RecordedRows + 1);
    const auto recordDevice = [&](const QString &address) {
        DeviceOutcome outcome;
        outcome.address = address;
        outcome.result = QStringLiteral("Failure");
        outcome.reason
            = OutcomeReason(OutcomeReason::Category::Silent, QStringLiteral("no reply within 30 s"));
        outcome.bytesSent = 4096;
        outcome.started = QDateTime::currentDateTime();
        outcome.ended = outcome.started.addSecs(31);
        records.store(outcome);
        job->recordDevice(address, false, QString(), outcome.result, outcome.reason.text());
    };
    for (int i = 0; i < RecordedRows; ++i)
        recordDevice(addresses.at(i));

    QWidget window;
    window.resize(240, 560);
    auto *table = new ErrsTabWid(&window);
    table->setRecords(&records);
    window.show();
    QCoreApplication::processEvents();
    const auto tick = [table] { table->timeoutDone(); };
    Figures figures;
    figures.firstList = timeTick(tick);
    QList<double> unchanged;
    for (int i = 0; i < UnchangedTicks; ++i)
        unchanged.append(timeTick(tick));
    figures.unchanged = median(unchanged);
    recordDevice(addresses.at(RecordedRows));
    figures.otherList = timeTick(tick);
    out << QStringLiteral("%1 rows with records: %2 ms to show them with tool tips, %3 ms after one more "
                          "device ended; unchanged tick: %4 ms\n")
               .arg(RecordedRows)
               .arg(figures.firstList, 0, 'f', 1)
               .arg(figures.otherList, 0, 'f', 1)
               .arg(figures.unchanged, 0, 'f', 3);
    out.flush();
    return figures;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTextStream out(stdout);

    JobState *job = JobState::instance();
    const QStringList addresses = makeAddresses(0x0a000000);
    const QStringList otherAddresses = makeAddresses(0xac100000);
    const auto firstList = [&] { fillJob(addresses); };
    const auto otherList = [&] { fillJob(otherAddresses); };
    firstList();

    out << "Refresh ticks with " << ListSize << " addresses (offscreen, median of " << UnchangedTicks
        << " unchanged ticks)\n";
    {
        // Fonts, styles and the backing store are set up on the first table
        // shown; no measured table pays for them.
        PlainTable warmUp;
        warmUp.resize(240, 560);
        measure(
            warmUp, [&warmUp, job] { warmUp.refresh(job->ipList()); }, otherList);
        firstList();
    }
    Figures worst;
    const auto report = [&](const char *name, const Figures &figures) {
        out << QStringLiteral(
                   "%1 new list: %2 ms into an empty table, %3 ms over another list; unchanged tick: %4 ms\n")
                   .arg(QLatin1String(name), -12)
                   .arg(figures.firstList, 0, 'f', 1)
                   .arg(figures.otherList, 0, 'f', 1)
                   .arg(figures.unchanged, 0, 'f', 3);
        out.flush();
        worst.firstList = std::max(worst.firstList, figures.firstList);
        worst.otherList = std::max(worst.otherList, figures.otherList);
        worst.unchanged = std::max(worst.unchanged, figures.unchanged);
    };
    {
        QWidget window;
        window.resize(240, 560);
        auto *table = new IpsTabWid(&window);
        report("IpsTabWid", measure(
                                window, [table] { table->timeoutDone(); }, otherList));
        firstList();
    }
    {
        QWidget window;
        window.resize(240, 560);
        auto *table = new OksTabWid(&window);
        report("OksTabWid", measure(
                                window, [table] { table->timeoutDone(); }, otherList));
        firstList();
    }
    {
        QWidget window;
        window.resize(240, 560);
        auto *table = new ErrsTabWid(&window);
        report("ErrsTabWid", measure(
                                 window, [table] { table->timeoutDone(); }, otherList));
        firstList();
    }

    const Figures tables = worst;
    Figures reference;
    {
        PlainTable table;
        table.resize(240, 560);
        reference = measure(
            table, [&table, job] { table.refresh(job->ipList()); }, otherList);
        report("reference", reference);
        out.flush();
    }
    const Figures recorded = measureRecorded(out);
    out << QStringLiteral(
               "targets with records: one more device < 250 ms (%1), unchanged tick < 16 ms (%2)\n")
               .arg(recorded.otherList < 250 ? QStringLiteral("met") : QStringLiteral("MISSED"))
               .arg(recorded.unchanged < 16 ? QStringLiteral("met") : QStringLiteral("MISSED"));
    out << QStringLiteral("targets: new list < 250 ms (%1), unchanged tick < 16 ms (%2)\n")
               .arg(tables.newList() < 250 ? QStringLiteral("met") : QStringLiteral("MISSED"))
               .arg(tables.unchanged < 16 ? QStringLiteral("met") : QStringLiteral("MISSED"));
    out << QStringLiteral("ratio to reference (slowest table): new list %1, unchanged tick %2\n")
               .arg(tables.newList() / reference.newList(), 0, 'f', 3)
               .arg(tables.unchanged / reference.unchanged, 0, 'f', 4);
    return 0;
}
