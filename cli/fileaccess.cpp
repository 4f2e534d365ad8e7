/*
 * Judges from a file's DACL whether broad groups of users may read it. othersMayRead() fetches the
 * list from Windows, aclLetsOthersRead() walks its entries in order, and isOthers() tells whether
 * an entry concerns one of the three groups looked for. An entry for any other account is passed
 * over.
 */
#include "cli/fileaccess.h"

#include <QDir>
#include <QFileInfo>

#include <windows.h>

#include <aclapi.h>

namespace {

// An entry may hold generic rights as well as the specific file right, so any one of these bits
// counts as reading.
constexpr ACCESS_MASK ReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

// Everyone, Users or Authenticated Users.
bool isOthers(PSID sid)
{
    for (const WELL_KNOWN_SID_TYPE type : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
        BYTE known[SECURITY_MAX_SID_SIZE];
        // Set anew for each type, because the call overwrites it with the length of the SID it
        // wrote.
        DWORD size = sizeof known;
        if (::CreateWellKnownSid(type, nullptr, known, &size) && ::EqualSid(sid, known))
            return true;
    }
    return false;
}

// Entries apply in order: the first that speaks of others' reading decides.
bool aclLetsOthersRead(PACL acl)
{
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void *entry = nullptr;
        if (!::GetAce(acl, i, &entry))
            return false;
        const auto *header = static_cast<const ACE_HEADER *>(entry);
        // Such an entry is only passed on to children and does not apply to this object itself.
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(entry);
            // The SID is stored inside the entry and begins at SidStart, so that field's address
            // is the SID.
            if ((allowed->Mask & ReadRights) && isOthers(PSID(&allowed->SidStart)))
                return true;
        } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
            auto *denied = static_cast<ACCESS_DENIED_ACE *>(entry);
            if ((denied->Mask & (FILE_READ_DATA | GENERIC_READ)) && isOthers(PSID(&denied->SidStart)))
                return false;
        }
    }
    return false;
}

} // namespace

bool FileAccess::othersMayRead(const QString &path)
{
    const std::wstring name = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString();
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The returned acl points into descriptor, so only descriptor is freed, and only after the
    // entries have been walked.
    if (::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &acl, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    // No DACL at all grants everyone every right.
    const bool others = !acl || aclLetsOthersRead(acl);
    ::LocalFree(descriptor);
    return others;
}
