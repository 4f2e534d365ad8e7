#pragma once

#include <QString>

// The look shared by every message box of the program.
class MsgBoxStyle
{
public:
    static QString styleSheet()
    {
        return QStringLiteral("QPushButton:hover{background-color:rgb(91, 237, 238);}");
    }
};
