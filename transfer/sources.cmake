target_sources(pellmore_core PRIVATE
    transfer/tftp.cpp transfer/tftp.h
)
