#include "cli/environmentsecrets.h"

#include <QtGlobal>

namespace {

bool taken = false;
bool passwordSet = false;
QString passwordText;
QByteArray communityBytes;

} // namespace

void EnvironmentSecrets::take()
{
    if (taken)
        return;
    taken = true;
    passwordSet = qEnvironmentVariableIsSet(PasswordVariable);
    // Read as Qt reads a variable on each system (UTF-16 on Windows), as before.
    passwordText = qEnvironmentVariable(PasswordVariable);
    communityBytes = qgetenv(CommunityVariable);
    qunsetenv(PasswordVariable);
    qunsetenv(CommunityVariable);
}

bool EnvironmentSecrets::hasPassword()
{
    return passwordSet;
}

QString EnvironmentSecrets::password()
{
    return passwordText;
}

QByteArray EnvironmentSecrets::community()
{
    return communityBytes;
}
