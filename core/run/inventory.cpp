/*
 * Turns the bytes of a CSV inventory into a list of rows, or into one error text at the first
 * thing it refuses. The first line that is neither blank nor a comment is the header; it fixes the
 * separator and a map from heading to position, through which each later row finds its cells.
 * Cells are checked one after another as a row is filled, and the rows gather in a local list that
 * reaches the caller only once the whole input has passed.
 */
#include "core/run/inventory.h"

#include "core/addresses/addresslist.h"
#include "core/addresses/ipv4address.h"
#include "core/package/packagecheck.h"
#include "core/run/runjournal.h"
#include "core/run/runtarget.h"
#include "core/transfer/snmpreader.h"
#include "core/transfer/tftpoptions.h"

#include <QHash>
#include <QStringList>

namespace {

// Headings are lower-cased before they are looked up here, so these must stay in lower case. The
// order matters only for the error that lists them.
const QStringList Columns {
    QStringLiteral("address"),        QStringLiteral("type"),   QStringLiteral("user"),
    QStringLiteral("package"),        QStringLiteral("group"),  QStringLiteral("blksize"),
    QStringLiteral("windowsize"),     QStringLiteral("verify"), QStringLiteral("version_oid"),
    QStringLiteral("expect_version"), QStringLiteral("snmp"),   QStringLiteral("sha256")};

// A TFTP option's cell: empty for the run's value, else a number within range.
bool readOption(const QString &cell, int low, int high, int *value)
{
    // Success without touching *value, so the -1 the row starts with stays and means the run's own
    // value.
    if (cell.isEmpty())
        return true;
    bool ok = false;
    const int number = cell.toInt(&ok);
    // Both bounds are allowed. Text such as "1.5", or a number too large for an int, already fails
    // in toInt.
    if (!ok || number < low || number > high)
        return false;
    *value = number;
    return true;
}

// A yes/no cell: empty for the run's value.
bool readSwitch(const QString &cell, int *value)
{
    const QString word = cell.toLower();
    if (word.isEmpty())
        return true;
    if (word == QLatin1String("yes") || word == QLatin1String("1") || word == QLatin1String("true"))
        *value = 1;
    else if (word == QLatin1String("no") || word == QLatin1String("0") || word == QLatin1String("false"))
        *value = 0;
    else
        return false;
    return true;
}

// The separator of the file, as its header line shows it.
char separatorOf(const QByteArray &header)
{
    // "address;type" gives a semicolon and "address;type,user" a comma; a header of one column has
    // neither and gets the comma.
    return header.contains(';') && !header.contains(',') ? ';' : ',';
}

// A tab counts as a control character too, but parse() trims the cells first, so only one inside
// the text is found.
bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

} // namespace

