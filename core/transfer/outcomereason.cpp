/*
 * Describes why a device's upgrade failed, as a category with a short one-line detail, and decides
 * whether the device may be tried again. The constructor cleans and shortens the detail once, so
 * text() only has to join it to the category's name. The retry decision rests on the category and
 * on the package bytes already sent, and the bytes outweigh the category. Category None stands for
 * no reason: it keeps no detail and gives an empty text.
 */
#include "core/transfer/outcomereason.h"

namespace {

struct Name
{
    OutcomeReason::Category category;
    const char *text;
};

const Name Names[] = {
    {OutcomeReason::Category::Unreachable, "unreachable"},
    {OutcomeReason::Category::LoginRefused, "login refused"},
    {OutcomeReason::Category::ChipMismatch, "chip mismatch"},
    {OutcomeReason::Category::UnexpectedReply, "unexpected reply"},
    {OutcomeReason::Category::ConnectionRefused, "connection refused"},
    {OutcomeReason::Category::ClosedEarly, "closed early"},
    {OutcomeReason::Category::ConnectionFailed, "connection failed"},
    {OutcomeReason::Category::Silent, "silent"},
    {OutcomeReason::Category::DeviceError, "device error"},
    {OutcomeReason::Category::Incomplete, "incomplete"},
    {OutcomeReason::Category::NoFinish, "no FINISH"},
    {OutcomeReason::Category::Interrupted, "interrupted"},
    {OutcomeReason::Category::Held, "held"},
    {OutcomeReason::Category::LocalError, "local error"},
    {OutcomeReason::Category::NotBack, "not back"},
    {OutcomeReason::Category::WrongVersion, "wrong version"},
    {OutcomeReason::Category::NotVerified, "not verified"},
    {OutcomeReason::Category::VersionUnread, "version unread"},
};

// One line of printable text: a device's words or a file's bytes may hold
// anything, and a journal line or a terminal line must stay one line.
QString printable(const QString &text)
{
    // What is not printable becomes \x and at least two hex digits: a bell turns into \x07, a
    // zero-width space into \x200b.
    QString out;
    for (const QChar c : text) {
        if (c.isPrint())
            out.append(c);
        else
            out.append(QStringLiteral("\\x%1").arg(uint(c.unicode()), 2, 16, QLatin1Char('0')));
    }
    return out;
}

} // namespace

OutcomeReason::OutcomeReason(Category category, const QString &detail)
    : kind(category)
{
    if (kind == Category::None)
        return;
    // simplified() goes first, so that line breaks and tabs become single spaces and not escapes.
    // The cut below comes last and counts the escaped text, leaving room for the three dots.
    text_ = printable(detail.simplified());
    if (text_.size() > MaxDetailChars)
        text_ = text_.left(MaxDetailChars - 3) + QStringLiteral("...");
}

OutcomeReason OutcomeReason::brokenOff()
{
    return OutcomeReason(Category::Interrupted, QStringLiteral("the run was broken off"));
}

QString OutcomeReason::categoryName(Category category)
{
    for (const Name &name : Names) {
        if (name.category == category)
            return QLatin1String(name.text);
    }
    // None has no row in the table, so its name is empty.
    return QString();
}

bool OutcomeReason::allowsRetry(qint64 packageBytesSent) const
{
    if (packageBytesSent > 0)
        return false;
    // A retry needs a category listed here; one that is not listed, None included, gets no second
    // try.
    switch (kind) {
    case Category::Unreachable:
    case Category::ConnectionRefused:
    case Category::ConnectionFailed:
    case Category::Silent:
        return true;
    default:
        return false;
    }
}

QString OutcomeReason::retryRuledOut(qint64 packageBytesSent) const
{
    // Asking the rule itself first keeps the two answers in step: the result is empty exactly when
    // a retry is allowed.
    if (allowsRetry(packageBytesSent))
        return QString();
    // A device that got part of a package is never sent another: it may be
    // writing its flash.
    if (packageBytesSent > 0)
        return QStringLiteral("package bytes were sent");
    // No package bytes were counted from here on, so the category alone picks the wording.
    switch (kind) {
    case Category::LoginRefused:
        return QStringLiteral("the device refused the login");
    case Category::ChipMismatch:
        return QStringLiteral("the package is for another chip");
    case Category::UnexpectedReply:
    case Category::DeviceError:
        return QStringLiteral("the device answered with an error");
    case Category::ClosedEarly:
        return QStringLiteral("the device closed the session");
    case Category::Incomplete:
    case Category::NoFinish:
    case Category::NotBack:
    case Category::WrongVersion:
    case Category::NotVerified:
        return QStringLiteral("the package was sent");
    case Category::Interrupted:
    case Category::Held:
        return QStringLiteral("the run was stopped");
    case Category::LocalError:
        return QStringLiteral("the fault is on this side");
    // Of these None alone gets here: with no package bytes sent, the other four have already
    // returned at the top.
    case Category::None:
    case Category::Unreachable:
    case Category::ConnectionRefused:
    case Category::ConnectionFailed:
    case Category::Silent:
        break;
    }
    return QStringLiteral("its reason allows none");
}

QString OutcomeReason::categoryName() const
{
    return categoryName(kind);
}

QString OutcomeReason::text() const
{
    if (kind == Category::None)
        return QString();
    // Silent with the detail "no reply" reads "silent: no reply"; without a detail it is just
    // "silent", with no colon left hanging.
    if (text_.isEmpty())
        return categoryName();
    return categoryName() + QStringLiteral(": ") + text_;
}
