target_sources(pellmore_core PRIVATE
    targets/ipv4address.cpp targets/ipv4address.h
    targets/addresslist.cpp targets/addresslist.h
    targets/addressimport.cpp targets/addressimport.h
)
target_sources(pellmore_gui PRIVATE
    targets/ipswid.cpp targets/ipswid.h forms/ipswid.ui
    targets/devselectwid.cpp targets/devselectwid.h forms/devselectwid.ui
)
