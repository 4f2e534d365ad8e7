#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// A fleet's inventory: a CSV file with a header row and one device a row,
// separated by commas, or by semicolons when the header has semicolons and no
// comma (as spreadsheets write in many locales). Blank lines and lines that
// start with '#' are passed over; errors give the file's own line numbers.
// "address" is the one column required; "type" (upgrade-safely or ip-pdu),
// "user", "package", "group" and, for "IP-PDU/MPDU" devices, the TFTP options
// "blksize" and "windowsize", whether to watch the device back from its
// reboot ("verify": yes or no), the numeric OID of its firmware version
// ("version_oid"), the text that version must contain ("expect_version") and
// the SNMP profile of the credentials file to read it with ("snmp") and the
// SHA-256 the row's package must have ("sha256") may follow in any order. An empty cell, or a
// column left out, means the run's own value. Bad rows, unknown columns and
// an address listed twice (by value: 10.0.0.01 is 10.0.0.1) are refused with
// the file's name and the line.
class Inventory
{
public:
    static constexpr qint64 MaxBytes = 32 * 1024 * 1024;
    static constexpr int MaxLineBytes = 4096;
    static constexpr int MaxCellChars = 256;

    struct Row
    {
        int line = 0;
        QString address; // as written
        int devType = -1; // -1: the run's type
        QString user;
        QString package; // as written: relative to the inventory's folder
        QString group;
        int tftpBlockSize = -1; // -1: the run's
        int tftpWindowSize = -1;
        int verify = -1; // -1: the run's; 0 no; 1 yes
        QString versionOid; // empty: the run's
        QString expectVersion;
        QString snmp; // a profile's name; empty: the run's
        QString sha256; // lower case; empty: not pinned
    };

    // The rows of an inventory's bytes; false with "name:line: reason".
    static bool parse(const QByteArray &bytes, const QString &name, QList<Row> *rows, QString *error);
};
