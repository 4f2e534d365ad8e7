target_sources(pellmore_core PRIVATE
    targets/ipv4address.cpp targets/ipv4address.h
)