bool Inventory::parse(const QByteArray &bytes, const QString &name, QList<Row> *rows, QString *error)
{
    int lineNumber = 0;
    // Captures lineNumber by reference, so the message carries the line being read at the time of
    // the call.
    const auto refuse = [&](const QString &why) {
        *error = QStringLiteral("%1:%2: %3").arg(name).arg(lineNumber).arg(why);
        return false;
    };
    if (bytes.size() > MaxBytes) {
        *error = QStringLiteral("%1: larger than %2 bytes").arg(name).arg(MaxBytes);
        return false;
    }
    // Splitting keeps empty lines, which lets the counter below match the file's own numbering. It
    // also means a quoted cell cannot run over a line break.
    QList<QByteArray> lines = bytes.split('\n');
    // A UTF-8 byte order mark, as spreadsheets write it.
    if (!lines.isEmpty() && lines.first().startsWith("\xEF\xBB\xBF"))
        lines.first().remove(0, 3);
    // Empty until the header has been read, and the loop uses that as its test for the header
    // line. An accepted header holds at least "address", so the map never looks empty afterwards.
    QHash<QString, int> column;
    char separator = ',';
    // Keyed by the numeric address, so two spellings of one address collide; the value is the line
    // that listed it first.
    QHash<quint32, int> lineOf;
    QList<Row> found;
    for (QByteArray line : qAsConst(lines)) {
        ++lineNumber;
        if (line.endsWith('\r'))
            line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;
        // Comes after the skip above, so a comment line may be longer than this.
        if (line.size() > MaxLineBytes)
            return refuse(QStringLiteral("a line longer than %1 bytes").arg(MaxLineBytes));
        if (column.isEmpty())
            separator = separatorOf(line);
        QStringList fields;
        if (line.contains('\0') || !RunJournal::parseCsvLine(line, &fields, separator))
            return refuse(QStringLiteral("not a CSV line: %1").arg(AddressList::quoted(line)));
        for (QString &field : fields)
            field = field.trimmed();
        if (column.isEmpty()) {
            for (int i = 0; i < fields.size(); ++i) {
                const QString heading = fields.at(i).toLower();
                if (!Columns.contains(heading))
                    return refuse(QStringLiteral("unknown column \"%1\" (the columns are %2)")
                                      .arg(fields.at(i).left(40), Columns.join(QStringLiteral(", "))));
                if (column.contains(heading))
                    return refuse(QStringLiteral("the column \"%1\" is there twice").arg(heading));
                // As duplicates are refused, the map has exactly one entry per header cell, which
                // is what the cell count of each row is compared with.
                column.insert(heading, i);
            }
            if (!column.contains(QStringLiteral("address")))
                return refuse(QStringLiteral("no \"address\" column in the header"));
            continue;
        }
        if (fields.size() != column.size())
            return refuse(
                QStringLiteral("%1 cells, the header has %2").arg(fields.size()).arg(column.size()));
        // A column the header lacks gives index -1, for which value() returns an empty string, so
        // a missing column and an empty cell are treated alike.
        const auto cell = [&](const QString &heading) { return fields.value(column.value(heading, -1)); };
        for (const QString &field : qAsConst(fields)) {
            if (field.size() > MaxCellChars || hasControlCharacter(field))
                return refuse(QStringLiteral("a cell longer than %1 characters or with control characters")
                                  .arg(MaxCellChars));
        }
        Row row;
        row.line = lineNumber;
        row.address = cell(QStringLiteral("address"));
        const std::optional<quint32> value = Ipv4Address::toValue(row.address);
        if (!value)
            return refuse(QStringLiteral("\"%1\" is no IPv4 address").arg(row.address.left(40)));
        if (lineOf.contains(*value))
            return refuse(
                QStringLiteral("%1 is listed already on line %2").arg(row.address).arg(lineOf.value(*value)));
        lineOf.insert(*value, lineNumber);
        const QString type = cell(QStringLiteral("type"));
        // -1 stands for an empty cell here, while a negative result for a filled cell is an
        // unknown type; the next check tells them apart by the text.
        row.devType = type.isEmpty() ? -1 : RunTarget::typeOf(type);
        if (!type.isEmpty() && row.devType < 0)
            return refuse(
                QStringLiteral("unknown type \"%1\": give upgrade-safely or ip-pdu").arg(type.left(40)));
        row.user = cell(QStringLiteral("user"));
        row.package = cell(QStringLiteral("package"));
        row.group = cell(QStringLiteral("group"));
        if (!readOption(cell(QStringLiteral("blksize")), TftpOptions::MinBlockSize, TftpOptions::MaxBlockSize,
                        &row.tftpBlockSize))
            return refuse(QStringLiteral("blksize takes a whole number from %1 to %2")
                              .arg(TftpOptions::MinBlockSize)
                              .arg(TftpOptions::MaxBlockSize));
        if (!readOption(cell(QStringLiteral("windowsize")), 1, TftpOptions::MaxWindowSize,
                        &row.tftpWindowSize))
            return refuse(QStringLiteral("windowsize takes a whole number from 1 to %1")
                              .arg(TftpOptions::MaxWindowSize));
        // Only a type given in the row itself can clash. With an empty type cell devType is -1 and
        // the options are accepted here, as the run's type is not known to this function.
        if ((row.tftpBlockSize >= 0 || row.tftpWindowSize >= 0) && row.devType == RunTarget::UpgradeSafely)
            return refuse(
                QStringLiteral("blksize and windowsize are TFTP options of \"IP-PDU/MPDU\" devices"));
        if (!readSwitch(cell(QStringLiteral("verify")), &row.verify))
            return refuse(QStringLiteral("verify takes yes or no, not \"%1\"")
                              .arg(cell(QStringLiteral("verify")).left(40)));
        row.versionOid = cell(QStringLiteral("version_oid"));
        QString oidError;
        if (!row.versionOid.isEmpty() && !SnmpReader::isNumericOid(row.versionOid, &oidError))
            return refuse(QStringLiteral("version_oid: %1").arg(oidError));
        row.expectVersion = cell(QStringLiteral("expect_version"));
        row.snmp = cell(QStringLiteral("snmp"));
        const QString digest = cell(QStringLiteral("sha256"));
        row.sha256 = PackageCheck::sha256Text(digest);
        if (!digest.isEmpty() && row.sha256.isEmpty())
            return refuse(QStringLiteral("sha256 takes the 64 hexadecimal digits of a SHA-256"));
        // Checked before the append, so a file with exactly MaxSize devices passes and the next
        // row is refused.
        if (found.size() >= int(AddressList::MaxSize))
            return refuse(QStringLiteral("more than %1 devices").arg(AddressList::MaxSize));
        found.append(row);
    }
    // Reached with no header when the input holds nothing but blank lines and comments. A header
    // without rows is accepted and gives an empty list.
    if (column.isEmpty()) {
        *error = QStringLiteral("%1: empty: no header row").arg(name);
        return false;
    }
    *rows = found;
    return true;
}
