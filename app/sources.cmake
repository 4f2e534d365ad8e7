target_sources(pellmore_core PRIVATE
    app/jobstate.cpp app/jobstate.h
    app/logging.cpp app/logging.h
    app/batchoptions.cpp app/batchoptions.h
    app/batchrun.cpp app/batchrun.h
)
target_sources(pellmore_gui PRIVATE
    app/mainwindow.cpp app/mainwindow.h forms/mainwindow.ui
    app/qumsgbox.cpp app/qumsgbox.h
    app/infomsgbox.cpp app/infomsgbox.h
    app/criticalmsgbox.cpp app/criticalmsgbox.h
    app/msgboxstyle.h
    app/elidedlabel.cpp app/elidedlabel.h
    app/filedialog.cpp app/filedialog.h
)
