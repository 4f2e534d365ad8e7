target_sources(pellmore_core PRIVATE
    export/qexcel.cpp export/qexcel.h
    export/excel_savethread.cpp export/excel_savethread.h
    export/exportname.cpp export/exportname.h
)
target_sources(pellmore_gui PRIVATE
    export/exportdlg.cpp export/exportdlg.h forms/exportdlg.ui
)
