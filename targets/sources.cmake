target_sources(pellmore_core PRIVATE
    targets/ipv4address.cpp targets/ipv4address.h
)
target_sources(pellmore_gui PRIVATE
    targets/ipswid.cpp targets/ipswid.h forms/ipswid.ui
    targets/devselectwid.cpp targets/devselectwid.h forms/devselectwid.ui
)
