// A Windows parent for pellmore-batch.exe in the tests: starts the program on
// its own console (if any) and acts on files that the test drops into a folder:
//   consoleparent.exe FOLDER PROGRAM [ARGUMENT...]
// FOLDER\ctrl-c   sends CTRL_C_EVENT to the console (the file is removed)
// FOLDER\leave    ends this parent at once, the program left running
// When the program ends, its exit status goes to FOLDER\status and is this
// parent's too. Wine 8 takes console events only from a process of the same
// console (AttachConsole then GenerateConsoleCtrlEvent fails there), so they
// come from here. Bounded: after ParentLimitMs the program is left and the
// parent ends with 124.
#include <windows.h>

#include <string>

namespace {

constexpr DWORD PollMs = 50;
constexpr DWORD ParentLimitMs = 300000;

// The argument quoted as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring &argument)
{
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Takes the file away when it was there.
bool takeFile(const std::wstring &path)
{
    return ::DeleteFileW(path.c_str()) != 0;
}

void writeStatus(const std::wstring &path, DWORD status)
{
    const std::string text = std::to_string(status) + "\n";
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    ::WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

// The events this parent sends reach it too: it stays.
BOOL WINAPI ignoreEvent(DWORD)
{
    return TRUE;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3)
        return 2;
    const std::wstring folder = argv[1];
    std::wstring commandLine;
    for (int i = 2; i < argc; ++i)
        commandLine += (i > 2 ? L" " : L"") + quoted(argv[i]);
    ::SetConsoleCtrlHandler(ignoreEvent, TRUE);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(argv[2], &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process))
        return 3;
    ::CloseHandle(process.hThread);
    for (DWORD waited = 0; waited < ParentLimitMs; waited += PollMs) {
        if (::WaitForSingleObject(process.hProcess, PollMs) == WAIT_OBJECT_0) {
            DWORD status = 0;
            ::GetExitCodeProcess(process.hProcess, &status);
            writeStatus(folder + L"\\status", status);
            return int(status);
        }
        if (takeFile(folder + L"\\ctrl-c"))
            ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        if (takeFile(folder + L"\\leave"))
            return 0;
    }
    return 124;
}
