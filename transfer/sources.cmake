target_sources(pellmore_core PRIVATE
    transfer/tftp.cpp transfer/tftp.h
    transfer/tftpupgrade.cpp transfer/tftpupgrade.h
)
