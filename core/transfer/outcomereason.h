#pragma once

#include <QString>

// Why a device did not end "Successful": a short category an operator can act
// on and a short detail. The journal, the workbook, the terminal's device lines
// and the window's status line all show text(). Any thread.
class OutcomeReason
{
public:
    enum class Category {
        None,
        Unreachable, // no answer to ping
        LoginRefused,
        ChipMismatch,
        UnexpectedReply, // a handshake reply that is neither the chip's word nor a refusal
        ConnectionRefused,
        ClosedEarly, // the connection closed or was reset before the device was done
        ConnectionFailed, // any other socket error
        Silent, // no reply within the silence limit
        DeviceError, // the device's own error: ERR, a TFTP error packet
        Incomplete, // FINISH before the whole body had left
        NoFinish, // no FINISH within the outcome limit
        Interrupted, // the run was broken off during the device's transfer
        Held, // never started: break, canary, failure limit, journal
        LocalError, // on this side: the package copy, a socket, an address
        NotBack, // the package was sent, but the device did not come back from its reboot in time
        WrongVersion, // back, but not on the version expected
        NotVerified, // the package was sent; the device's version could not be read, or the wait was broken
                     // off
        VersionUnread, // nothing was sent: the version to be proven could not be read before the transfer
    };

    // The longest detail kept; a longer one is cut.
    static constexpr int MaxDetailChars = 120;

    OutcomeReason() = default;
    // The detail is kept printable (control characters escaped) and short.
    OutcomeReason(Category category, const QString &detail);
    // The reason of a transfer that a break cut short.
    static OutcomeReason brokenOff();

    bool isEmpty() const { return kind == Category::None; }
    Category category() const { return kind; }
    QString detail() const { return text_; }
    // "silent", "device error", ...; empty for None.
    QString categoryName() const;
    // "category: detail", or the category alone.
    QString text() const;

    static QString categoryName(Category category);

    // A failure before the device got a single package byte that a later
    // attempt may well not meet: no answer to ping, a refused or failed
    // connection, a device silent before the session got going.
    bool allowsRetry(qint64 packageBytesSent) const;
    // Why a failure is never tried again, for an operator: "package bytes
    // were sent", "the device refused the login"; empty when allowsRetry().
    QString retryRuledOut(qint64 packageBytesSent) const;

private:
    Category kind = Category::None;
    QString text_;
};
