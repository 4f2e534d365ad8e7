target_sources(pellmore_gui PRIVATE
    tables/comtablewid.cpp tables/comtablewid.h forms/comtablewid.ui
    tables/ipstabwid.cpp tables/ipstabwid.h
    tables/errstabwid.cpp tables/errstabwid.h
    tables/okstabwid.cpp tables/okstabwid.h
)
