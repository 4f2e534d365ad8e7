#include "cli/secretreader.h"

#include "cli/batchrun.h"
#include "cli/credentialsfile.h"
#include "cli/environmentsecrets.h"
#include "cli/inputfile.h"
#include "cli/secrettext.h"
#include "cli/terminaloutput.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "cli/consolecontrol.h"
#include "cli/fileaccess.h"

#include <atomic>

#include <io.h>
#include <windows.h>

namespace {

HANDLE promptInput = nullptr;
DWORD promptMode = 0;
std::atomic<bool> promptModeSaved {false};

bool standardInputIsTerminal()
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// A console event at the prompt gives the console its echo back and ends
// the program: nothing has been started, no journal created. Called on a
// thread of its own.
BOOL WINAPI onEventAtPrompt(DWORD type)
{
    if (promptModeSaved)
        ::SetConsoleMode(promptInput, promptMode);
    [[maybe_unused]] const int written = ::_write(2, "\n", 1);
    ::TerminateProcess(::GetCurrentProcess(),
                       UINT(BatchRun::ExitSignalBase + ConsoleControl::signalNumber(type)));
    return TRUE;
}

// The password typed on the console, without echo: read as UTF-16, so that
// any character of the password arrives as typed.
bool promptPassword(std::FILE *err, QString *password)
{
    std::fputs("Password: ", err);
    std::fflush(err);
    ::SetConsoleCtrlHandler(onEventAtPrompt, TRUE);
    promptInput = ::GetStdHandle(STD_INPUT_HANDLE);
    if (::GetConsoleMode(promptInput, &promptMode)) {
        promptModeSaved = true;
        ::SetConsoleMode(promptInput,
                         (promptMode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD(ENABLE_ECHO_INPUT));
    }
    QString line;
    wchar_t buffer[256];
    while (!line.endsWith(QLatin1Char('\n')) && line.size() < SecretReader::MaxPasswordFileBytes) {
        DWORD got = 0;
        if (!::ReadConsoleW(promptInput, buffer, DWORD(std::size(buffer)), &got, nullptr) || got == 0)
            break;
        line += QString::fromWCharArray(buffer, int(got));
    }
    if (promptModeSaved.exchange(false))
        ::SetConsoleMode(promptInput, promptMode);
    ::SetConsoleCtrlHandler(onEventAtPrompt, FALSE);
    std::fputs("\n", err);
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    *password = line;
    return true;
}
#else
#include <csignal>

#include <termios.h>
#include <unistd.h>

namespace {

struct termios promptTerminal;
volatile std::sig_atomic_t promptTerminalSaved = 0;

bool standardInputIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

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
#endif

// Standard input can be read once: the credentials file given as "-" is read
// for the logins and again for the SNMP profiles, and gets the same bytes.
struct StandardInputCopy
{
    bool taken = false;
    bool ok = false;
    QByteArray bytes;
    QString error;
};

StandardInputCopy &standardInputCopy()
{
    static StandardInputCopy copy;
    return copy;
}

// How to write a file whose secret line ends where the secret does.
QString fileWithoutWhiteSpace(const QString &path)
{
    if (path == QLatin1String("-"))
        return QStringLiteral("end its line right after its last character");
#ifdef Q_OS_WIN
    return QStringLiteral("write the file without it, such as in cmd: echo secret> %1 (no space before "
                          "\">\"), or in PowerShell: Set-Content %1 secret")
        .arg(QDir::toNativeSeparators(path));
#else
    return QStringLiteral("write the file without it, such as: printf '%s\\n' 'secret' > %1").arg(path);
#endif
}

// How to set a variable without a trailing blank.
QString variableWithoutWhiteSpace(const char *name)
{
#ifdef Q_OS_WIN
    return QStringLiteral("set it without, such as in cmd: set \"%1=secret\" (the quotes around all of "
                          "it), or in PowerShell: $env:%1 = 'secret'")
        .arg(QLatin1String(name));
#else
    return QStringLiteral("set it without, such as: export %1='secret'").arg(QLatin1String(name));
#endif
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

bool SecretReader::readSecretText(const QString &option, const QString &path, const QString &noun,
                                  qint64 maxBytes, QString *text)
{
    QByteArray bytes;
    if (!readSecretFile(option, path, noun, maxBytes, &bytes))
        return false;
    QString why;
    if (!SecretText::decode(bytes, text, &why))
        return refuse(QStringLiteral("cannot read the %1 from %2: %3").arg(noun, shownName(path), why));
    return true;
}

QString SecretReader::shownName(const QString &path)
{
    return path == QLatin1String("-") ? QStringLiteral("standard input") : QDir::toNativeSeparators(path);
}

bool SecretReader::refuseWhiteSpace(const QString &what, const QString &noun, const QString &howWithout)
{
    // Nothing was sent yet: a fleet of refused logins could lock the account out.
    return refuse(QStringLiteral("%1 ends with white space, which would be sent as part of the %2; nothing "
                                 "was sent: %3")
                      .arg(what, noun, howWithout));
}

bool SecretReader::readSecretFile(const QString &option, const QString &path, const QString &noun,
                                  qint64 maxBytes, QByteArray *bytes)
{
    QString why;
    if (path != QLatin1String("-")) {
        if (InputFile::read(path, maxBytes, bytes, &why))
            return true;
        return refuse(QStringLiteral("cannot read the %1 file: %2").arg(noun, why));
    }
    // On a terminal the secret would show as it is typed, and the run would
    // wait for an end of input nobody gives.
    if (standardInputIsTerminal())
        return refuse(QStringLiteral("%1 - reads the %2 from standard input, which is a terminal here: pipe "
                                     "it in, or give a file")
                          .arg(option, noun));
    StandardInputCopy &copy = standardInputCopy();
    if (!copy.taken) {
        copy.taken = true;
        copy.ok = InputFile::read(path, maxBytes, &copy.bytes, &copy.error);
    }
    if (!copy.ok)
        return refuse(QStringLiteral("cannot read the %1: %2").arg(noun, copy.error));
    *bytes = copy.bytes;
    return true;
}

QString SecretReader::credentialsName() const
{
    return options.credentialsFile == QLatin1String("-") ? QStringLiteral("standard input")
                                                         : options.credentialsFile;
}

bool SecretReader::readSnmpProfiles(const QStringList &names, QHash<QString, SnmpProfile> *profiles)
{
    if (options.credentialsFile.isEmpty())
        return refuse(QStringLiteral("the SNMP profile %1 needs --credentials FILE, where it is kept")
                          .arg(names.value(0)));
    QByteArray bytes;
    QString why;
    if (!readSecretFile(QStringLiteral("--credentials"), options.credentialsFile,
                        QStringLiteral("credentials"), CredentialsFile::MaxBytes, &bytes))
        return false;
    QHash<QString, QString> passwords;
    if (!CredentialsFile::parse(bytes, credentialsName(), &passwords, profiles, &why))
        return refuse(why);
    for (const QString &name : names) {
        if (!profiles->contains(name))
            return refuse(
                QStringLiteral("%1 has no SNMP profile \"%2\"").arg(credentialsName(), name.left(40)));
    }
    return true;
}

bool SecretReader::readCommunity(SnmpProfile *profile)
{
    QString line;
    if (!options.snmpCommunityFile.isEmpty()) {
        QString text;
        if (!readSecretText(QStringLiteral("--snmp-community-file"), options.snmpCommunityFile,
                            QStringLiteral("SNMP community"), MaxPasswordFileBytes, &text))
            return false;
        warnIfOthersMayRead(options.snmpCommunityFile);
        line = SecretText::firstLine(text);
        if (SecretText::endsInWhiteSpace(line))
            return refuseWhiteSpace(
                QStringLiteral("the community line of %1").arg(shownName(options.snmpCommunityFile)),
                QStringLiteral("community"), fileWithoutWhiteSpace(options.snmpCommunityFile));
    } else {
        line = QString::fromUtf8(EnvironmentSecrets::community());
        if (SecretText::endsInWhiteSpace(line))
            return refuseWhiteSpace(QLatin1String(EnvironmentSecrets::CommunityVariable),
                                    QStringLiteral("community"),
                                    variableWithoutWhiteSpace(EnvironmentSecrets::CommunityVariable));
    }
    if (line.isEmpty())
        return refuse(QStringLiteral("reading the versions needs SNMP: give --snmp PROFILE (kept in "
                                     "--credentials FILE), --snmp-community-file FILE or "
                                     "PELLMORE_SNMP_COMMUNITY"));
    profile->version = SnmpProfile::Version::V2c;
    profile->community = line;
    return true;
}

bool SecretReader::readPasswords(const QStringList &users, QHash<QString, QString> *passwords)
{
    // A password file given as well takes the login; the credentials file
    // then holds the SNMP profile.
    if (!options.credentialsFile.isEmpty() && options.passwordFile.isEmpty()) {
        QByteArray bytes;
        QString why;
        if (!readSecretFile(QStringLiteral("--credentials"), options.credentialsFile,
                            QStringLiteral("credentials"), CredentialsFile::MaxBytes, &bytes))
            return false;
        warnIfOthersMayRead(options.credentialsFile);
        if (!CredentialsFile::parse(bytes, credentialsName(), passwords, &why))
            return refuse(why);
        for (const QString &user : users) {
            if (!passwords->contains(user))
                return refuse(
                    QStringLiteral("%1 has no password for the user %2").arg(credentialsName(), user));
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
    // A file that happens to be called "-" is not the one read.
    if (path == QLatin1String("-"))
        return;
#ifdef Q_OS_WIN
    if (QFileInfo(path).isFile() && FileAccess::othersMayRead(path))
        output->warn(QStringLiteral("the password file %1 can be read by other users (icacls \"%1\" "
                                    "/inheritance:r /grant:r \"%USERNAME%\":F)")
                         .arg(QDir::toNativeSeparators(path)));
#else
    const QFileInfo info(path);
    if (info.isFile() && (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)))
        output->warn(
            QStringLiteral("the password file %1 can be read by other users (chmod 600 %1)").arg(path));
#endif
}

bool SecretReader::readPassword(QString *password)
{
    if (!options.passwordFile.isEmpty()) {
        QString text;
        if (!readSecretText(QStringLiteral("--password-file"), options.passwordFile,
                            QStringLiteral("password"), MaxPasswordFileBytes, &text))
            return false;
        if (text.isEmpty() && options.passwordFile == QLatin1String("-"))
            return refuse(QStringLiteral("no password on standard input (--password-file -)"));
        warnIfOthersMayRead(options.passwordFile);
        *password = SecretText::firstLine(text);
        if (SecretText::endsInWhiteSpace(*password))
            return refuseWhiteSpace(
                QStringLiteral("the password line of %1").arg(shownName(options.passwordFile)),
                QStringLiteral("password"), fileWithoutWhiteSpace(options.passwordFile));
    } else if (EnvironmentSecrets::hasPassword()) {
        *password = EnvironmentSecrets::password();
        if (SecretText::endsInWhiteSpace(*password))
            return refuseWhiteSpace(QLatin1String(EnvironmentSecrets::PasswordVariable),
                                    QStringLiteral("password"),
                                    variableWithoutWhiteSpace(EnvironmentSecrets::PasswordVariable));
    } else if (standardInputIsTerminal()) {
        promptPassword(output->err(), password);
    } else {
        return refuse(QStringLiteral("no password: give --password-file FILE or PELLMORE_PASSWORD"));
    }
    if (password->isEmpty())
        return refuse(QStringLiteral("the password is empty"));
    return true;
}
