#include "cli/secretreader.h"

#include "cli/batchrun.h"
#include "cli/credentialsfile.h"
#include "cli/inputfile.h"
#include "cli/terminaloutput.h"

#include <QFile>
#include <QFileInfo>

#include <csignal>

#include <termios.h>
#include <unistd.h>

namespace {

struct termios promptTerminal;
volatile std::sig_atomic_t promptTerminalSaved = 0;

// A signal at the prompt gives the terminal its echo back and ends the
// program: nothing has been started, no journal created.
void onSignalAtPrompt(int number)
{
    if (promptTerminalSaved)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptTerminal);
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, "\n", 1);
    ::_exit(BatchRun::ExitSignalBase + number);
}

// The password typed on the terminal, without echo.
bool promptPassword(std::FILE *err, QString *password)
{
    std::fputs("Password: ", err);
    std::fflush(err);
    const int signalNumbers[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous[3];
    struct sigaction atPrompt = {};
    atPrompt.sa_handler = onSignalAtPrompt;
    sigemptyset(&atPrompt.sa_mask);
    for (int i = 0; i < 3; ++i)
        ::sigaction(signalNumbers[i], &atPrompt, &previous[i]);
    const bool terminal = ::tcgetattr(STDIN_FILENO, &promptTerminal) == 0;
    promptTerminalSaved = terminal;
    if (terminal) {
        struct termios silent = promptTerminal;
        silent.c_lflag &= tcflag_t(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    }
    QFile in;
    QByteArray line;
    if (in.open(STDIN_FILENO, QIODevice::ReadOnly | QIODevice::Unbuffered))
        line = in.readLine(SecretReader::MaxPasswordFileBytes);
    if (terminal)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptTerminal);
    promptTerminalSaved = 0;
    for (int i = 0; i < 3; ++i)
        ::sigaction(signalNumbers[i], &previous[i], nullptr);
    std::fputs("\n", err);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    *password = QString::fromUtf8(line);
    return true;
}

} // namespace

SecretReader::SecretReader(const BatchOptions &options, TerminalOutput *output)
    : options(options)
    , output(output)
{
}

bool SecretReader::refuse(const QString &message)
{
    output->message(message);
    return false;
}

bool SecretReader::readSnmpProfiles(const QStringList &names, QHash<QString, SnmpProfile> *profiles)
{
    if (options.credentialsFile.isEmpty())
        return refuse(QStringLiteral("the SNMP profile %1 needs --credentials FILE, where it is kept")
                          .arg(names.value(0)));
    QByteArray bytes;
    QString why;
    if (!InputFile::read(options.credentialsFile, CredentialsFile::MaxBytes, &bytes, &why))
        return refuse(QStringLiteral("cannot read the credentials file: %1").arg(why));
    QHash<QString, QString> passwords;
    if (!CredentialsFile::parse(bytes, options.credentialsFile, &passwords, profiles, &why))
        return refuse(why);
    for (const QString &name : names) {
        if (!profiles->contains(name))
            return refuse(
                QStringLiteral("%1 has no SNMP profile \"%2\"").arg(options.credentialsFile, name.left(40)));
    }
    return true;
}

bool SecretReader::readCommunity(SnmpProfile *profile)
{
    QByteArray line;
    if (!options.snmpCommunityFile.isEmpty()) {
        QByteArray bytes;
        QString why;
        if (!InputFile::read(options.snmpCommunityFile, MaxPasswordFileBytes, &bytes, &why))
            return refuse(QStringLiteral("cannot read the SNMP community file: %1").arg(why));
        warnIfOthersMayRead(options.snmpCommunityFile);
        line = bytes.left(bytes.indexOf('\n') < 0 ? bytes.size() : bytes.indexOf('\n'));
        if (line.endsWith('\r'))
            line.chop(1);
    } else {
        line = qgetenv("PELLMORE_SNMP_COMMUNITY");
    }
    if (line.isEmpty())
        return refuse(QStringLiteral("reading the versions needs SNMP: give --snmp PROFILE (kept in "
                                     "--credentials FILE), --snmp-community-file FILE or "
                                     "PELLMORE_SNMP_COMMUNITY"));
    profile->version = SnmpProfile::Version::V2c;
    profile->community = QString::fromUtf8(line);
    return true;
}

bool SecretReader::readPasswords(const QStringList &users, QHash<QString, QString> *passwords)
{
    // A password file given as well takes the login; the credentials file
    // then holds the SNMP profile.
    if (!options.credentialsFile.isEmpty() && options.passwordFile.isEmpty()) {
        QByteArray bytes;
        QString why;
        if (!InputFile::read(options.credentialsFile, CredentialsFile::MaxBytes, &bytes, &why))
            return refuse(QStringLiteral("cannot read the credentials file: %1").arg(why));
        warnIfOthersMayRead(options.credentialsFile);
        if (!CredentialsFile::parse(bytes, options.credentialsFile, passwords, &why))
            return refuse(why);
        for (const QString &user : users) {
            if (!passwords->contains(user))
                return refuse(
                    QStringLiteral("%1 has no password for the user %2").arg(options.credentialsFile, user));
        }
        return true;
    }
    if (users.size() > 1)
        return refuse(QStringLiteral("the devices log in as %1 users (%2): give their passwords with "
                                     "--credentials FILE")
                          .arg(users.size())
                          .arg(users.join(QStringLiteral(", "))));
    QString password;
    if (!readPassword(&password))
        return false;
    passwords->insert(users.value(0), password);
    return true;
}

void SecretReader::warnIfOthersMayRead(const QString &path)
{
    const QFileInfo info(path);
    if (info.isFile() && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)))
        output->warn(
            QStringLiteral("the password file %1 can be read by other users (chmod 600 %1)").arg(path));
}

bool SecretReader::readPassword(QString *password)
{
    if (!options.passwordFile.isEmpty()) {
        QByteArray bytes;
        QString why;
        if (!InputFile::read(options.passwordFile, MaxPasswordFileBytes, &bytes, &why))
            return refuse(QStringLiteral("cannot read the password file: %1").arg(why));
        warnIfOthersMayRead(options.passwordFile);
        QByteArray line = bytes.split('\n').constFirst();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        *password = QString::fromUtf8(line);
    } else if (qEnvironmentVariableIsSet("PELLMORE_PASSWORD")) {
        *password = qEnvironmentVariable("PELLMORE_PASSWORD");
    } else if (::isatty(STDIN_FILENO) == 1) {
        promptPassword(output->err(), password);
    } else {
        return refuse(QStringLiteral("no password: give --password-file FILE or PELLMORE_PASSWORD"));
    }
    if (password->isEmpty())
        return refuse(QStringLiteral("the password is empty"));
    return true;
}
