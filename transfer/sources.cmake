target_sources(pellmore_core PRIVATE
    transfer/tcpclient.cpp transfer/tcpclient.h
    transfer/tcpupload.cpp transfer/tcpupload.h
    transfer/tcpupgrade.cpp transfer/tcpupgrade.h
    transfer/tftp.cpp transfer/tftp.h
    transfer/tftpupgrade.cpp transfer/tftpupgrade.h
)
target_sources(pellmore_gui PRIVATE
    transfer/transfererrornotifier.cpp transfer/transfererrornotifier.h
)
