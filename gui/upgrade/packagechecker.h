#pragma once

#include <QFutureWatcher>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class PackageImage;
class QWidget;

// The package check as the upgrade panel runs it: the name test for every
// device type, the content test for "UPGRADE SAFELY", a message box on each
// rejection, and the path stored in the job record on acceptance only.
// The name test is answered at once. Opening, copying and the content test run
// on a thread of the pool, so that no package, however large, stalls the
// window; the answer comes back on the GUI thread as a signal, and a rejection
// box waits for any other dialog to close first. One check at a time. GUI thread.
class PackageChecker final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PackageChecker)

public:
    // How often a rejection looks again whether another dialog has closed.
    static constexpr int ModalRetryMs = 100;

    // Message boxes open modally over `panel`.
    explicit PackageChecker(QWidget *panel);
    ~PackageChecker() override;

    // From the start of a check until its answer has been given.
    bool isBusy() const { return busy; }

    // The check after Open, of the file field's text; without `checkContent`
    // ("IP-PDU/MPDU") the file is not even opened. True when the check began
    // and fileChecked() follows; false when the name test refused the text
    // (after its box) or another check is under way.
    bool checkFile(const QString &fileFieldText, bool checkContent);
    // The same check at the start of a run, made on a private copy of the file
    // that the run then sends; without `checkContent` the copy must merely
    // hold something. True when it began and copyTaken() follows.
    bool takeCheckedCopy(const QString &fileFieldText, bool checkContent);

    // Test seam: runs on the checking thread before each check.
    void setCheckGate(const std::function<void()> &gate);

signals:
    // Each refusal, with a short reason, as its box opens.
    void refused(const QString &reason);
    void fileChecked(bool accepted);
    // The copy, or null after the rejection box.
    void copyTaken(const std::shared_ptr<const PackageImage> &package);

private:
    enum class Kind { File, Copy };
    struct Verdict
    {
        bool accepted = false;
        QString reason;
        std::shared_ptr<const PackageImage> copy;
    };

    bool begin(Kind kind, const QString &fileFieldText, bool checkContent);
    bool passesNameTest(const QString &fileFieldText);
    void deliver();
    static void releaseOffThisThread(std::shared_ptr<const PackageImage> copy);
    static Verdict check(Kind kind, const QString &path, bool checkContent);

    QWidget *panel;
    // A child, so that a test can see when the answer has come back.
    QFutureWatcher<Verdict> *watcher;
    Kind kind = Kind::File;
    QString path;
    bool busy = false;
    std::function<void()> gate;
};

Q_DECLARE_METATYPE(std::shared_ptr<const PackageImage>)
